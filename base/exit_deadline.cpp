#include <node/base/exit_deadline.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <node/base/monotonic.h>
#include <node/base/write_all.h>

namespace node::base {
namespace {

// A slot is claimed by Arm (in_use), filled, then published by storing its
// deadline; the handler reads only published slots. Disarm clears the deadline
// before it frees the slot, so the handler never writes a report being replaced.
struct Slot {
  std::atomic<bool> in_use{false};
  std::atomic<std::int64_t> deadline_ns{0};  // 0: not armed
  std::array<char, ExitDeadline::kMaxReport> report{};
  std::size_t size = 0;
};

std::array<Slot, ExitDeadline::kMaxArmed> slots;
std::atomic<bool> firing{false};

constexpr std::int64_t kSecond = 1000000000;

// Sets the interval timer to fire `delay_ns` from now (never 0, which would stop it),
// or stops it for a negative delay.
void Program(std::int64_t delay_ns) {
  itimerval value{};
  if (delay_ns >= 0) {
    // Rounded up to whole microseconds before the split, so tv_usec stays below 10^6.
    const std::int64_t us = std::max<std::int64_t>((delay_ns + 999) / 1000, 1);
    value.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    value.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  ::setitimer(ITIMER_REAL, &value, nullptr);
}

// The earliest armed slot, or nullptr.
Slot* Earliest() {
  Slot* first = nullptr;
  std::int64_t when = 0;
  for (Slot& slot : slots) {
    const std::int64_t d = slot.deadline_ns.load(std::memory_order_acquire);
    if (d != 0 && (first == nullptr || d < when)) first = &slot, when = d;
  }
  return first;
}

// Points the timer at the earliest armed deadline, or stops it.
void Reprogram() {
  const Slot* next = Earliest();
  Program(next == nullptr ? -1 : next->deadline_ns.load(std::memory_order_acquire) - MonotonicNs());
}

void OnAlarm(int) {
  const int saved = errno;
  Slot* due = Earliest();
  const std::int64_t now = MonotonicNs();
  if (due == nullptr || due->deadline_ns.load(std::memory_order_acquire) > now) {
    // Early, or for a deadline disarmed meanwhile: wait for the next one.
    Reprogram();
    errno = saved;
    return;
  }
  // A second expiry while the report is written (SA_NODEFER lets it in) ends the
  // process without it: the report's write is bounded by the timer as well.
  if (firing.exchange(true)) ::_exit(2);
  Program(kSecond);
  static_cast<void>(WriteAll(STDERR_FILENO, std::string_view(due->report.data(), due->size),
                             WriteWait::Until(WriteWait::Clock::now() + std::chrono::seconds(1))));
  ::_exit(2);
}

void Install() {
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  // SIGPIPE stays blocked while the handler writes, so a pipe without reader gives
  // EPIPE instead of ending the process by its default action before status 2.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGPIPE);
  action.sa_flags = SA_RESTART | SA_NODEFER;
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

}  // namespace

ExitDeadline ExitDeadline::Arm(std::chrono::nanoseconds after, std::string_view report) {
  for (int i = 0; i < kMaxArmed; ++i) {
    Slot& slot = slots[static_cast<std::size_t>(i)];
    if (slot.in_use.exchange(true, std::memory_order_acquire)) continue;
    slot.size = std::min(report.size(), slot.report.size());
    std::memcpy(slot.report.data(), report.data(), slot.size);
    Install();
    const std::int64_t delay = std::max<std::int64_t>(after.count(), 1);
    slot.deadline_ns.store(MonotonicNs() + delay, std::memory_order_release);
    Reprogram();
    return ExitDeadline(i);
  }
  return ExitDeadline();
}

ExitDeadline::ExitDeadline(ExitDeadline&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

ExitDeadline& ExitDeadline::operator=(ExitDeadline&& other) noexcept {
  if (this != &other) {
    Disarm();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void ExitDeadline::Disarm() {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(std::exchange(slot_, -1))];
  slot.deadline_ns.store(0, std::memory_order_release);
  Reprogram();
  slot.in_use.store(false, std::memory_order_release);
}

}  // namespace node::base
