#include <node/app/logger/output_lock.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace node::logger {
namespace {

using namespace std::chrono_literals;

// More threads than the machine may have cores, each taking the lock again and
// again: no two ever hold it at once, and no increment is lost. With no pause
// between takes the releasing thread mostly takes it again itself; with a pause
// the waiter that spins takes it, and the release path that leaves it to the
// spinner is the one that runs.
TEST(OutputLock, Excludes) {
  for (const int pause : {0, 200}) {
    SCOPED_TRACE(pause);
    OutputLock lock;
    long count = 0;
    int inside = 0;
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
          {
            std::lock_guard guard(lock);
            if (++inside != 1) overlap = true;
            ++count;
            --inside;
          }
          for (int k = 0; k < pause; ++k) asm volatile("");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 32 * 3000);
    EXPECT_FALSE(overlap);
  }
}

// A thread that takes the lock again at once after each release can't keep a waiter
// out: once the waiter's patience has run out, the next release hands it the lock.
// A plain mutex lets the looping thread win nearly every time, for as long as it loops.
TEST(OutputLock, AWaiterThatRanOutOfPatienceIsHandedTheLock) {
  OutputLock lock;
  std::atomic<bool> waiting{false}, served{false};
  std::atomic<int> turns_after{0};
  std::thread looper([&] {
    for (int i = 0; i < 5000 && !served; ++i) {
      std::lock_guard guard(lock);
      if (waiting) ++turns_after;
      std::this_thread::sleep_for(std::chrono::nanoseconds(OutputLock::kPatienceNs));
    }
  });
  std::thread waiter([&] {
    waiting = true;
    lock.lock();
    served = true;
    lock.unlock();
  });
  waiter.join();
  looper.join();
  EXPECT_TRUE(served);
  // About three: the hold it waits through, the one its patience runs out in, the
  // last; more only when the waiter, woken, is not run for that many holds.
  EXPECT_LE(turns_after, 50);
}

// The exit waits for the thread that holds the lock, not for those queued for it:
// eight threads that each hold it for 50 ms are waiting when the exit asks, and at
// most one of them (one that was handed the lock before the exit's claim) goes first.
// The waiters never get the lock afterwards, so this runs in a process of its own.
TEST(OutputLockDeathTest, TheExitWaitsForTheHolderOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OutputLock lock;
        std::atomic<int> served{0};
        lock.lock();
        for (int t = 0; t < 8; ++t) {
          std::thread([&] {
            lock.lock();
            ++served;
            std::this_thread::sleep_for(50ms);
            lock.unlock();
          }).detach();
        }
        std::this_thread::sleep_for(10ms);  // waiting, and out of patience
        std::atomic<bool> asking{false};
        std::thread exit([&] {
          const int before = served;
          asking = true;
          const bool taken = lock.LockForExit([] { return true; });
          ::_exit(!taken ? 9 : served - before <= 1 ? 0 : 10 + served - before);
        });
        while (!asking) std::this_thread::yield();
        std::this_thread::sleep_for(10ms);
        lock.unlock();
        exit.join();
      },
      ::testing::ExitedWithCode(0), "");
}

// A holder that never releases (an output that takes nothing): the exit gives up
// when it is told to, and says so.
TEST(OutputLock, TheExitGivesUpWhenToldTo) {
  OutputLock lock;
  lock.lock();
  static int looks;
  looks = 0;
  EXPECT_FALSE(lock.LockForExit([] { return ++looks < 3; }));
  EXPECT_EQ(looks, 3);
}

}  // namespace
}  // namespace node::logger
