#include <node/app/logger/turn_lock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace node::logger {
namespace {

using namespace std::chrono_literals;

TEST(TurnLock, ExcludesAndTimesOut) {
  TurnLock lock;
  long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::lock_guard guard(lock);
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 20000);

  lock.lock();
  std::thread other([&] { EXPECT_FALSE(lock.try_lock_for(20ms)); });
  other.join();
}

// A thread that takes the lock again and again can't keep a waiting one out: once
// the waiter has drawn its turn, the looping thread gets the lock at most once more.
TEST(TurnLock, AWaiterIsServedBeforeTheHolderAsksAgain) {
  TurnLock lock;
  std::atomic<bool> stop{false};
  std::atomic<long> turns{0};
  lock.lock();
  std::thread looper([&] {
    while (!stop) {
      std::lock_guard guard(lock);
      ++turns;
    }
  });
  std::this_thread::sleep_for(10ms);  // the looper waits for its turn
  std::thread waiter([&] {
    lock.lock();
    const long seen = turns;
    lock.unlock();
    stop = true;
    EXPECT_LE(seen, 1);
  });
  std::this_thread::sleep_for(10ms);  // the waiter has drawn its turn after the looper's
  lock.unlock();
  waiter.join();
  looper.join();
}

}  // namespace
}  // namespace node::logger
