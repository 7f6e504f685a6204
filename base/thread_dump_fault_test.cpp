// The all-thread capture among many threads: a capture into a buffer that holds only
// the first few threads must not interrupt the others, or a dump that doubles its
// buffer from 1 KiB interrupts every thread a dozen times. Each test records what it
// checked (RecordProperty), for docs/RELIABILITY.md.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <node/base/thread_dump.h>

namespace node::base {
namespace {

// Threads that block the dump's signal and, once released, say whether a request of
// the capture is pending for them. Thread ids grow as threads start, and the capture
// takes threads in the order of their ids, so these come after the caller.
class Witnesses {
 public:
  explicit Witnesses(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        sigset_t dump;
        sigemptyset(&dump);
        sigaddset(&dump, ThreadDumpSignal());
        pthread_sigmask(SIG_BLOCK, &dump, nullptr);
        std::unique_lock<std::mutex> lock(mu_);
        ++ready_;
        ready_cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, ThreadDumpSignal()) == 1) ++interrupted_;
        // The request, if any, is taken now and finds its capture over.
        lock.unlock();
        pthread_sigmask(SIG_UNBLOCK, &dump, nullptr);
      });
    }
    std::unique_lock<std::mutex> lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_ == count; });
  }

  // Releases the threads; returns how many of them had a request pending.
  int Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return interrupted_;
  }
  ~Witnesses() {
    if (!threads_.empty()) Release();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, ready_cv_;
  int ready_ = 0;
  bool released_ = false;
  std::atomic<int> interrupted_{0};
  std::vector<std::thread> threads_;
};

TEST(FaultThreadDump, ThreadsPastTheRoomAreNotInterrupted) {
  constexpr int kThreads = 64;
  Witnesses witnesses(kThreads);
  // Room for the caller's block, not for another one.
  std::string buf(200, '\0');
  EXPECT_EQ(CaptureAllThreads(buf), buf.size());
  EXPECT_EQ(buf.rfind("thread ", 0), 0u);
  const int interrupted = witnesses.Release();
  // The caller's block fills the room: at most the first few threads after it were
  // asked, in the first group the capture interrupts together.
  EXPECT_LE(interrupted, 8);
  RecordProperty("threads", kThreads);
  RecordProperty("interrupted", interrupted);
}

}  // namespace
}  // namespace node::base
