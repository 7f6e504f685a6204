#include <node/app/logger/output_lock.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include <node/base/monotonic.h>

namespace node::logger {
namespace {

long Futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value,
           const timespec* timeout = nullptr, std::uint32_t bits = 0) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr,
                   bits);
}

// Sleeps while `word` holds `value`, for at most `ns` if it is not negative (or
// until a spurious wake-up).
void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::int64_t ns = -1) {
  if (ns < 0) {
    Futex(word, FUTEX_WAIT_PRIVATE, value);
    return;
  }
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  Futex(word, FUTEX_WAIT_PRIVATE, value, &timeout);
}

void Wake(std::atomic<std::uint32_t>& word, int count) {
  Futex(word, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(count));
}

// Waiters for a turn sleep on one word, each under the bit of its turn, so that the
// turn's end wakes the waiter of the next turn alone (and the few, if any, whose
// turns are 32 further on), not every waiter.
std::uint32_t TurnBit(std::uint32_t turn) { return 1u << (turn % 32); }

// How long a thread that is to be handed the lock spins before it sleeps.
constexpr std::int64_t kHandOverSpinNs = 50000;

// A hand-over flag: 0 while the lock is not yet handed over, kHanded once it is,
// kAsleep while the thread it is for sleeps waiting for it.
constexpr std::uint32_t kHanded = 1;
constexpr std::uint32_t kAsleep = 2;

// Waits until `flag` is raised, then lowers it for the next hand-over. The release
// usually comes within an entry's write, so the waiter spins a while first: a
// sleeping one leaves the lock idle until the scheduler runs it again.
void AwaitHandOver(std::atomic<std::uint32_t>& flag) {
  const std::int64_t spin_until = base::MonotonicNs() + kHandOverSpinNs;
  for (int i = 0; flag.load(std::memory_order_acquire) != kHanded; ++i) {
    if ((i & 63) == 63 && base::MonotonicNs() >= spin_until) {
      std::uint32_t expected = 0;
      if (flag.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire)) {
        while (flag.load(std::memory_order_acquire) == kAsleep) Wait(flag, kAsleep);
      }
      break;
    }
    __builtin_ia32_pause();
  }
  flag.store(0, std::memory_order_relaxed);
}

// Hands the lock over through `flag`, waking the thread it is for if it sleeps.
void HandOver(std::atomic<std::uint32_t>& flag) {
  if (flag.exchange(kHanded, std::memory_order_release) == kAsleep) Wake(flag, INT_MAX);
}

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

}  // namespace

__attribute__((noinline)) void OutputLock::LockSlow() {
  const std::int64_t since = base::MonotonicNs();
  bool slept = false;
  bool may_spin = true;
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if (s & kExit) {
      // The exit takes the lock and keeps it: this thread ends with the process.
      SleepForever();
    }
    if ((s & kLocked) == 0) {
      // Taken after a sleep: other threads may still sleep, so the release must wake
      // one of them.
      if (state_.compare_exchange_weak(s, s | kLocked | (slept ? kWaiters : 0),
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    const std::int64_t waited = base::MonotonicNs() - since;
    if (waited >= kPatienceNs) {
      LockStarved();
      return;
    }
    // Spin, once per wake-up, unless another waiter already does.
    if (may_spin && (s & kSpinner) == 0) {
      if (!state_.compare_exchange_weak(s, s | kSpinner, std::memory_order_relaxed)) continue;
      may_spin = false;
      if (Spin(slept)) return;
      continue;
    }
    if ((s & kWaiters) == 0) {
      if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) continue;
      s |= kWaiters;
    }
    // Woken by a release, or by the end of its patience.
    Wait(state_, s, kPatienceNs - waited);
    slept = true;
    may_spin = true;
  }
}

// As the one spinning waiter: takes the lock once it is free, and returns true, or
// gives up the spinning after kSpinNs and returns false.
bool OutputLock::Spin(bool slept) {
  const std::int64_t until = base::MonotonicNs() + kSpinNs;
  for (int i = 0;; ++i) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if (s & kExit) SleepForever();
    if ((s & kLocked) == 0) {
      if (state_.compare_exchange_weak(s, (s | kLocked | (slept ? kWaiters : 0)) & ~kSpinner,
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    // Given up only while the lock is held, so its release sees that no one spins
    // any more and wakes a sleeper.
    if ((i & 15) == 15 && base::MonotonicNs() >= until) {
      if (state_.compare_exchange_weak(s, s & ~kSpinner, std::memory_order_relaxed)) return false;
      continue;
    }
    __builtin_ia32_pause();
  }
}

void OutputLock::LockStarved() {
  // One starved waiter at a time is handed the lock, in turn.
  const std::uint32_t turn = starved_next_.fetch_add(1, std::memory_order_relaxed);
  for (std::uint32_t now = starved_serving_.load(std::memory_order_acquire); now != turn;
       now = starved_serving_.load(std::memory_order_acquire)) {
    Futex(starved_serving_, FUTEX_WAIT_BITSET_PRIVATE, now, nullptr, TurnBit(turn));
  }
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if (s & kExit) SleepForever();
    if ((s & kLocked) == 0) {
      if (state_.compare_exchange_weak(s, s | kLocked | kWaiters, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    // Waiters set: the threads still asleep must be woken by a later release.
    if (state_.compare_exchange_weak(s, s | kHandOn | kWaiters, std::memory_order_relaxed)) {
      AwaitHandOver(handed_on_);
      break;
    }
  }
  // The next turn's waiter is woken now, so that it is awake, ready to be handed
  // the lock, by the time this entry is written.
  const std::uint32_t next = starved_serving_.fetch_add(1, std::memory_order_release) + 1;
  if (starved_next_.load(std::memory_order_relaxed) != next) {
    Futex(starved_serving_, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, TurnBit(next));
  }
}

__attribute__((noinline)) void OutputLock::UnlockSlow() {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (s & kExit) {
      // Handed to the exit, still held: nothing else takes it again.
      HandOver(handed_to_exit_);
      return;
    }
    if (s & kHandOn) {
      if (!state_.compare_exchange_weak(s, s & ~kHandOn, std::memory_order_relaxed)) continue;
      HandOver(handed_on_);
      return;
    }
    const bool wake = (s & (kWaiters | kSpinner)) == kWaiters;
    if (state_.compare_exchange_weak(s, s & ~(kLocked | (wake ? kWaiters : 0)),
                                     std::memory_order_release, std::memory_order_relaxed)) {
      if (wake) Wake(state_, 1);
      return;
    }
  }
}

bool OutputLock::LockForExit(bool (*keep_waiting)()) {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if (s & kExit) {
      // Another thread is exiting and takes the lock: wait for the process to end.
      SleepForever();
    }
    if ((s & kLocked) == 0) {
      if (state_.compare_exchange_weak(s, s | kLocked | kExit, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if (state_.compare_exchange_weak(s, s | kExit, std::memory_order_relaxed)) break;
  }
  // As AwaitHandOver, without spinning and with a look at keep_waiting between waits.
  for (;;) {
    std::uint32_t expected = 0;
    if (!handed_to_exit_.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire) &&
        expected == kHanded) {
      return true;
    }
    const timespec slice{0, 10000000};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&handed_to_exit_), FUTEX_WAIT_PRIVATE,
              kAsleep, &slice, nullptr, 0);
    if (handed_to_exit_.load(std::memory_order_acquire) == kHanded) return true;
    if (!keep_waiting()) return false;
  }
}

}  // namespace node::logger
