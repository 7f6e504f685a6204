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
#include <filesystem>
#include <string>
#include <vector>

#include <node/base/descriptor.h>

namespace node::base {
namespace {

// A temporary directory for socket paths, removed with its contents.
struct SocketDir {
  SocketDir() {
    char tmpl[] = "/tmp/node-notify.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~SocketDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A socket bound to `name` (a path, or an abstract name after '@') of `type`.
Descriptor Bound(const std::string& name, int type = SOCK_DGRAM) {
  Descriptor fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  size_t used = name.size() + 1;
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
    used = name.size();
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  return fd;
}

// Every datagram waiting on `fd`, in order.
std::vector<std::string> Received(const Descriptor& fd) {
  std::vector<std::string> all;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0) all.emplace_back(buf, n);
  return all;
}

class ServiceNotify : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  SocketDir dir;
};

TEST_F(ServiceNotify, SendsEachStateAsOneDatagramToPathOrAbstractSocket) {
  const std::string names[] = {dir.path + "/notify",
                               "@node-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    const Descriptor manager = Bound(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1")) << name;
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1")) << name;
    EXPECT_EQ(Received(manager), (std::vector<std::string>{"READY=1", "STOPPING=1"})) << name;
  }
}

TEST_F(ServiceNotify, WithoutAUsableSocketSendsNothingAndLeavesErrnoAlone) {
  const Descriptor stream = Bound(dir.path + "/stream", SOCK_STREAM);
  const std::string file = dir.path + "/file";
  ::close(::creat(file.c_str(), 0600));
  struct Case {
    const char* what;
    const char* value;  // nullptr: unset
  };
  const std::string missing = dir.path + "/missing";
  const std::string longPath = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const std::string streamPath = dir.path + "/stream";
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
    errno = EBADMSG;
    EXPECT_FALSE(NotifyServiceManager("READY=1")) << c.what;
    EXPECT_EQ(errno, EBADMSG) << c.what;
  }
}

TEST_F(ServiceNotify, ManagerThatDoesNotReadNeverBlocksTheSender) {
  const std::string name = dir.path + "/notify";
  const Descriptor manager = Bound(name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  // The queue fills up within a few hundred datagrams; a blocking send would hang
  // here instead of failing.
  int sent = 0;
  while (sent < 100000 && NotifyServiceManager("READY=1")) ++sent;
  EXPECT_LT(sent, 100000);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(Received(manager).size(), static_cast<size_t>(sent));
}

}  // namespace
}  // namespace node::base
