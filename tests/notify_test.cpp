// The node and a service manager's notification socket: READY=1 once it is up,
// STOPPING=1 when its exit signal comes, each with the status text an operator
// reads (a failed start and its error included), and not a byte of its log
// changed, whatever NOTIFY_SOCKET holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <node/tests/support/configs.h>
#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>
#include <node/tests/support/service_manager_socket.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// Runs the node in `dir` with NOTIFY_SOCKET set to `notify` until "app started",
// stops it with SIGTERM and returns its log without times; `during` runs while
// the node is up, `after` once it has ended.
template <typename During, typename After>
std::string RunWith(const TempDir& dir, const std::string& notify, During during, After after,
                    const char* binary = NODE_BINARY,
                    const std::map<std::string, std::string>& env = {}) {
  Process::Options opts = Process::Options::In(dir.path());
  opts.env = env;
  opts.env["NOTIFY_SOCKET"] = notify;
  Process p(binary, {}, opts);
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
  dir.Write("etc/config.yml", kOneAddressConfig);
  const std::string plain = PlainRun(dir);
  const std::string names[] = {dir.path() + "/notify",
                               "@node-notify-e2e-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    const ServiceManagerSocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    const std::string log = RunWith(
        dir, name,
        [&](Process& p) {
          EXPECT_EQ(manager.Next(10s), "READY=1\nSTATUS=running") << name;
          EXPECT_NE(p.err().find("app started"), std::string::npos) << "ready before app started";
          EXPECT_EQ(manager.Next(100ms), "") << "only READY=1 while the node runs";
        },
        [&] {
          EXPECT_EQ(manager.Next(1s), "STOPPING=1\nSTATUS=stopping (signal: terminated)") << name;
          EXPECT_EQ(manager.Next(100ms), "") << "nothing after STOPPING=1";
        });
    EXPECT_EQ(log, plain) << name;
  }
}

// A start that fails still makes the node ready (it waits for its stop as after a
// good one), but the status says so, with the error, on one line.
TEST(ServiceManager, FailedStartIsReadyWithTheErrorInItsStatus) {
  TempDir dir;
  dir.Write("etc/config.yml", kOneAddressConfig);
  const std::string name = dir.path() + "/notify";
  const ServiceManagerSocket manager(name);
  ASSERT_TRUE(manager.bound());
  const std::string log = RunWith(
      dir, name,
      [&](Process&) {
        EXPECT_EQ(manager.Next(10s),
                  "READY=1\nSTATUS=can't start app: can't init service 'second': second init "
                  "failed");
      },
      [&] { EXPECT_EQ(manager.Next(1s), "STOPPING=1\nSTATUS=stopping (signal: terminated)"); },
      NODE_CUSTOM_NODE, {{"CUSTOM_FAIL", "init:second"}});
  EXPECT_NE(log.find("can't start app"), std::string::npos) << log;
}

TEST(ServiceManager, UnreachableOrBadAddressIsIgnoredWithoutALogLine) {
  TempDir dir;
  dir.Write("etc/config.yml", kOneAddressConfig);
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
