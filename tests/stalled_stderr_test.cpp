// Standard error a pipe that nobody reads any more (a stalled journal, a paused
// pager): from the exit signal the node ends within the 60-second shutdown deadline
// and a grace of a few seconds, with status 2, though its main thread blocks in the
// first write of the shutdown. About a minute per run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FaultStderr, StalledPipeEndsWithinTheShutdownBound) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", "velomar:\n  swarmKey: k\n");
  Process node({NODE_BINARY, "-c", config}, Stderr::kPipe);
  ASSERT_GT(node.pid(), 0);
  ASSERT_TRUE(node.WaitForStderr("\tapp started\t", 20s)) << node.err();
  ASSERT_TRUE(node.WaitForCaught(SIGTERM, 20s));

  // Fill the pipe through a writing end of our own, then read no more.
  const std::string own_end = "/proc/" + std::to_string(node.pid()) + "/fd/2";
  const int stall = ::open(own_end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stall, 0);
  const std::string chunk(4096, 's');
  while (::write(stall, chunk.data(), chunk.size()) > 0) {
  }
  ::close(stall);

  const auto signalled = Clock::now();
  node.Signal(SIGTERM);
  siginfo_t info{};
  while (Clock::now() - signalled < 90s) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(node.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      break;
    ::usleep(10 * 1000);
  }
  const auto took = std::chrono::duration<double>(Clock::now() - signalled);
  EXPECT_EQ(node.Finish(5s), 2);
  EXPECT_GE(took, 60s);
  EXPECT_LE(took, 65s);
  RecordProperty("seconds", std::to_string(took.count()).substr(0, 4));
}

}  // namespace
}  // namespace node::testing
