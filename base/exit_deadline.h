// A deadline for the whole process that ends it when shutdown hangs.
#pragma once

#include <chrono>
#include <string_view>

namespace node::base {

// A deadline for the whole process that needs no thread, no descriptor and no
// memory when it fires: when it passes, the process writes `report` to standard
// error and ends with status 2 at once, whatever its threads are doing, blocked
// writes to a stalled standard error included.
//
// The report is written in one bounded attempt: it waits at most a second for
// standard error to take it, writes it without raising SIGPIPE, and a failure is
// ignored. Reports longer than kMaxReport bytes are cut to that length.
//
// The kernel's real-time interval timer (ITIMER_REAL, as alarm uses) carries every
// deadline of the process, and its SIGALRM is caught by this layer from the first
// Arm on: a program that arms one must not use alarm, setitimer(ITIMER_REAL) or
// SIGALRM itself. Arm unblocks SIGALRM in the calling thread, so arm from a thread
// that stays in the process (the main thread). At most kMaxArmed deadlines are armed
// at a time; further ones stay unarmed. Disarming (or destroying) it before it fires
// leaves the process alone.
class ExitDeadline {
 public:
  static constexpr std::size_t kMaxReport = 256;
  static constexpr int kMaxArmed = 8;

  // Arms a deadline `after` from now on the monotonic clock. The deadline holds as
  // long as the value returned lives: dropped, it is disarmed at once.
  [[nodiscard]] static ExitDeadline Arm(std::chrono::nanoseconds after, std::string_view report);

  ExitDeadline() = default;
  ExitDeadline(ExitDeadline&& other) noexcept;
  ExitDeadline& operator=(ExitDeadline&& other) noexcept;
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;
  ~ExitDeadline() { Disarm(); }

  // True while this deadline is armed.
  bool armed() const { return slot_ >= 0; }
  // Never blocks; later calls do nothing.
  void Disarm();

 private:
  explicit ExitDeadline(int slot) : slot_(slot) {}
  int slot_ = -1;
};

}  // namespace node::base
