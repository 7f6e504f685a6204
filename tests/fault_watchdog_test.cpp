// The close watchdog under faults: a close that hangs while the reader of standard
// error is gone or takes nothing, and a thread that blocks every signal when the
// dump interrupts it. Each test records what it checked (RecordProperty), for
// docs/RELIABILITY.md.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// Waits, without reading its output, until `pid` has ended or `timeout` passed.
void AwaitEndWithoutReading(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  siginfo_t info{};
  do {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      return;
    ::usleep(10 * 1000);
  } while (std::chrono::steady_clock::now() < until);
}

// A close that hangs while the reader of standard error is gone, or while standard
// error takes nothing: the watchdog's writes fail or block, and its expiry still ends
// the process with status 2, not by SIGPIPE and not never.
TEST(FaultWatchdog, ExpiryWithReaderGoneOrStalledEndsWithStatusTwo) {
  {
    Process hung({NODE_FAULT_NODE, "hung-close"}, Stderr::kNoReader);
    EXPECT_EQ(hung.Finish(20s), 2);
  }
  // ThreadSanitizer defers the deadline's signal handler while the watchdog blocks in
  // its write, so the stalled case would never end there.
  if (!kThreadSanitizer) {
    Process hung({NODE_FAULT_NODE, "hung-close", "stalled"}, Stderr::kPipe);
    const auto start = std::chrono::steady_clock::now();
    AwaitEndWithoutReading(hung.pid(), 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hung.Finish(1s), 2);
    EXPECT_LT(took, 6s);
    RecordProperty(
        "stalled_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  RecordProperty("runs", kThreadSanitizer ? 1 : 2);
}

// A program that blocks every signal before its threads start: the dump still says
// where the thread hung in Close stands, from what the kernel knows of it.
TEST(FaultWatchdog, DumpDescribesAThreadThatBlocksEverySignal) {
  Process hung({NODE_FAULT_NODE, "hung-close", "blocked"}, Stderr::kPipe);
  EXPECT_EQ(hung.Finish(20s), 2);
  const std::string& err = hung.err();
  EXPECT_EQ(err.rfind("app.Close timeout\n", 0), 0u) << err;
  // The main thread hangs in read (system call 0), and its pc is in libc's read.
  const std::regex main_thread("thread " + std::to_string(hung.pid()) +
                               " \"fault_node\" \\(no answer\\)\n"
                               "state S \\(sleeping\\)(, wchan [a-z_0-9]+)?, syscall 0, "
                               "pc 0x[0-9a-f]+\n[^\n]*read[^\n]*\n");
  EXPECT_TRUE(std::regex_search(err, main_thread)) << err;
  EXPECT_NE(err.find("\npanic: app.Close timeout\n\n"), std::string::npos) << err;
  RecordProperty("runs", 1);
}

}  // namespace
}  // namespace node::testing
