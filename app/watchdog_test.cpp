#include <node/app/watchdog.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <node/app/app.h>

#include <node/tests/support/sanitizer.h>

namespace node::app {
namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A check of a death test's standard error: `problem` says what is wrong with it, or
// returns the empty text when nothing is.
struct StderrCheck {
  using is_gtest_matcher = void;
  bool MatchAndExplain(const std::string& err, std::ostream* why) const {
    const std::string wrong = problem(err);
    if (!wrong.empty() && why != nullptr) *why << wrong;
    return wrong.empty();
  }
  void DescribeTo(std::ostream* os) const { *os << description; }
  void DescribeNegationTo(std::ostream* os) const { *os << "not " << description; }

  const char* description;
  std::function<std::string(const std::string&)> problem;
};

::testing::Matcher<const std::string&> Stderr(
    const char* description, std::function<std::string(const std::string&)> problem) {
  return StderrCheck{description, std::move(problem)};
}

TEST(StackAllThreads, DoublesTheBufferWhileTheCaptureFillsIt) {
  struct Case {
    std::size_t dump;
    std::vector<std::size_t> buffers;
  };
  const Case cases[] = {
      {0, {1024}},
      {1023, {1024}},
      {1024, {1024, 2048}},
      {2047, {1024, 2048}},
      {2048, {1024, 2048, 4096}},
      {10000, {1024, 2048, 4096, 8192, 16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    std::string dump;
    for (std::size_t i = 0; i < c.dump; ++i) dump += static_cast<char>('a' + i % 26);
    std::vector<std::size_t> buffers;
    const std::string got = stackAllThreads([&](std::span<char> buf) {
      buffers.push_back(buf.size());
      // Leftovers of an earlier capture must not survive into the result.
      std::fill(buf.begin(), buf.end(), '#');
      const std::size_t n = std::min(buf.size(), dump.size());
      std::copy_n(dump.begin(), n, buf.begin());
      return n;
    });
    EXPECT_EQ(buffers, c.buffers);
    EXPECT_EQ(got, dump);
  }
}

std::size_t CountThreads() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Runs `scenario`, outlasts `timeout` twice, and exits with 0 once every thread the
// scenario started has ended; says so on standard error when one is left.
[[noreturn]] void RunAndOutlast(const std::function<void()>& scenario,
                                std::chrono::nanoseconds timeout) {
  const std::size_t before = CountThreads();
  scenario();
  std::this_thread::sleep_for(2 * timeout);
  for (int i = 0; i < 500 && CountThreads() > before; ++i) std::this_thread::sleep_for(10ms);
  if (CountThreads() > before) std::fputs("watchdog thread left running\n", stderr);
  std::_Exit(0);
}

constexpr auto kShort = 200ms;

// A named way of using the watchdog, run in a death test's child.
struct Scenario {
  const char* name;
  std::function<void()> run;
};

TEST(WatchdogDeathTest, ReleasedWatchdogEndsQuietly) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << testing::kTsanAddsAThread;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Scenario cases[] = {
      {"Release", [] { Watchdog::Arm(kShort).Release(); }},
      {"Release twice",
       [] {
         Watchdog dog = Watchdog::Arm(kShort);
         dog.Release();
         dog.Release();
       }},
      {"destroyed", [] { Watchdog dog = Watchdog::Arm(kShort); }},
      {"replaced by another, then released",
       [] {
         Watchdog dog = Watchdog::Arm(kShort);
         dog = Watchdog::Arm(kShort);
         dog.Release();
       }},
      {"moved, then released",
       [] {
         Watchdog dog = Watchdog::Arm(kShort);
         Watchdog other = std::move(dog);
         other.Release();
       }},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunAndOutlast(c.run, kShort), ::testing::ExitedWithCode(0), "^$");
  }
}

// Parks the calling thread for good: the frame a hung Close shows in the dump.
__attribute__((noinline)) void ParkForever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [] { return false; });
}

// A runnable component whose Close takes `closeFor` (for ever when negative) and then
// writes "closed <name>" to standard error.
class TimedClose : public ComponentRunnable {
 public:
  TimedClose(std::string name, std::chrono::nanoseconds closeFor)
      : name_(std::move(name)), closeFor_(closeFor) {}
  base::Error Init(base::Context, App&) override { return {}; }
  std::string Name() const override { return name_; }
  base::Error Run(base::Context) override { return {}; }
  base::Error Close(base::Context) override {
    if (closeFor_ < 0ns) ParkForever();
    std::this_thread::sleep_for(closeFor_);
    std::fprintf(stderr, "closed %s\n", name_.c_str());
    return {};
  }

 private:
  std::string name_;
  std::chrono::nanoseconds closeFor_;
};

class Plain : public Component {
 public:
  base::Error Init(base::Context, App&) override { return {}; }
  std::string Name() const override { return "plain"; }
};

TEST(WatchdogDeathTest, CloseThatFinishesInTimeWritesNothing) {
  if (testing::kThreadSanitizer) GTEST_SKIP() << testing::kTsanAddsAThread;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Scenario cases[] = {
      {"only components that are not runnable",
       [] {
         Plain plain;
         App app;
         app.Register(plain);
         if (app.Close(base::Context::Background(), kShort)) std::_Exit(1);
       }},
      {"runnable components that close at once",
       [] {
         Plain plain;
         TimedClose a("a", 0ns), b("b", 0ns);
         App app;
         app.Register(a).Register(plain).Register(b);
         if (app.Close(base::Context::Background(), kShort)) std::_Exit(1);
       }},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunAndOutlast(c.run, kShort), ::testing::ExitedWithCode(0),
                Stderr("the log of a close without the watchdog's output",
                       [](const std::string& err) -> std::string {
                         if (Contains(err, "app.Close timeout")) return "the watchdog expired";
                         if (Contains(err, "left running")) return "its thread did not end";
                         if (!Contains(err, "all components have been closed\n")) {
                           return "Close did not finish";
                         }
                         return "";
                       }));
  }
}

// The parts of what an expired watchdog leaves on standard error.
struct Expiry {
  std::string before;  // whatever came before the report line
  std::string dump;    // between the report line and the panic line
  std::string panic;   // the panic line and all after it
};

// Splits `err` at the report line and the panic line; false when either is missing.
bool SplitExpiry(const std::string& err, Expiry& out) {
  const std::string report = "app.Close timeout\n";
  const std::string panic = "\npanic: app.Close timeout\n\n";
  std::size_t r = err.rfind(report, err.find(panic));
  if (r == std::string::npos || (r > 0 && err[r - 1] != '\n')) return false;
  const std::size_t p = err.find(panic, r);
  if (p == std::string::npos) return false;
  out.before = err.substr(0, r);
  out.dump = err.substr(r + report.size(), p + 1 - r - report.size());
  out.panic = err.substr(p + 1);
  return true;
}

// What an expired watchdog leaves on standard error, given the components whose
// Close returned before it fired and the frame where the closing thread waits.
::testing::Matcher<const std::string&> IsExpiry(std::string closedBefore, std::string blockedIn) {
  return Stderr(
      "the watchdog's report, dump and panic", [=](const std::string& err) -> std::string {
        Expiry e;
        if (!SplitExpiry(err, e)) return "no report line followed by a dump and the panic line";
        // The dump holds the watchdog's own block and the stack of the thread that waits
        // in Close, at the frame where it waits.
        if (e.dump.rfind("thread ", 0) != 0 || !Contains(e.dump, "\"watchdog\" (current)\n")) {
          return "dump without the watchdog's block";
        }
        if (!Contains(e.dump, "\n" + blockedIn)) return "dump without the frame " + blockedIn;
        // The panic's stack is the watchdog thread's.
        if (!Contains(e.panic, "Expire")) return "panic trace not from the watchdog thread";
        for (const std::string name : {"first", "second", "third"}) {
          const std::string line = "closed " + name + "\n";
          const bool wantClosed = Contains(closedBefore, name);
          if (Contains(e.before, line) != wantClosed || Contains(e.dump, line) ||
              Contains(e.panic, line)) {
            return "\"" + name + "\" closed: " + (wantClosed ? "no" : "yes");
          }
        }
        return "";
      });
}

TEST(WatchdogDeathTest, HungCloseIsReportedWithAllStacksAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TimedClose first("first", 0ns), hung("second", -1ns), third("third", 0ns);
  App app;
  app.Register(first).Register(hung).Register(third);
  // Closing runs third, second (hangs); first is never reached.
  EXPECT_EXIT(app.Close(base::Context::Background(), 300ms), ::testing::ExitedWithCode(2),
              IsExpiry("third", "node::app::(anonymous namespace)::ParkForever()"));
}

TEST(WatchdogDeathTest, BoundsTheWholeCloseSequenceNotEachComponent) {
  // The dump of every thread waits on signal handlers, which ThreadSanitizer runs late,
  // so the second Close returns before the dump ends the process.
  if (testing::kThreadSanitizer) GTEST_SKIP() << "TSan defers the dump's signals";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each Close takes 70% of the timer: the first finishes, the second is cut, with
  // 800 ms left for the dump before it would have returned (sanitizer builds under
  // load need that much).
  TimedClose first("first", 1400ms), second("second", 1400ms);
  App app;
  app.Register(first).Register(second);
  EXPECT_EXIT(app.Close(base::Context::Background(), 2s), ::testing::ExitedWithCode(2),
              IsExpiry("second", "node::app::(anonymous namespace)::TimedClose::Close"));
}

TEST(WatchdogDeathTest, ExpiryWithoutAppWritesReportDumpAndPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Watchdog dog = Watchdog::Arm(kShort);
        ParkForever();
      },
      ::testing::ExitedWithCode(2),
      "^app\\.Close timeout\nthread [0-9]+ \".*\npanic: app\\.Close timeout\n\n");
}

}  // namespace
}  // namespace node::app
