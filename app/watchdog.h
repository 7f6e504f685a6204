// The close watchdog: bounds App::Close, and on expiry reports, dumps every
// thread's stack and ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <node/base/exit_deadline.h>

namespace node::app {

// The close deadline: how long the close sequence may take before the watchdog
// ends the process, and the deadline of the context the node's shutdown gives Close.
inline constexpr std::chrono::nanoseconds kCloseTimeout = std::chrono::seconds(60);

// Bounds the component Close calls of one App::Close. Arm starts a thread that waits
// `timeout` on the monotonic clock for Release. Released in time, the thread ends
// without writing anything. Otherwise it writes "app.Close timeout\n" to standard
// error in one write, then the stacks of all threads (stackAllThreads), then raises
// the unrecoverable failure "app.Close timeout" (exit status 2). The thread shares
// nothing with its armer but the one-shot completion signal, and names itself
// "watchdog", the name its own entry in the dump carries. A reader of standard error
// that went away makes those writes fail, which is ignored; it never ends the process
// by SIGPIPE. A standard error that takes nothing can't hold them up for more than 3
// seconds: a report deadline (base::ExitDeadline::ArmReport) armed with the thread
// then writes "panic: app.Close timeout\n\n" if it can and ends the process with
// status 2. Until then it holds the process's other deadlines, so that an expiry that
// comes late (the process was stopped past it and past them) is still written whole.
// It takes SIGALRM for as long as the watchdog is armed (see ExitDeadline).
//
// When no thread can be started (a task limit, no memory for a stack), Arm does not
// fail: the sequence is bounded by a base::ExitDeadline instead, and expiry writes
// "app.Close timeout\n", then "panic: app.Close timeout\n\n", without the dump and
// the stack trace, and ends the process with status 2.
class Watchdog {
 public:
  // Starts the watchdog thread and returns at once. The watchdog holds as long as
  // the value returned lives: dropped, it is released at once.
  [[nodiscard]] static Watchdog Arm(std::chrono::nanoseconds timeout = kCloseTimeout);

  Watchdog(Watchdog&&) noexcept = default;
  // Releases this watchdog before taking over `other`'s.
  Watchdog& operator=(Watchdog&& other) noexcept;
  // Releases the watchdog if Release was not called.
  ~Watchdog();

  // Raises the completion signal; never blocks. Later calls do nothing.
  void Release();

 private:
  struct Done;  // the one-shot completion signal
  explicit Watchdog(std::shared_ptr<Done> done) : done_(std::move(done)) {}
  explicit Watchdog(base::ExitDeadline deadline) : deadline_(std::move(deadline)) {}
  std::shared_ptr<Done> done_;
  base::ExitDeadline deadline_;  // armed only when no thread could be started
};

// A capture of all threads' stacks into a caller's buffer: writes as much as fits
// and returns the number of bytes written (the buffer's length when it did not fit).
using CaptureFunc = std::function<std::size_t(std::span<char>)>;

// The complete dump of all threads' stacks: captures into 1024 bytes, and while the
// count reaches the buffer's length, captures afresh into twice as many.
std::string stackAllThreads();
std::string stackAllThreads(const CaptureFunc& capture);

}  // namespace node::app
