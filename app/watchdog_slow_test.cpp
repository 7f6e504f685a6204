// A close sequence that hangs, left to the watchdog's real 60-second timer, in a
// process that also has a sleeping and a busy thread. The child's standard error is
// printed, so the test log keeps a real dump.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <node/app/app.h>
#include <node/app/watchdog.h>

namespace node::app {
namespace {

using namespace std::chrono_literals;

__attribute__((noinline)) void WaitForShutdownThatNeverComes() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [] { return false; });
}

__attribute__((noinline)) void SleepForever() {
  for (;;) std::this_thread::sleep_for(1s);
}

__attribute__((noinline)) void SpinForever() {
  volatile unsigned long counter = 0;
  for (;;) counter = counter + 1;
}

class Hung : public ComponentRunnable {
 public:
  base::Error Init(base::Context, App&) override { return {}; }
  std::string Name() const override { return "hung"; }
  base::Error Run(base::Context) override { return {}; }
  base::Error Close(base::Context) override {
    WaitForShutdownThatNeverComes();
    return {};
  }
};

[[noreturn]] void CloseWithBusyNeighbours() {
  std::atomic<int> started{0};
  std::thread([&started] {
    pthread_setname_np(pthread_self(), "sleeper");
    ++started;
    SleepForever();
  }).detach();
  std::thread([&started] {
    pthread_setname_np(pthread_self(), "busy");
    ++started;
    SpinForever();
  }).detach();
  while (started < 2) std::this_thread::yield();
  Hung hung;
  App app;
  app.Register(hung);
  (void)app.Close(base::Context::Background());
  std::_Exit(0);
}

std::string childStderr;

// The child's standard error must hold the report line, a dump with every thread
// (the watchdog, the sleeper, the busy one, the one hung in Close) and the panic line.
struct IsRealExpiry {
  using is_gtest_matcher = void;
  bool MatchAndExplain(const std::string& err, std::ostream* why) const {
    childStderr = err;
    const std::size_t report = err.find("\napp.Close timeout\nthread ");
    const std::size_t panic = err.find("\npanic: app.Close timeout\n\n", report);
    if (report == std::string::npos || panic == std::string::npos) {
      if (why != nullptr) *why << "no report line followed by a dump and the panic line";
      return false;
    }
    const std::string dump = err.substr(report, panic - report);
    for (const char* part : {"\"watchdog\" (current)\n", "\"sleeper\"\n", "\"busy\"\n",
                             "WaitForShutdownThatNeverComes()\n", "SleepForever()\n",
                             "SpinForever()\n", "node::app::App::Close("}) {
      if (dump.find(part) == std::string::npos) {
        if (why != nullptr) *why << "dump without " << part;
        return false;
      }
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const { *os << "the watchdog's report, dump and panic"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "not the watchdog's output"; }
};

TEST(WatchdogSlowDeathTest, HungCloseEndsTheProcessAfterSixtySeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(CloseWithBusyNeighbours(), ::testing::ExitedWithCode(2),
              ::testing::Matcher<const std::string&>(IsRealExpiry{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCloseTimeout);
  std::cout << childStderr;
}

}  // namespace
}  // namespace node::app
