#include <node/base/exit_deadline.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <node/base/exit_signals.h>
#include <node/tests/support/sanitizer.h>

namespace node::base {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTsanDefersTheHandler =
    "ThreadSanitizer defers the deadline's signal handler until the thread enters a call "
    "it counts as blocking, which a blocked write or a sleep is not here";

// Blocks for good in a write to a pipe that nobody reads, as a thread does on a
// stalled standard error.
[[noreturn]] void BlockInWrite() {
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(3);
  const std::string chunk(4096, 's');
  for (;;) static_cast<void>(::write(fds[1], chunk.data(), chunk.size()));
}

TEST(ExitDeadlineDeathTest, EndsAThreadBlockedInAWriteWithStatusTwo) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << kTsanDefersTheHandler;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        const ExitDeadline deadline = ExitDeadline::Arm(100ms, "shutdown timeout\n");
        BlockInWrite();
      },
      ::testing::ExitedWithCode(2), "^shutdown timeout\n$");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ExitDeadlineDeathTest, ReportToAPipeWithoutReaderStillEndsWithStatusTwo) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << kTsanDefersTheHandler;
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        const ExitDeadline deadline = ExitDeadline::Arm(50ms, "shutdown timeout\n");
        BlockInWrite();
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(ExitDeadlineDeathTest, DisarmedDeadlinesLeaveTheProcessAlone) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << kTsanDefersTheHandler;
  EXPECT_EXIT(
      {
        ExitDeadline later = ExitDeadline::Arm(300ms, "later\n");
        ExitDeadline sooner = ExitDeadline::Arm(50ms, "sooner\n");
        sooner.Disarm();
        std::this_thread::sleep_for(150ms);  // past the disarmed one
        later.Disarm();
        std::this_thread::sleep_for(300ms);  // past both
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  // The earliest armed one fires, with its own report.
  EXPECT_EXIT(
      {
        const ExitDeadline later = ExitDeadline::Arm(2s, "later\n");
        const ExitDeadline sooner = ExitDeadline::Arm(50ms, "sooner\n");
        BlockInWrite();
      },
      ::testing::ExitedWithCode(2), "^sooner\n$");
}

// A dormant deadline runs only from its first Start, which the exit signal's handler
// makes: it then ends a process whose main thread never gets back from a write to a
// stalled output to the wait for that signal.
ExitDeadline dormant;

TEST(ExitDeadlineDeathTest, DormantDeadlineRunsFromTheSignalThatStartsIt) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << kTsanDefersTheHandler;
  // Never started: the armed one, due later, fires first.
  EXPECT_EXIT(
      {
        dormant = ExitDeadline::ArmDormant(20ms, "dormant\n");
        const ExitDeadline armed = ExitDeadline::Arm(200ms, "armed\n");
        BlockInWrite();
      },
      ::testing::ExitedWithCode(2), "^armed\n$");
  EXPECT_EXIT(
      {
        dormant = ExitDeadline::ArmDormant(50ms, "shutdown timeout\n");
        InstallExitSignals([] { dormant.Start(); });
        std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
        BlockInWrite();
      },
      ::testing::ExitedWithCode(2), "^shutdown timeout\n$");
}

// Holds SIGALRM back until both deadlines have passed, as a process stopped past
// them sees them, then lets it in.
void OverdueOnceLetIn(std::chrono::milliseconds past) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  std::this_thread::sleep_for(past);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

// A report deadline that fell due holds the others: its thread writes the report
// whole; one whose report never begins ends the process after its grace, with its
// own text rather than the other deadline's.
TEST(ExitDeadlineDeathTest, OverdueReportDeadlineHoldsTheOthersForItsGrace) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << kTsanDefersTheHandler;
  EXPECT_EXIT(
      {
        ExitDeadline report = ExitDeadline::ArmReport(20ms, 30s, "report cut\n");
        const ExitDeadline other = ExitDeadline::Arm(40ms, "other\n");
        OverdueOnceLetIn(200ms);
        report.BeginReport();
        static_cast<void>(::write(STDERR_FILENO, "report\n", 7));
        ::_exit(3);
      },
      ::testing::ExitedWithCode(3), "^report\n$");
  EXPECT_EXIT(
      {
        const ExitDeadline report = ExitDeadline::ArmReport(20ms, 100ms, "held\n");
        const ExitDeadline other = ExitDeadline::Arm(40ms, "other\n");
        OverdueOnceLetIn(200ms);
        BlockInWrite();
      },
      ::testing::ExitedWithCode(2), "^held\n$");
}

}  // namespace
}  // namespace node::base
