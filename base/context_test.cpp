/*
 * Checks how a Context ends: by its own cancel, by its deadline or through a parent, and what
 * WaitFor reports in each case. The tests derive contexts from Background, bring about an end or
 * leave it out, and read back Done, Deadline and WaitFor. Waits meant to end early get a timeout
 * of an hour, so ending promptly can't be mistaken for timing out.
 */
#include <node/base/context.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace node::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, BackgroundIsNeverDone) {
  const Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(5ms));
}

TEST(Context, WithCancelIsDoneOnceCancelled) {
  const Context parent = Context::Background();
  auto [ctx, cancel] = WithCancel(parent);
  const Context copy = ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(copy.Done()) << "copies share one state";
  EXPECT_TRUE(ctx.WaitFor(1h));
  cancel();  // idempotent
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(parent.Done()) << "cancelling a child leaves the parent alone";
}

TEST(Context, WithDeadlineIsDoneAtTheDeadlineOrOnCancel) {
  {
    auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1ms);
    EXPECT_TRUE(ctx.Done()) << "a deadline in the past";
  }
  {
    // Kept in a variable so that the deadline read back can be compared exactly, and the wait
    // shown not to end before it.
    const auto when = Clock::now() + 20ms;
    auto [ctx, cancel] = WithDeadline(Context::Background(), when);
    EXPECT_EQ(ctx.Deadline(), when);
    EXPECT_TRUE(ctx.WaitFor(1h)) << "the wait ends at the deadline";
    EXPECT_GE(Clock::now(), when);
    EXPECT_TRUE(ctx.Done());
  }
  {
    auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() + 1h);
    EXPECT_FALSE(ctx.Done());
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(Context, ChildOfADoneParentIsDone) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // Its own deadline is an hour off, so when it turns done below, the cancel two levels up is the
  // reason.
  auto [grandchild, cancelGrandchild] = WithDeadline(child, Clock::now() + 1h);
  EXPECT_FALSE(grandchild.Done());
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.WaitFor(1h));

  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "derived after the parent was cancelled";
}

TEST(Context, DeadlineIsTheEarliestAlongTheChain) {
  const auto soon = Clock::now() + 1h;
  // Two hours from now: the child asks for more time than its parent has and must report the
  // parent's one hour.
  const auto later = soon + 1h;
  auto [parent, cancelParent] = WithDeadline(Context::Background(), soon);
  auto [child, cancelChild] = WithDeadline(parent, later);
  EXPECT_EQ(child.Deadline(), soon);
  auto [inner, cancelInner] = WithCancel(child);
  EXPECT_EQ(inner.Deadline(), soon);

  auto [past, cancelPast] = WithDeadline(Context::Background(), Clock::now() - 1ms);
  auto [pastChild, cancelPastChild] = WithCancel(past);
  EXPECT_TRUE(pastChild.Done()) << "the parent's deadline has passed";
}

TEST(Context, WaitForReturnsEarlyOnCancel) {
  struct Case {
    const char* what;
    bool cancelParent;
  };
  for (const Case c : {Case{"own cancel", false}, Case{"parent's cancel", true}}) {
    SCOPED_TRACE(c.what);
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [ctx, cancel] = WithCancel(parent);
    // The cancel functions are copied into the thread, but `c` is held by reference, so the join
    // must come before the iteration ends.
    std::thread canceller([&, cancelParent = cancelParent, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      c.cancelParent ? cancelParent() : cancel();
    });
    const auto begin = Clock::now();
    EXPECT_TRUE(ctx.WaitFor(1h));
    // Far above the 20ms before the cancel, so a slow machine still passes, and far below the hour
    // a missed cancel would take.
    EXPECT_LT(Clock::now() - begin, 30min) << "the wait ended long before its timeout";
    canceller.join();
  }
}

TEST(Context, WaitForTimesOutWhenNotDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto begin = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(15ms));
  // Only a lower bound, as a loaded machine may wake the waiter late.
  EXPECT_GE(Clock::now() - begin, 15ms);
}

}  // namespace
}  // namespace node::base
