// A deadline for the whole process that ends it when shutdown hangs.
#pragma once

#include <chrono>
#include <string_view>

namespace node::base {

// A deadline for the whole process that needs no thread, no descriptor and no
// memory when it fires: when it passes, the process writes `report` to standard
// error and ends with status 2 (or the status it was armed with) at once, whatever
// its threads are doing, blocked writes to a stalled standard error included.
//
// The report is written in one bounded attempt: it waits at most a second for
// standard error to take it, writes it without raising SIGPIPE, and a failure is
// ignored. Reports longer than kMaxReport bytes are cut to that length.
//
// A report deadline (ArmReport) stands for a report that a thread of the program
// writes itself when its time comes, such as the close watchdog's dump, which no
// other deadline may cut: from the moment it falls due, every other deadline waits
// until `grace` after the report began (BeginReport), or after the report deadline
// was first seen due if it has not begun; then the report deadline itself ends the
// process as any deadline does, with its own `report`. A process stopped (SIGSTOP)
// past both a report deadline and another one therefore still lets the report's
// thread write it whole before anything ends the process.
//
// SIGALRM that the process did not ask for (sent by another process) changes
// nothing: each one is taken in turn, never nested, and the timer is set again.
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

  // Arms a deadline `after` from now on the monotonic clock, which ends the process
  // with `status`. The deadline holds as long as the value returned lives: dropped,
  // it is disarmed at once.
  [[nodiscard]] static ExitDeadline Arm(std::chrono::nanoseconds after, std::string_view report,
                                        int status = 2);
  // Arms a deadline that does not run yet: its `after` is counted from the first
  // Start. Until then it never ends the process. For a bound that begins with an
  // event only a signal handler sees.
  [[nodiscard]] static ExitDeadline ArmDormant(std::chrono::nanoseconds after,
                                               std::string_view report, int status = 2);
  // Arms a report deadline `after` from now, whose report may take `grace` (above).
  [[nodiscard]] static ExitDeadline ArmReport(std::chrono::nanoseconds after,
                                              std::chrono::nanoseconds grace,
                                              std::string_view report);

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
  // For a dormant deadline: its time runs from now. Later calls, and calls on any
  // other deadline, do nothing. Async-signal-safe.
  void Start() const;
  // For a report deadline: its report begins now, and may take its grace from now;
  // a deadline not yet due is due from now on. Nothing for another deadline.
  void BeginReport();

 private:
  explicit ExitDeadline(int slot) : slot_(slot) {}
  int slot_ = -1;
};

}  // namespace node::base
