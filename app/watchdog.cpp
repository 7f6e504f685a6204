#include <node/app/watchdog.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include <node/base/exit_signals.h>
#include <node/base/panic.h>
#include <node/base/thread_dump.h>
#include <node/base/write_all.h>

namespace node::app {

// The one-shot completion signal: raised once by Release, never reset. With it the
// report deadline that bounds the expiry: taken by the thread when it expires, so a
// Release after that can't disarm it, and otherwise disarmed by Release.
struct Watchdog::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  base::ExitDeadline report;
};

namespace {

constexpr std::string_view kReport = "app.Close timeout\n";
// What expiry writes when no watchdog thread could be started: the report line and
// the panic line, without the dump and the stack trace that need a thread.
constexpr std::string_view kUnguardedReport = "app.Close timeout\npanic: app.Close timeout\n\n";
// How long the report, the dump and the panic may take to write once the timer expired.
constexpr auto kExpiryGrace = std::chrono::seconds(3);
constexpr std::string_view kPanicLine = "panic: app.Close timeout\n\n";

// The report, the dump and the panic that follows are written with SIGPIPE ignored
// (the process is ending): a reader that went away makes the writes fail, which is
// ignored, instead of ending the process by the signal before status 2.
//
// A standard error that takes nothing (a pipe nobody reads) would hold those writes
// for ever: the report deadline, begun first, ends the process with status 2 a few
// seconds on, whatever they wait for; until then no other deadline of the process
// cuts them, even when the process was stopped past both.
[[noreturn]] __attribute__((noinline)) void Expire(base::ExitDeadline bound) {
  bound.BeginReport();
  base::IgnoreOutputSignals();
  static_cast<void>(base::WriteAll(STDERR_FILENO, kReport));
  static_cast<void>(base::WriteAll(STDERR_FILENO, stackAllThreads()));
  base::Panic("app.Close timeout");
}

// `Done` is the watchdog's completion signal, which only its members may name.
template <class Done>
__attribute__((noinline)) void Watch(const std::shared_ptr<Done>& done,
                                     std::chrono::nanoseconds timeout) {
  base::NameThisThread("watchdog");
  // The timer starts now, when the thread begins to wait, on the monotonic clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::ExitDeadline bound;
  {
    std::unique_lock<std::mutex> lock(done->mu);
    if (done->cv.wait_until(lock, deadline, [&] { return done->raised; })) return;
    bound = std::move(done->report);
  }
  Expire(std::move(bound));
}

}  // namespace

Watchdog Watchdog::Arm(std::chrono::nanoseconds timeout) {
  try {
    auto done = std::make_shared<Done>();
    // Due with the thread's timer (a little before it, which started first), so an
    // expiry that comes late, after a stop, still holds the process's other deadlines.
    done->report = base::ExitDeadline::ArmReport(timeout, kExpiryGrace, kPanicLine);
    std::thread(Watch<Done>, done, timeout).detach();
    return Watchdog(std::move(done));
  } catch (const std::exception&) {
    // No thread to be had (a task limit, no memory for its stack): the close is
    // bounded by the process deadline instead, which needs none.
    return Watchdog(base::ExitDeadline::Arm(timeout, kUnguardedReport));
  }
}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
  if (this != &other) {
    Release();
    done_ = std::move(other.done_);
    deadline_ = std::move(other.deadline_);
  }
  return *this;
}

Watchdog::~Watchdog() { Release(); }

void Watchdog::Release() {
  deadline_.Disarm();
  if (!done_) return;
  base::ExitDeadline report;
  {
    std::lock_guard<std::mutex> lock(done_->mu);
    done_->raised = true;
    report = std::move(done_->report);
  }
  done_->cv.notify_one();
  done_.reset();
}

std::string stackAllThreads() { return stackAllThreads(base::CaptureAllThreads); }

std::string stackAllThreads(const CaptureFunc& capture) {
  std::string buf(1024, '\0');
  std::size_t n = capture(buf);
  // A dump that fills the buffer exactly may have been cut: capture afresh into twice
  // the room until one fits with room to spare.
  while (n >= buf.size()) {
    buf.assign(buf.size() * 2, '\0');
    n = capture(buf);
  }
  buf.resize(n);
  return buf;
}

}  // namespace node::app
