// Standard error a pipe that nobody reads any more (a stalled journal, a paused
// pager): from the exit signal the node ends within the 60-second shutdown deadline
// and a grace of a few seconds, with status 2, though its main thread blocks in the
// first write of the shutdown, or never got past "app started". About a minute per
// run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends SIGTERM to `node` and returns the seconds until it ended (at most 90),
// expecting status 2.
double SecondsToEndAfterSigterm(Process& node) {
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
  return took.count();
}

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

  const double took = SecondsToEndAfterSigterm(node);
  EXPECT_GE(took, 60);
  EXPECT_LE(took, 65);
  RecordProperty("seconds", std::to_string(took).substr(0, 4));
}

// The exit signals are caught from just before "app started" is written; a pipe
// with room for the entries before it, but not for it, holds the main thread in
// that write, short of the wait for the signal. The signal still starts the bound.
TEST(FaultStderr, StalledAtTheStartedEntryEndsWithinTheShutdownBound) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", "velomar:\n  swarmKey: k\n");
  // The entries' lengths, from a run of the same build on the same configuration
  // (the time element has a fixed width).
  std::vector<std::size_t> lengths;
  {
    Process dry({NODE_BINARY, "-c", config}, Stderr::kPipe);
    ASSERT_TRUE(dry.WaitForStderr("\tapp started\t", 20s)) << dry.err();
    dry.Signal(SIGTERM);
    ASSERT_EQ(dry.Finish(20s), 0);
    for (std::size_t at = 0, end; (end = dry.err().find('\n', at)) != std::string::npos;
         at = end + 1) {
      lengths.push_back(end + 1 - at);
    }
    ASSERT_GE(lengths.size(), 3u);
    ASSERT_NE(dry.err().find("\tapp started\t"), std::string::npos);
  }
  // One page of pipe, filled so that the config dump and "all components started"
  // fit and "app started" does not (a write that small is atomic: it waits whole).
  const std::size_t room = lengths[0] + lengths[1] + lengths[2] / 2;
  ASSERT_LT(room, 4096u);
  Process::Options opts;
  opts.in_child = [room] {
    if (::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 4096) != 4096) ::_exit(3);
    const std::string fill(4096 - room, 'f');
    if (::write(STDERR_FILENO, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size()))
      ::_exit(3);
  };
  Process node(NODE_BINARY, {"-c", config}, opts);
  ASSERT_GT(node.pid(), 0);
  ASSERT_TRUE(node.WaitForCaught(SIGTERM, 20s));
  const double took = SecondsToEndAfterSigterm(node);
  EXPECT_GE(took, 60);
  EXPECT_LE(took, 65);
  RecordProperty("seconds", std::to_string(took).substr(0, 4));
}

}  // namespace
}  // namespace node::testing
