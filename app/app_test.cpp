/*
 * Drives the component container through starts, closes, registrations and lookups, and checks the
 * call order, the failure texts, the timings and the locking. The fakes append to a call log that
 * the test owns, so one vector comparison shows the order across several components. What the
 * container logs is read back by capturing standard error. The concurrency tests park a component
 * inside Run or Name with a gate, which keeps the container's lock held while other threads try to
 * use it. Outcomes that end the process run as death tests, which match the exit status and the
 * text on standard error.
 */
#include <node/app/app.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <node/app/build_info.h>

#include <node/testing/stderr_capture.h>

namespace node::app {
namespace {

using namespace std::chrono_literals;

::testing::AssertionResult Ok(const base::Error& err) {
  // An Error converts to true when it holds a failure, so the sense is turned round here; the
  // failure text then shows up in the test's output.
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << err.Message();
}

// Every component operation appends "<op> <name>" here, in call order.
using CallLog = std::vector<std::string>;
using Names = std::vector<std::string>;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Derives from Component alone, so the container's cast to ComponentRunnable gives null and it
// gets neither Run nor Close. Its Init is the one operation that reaches the log.
class FakeComponent : public Component {
 public:
  // The log is held by reference and must outlive the fake; the tests declare it first.
  FakeComponent(std::string name, CallLog& calls) : name_(std::move(name)), calls_(calls) {}

  base::Error Init(base::Context, App&) override {
    // Logged before the result is returned, so a failing Init still leaves its entry.
    calls_.push_back("Init " + name_);
    return initErr;
  }
  std::string Name() const override { return name_; }

  base::Error initErr;

 private:
  std::string name_;
  CallLog& calls_;
};

// Succeeds in every operation until a test sets one of the public fields. A set field stays in
// force for later calls too, so a test that starts the container again has to reset what it no
// longer wants.
class FakeRunnable : public ComponentRunnable {
 public:
  FakeRunnable(std::string name, CallLog& calls) : name_(std::move(name)), calls_(calls) {}

  base::Error Init(base::Context, App&) override {
    calls_.push_back("Init " + name_);
    // An exception set here wins over initErr, and the call is already in the log by then.
    if (initThrows) std::rethrow_exception(initThrows);
    return initErr;
  }
  std::string Name() const override { return name_; }
  base::Error Run(base::Context) override {
    calls_.push_back("Run " + name_);
    // The sleep comes before the throw and the return, so a failing Run takes this long as well.
    // sleep_for may overrun but not return early, which makes runFor a lower bound for the
    // measured time.
    if (runFor > 0ns) std::this_thread::sleep_for(runFor);
    if (runThrows) std::rethrow_exception(runThrows);
    return runErr;
  }
  base::Error Close(base::Context) override {
    calls_.push_back("Close " + name_);
    if (closeThrows) std::rethrow_exception(closeThrows);
    return closeErr;
  }

  // A default-constructed Error means success. An Error built from a text is a failure, even when
  // the text is empty.
  base::Error initErr;
  base::Error runErr;
  base::Error closeErr;
  // Thrown instead of returning, when set.
  std::exception_ptr initThrows;
  std::exception_ptr runThrows;
  std::exception_ptr closeThrows;
  std::chrono::nanoseconds runFor{0};

 private:
  std::string name_;
  CallLog& calls_;
};

using testing::StderrCapture;

// Four components registered in this order: K (runnable), L (not runnable), M and N
// (runnable).
class RunnablesAroundAPlainComponent : public ::testing::Test {
 protected:
  // The positions matter to the expected logs: K is 0, L is 1, M is 2 and N is 3.
  RunnablesAroundAPlainComponent() { app.Register(k).Register(l).Register(m).Register(n); }

  // Declared before the fakes because they bind to it, and the container comes last because it
  // holds pointers to them. Destruction runs in reverse, so nothing is left referring to a
  // destroyed member.
  CallLog calls;
  FakeRunnable k{"K", calls};
  FakeComponent l{"L", calls};
  FakeRunnable m{"M", calls};
  FakeRunnable n{"N", calls};
  App app;
};

TEST_F(RunnablesAroundAPlainComponent, InitFailureClosesFromTheFailingComponentDown) {
  m.initErr = base::Error("m init failed");
  StderrCapture err;
  const base::Error got = app.Start(base::Context::Background());
  EXPECT_EQ(got.Message(), "can't init service 'M': m init failed");
  // Init fails at position 2, so the rollback walks 2, 1, 0: M itself is closed, L is skipped as
  // not runnable, and K is closed although it has not run. N, at 3, is not touched.
  EXPECT_EQ(calls, (Names{"Init K", "Init L", "Init M", "Close M", "Close K"}));
  EXPECT_TRUE(err.Lines("all components started").empty());
  EXPECT_TRUE(err.Lines("close error").empty());
}

TEST_F(RunnablesAroundAPlainComponent, RunFailureClosesFromTheFailingComponentDown) {
  m.runErr = base::Error("m run failed");
  StderrCapture err;
  const base::Error got = app.Start(base::Context::Background());
  EXPECT_EQ(got.Message(), "can't run service 'M': m run failed");
  // Every Init comes before the first Run, so N has been initialised when M's Run fails. The
  // rollback still begins at M, which leaves N without a Close.
  EXPECT_EQ(calls, (Names{"Init K", "Init L", "Init M", "Init N", "Run K", "Run M", "Close M",
                          "Close K"}));
  const StartStat stat = app.StartStat();
  // A time is stored after a successful Run, and M's failure returns before that step, so K's
  // entry is the only one. The container is fresh, hence the total equals that entry.
  ASSERT_EQ(stat.SpentMsPerComp.size(), 1u);
  EXPECT_EQ(stat.SpentMsPerComp.count("K"), 1u);
  EXPECT_EQ(stat.SpentMsTotal, stat.SpentMsPerComp.at("K"));
  EXPECT_TRUE(err.Lines("all components started").empty());
}

// A Close that fails during the rollback must neither replace the error that Start returns nor
// stop K from being closed.
TEST_F(RunnablesAroundAPlainComponent, FailedRollbackCloseIsLoggedAndTheRollbackGoesOn) {
  struct Case {
    const char* stage;
    bool initFails;
    const char* want;
    Names wantCalls;
  };
  for (const Case& c :
       {Case{"init",
             true,
             "can't init service 'M': m failed",
             {"Init K", "Init L", "Init M", "Close M", "Close K"}},
        Case{"run",
             false,
             "can't run service 'M': m failed",
             {"Init K", "Init L", "Init M", "Init N", "Run K", "Run M", "Close M", "Close K"}}}) {
    SCOPED_TRACE(c.stage);
    calls.clear();
    // Both errors are assigned in each round because the fixture is shared: the init failure left
    // over from the first case would keep the second from reaching Run.
    m.initErr = c.initFails ? base::Error("m failed") : base::Error();
    m.runErr = c.initFails ? base::Error() : base::Error("m failed");
    m.closeErr = base::Error("m close failed");
    StderrCapture err;
    EXPECT_EQ(app.Start(base::Context::Background()).Message(), c.want);
    EXPECT_EQ(calls, c.wantCalls);
    // One line, for M: K's Close succeeds, and a successful Close in the rollback logs nothing.
    const auto lines = err.Lines("close error");
    ASSERT_EQ(lines.size(), 1u) << err.Text();
    EXPECT_TRUE(Contains(lines[0], "\tINFO\tapp\t"));
    EXPECT_TRUE(
        Contains(lines[0], "\tclose error\t{\"component\": \"M\", \"error\": \"m close failed\"}"))
        << lines[0];
  }
}

// An exception has to take the same path as a returned error: the same message prefix, the same
// rollback and the same call order. Types derived from std::exception give their what(); an int or
// a std::string thrown directly gives "unknown exception".
TEST_F(RunnablesAroundAPlainComponent, ExceptionFromInitOrRunIsThatOperationsFailure) {
  struct Case {
    const char* stage;
    bool inInit;
    std::exception_ptr thrown;
    const char* want;
    Names wantCalls;
  };
  const Names afterInit = {"Init K", "Init L", "Init M", "Close M", "Close K"};
  const Names afterRun = {"Init K", "Init L", "Init M",  "Init N",
                          "Run K",  "Run M",  "Close M", "Close K"};
  for (const Case& c : {
           Case{"init, std::exception", true, std::make_exception_ptr(std::runtime_error("boom")),
                "can't init service 'M': boom", afterInit},
           Case{"init, anything else", true, std::make_exception_ptr(42),
                "can't init service 'M': unknown exception", afterInit},
           Case{"run, std::exception", false,
                std::make_exception_ptr(std::length_error("too long")),
                "can't run service 'M': too long", afterRun},
           Case{"run, anything else", false, std::make_exception_ptr(std::string("text")),
                "can't run service 'M': unknown exception", afterRun},
       }) {
    SCOPED_TRACE(c.stage);
    calls.clear();
    // The exception for the other stage is cleared, since an Init that still threw would hide the
    // Run cases.
    m.initThrows = c.inInit ? c.thrown : nullptr;
    m.runThrows = c.inInit ? nullptr : c.thrown;
    StderrCapture err;
    EXPECT_EQ(app.Start(base::Context::Background()).Message(), c.want);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_TRUE(err.Lines("all components started").empty());
  }
}

TEST_F(RunnablesAroundAPlainComponent, ExceptionFromCloseIsThatComponentsCloseFailure) {
  m.runErr = base::Error("m run failed");
  m.closeThrows = std::make_exception_ptr(std::runtime_error("m close threw"));
  // An int has no what(), so this failure gets the fixed text "unknown exception".
  k.closeThrows = std::make_exception_ptr(7);
  StderrCapture err;
  // In the rollback: logged, and the rollback goes on to K.
  EXPECT_EQ(app.Start(base::Context::Background()).Message(),
            "can't run service 'M': m run failed");
  const auto rollback = err.Lines("close error");
  // M is closed before K in the rollback, so its line comes first.
  ASSERT_EQ(rollback.size(), 2u) << err.Text();
  EXPECT_TRUE(Contains(rollback[0], "{\"component\": \"M\", \"error\": \"m close threw\"}"))
      << rollback[0];
  EXPECT_TRUE(Contains(rollback[1], "{\"component\": \"K\", \"error\": \"unknown exception\"}"))
      << rollback[1];
  // In Close: joined with the others, every component still closed.
  calls.clear();
  // closeThrows is still set on M and K, so both throw again here. N closes without error and adds
  // no line to the joined text.
  EXPECT_EQ(app.Close(base::Context::Background()).Message(),
            "Component 'M' close error: m close threw\n"
            "Component 'K' close error: unknown exception");
  EXPECT_EQ(calls, (Names{"Close N", "Close M", "Close K"}));
}

// The container does not remember what it started or already closed. After the rollback, Close
// reaches N, which has not run, and M and K for a second time, so a component's Close must cope
// with both.
TEST_F(RunnablesAroundAPlainComponent, CloseAfterFailedStartClosesEveryRunnableAgain) {
  m.runErr = base::Error("m run failed");
  // True means that Start failed, as this test needs; the other start checks go through Ok.
  ASSERT_TRUE(app.Start(base::Context::Background()));
  calls.clear();
  StderrCapture err;
  EXPECT_TRUE(Ok(app.Close(base::Context::Background())));
  EXPECT_EQ(calls, (Names{"Close N", "Close M", "Close K"}));
  EXPECT_FALSE(err.Lines("all components have been closed").empty());
}

TEST_F(RunnablesAroundAPlainComponent, SuccessfulStartAndCloseKeepTheOrder) {
  StderrCapture err;
  ASSERT_TRUE(Ok(app.Start(base::Context::Background())));
  ASSERT_TRUE(Ok(app.Close(base::Context::Background())));
  EXPECT_EQ(calls, (Names{"Init K", "Init L", "Init M", "Init N", "Run K", "Run M", "Run N",
                          "Close N", "Close M", "Close K"}));
  // The messages are searched in the whole captured text, as their relative positions prove the
  // order in which they were written.
  const std::string text = err.Text();
  const size_t started = text.find("\tall components started");
  const size_t closing = text.find("\tclose components...");
  const size_t closed = text.find("\tall components have been closed");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(closing, std::string::npos) << text;
  ASSERT_NE(closed, std::string::npos) << text;
  EXPECT_LT(started, closing);
  EXPECT_LT(closing, closed);
  // Three debug lines in all: one from Start, and one at each end of Close.
  EXPECT_EQ(err.Lines("\tDEBUG\tapp\t").size(), 3u);
}

TEST_F(RunnablesAroundAPlainComponent, SecondStartBeginsANewMapAndAddsToTheTotal) {
  k.runFor = 1500us;  // so that the first total is not 0
  ASSERT_TRUE(Ok(app.Start(base::Context::Background())));
  const StartStat first = app.StartStat();
  EXPECT_EQ(first.SpentMsPerComp.size(), 3u);
  ASSERT_GE(first.SpentMsTotal, 1);

  m.runErr = base::Error("m run failed");
  calls.clear();
  // This Start empties the map first and then fails at M, so the three entries of the first Start
  // are replaced by K's alone.
  ASSERT_TRUE(app.Start(base::Context::Background()));
  EXPECT_EQ(calls, (Names{"Init K", "Init L", "Init M", "Init N", "Run K", "Run M", "Close M",
                          "Close K"}));
  const StartStat second = app.StartStat();
  ASSERT_EQ(second.SpentMsPerComp.size(), 1u);
  // The total carries over even though the map was emptied. If the first Start summed to 1 ms and
  // K then took 2 ms, the total is 3 while the map holds just the 2.
  EXPECT_EQ(second.SpentMsTotal, first.SpentMsTotal + second.SpentMsPerComp.at("K"));
}

TEST(AppClose, JoinsFailuresLastRegisteredFirst) {
  CallLog calls;
  FakeRunnable p("P", calls), q("Q", calls), r("R", calls);
  FakeComponent s("S", calls);
  p.closeErr = base::Error("p failed");
  q.closeErr = base::Error("q failed");
  App app;
  // Positions are P 0, Q 1, S 2 and R 3. Close goes from 3 down to 0, passes over S, and meets Q's
  // failure before P's.
  app.Register(p).Register(q).Register(s).Register(r);
  StderrCapture err;
  const base::Error got = app.Close(base::Context::Background());
  EXPECT_EQ(got.Message(),
            "Component 'Q' close error: q failed\n"
            "Component 'P' close error: p failed");
  EXPECT_EQ(calls, (Names{"Close R", "Close Q", "Close P"}));
  EXPECT_EQ(err.Lines("close components...").size(), 1u);
  EXPECT_TRUE(err.Lines("all components have been closed").empty());
  // Close hands its failures to the caller in the returned error. The "close error" line belongs
  // to the rollback, where Start returns its own error instead.
  EXPECT_TRUE(err.Lines("close error").empty()) << "single failures are not logged";
}

TEST(AppClose, EmptyFailureTextIsStillAFailure) {
  CallLog calls;
  FakeRunnable p("P", calls);
  // Whether an Error is a failure does not depend on its text, so a component that gives no reason
  // must still be reported, with nothing after the colon.
  p.closeErr = base::Error("");
  App app;
  app.Register(p);
  StderrCapture err;
  const base::Error got = app.Close(base::Context::Background());
  EXPECT_TRUE(got);
  EXPECT_EQ(got.Message(), "Component 'P' close error: ");
}

TEST(AppErrors, NamesAndFailureTextsAreCopiedWhole) {
  using namespace std::string_literals;
  CallLog calls;
  // The s suffix keeps the characters after the embedded NUL, where a plain literal would be cut
  // short. The %s would show up as altered text if a name were ever used as a format string.
  FakeRunnable a("a\0b%s"s, calls), c("c", calls);
  a.runErr = base::Error("run\0tail"s);
  c.initErr = base::Error("init\0tail"s);
  a.closeErr = base::Error("close\0tail"s);
  App app;
  app.Register(a);
  StderrCapture err;
  EXPECT_EQ(app.Start(base::Context::Background()).Message(),
            "can't run service 'a\0b%s': run\0tail"s);
  // With c registered, the next Start fails in c's Init before any Run, so a's run error does not
  // come up again. The final Close then reports a alone, because c has no close error set.
  app.Register(c);
  EXPECT_EQ(app.Start(base::Context::Background()).Message(),
            "can't init service 'c': init\0tail"s);
  EXPECT_EQ(app.Close(base::Context::Background()).Message(),
            "Component 'a\0b%s' close error: close\0tail"s);
}

TEST(AppStart, ContainersWithoutRunnableComponents) {
  CallLog calls;
  FakeComponent a("a", calls), b("b", calls);
  struct Case {
    const char* what;
    std::vector<Component*> components;
    std::vector<std::string> wantCalls;
  };
  for (const Case& c :
       {Case{"empty", {}, {}}, Case{"not runnable", {&a, &b}, {"Init a", "Init b"}}}) {
    SCOPED_TRACE(c.what);
    calls.clear();
    App app;
    // Register stores a pointer and takes no ownership, so the same two fakes can serve a new
    // container in each round.
    for (Component* component : c.components) app.Register(*component);
    StderrCapture err;
    EXPECT_TRUE(Ok(app.Start(base::Context::Background())));
    EXPECT_TRUE(Ok(app.Close(base::Context::Background())));
    EXPECT_EQ(calls, c.wantCalls);
    const StartStat stat = app.StartStat();
    EXPECT_TRUE(stat.SpentMsPerComp.empty());
    EXPECT_EQ(stat.SpentMsTotal, 0);
    // With nothing to run or close the loops pass straight through, and both calls still log their
    // completion lines.
    EXPECT_EQ(err.Lines("all components started").size(), 1u);
    EXPECT_EQ(err.Lines("close components...").size(), 1u);
    EXPECT_EQ(err.Lines("all components have been closed").size(), 1u);
  }
}

TEST(AppStart, RecordsWholeMillisecondsOfEachRun) {
  CallLog calls;
  FakeRunnable slow("slow", calls), fast("fast", calls);
  slow.runFor = 1500us;
  App app;
  app.Register(slow).Register(fast);
  StderrCapture err;
  ASSERT_TRUE(Ok(app.Start(base::Context::Background())));
  const StartStat stat = app.StartStat();
  // "fast" has an entry even when its time rounds down to 0 ms, as every successful Run is
  // recorded.
  ASSERT_EQ(stat.SpentMsPerComp.size(), 2u);
  // A sleep of 1.5 ms gives at least 1 whole millisecond. There is no upper bound, since a loaded
  // machine may stretch the sleep.
  EXPECT_GE(stat.SpentMsPerComp.at("slow"), 1);
  EXPECT_EQ(stat.SpentMsTotal, stat.SpentMsPerComp.at("slow") + stat.SpentMsPerComp.at("fast"));
}

TEST(WholeMilliseconds, DropsTheFraction) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::int64_t want;
  };
  // The values sit on both sides of the boundaries: 999us is 0, 1999999ns is still 1 rather than
  // rounded up to 2, and 61s + 999us is 61000.999 ms, which gives 61000.
  for (const Case& c : {Case{0ns, 0}, Case{999us, 0}, Case{1ms, 1}, Case{1500us, 1},
                        Case{1999999ns, 1}, Case{2ms, 2}, Case{61s + 999us, 61000}}) {
    EXPECT_EQ(WholeMilliseconds(c.elapsed), c.want) << c.elapsed.count() << "ns";
  }
}

TEST(AppRegister, AfterStartIsClosedButNeverStarted) {
  CallLog calls;
  FakeRunnable a("a", calls), late("late", calls);
  App app;
  app.Register(a);
  StderrCapture err;
  ASSERT_TRUE(Ok(app.Start(base::Context::Background())));
  // Start has returned and released the lock, so Register is allowed again. Close visits whatever
  // is registered at that moment, last first, so "late" is closed without Init or Run.
  app.Register(late);
  ASSERT_TRUE(Ok(app.Close(base::Context::Background())));
  EXPECT_EQ(calls, (Names{"Init a", "Run a", "Close late", "Close a"}));
  EXPECT_EQ(app.StartStat().SpentMsPerComp.count("late"), 0u);
}

TEST(AppRegister, NamesDifferingInCaseAreDistinct) {
  CallLog calls;
  FakeComponent lower("x", calls), upper("X", calls);
  App app;
  app.Register(lower).Register(upper);
  EXPECT_EQ(app.ComponentNames(), (Names{"x", "X"}));
  EXPECT_EQ(app.Component("X"), &upper);
  EXPECT_EQ(app.Component("x"), &lower);
  EXPECT_EQ(app.Component("y"), nullptr);
  EXPECT_EQ(&app.MustComponent("X"), &upper);
}

TEST(AppDeathTest, DuplicateNameIsAnUnrecoverableFailure) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CallLog calls;
  FakeComponent first("x", calls), other("y", calls), again("x", calls);
  App app;
  app.Register(first).Register(other);
  // The clash is with the first entry, not the most recent one, which shows that the new name is
  // compared with the whole list.
  EXPECT_EXIT(app.Register(again), ::testing::ExitedWithCode(2),
              "^panic: component 'x' already registered\n\n");
}

// A runnable component that calls Register or SetDeviceState on its own container
// from one of its operations.
class Reentrant : public ComponentRunnable {
 public:
  Reentrant(std::string op, std::string call) : op_(std::move(op)), call_(std::move(call)) {}
  std::string Name() const override { return "reentrant"; }
  base::Error Init(base::Context, App& app) override {
    // Run and Close are not given the container, so Init keeps its address for them.
    app_ = &app;
    return Maybe("Init");
  }
  base::Error Run(base::Context) override { return Maybe("Run"); }
  base::Error Close(base::Context) override { return Maybe("Close"); }

 private:
  base::Error Maybe(const std::string& op) {
    // Operations other than the chosen one succeed, which lets Start get past Init to Run, and
    // Close be reached at all.
    if (op != op_) return {};
    if (call_ == "Register") {
      // Static because Register keeps the address it is given beyond this call.
      static CallLog calls;
      static FakeComponent late("late", calls);
      app_->Register(late);
    } else {
      app_->SetDeviceState(1);
    }
    return {};
  }

  std::string op_, call_;
  App* app_ = nullptr;
};

// The call would wait for ever for the lock its own Start or Close holds: it is a
// panic naming the call, the operation and the component instead. Another
// container's Register from inside an operation is fine.
TEST(AppDeathTest, RegisterOrSetDeviceStateFromAnOperationPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* call : {"Register", "SetDeviceState"}) {
    for (const char* op : {"Init", "Run", "Close"}) {
      Reentrant component(op, call);
      App app;
      app.Register(component);
      // Start and Close are both in the statement, as either may be where it ends: for "Init" and
      // "Run" the panic comes inside Start, while for "Close" Start succeeds and the following
      // Close panics.
      EXPECT_EXIT(
          {
            static_cast<void>(app.Start(base::Context::Background()));
            static_cast<void>(app.Close(base::Context::Background()));
          },
          ::testing::ExitedWithCode(2),
          std::string("panic: App::") + call + " called from " + op + " of component 'reentrant': ")
          << call << " from " << op;
    }
  }
  CallLog calls;
  FakeComponent inner("inner", calls);
  App other;
  class RegistersElsewhere : public Component {
   public:
    RegistersElsewhere(App& other, Component& inner) : other_(other), inner_(inner) {}
    std::string Name() const override { return "outer"; }
    base::Error Init(base::Context, App&) override {
      // The thread is inside an operation of `app`, not of `other`. The check for nested calls
      // compares the container, so both calls go through, and the lock of `other` is free.
      other_.Register(inner_).SetDeviceState(1);
      return {};
    }

   private:
    App& other_;
    Component& inner_;
  } outer(other, inner);
  App app;
  app.Register(outer);
  EXPECT_TRUE(Ok(app.Start(base::Context::Background())));
  EXPECT_EQ(other.ComponentNames(), (Names{"inner"}));
}

TEST(AppDeathTest, MustComponentOfAnUnknownName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  App app;
  EXPECT_EXIT(app.MustComponent("nope"), ::testing::ExitedWithCode(2),
              "^panic: component 'nope' not registered\n\n");
}

// A component that looks itself up from Init, while Start holds the lock shared.
class SelfLookup : public Component {
 public:
  base::Error Init(base::Context, App& app) override {
    // Both lookups take the container's lock shared on a thread that already holds it shared
    // through Start; the test finishes only if that does not block.
    found = &app.MustComponent("self");
    names = app.ComponentNames();
    return {};
  }
  std::string Name() const override { return "self"; }
  Component* found = nullptr;
  std::vector<std::string> names;
};

TEST(AppStart, ComponentMayLookUpOthersFromInit) {
  SelfLookup self;
  App app;
  app.Register(self);
  StderrCapture err;
  ASSERT_TRUE(Ok(app.Start(base::Context::Background())));
  EXPECT_EQ(self.found, &self);
  EXPECT_EQ(self.names, (Names{"self"}));
}

// A one-shot gate: Wait blocks until Open; AwaitEntered waits for someone to be in Wait.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    // Announced while the mutex is held. The wait below then releases it, so that AwaitEntered can
    // see the flag and Open can get in.
    cv_.notify_all();
    // The predicate covers spurious wakeups and an Open that came first: open_ is not reset, so a
    // late Wait returns at once.
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Both kinds of waiter share one condition variable, so all are woken; a single notification
    // could go to the one whose flag has not changed.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Keeps Start inside Run, with the container's lock held shared, until the test opens the gate.
class BlockingRun : public ComponentRunnable {
 public:
  explicit BlockingRun(Gate& gate) : gate_(gate) {}
  base::Error Init(base::Context, App&) override { return {}; }
  std::string Name() const override { return "blocking"; }
  base::Error Run(base::Context) override {
    gate_.Wait();
    return {};
  }
  base::Error Close(base::Context) override { return {}; }

 private:
  Gate& gate_;
};

TEST(AppConcurrency, StartStatIsReadableFromAnotherThreadWhileStartRuns) {
  // Many short runs, so Start writes the timings over and over while the reader copies.
  CallLog calls;
  // The container stores the components' addresses, so each one is allocated on its own; growing
  // the vector then moves the pointers and not the components.
  std::vector<std::unique_ptr<FakeRunnable>> runnables;
  App app;
  for (int i = 0; i < 200; ++i) {
    runnables.push_back(std::make_unique<FakeRunnable>("r" + std::to_string(i), calls));
    app.Register(*runnables.back());
  }
  Gate gate;
  BlockingRun blocking(gate);  // registered last: Start is still running when it is reached
  app.Register(blocking);
  // Standard error is left alone: a race report has to reach it.
  std::atomic<bool> done = false;
  std::atomic<std::size_t> reads = 0;
  // lastSize and shrank need no lock: the reader thread alone touches them until it is joined.
  std::size_t lastSize = 0;
  bool shrank = false;
  std::thread reader([&] {
    while (!done) {
      const StartStat stat = app.StartStat();
      // Start empties the map once, at its beginning, and from then on adds entries, so a smaller
      // size than before would mean a broken copy.
      shrank = shrank || stat.SpentMsPerComp.size() < lastSize;
      lastSize = stat.SpentMsPerComp.size();
      ++reads;
    }
  });
  std::thread starter([&] { EXPECT_TRUE(Ok(app.Start(base::Context::Background()))); });
  gate.AwaitEntered();
  // Start is inside the last Run and holds the lock: the timings are still readable.
  const StartStat during = app.StartStat();
  // Each time is stored before the next Run begins, so all 200 short runs are in, while the
  // blocked one is not.
  EXPECT_EQ(during.SpentMsPerComp.size(), 200u);
  // The reader, too, reads while Start holds the lock, however late it is scheduled.
  for (const std::size_t before = reads; reads == before;) std::this_thread::yield();
  // Opened after the reader has made at least one more copy, so that copy is certain to overlap
  // with the running Start.
  gate.Open();
  starter.join();
  done = true;
  reader.join();
  EXPECT_GT(reads, 0u);
  EXPECT_FALSE(shrank) << "a reader saw the map of one Start lose entries";
  EXPECT_EQ(app.StartStat().SpentMsPerComp.size(), 201u);
}

TEST(AppConcurrency, RegisterWaitsForARunningStart) {
  Gate gate;
  BlockingRun blocking(gate);
  CallLog calls;
  FakeComponent other("other", calls);
  App app;
  app.Register(blocking);
  StderrCapture err;
  std::thread starter([&] { EXPECT_TRUE(Ok(app.Start(base::Context::Background()))); });
  // The registrar thread starts after this, so Start is sure to hold the lock first.
  gate.AwaitEntered();
  std::atomic<bool> registered = false;
  std::thread registrar([&] {
    app.Register(other);
    registered = true;
  });
  // Gives Register time to get through if the lock did not stop it. A slow machine can hide a
  // fault here but cannot make a correct run fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(registered) << "Register got the lock while Start held it";
  gate.Open();
  starter.join();
  registrar.join();
  EXPECT_TRUE(registered);
}

// A component whose Name blocks, so that Register holds the lock exclusively.
class BlockingName : public Component {
 public:
  explicit BlockingName(Gate& gate) : gate_(gate) {}
  base::Error Init(base::Context, App&) override { return {}; }
  std::string Name() const override {
    // The first call waits and later ones pass straight through. It is an atomic exchange, in a
    // mutable member, since Name is const and may be called from several threads.
    if (!passed_.exchange(true)) gate_.Wait();
    return "named";
  }

 private:
  Gate& gate_;
  mutable std::atomic<bool> passed_ = false;
};

// Close while another thread's Register holds the lock: writes "lock released" just
// before letting Register go, and exits with 0 when Close waited and then succeeded.
void CloseWhileRegisterHoldsTheLock(std::chrono::nanoseconds watchdog) {
  Gate gate;
  CallLog calls;
  // Needed for the blocking to happen: Register asks for the new component's name when comparing
  // it with a registered one, so in an empty container Name would not be called.
  FakeComponent first("first", calls);
  BlockingName blocking(gate);
  App app;
  app.Register(first);
  std::thread registrar([&] { app.Register(blocking); });
  gate.AwaitEntered();

  std::atomic<bool> closing = false, closed = false;
  base::Error err;
  std::thread closer([&] {
    closing = true;
    err = app.Close(base::Context::Background(), watchdog);
    closed = true;
  });
  while (!closing) std::this_thread::yield();
  // With 200ms this waits 400ms, long enough for a watchdog armed before the lock to have fired.
  std::this_thread::sleep_for(2 * watchdog);
  const bool waited = !closed;
  // Written before the gate opens, so it must come ahead of Close's final log line.
  std::fputs("lock released\n", stderr);
  gate.Open();
  registrar.join();
  closer.join();
  // Both threads are joined, so err can be read here. The death test needs the process to end with
  // a status of its own, and _Exit does so without running destructors.
  std::_Exit(waited && !err ? 0 : 1);
}

TEST(AppDeathTest, CloseLogsBeforeWaitingForTheLockAndArmsTheWatchdogAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A watchdog armed before the lock would expire while Close waits, and the process
  // would end with status 2.
  EXPECT_EXIT(CloseWhileRegisterHoldsTheLock(200ms), ::testing::ExitedWithCode(0),
              "close components\\.\\.\\.\n.*lock released\n.*all components have been closed\n");
}

// Its Close outlasts the test's 50ms watchdog by far but does return in the end, so a watchdog
// that failed to fire would show as a failed test and not as a hang.
class HangingClose : public ComponentRunnable {
 public:
  HangingClose(std::string name, CallLog& calls) : name_(std::move(name)), calls_(calls) {}
  base::Error Init(base::Context, App&) override { return {}; }
  std::string Name() const override { return name_; }
  base::Error Run(base::Context) override { return {}; }
  base::Error Close(base::Context) override {
    calls_.push_back("Close " + name_);
    std::this_thread::sleep_for(5s);  // far beyond the watchdog of the test
    return {};
  }

 private:
  std::string name_;
  CallLog& calls_;
};

TEST(AppDeathTest, HangingCloseEndsTheProcessThroughTheWatchdog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CallLog calls;
  FakeRunnable first("first", calls);
  HangingClose hanging("hanging", calls);
  App app;
  // The hanging component is registered last and is therefore closed first, so the process ends
  // before "first" gets its turn.
  app.Register(first).Register(hanging);
  EXPECT_EXIT(
      app.Close(base::Context::Background(), 50ms), ::testing::ExitedWithCode(2),
      "close components\\.\\.\\.[^\n]*\napp\\.Close timeout\n.*panic: app\\.Close timeout\n");
}

TEST(BuildIdentity, VersionDescriptionForm) {
  // Built from the same constants as the code under test, so it checks the wording and the order
  // and holds for any build.
  const std::string want = std::string("build on ") + BuildDate + " from " + GitBranch + " at #" +
                           GitCommit + "(" + GitState + ")";
  EXPECT_EQ(VersionDescription(), want);
  App app;
  EXPECT_EQ(app.VersionDescription(), want);
  EXPECT_EQ(app.Version(), GitSummary);
  EXPECT_EQ(app.Name(), "");
  // regex_match has to cover the whole string, so extra text before or after the UTC timestamp
  // fails as well.
  EXPECT_TRUE(std::regex_match(BuildDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << BuildDate;
  // Held as a std::string so that the comparisons below look at the text, not at the addresses of
  // character arrays.
  const std::string state = GitState;
  EXPECT_TRUE(state == "clean" || state == "dirty" || state == "unknown") << state;
}

}  // namespace
}  // namespace node::app
