// A mutual-exclusion lock taken in turn: in the order in which it is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace node::logger {

// The output lock. A plain mutex lets a thread that releases it and asks again at
// once take it back before a thread woken to take it runs, so threads that log
// without pause can hold back another one's entry indefinitely. Here each lock()
// draws a turn, and the lock passes from turn to turn. Uncontended, taking and
// releasing it costs one atomic add each, and no system call.
class TurnLock {
 public:
  void lock() {
    const std::uint32_t mine = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t now = serving_.load(std::memory_order_acquire); now != mine;
         now = serving_.load(std::memory_order_acquire)) {
      serving_.wait(now, std::memory_order_acquire);
    }
  }

  // Waits at most `timeout` for the lock. A wait that times out keeps its turn: no
  // later lock() is served. For a process that ends right after either outcome.
  bool try_lock_for(std::chrono::steady_clock::duration timeout) {
    const std::uint32_t mine = next_.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (serving_.load(std::memory_order_acquire) != mine) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void unlock() {
    serving_.fetch_add(1, std::memory_order_release);
    serving_.notify_all();
  }

 private:
  std::atomic<std::uint32_t> next_{0};     // the turn the next lock() draws
  std::atomic<std::uint32_t> serving_{0};  // the turn that holds the lock, or takes it next
};

}  // namespace node::logger
