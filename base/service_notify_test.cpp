/*
 * Checks how the process's state reaches a service manager, with a ServiceManagerSocket standing
 * in for the manager. Each test points NOTIFY_SOCKET at a name, calls the notify functions and
 * compares the return values and the datagrams received. The variable is read at each call, so one
 * test can switch names as it goes. The notes and the reported state belong to the whole process,
 * not to the fixture, so the status test depends on the order of its own calls.
 */
#include <node/base/service_notify.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <node/tests/support/service_manager_socket.h>
#include <node/tests/support/temp_dir.h>

namespace node::base {
namespace {

using testing::ServiceManagerSocket;

class ServiceNotify : public ::testing::Test {
 protected:
  // Without this the next test would inherit a name that belongs to this one.
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  testing::TempDir dir;
};

TEST_F(ServiceNotify, SendsEachStateAsOneDatagramToPathOrAbstractSocket) {
  // An abstract name lies outside the file system, so the temporary directory can't keep it apart;
  // the process ID does.
  const std::string names[] = {dir.path() + "/notify",
                               "@node-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    const ServiceManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1")) << name;
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1")) << name;
    EXPECT_EQ(manager.Received(), (std::vector<std::string>{"READY=1", "STOPPING=1"})) << name;
  }
}

TEST_F(ServiceNotify, WithoutAUsableSocketSendsNothingAndLeavesErrnoAlone) {
  const ServiceManagerSocket stream(dir.path() + "/stream", SOCK_STREAM);
  ASSERT_TRUE(stream.bound());
  const std::string file = dir.path() + "/file";
  ::close(::creat(file.c_str(), 0600));
  struct Case {
    const char* what;
    const char* value;  // nullptr: unset
  };
  const std::string missing = dir.path() + "/missing";
  // One byte longer than sun_path, so NotifyAddress refuses it instead of cutting it short.
  const std::string longPath = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string streamPath = dir.path() + "/stream";
  // The first six values are turned down before a socket is made; the other four fail in sendto,
  // which sets errno.
  const Case cases[] = {
      {"unset", nullptr},
      {"empty", ""},
      {"relative path", "notify"},
      {"bare @", "@"},
      {"bare /", "/"},
      {"path too long for an address", longPath.c_str()},
      {"path with nothing there", missing.c_str()},
      {"regular file", file.c_str()},
      {"stream socket", streamPath.c_str()},
      {"abstract name nobody bound", "@node-notify-test-nobody"},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", c.value, 1);
    }
    // A value these failures don't produce, so an errno left unrestored would show.
    errno = EBADMSG;
    EXPECT_FALSE(NotifyServiceManager("READY=1")) << c.what;
    EXPECT_EQ(errno, EBADMSG) << c.what;
  }
}

TEST_F(ServiceNotify, ManagerThatDoesNotReadNeverBlocksTheSender) {
  const std::string name = dir.path() + "/notify";
  const ServiceManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  // The queue fills up within a few hundred datagrams; a blocking send would hang
  // here instead of failing.
  int sent = 0;
  while (sent < 100000 && NotifyServiceManager("READY=1")) ++sent;
  EXPECT_LT(sent, 100000);
  EXPECT_GT(sent, 0);
  // Every send reported as true was queued, and the refused one left nothing behind.
  EXPECT_EQ(manager.Received().size(), static_cast<size_t>(sent));
}

// The status text: the state, then each note in the order its key was first set,
// made one line and bounded; a note set once the state is reported is sent at once.
TEST_F(ServiceNotify, StatusTextCarriesTheStateAndTheNotesOnOneBoundedLine) {
  const std::string name = dir.path() + "/notify";
  const ServiceManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);

  SetServiceStatusNote("grpc", "listening on 127.0.0.1:40411");
  SetServiceStatusNote("admin", "admin on [::1]:9090");
  // Replaces the text in place, so this note still comes before "admin".
  SetServiceStatusNote("grpc", "listening on 127.0.0.1:40412");
  // Holds only while nothing in the process has called ReportServiceState.
  EXPECT_TRUE(manager.Received().empty()) << "nothing sent before a state is reported";
  EXPECT_TRUE(ReportServiceState("READY=1", "can't start app: a failed\nb\tfailed\r\n"));
  SetServiceStatusNote("admin", "");
  // An unknown key returns before the send, so only two datagrams are expected.
  SetServiceStatusNote("never set", "");
  // The state's final line feed becomes "; " and the first note adds its own, hence "; ; ".
  EXPECT_EQ(manager.Received(),
            (std::vector<std::string>{
                "READY=1\nSTATUS=can't start app: a failed; b failed; ; listening on "
                "127.0.0.1:40412; admin on [::1]:9090",
                "STATUS=can't start app: a failed; b failed; ; listening on 127.0.0.1:40412"}));
  // Leaves no notes, which would otherwise lengthen the texts measured below.
  SetServiceStatusNote("grpc", "");
  EXPECT_EQ(ServiceStatusText("running"), "running");

  // Cut to the bound at a character boundary: the cut at 1021 bytes would split the
  // first two-byte character, so 1020 bytes of text are kept, then "...".
  std::string state(kMaxServiceStatus - 4, 'x');
  // Makes 1026 bytes, two over the bound.
  state += "\xc3\xa9\xc3\xa9\xc3\xa9";
  const std::string text = ServiceStatusText(state);
  EXPECT_EQ(text, std::string(kMaxServiceStatus - 4, 'x') + "...");
  EXPECT_EQ(ServiceStatusText(std::string(kMaxServiceStatus, 'y')).size(), kMaxServiceStatus);
}

}  // namespace
}  // namespace node::base
