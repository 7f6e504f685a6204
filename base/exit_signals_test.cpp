#include <node/base/exit_signals.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace node::base {
namespace {

// Each case runs in a child of its own (the handling is installed for the rest of
// the process) and ends with the number WaitExitSignal returned as its status; a
// wait that never ends is cut by SIGALRM's default action.
constexpr unsigned kGuardSeconds = 20;

void Block(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits until thread `tid` of this process sleeps in the kernel (state S).
void AwaitSleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return;
    ::usleep(1000);
  }
}

void OnUsr1(int) {}

TEST(ExitSignalsDeathTest, TheFirstSignalIsQueuedAndLaterOnesAreDropped) {
  EXPECT_EXIT(
      {
        ::alarm(kGuardSeconds);
        InstallExitSignals();
        ::raise(SIGTERM);
        ::raise(SIGINT);  // finds the queue full
        ::raise(SIGQUIT);
        ::_exit(WaitExitSignal());
      },
      ::testing::ExitedWithCode(SIGTERM), "");
}

// A signal pending in the inherited mask is queued once the handling is installed,
// not taken by its default action.
TEST(ExitSignalsDeathTest, ASignalBlockedAndPendingBeforehandIsQueued) {
  EXPECT_EXIT(
      {
        ::alarm(kGuardSeconds);
        Block(SIGQUIT);
        ::raise(SIGQUIT);
        InstallExitSignals();
        ::_exit(WaitExitSignal());
      },
      ::testing::ExitedWithCode(SIGQUIT), "");
}

// The signal comes while the main thread waits, sent to the process from another
// thread; another signal caught meanwhile does not end the wait.
TEST(ExitSignalsDeathTest, TheWaitOutlastsOtherSignalsAndReturnsTheExitSignal) {
  EXPECT_EXIT(
      {
        ::alarm(kGuardSeconds);
        struct sigaction usr1 = {};
        usr1.sa_handler = OnUsr1;  // no SA_RESTART: the wait is interrupted
        sigemptyset(&usr1.sa_mask);
        ::sigaction(SIGUSR1, &usr1, nullptr);
        InstallExitSignals();
        const pid_t main_tid = ::gettid();
        const pthread_t main_thread = ::pthread_self();
        std::thread sender([&] {
          Block(SIGINT);  // so that the process-directed signal reaches the waiter
          AwaitSleeping(main_tid);
          ::pthread_kill(main_thread, SIGUSR1);
          AwaitSleeping(main_tid);
          ::kill(::getpid(), SIGINT);
        });
        const int sig = WaitExitSignal();
        sender.join();
        ::_exit(sig);
      },
      ::testing::ExitedWithCode(SIGINT), "");
}

TEST(ExitSignals, SignalText) {
  EXPECT_STREQ(SignalText(SIGINT), "interrupt");
  EXPECT_STREQ(SignalText(SIGTERM), "terminated");
  EXPECT_STREQ(SignalText(SIGQUIT), "quit");
  EXPECT_STREQ(SignalText(SIGUSR1), "unknown signal");
}

}  // namespace
}  // namespace node::base
