#include <node/app/watchdog.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <node/base/panic.h>
#include <node/base/thread_dump.h>

namespace node::app {

// The one-shot completion signal: raised once by Release, never reset.
struct Watchdog::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

namespace {

constexpr std::string_view kReport = "app.Close timeout\n";

// Writes `text` to standard error, continuing after a short write; a failure ends
// the attempt and is not reported, since there is nowhere left to report it.
void WriteAllIgnoringErrors(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] __attribute__((noinline)) void Expire() {
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, kReport.data(), kReport.size());
  } while (n < 0 && errno == EINTR);
  WriteAllIgnoringErrors(stackAllThreads());
  base::Panic("app.Close timeout");
}

__attribute__((noinline)) void Watch(const std::shared_ptr<Watchdog::Done>& done,
                                     std::chrono::nanoseconds timeout) {
  pthread_setname_np(pthread_self(), "watchdog");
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
  auto done = std::make_shared<Done>();
  std::thread(Watch, done, timeout).detach();
  return Watchdog(std::move(done));
}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
  if (this != &other) {
    Release();
    done_ = std::move(other.done_);
  }
  return *this;
}

Watchdog::~Watchdog() { Release(); }

void Watchdog::Release() {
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
