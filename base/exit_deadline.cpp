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

#include <node/base/exit_signals.h>
#include <node/base/monotonic.h>
#include <node/base/process_exit.h>
#include <node/base/write_all.h>

namespace node::base {
namespace {

// A slot is claimed by Arm (in_use), filled, then published by storing its
// deadline; the handler reads only published slots. Disarm clears the deadline
// before it frees the slot, so the handler never writes a report being replaced.
struct Slot {
  std::atomic<bool> in_use{false};
  std::atomic<std::int64_t> deadline_ns{0};  // 0: not armed
  // A report's slot: how long its report may take, and until when it holds the
  // others (0 until it fell due or began).
  // Read by handlers of any thread while the slot may be armed anew: atomic, since a
  // handler may still be reading the slot's last use (relaxed: the deadline's release
  // publishes them).
  std::atomic<bool> is_report{false};
  std::atomic<std::int64_t> grace_ns{0};
  std::atomic<std::int64_t> hold_until_ns{0};
  std::array<char, ExitDeadline::kMaxReport> report{};
  std::size_t size = 0;
  std::atomic<int> status{2};
  // A dormant slot's delay until its first Start (0 once started, or for the others).
  std::atomic<std::int64_t> dormant_ns{0};
};

std::array<Slot, ExitDeadline::kMaxArmed> slots;
// Set by the handler that ends the process, with the time its own write must end by.
std::atomic<std::int64_t> firing_until_ns{0};
std::atomic<int> firing_status{2};
// Counts the changes of the deadlines. A thread that points the timer from what it
// saw looks again if the count moved meanwhile: a signal handler that started or
// armed a deadline between its look and its setitimer would otherwise be undone.
std::atomic<unsigned> changes{0};

constexpr std::int64_t kSecond = 1000000000;

// Sets the interval timer to fire `delay_ns` from now (at least a microsecond on, as
// 0 would stop it), or stops it for a negative delay.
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

bool IsReport(const Slot& slot) { return slot.is_report.load(std::memory_order_relaxed); }

// What the deadlines ask for at `now`: the slot whose time has come (a report whose
// grace is over before any other), or else when to look again (0: never).
struct Plan {
  Slot* due = nullptr;
  std::int64_t next_ns = 0;
};

Plan Look(std::int64_t now) {
  // Reports that fell due hold every other deadline until their grace is over,
  // counted from when they began or, if they have not, from when this first saw them
  // due (a process stopped past them sees them late).
  std::int64_t hold = 0;
  for (Slot& slot : slots) {
    const std::int64_t d = slot.deadline_ns.load(std::memory_order_acquire);
    if (d == 0 || !IsReport(slot) || d > now) continue;
    std::int64_t until = slot.hold_until_ns.load(std::memory_order_acquire);
    // Unless it began or was seen meanwhile, which leaves that time in `until`.
    const std::int64_t seen = now + slot.grace_ns.load(std::memory_order_relaxed);
    if (until == 0 && slot.hold_until_ns.compare_exchange_strong(until, seen)) until = seen;
    hold = std::max(hold, until);
  }
  Plan plan;
  for (Slot& slot : slots) {
    const std::int64_t d = slot.deadline_ns.load(std::memory_order_acquire);
    if (d == 0) continue;
    std::int64_t when = d;
    if (IsReport(slot) && d <= now) {
      when = slot.hold_until_ns.load(std::memory_order_acquire);
    } else if (!IsReport(slot)) {
      when = std::max(d, hold);
    }
    if (when <= now) {
      if (plan.due == nullptr || (IsReport(slot) && !IsReport(*plan.due))) plan.due = &slot;
    } else if (plan.next_ns == 0 || when < plan.next_ns) {
      plan.next_ns = when;
    }
  }
  return plan;
}

// Points the timer at what the deadlines ask for next, or stops it. Called after a
// change, which it counts.
void Reprogram() {
  changes.fetch_add(1);
  for (;;) {
    const unsigned seen = changes.load();
    const std::int64_t now = MonotonicNs();
    const Plan plan = Look(now);
    Program(plan.due != nullptr ? 0 : plan.next_ns == 0 ? -1 : plan.next_ns - now);
    if (changes.load() == seen) return;
  }
}

void OnAlarm(int) {
  const int saved = errno;
  const std::int64_t now = MonotonicNs();
  if (const std::int64_t until = firing_until_ns.load(); until != 0) {
    // The process is ending: only the end of the report's own bound ends it sooner.
    if (now >= until) EndProcessNow(firing_status.load());
    errno = saved;
    return;
  }
  const unsigned seen = changes.load();
  const Plan plan = Look(now);
  if (plan.due == nullptr) {
    // Early, held by a report, for a deadline disarmed meanwhile, or a SIGALRM the
    // process did not ask for: look again when the deadlines say (from a fresh look
    // if a deadline changed meanwhile).
    Program(plan.next_ns == 0 ? -1 : plan.next_ns - now);
    if (changes.load() != seen) Reprogram();
    errno = saved;
    return;
  }
  std::int64_t unset = 0;
  if (!firing_until_ns.compare_exchange_strong(unset, now + kSecond)) {
    // Another thread is writing its report.
    errno = saved;
    return;
  }
  firing_status.store(plan.due->status.load(std::memory_order_relaxed));
  // The report's write is bounded by the timer as well: SIGALRM is let in again, and
  // the handler then ends the process once the bound has passed, whatever the write
  // waits for. Without the signal nesting further: each later one returns at once.
  Program(kSecond);
  // The process is ending: a pipe without reader gives EPIPE instead of ending it by
  // SIGPIPE's default action before its status.
  IgnoreOutputSignals();
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  if (plan.due->size > 0) {
    static_cast<void>(
        WriteAll(STDERR_FILENO, std::string_view(plan.due->report.data(), plan.due->size),
                 WriteWait::Until(WriteWait::Clock::now() + std::chrono::seconds(1))));
  }
  EndProcessNow(plan.due->status.load(std::memory_order_relaxed));
}

void Install() {
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  // SIGALRM is blocked while the handler runs: a flood of them from outside waits
  // for each handler to return instead of nesting without bound.
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

// Arms a free slot and returns its index, or -1 when none is free.
int ArmSlot(std::chrono::nanoseconds after, std::string_view report, int status, bool is_report,
            std::chrono::nanoseconds grace, bool dormant = false) {
  for (int i = 0; i < ExitDeadline::kMaxArmed; ++i) {
    Slot& slot = slots[static_cast<std::size_t>(i)];
    if (slot.in_use.exchange(true, std::memory_order_acquire)) continue;
    slot.size = std::min(report.size(), slot.report.size());
    if (slot.size != 0) std::memcpy(slot.report.data(), report.data(), slot.size);
    slot.status.store(status, std::memory_order_relaxed);
    slot.is_report.store(is_report, std::memory_order_relaxed);
    slot.grace_ns.store(std::max<std::int64_t>(grace.count(), 1), std::memory_order_relaxed);
    slot.hold_until_ns.store(0, std::memory_order_relaxed);
    Install();
    const std::int64_t delay = std::max<std::int64_t>(after.count(), 1);
    if (dormant) {
      slot.dormant_ns.store(delay, std::memory_order_release);
      return i;
    }
    slot.deadline_ns.store(MonotonicNs() + delay, std::memory_order_release);
    Reprogram();
    return i;
  }
  return -1;
}

}  // namespace

ExitDeadline ExitDeadline::Arm(std::chrono::nanoseconds after, std::string_view report,
                               int status) {
  return ExitDeadline(ArmSlot(after, report, status, false, {}));
}

ExitDeadline ExitDeadline::ArmDormant(std::chrono::nanoseconds after, std::string_view report,
                                      int status) {
  return ExitDeadline(ArmSlot(after, report, status, false, {}, true));
}

void ExitDeadline::Start() const {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  const std::int64_t delay = slot.dormant_ns.exchange(0, std::memory_order_acq_rel);
  if (delay == 0) return;
  slot.deadline_ns.store(MonotonicNs() + delay, std::memory_order_release);
  Reprogram();
}

ExitDeadline ExitDeadline::ArmReport(std::chrono::nanoseconds after, std::chrono::nanoseconds grace,
                                     std::string_view report) {
  return ExitDeadline(ArmSlot(after, report, 2, true, grace));
}

void ExitDeadline::BeginReport() {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  if (!IsReport(slot)) return;
  const std::int64_t now = MonotonicNs();
  slot.hold_until_ns.store(now + slot.grace_ns.load(std::memory_order_relaxed),
                           std::memory_order_release);
  // Due from now on, if it was not yet.
  std::int64_t d = slot.deadline_ns.load(std::memory_order_acquire);
  while (d > now && !slot.deadline_ns.compare_exchange_weak(d, now)) {
  }
  Reprogram();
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
  slot.dormant_ns.store(0, std::memory_order_release);
  slot.deadline_ns.store(0, std::memory_order_release);
  Reprogram();
  slot.in_use.store(false, std::memory_order_release);
}

}  // namespace node::base
