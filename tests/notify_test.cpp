// The node and a service manager's notification socket: READY=1 once it is up,
// STOPPING=1 when its exit signal comes, and not a byte of its log changed,
// whatever NOTIFY_SOCKET holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace node::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConfig =
    "velomar:\n"
    "  swarmKey: test-key\n"
    "grpcServer:\n"
    "  listenAddrs:\n"
    "    - 192.0.2.10:443\n";

// The service manager's end: a datagram socket bound to a path, or to an abstract
// name when `name` begins with '@'.
class Manager {
 public:
  explicit Manager(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    size_t used = name.size() + 1;
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
      used = name.size();
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used)) == 0;
  }
  ~Manager() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram within `timeout`, or "" when none comes.
  std::string Next(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Standard error with each line's time element left out.
std::string WithoutTimes(const std::string& err) {
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size() - 1;
    const std::string line = err.substr(start, end + 1 - start);
    const size_t tab = line.find('\t');
    out += tab == std::string::npos ? line : line.substr(tab + 1);
    start = end + 1;
  }
  return out;
}

// Runs the node in `dir` with NOTIFY_SOCKET set to `notify` until "app started",
// stops it with SIGTERM and returns its log without times; `during` runs while
// the node is up, `after` once it has ended.
template <typename During, typename After>
std::string RunWith(const TempDir& dir, const std::string& notify, During during, After after) {
  Process::Options opts = Process::Options::In(dir.path());
  opts.env["NOTIFY_SOCKET"] = notify;
  Process p(NODE_BINARY, {}, opts);
  EXPECT_TRUE(p.WaitForStderr("app started", 10s)) << p.err();
  during(p);
  EXPECT_TRUE(p.WaitForCaught(SIGTERM, 10s));
  p.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(p.Wait()), 0) << notify << "\n" << p.err();
  after();
  return WithoutTimes(p.err());
}

std::string PlainRun(const TempDir& dir) {
  return RunWith(
      dir, "", [](Process&) {}, [] {});
}

TEST(ServiceManager, ReadyWhenUpAndStoppingAtTheExitSignalWithTheLogUnchanged) {
  TempDir dir;
  dir.Write("etc/config.yml", kConfig);
  const std::string plain = PlainRun(dir);
  const std::string names[] = {dir.path() + "/notify",
                               "@node-notify-e2e-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    const Manager manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    const std::string log = RunWith(
        dir, name,
        [&](Process& p) {
          EXPECT_EQ(manager.Next(10s), "READY=1") << name;
          EXPECT_NE(p.err().find("app started"), std::string::npos) << "ready before app started";
          EXPECT_EQ(manager.Next(100ms), "") << "only READY=1 while the node runs";
        },
        [&] {
          EXPECT_EQ(manager.Next(1s), "STOPPING=1") << name;
          EXPECT_EQ(manager.Next(100ms), "") << "nothing after STOPPING=1";
        });
    EXPECT_EQ(log, plain) << name;
  }
}

TEST(ServiceManager, UnreachableOrBadAddressIsIgnoredWithoutALogLine) {
  TempDir dir;
  dir.Write("etc/config.yml", kConfig);
  const std::string plain = PlainRun(dir);
  const std::string values[] = {dir.path() + "/nobody-listens", "@node-notify-e2e-nobody",
                                "relative/notify", "@", "/" + std::string(200, 'x')};
  for (const std::string& value : values) {
    EXPECT_EQ(RunWith(
                  dir, value, [](Process&) {}, [] {}),
              plain)
        << value;
  }
}

}  // namespace
}  // namespace node::testing
