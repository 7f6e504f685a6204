#include <node/app/watchdog.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include <node/base/panic.h>
#include <node/base/thread_dump.h>
#include <node/base/write_all.h>

namespace node::app {

// The one-shot completion signal: raised once by Release, never reset.
struct Watchdog::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

namespace {

constexpr std::string_view kReport = "app.Close timeout\n";
// What expiry writes when no watchdog thread could be started: the report line and
// the panic line, without the dump and the stack trace that need a thread.
constexpr std::string_view kUnguardedReport = "app.Close timeout\npanic: app.Close timeout\n\n";
// How long the report, the dump and the panic may take to write once the timer expired.
constexpr auto kExpiryGrace = std::chrono::seconds(3);
constexpr std::string_view kPanicLine = "panic: app.Close timeout\n\n";

// The report, the dump and the panic that follows are written with SIGPIPE blocked
// in this thread: a reader that went away makes the writes fail, which is ignored,
// instead of ending the process by the signal before status 2.
//
// A standard error that takes nothing (a pipe nobody reads) would hold those writes
// for ever: the process deadline armed first ends the process with status 2 a few
// seconds on, whatever they wait for.
[[noreturn]] __attribute__((noinline)) void Expire() {
  const base::ExitDeadline bound = base::ExitDeadline::Arm(kExpiryGrace, kPanicLine);
  static_cast<void>(base::WriteAll(STDERR_FILENO, kReport));
  static_cast<void>(base::WriteAll(STDERR_FILENO, stackAllThreads()));
  base::Panic("app.Close timeout");
}

void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// `Done` is the watchdog's completion signal, which only its members may name.
template <class Done>
__attribute__((noinline)) void Watch(const std::shared_ptr<Done>& done,
                                     std::chrono::nanoseconds timeout) {
  pthread_setname_np(pthread_self(), "watchdog");
  BlockSigpipe();
  // The timer starts now, when the thread begins to wait, on the monotonic clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock<std::mutex> lock(done->mu);
    if (done->cv.wait_until(lock, deadline, [&] { return done->raised; })) return;
  }
  Expire();
}

}  // namespace

Watchdog Watchdog::Arm(std::chrono::nanoseconds timeout) {
  try {
    auto done = std::make_shared<Done>();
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
  {
    std::lock_guard<std::mutex> lock(done_->mu);
    done_->raised = true;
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
