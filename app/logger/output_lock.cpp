#include <node/app/logger/output_lock.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include <node/base/monotonic.h>

namespace node::logger {
namespace {

// Sleeps while `*word` holds `value` (or until a spurious wake-up).
void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void Wake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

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
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kLocked | kExit)) == 0) {
      // Taken after a wait: other threads may still sleep, so the release must wake
      // one of them.
      if (state_.compare_exchange_weak(s, s | kLocked | (slept ? kWaiters : 0),
                                       std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (slept && (s & kExit) == 0 && base::MonotonicNs() - since >= kPatienceNs) {
      LockStarved();
      return;
    }
    if ((s & kWaiters) == 0) {
      if (!state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) continue;
      s |= kWaiters;
    }
    Wait(state_, s);
    slept = true;
  }
}

void OutputLock::LockStarved() {
  // One starved waiter at a time is handed the lock, in turn.
  const std::uint32_t turn = starved_next_.fetch_add(1, std::memory_order_relaxed);
  for (std::uint32_t now = starved_serving_.load(std::memory_order_acquire); now != turn;
       now = starved_serving_.load(std::memory_order_acquire)) {
    Wait(starved_serving_, now);
  }
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if (s & kExit) {
      // The exit comes first and keeps the lock: this thread ends with the process.
      SleepForever();
    }
    if ((s & kLocked) == 0) {
      if (state_.compare_exchange_weak(s, s | kLocked | kWaiters, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    // Waiters set: the wake-up that brought this thread here may have been the only
    // one, and the threads still asleep must be woken by a later release.
    if (state_.compare_exchange_weak(s, s | kHandOn | kWaiters, std::memory_order_relaxed)) {
      AwaitHandOver(handed_on_);
      break;
    }
  }
  const std::uint32_t next = starved_serving_.fetch_add(1, std::memory_order_release) + 1;
  if (starved_next_.load(std::memory_order_relaxed) != next) Wake(starved_serving_, INT_MAX);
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
    if (state_.compare_exchange_weak(s, s & ~(kLocked | kWaiters), std::memory_order_release,
                                     std::memory_order_relaxed)) {
      if (s & kWaiters) Wake(state_, 1);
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
