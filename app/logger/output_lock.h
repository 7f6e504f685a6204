// The lock on the log output: a mutex that is unfair while waits are short, hands
// itself on to a waiter that has waited too long, and lets the exit in next.
#pragma once

#include <atomic>
#include <cstdint>

namespace node::logger {

// The output lock. Any thread may take it (lock) at any time; it is not recursive.
//
// While no waiter has waited long, it behaves as an unfair mutex: a thread that
// finds it free takes it, even ahead of threads that sleep waiting for it. One
// waiter at a time spins for a short while instead of sleeping, and while one
// spins a release wakes nobody: the spinner takes the lock as soon as it is free.
// So under contention the lock passes between the running threads without a
// system call, and a release wakes one sleeper, not all of them, only when no one
// is awake to take it. Uncontended, taking and releasing it is one atomic
// compare-and-swap each, and no system call.
//
// A waiter that has waited longer than kPatienceNs queues for a direct hand-over:
// the next release passes the lock to it without letting it go, so no other thread
// can take it in between. Such waiters are handed the lock one at a time, in the
// order in which their patience ran out; a sleeping waiter wakes by itself when its
// patience runs out. So an entry waits at most about kPatienceNs plus the time of
// the entries of the waiters that ran out of patience before it: no thread's entry
// is held back without bound, however many threads log.
//
// LockForExit takes precedence over both: the release of the entry being written,
// if any, passes the lock to the exiting thread, which keeps it. It waits for that
// one entry, not for the threads queued before it, and no later entry begins.
class OutputLock {
 public:
  // How long a waiter competes for the lock before it is handed the lock directly.
  static constexpr std::int64_t kPatienceNs = 2000000;  // 2 ms
  // How long the waiter that spins does so before it sleeps: longer than a write of
  // an entry usually holds the lock, far shorter than a sleep and a wake-up.
  static constexpr std::int64_t kSpinNs = 2000;  // 2 µs

  void lock() {
    std::uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }

  void unlock() {
    std::uint32_t expected = kLocked;
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                       std::memory_order_relaxed)) {
      return;
    }
    UnlockSlow();
  }

  // Takes the lock for the exit and never gives it back: it waits for the holder,
  // if there is one, to release it (the entry being written is finished), ahead of
  // every other waiter, and returns true holding it. Afterwards lock() never
  // returns in any thread. While it waits it calls `keep_waiting` every 10 ms or so
  // (it may block for that long itself) and gives up, returning false, once that
  // returns false: the lock stays closed to everyone then too.
  bool LockForExit(bool (*keep_waiting)());

 private:
  static constexpr std::uint32_t kLocked = 1;   // held
  static constexpr std::uint32_t kWaiters = 2;  // threads may sleep on state_
  static constexpr std::uint32_t kSpinner = 4;  // a waiter is awake, spinning to take it
  static constexpr std::uint32_t kHandOn = 8;   // the next release hands it to a starved waiter
  static constexpr std::uint32_t kExit = 16;    // the next release hands it to the exit

  void LockSlow();
  bool Spin(bool slept);
  void LockStarved();
  void UnlockSlow();

  std::atomic<std::uint32_t> state_{0};
  // Waiters that ran out of patience draw a turn; the one served is handed the lock.
  std::atomic<std::uint32_t> starved_next_{0};
  std::atomic<std::uint32_t> starved_serving_{0};
  // Raised by the release that hands the lock on, to the starved waiter or the exit.
  std::atomic<std::uint32_t> handed_on_{0};
  std::atomic<std::uint32_t> handed_to_exit_{0};
};

}  // namespace node::logger
