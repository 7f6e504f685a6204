#include <node/base/thread_dump.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <node/base/stack_trace.h>

namespace node::base {
namespace {

// ThreadSanitizer runs a thread of its own that blocks every signal, and defers
// signals to its own points, so the exact thread lists below do not hold under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kExactThreadList = false;
#else
constexpr bool kExactThreadList = true;
#endif

// One thread's block of a dump.
struct Block {
  std::string header;  // without its line feed
  std::string frames;  // everything after the header line
};

std::vector<Block> ParseDump(const std::string& dump) {
  std::vector<Block> blocks;
  std::size_t pos = 0;
  while (pos < dump.size()) {
    std::size_t end = dump.find("\n\n", pos);
    std::string block =
        dump.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    const std::size_t headerEnd = block.find('\n');
    blocks.push_back({block.substr(0, headerEnd), block.substr(headerEnd + 1)});
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return blocks;
}

__attribute__((noinline)) std::string Capture() {
  std::string buf(1 << 20, '\0');
  buf.resize(CaptureAllThreads(buf));
  return buf;
}

const Block* FindThread(const std::vector<Block>& blocks, pid_t tid) {
  const std::string prefix = "thread " + std::to_string(tid) + " ";
  for (const Block& block : blocks) {
    if (block.header.rfind(prefix, 0) == 0) return &block;
  }
  return nullptr;
}

// Threads parked in distinct, recognisable functions until the fixture ends.
class ParkedThreads : public ::testing::Test {
 protected:
  ~ParkedThreads() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts `body` on a thread named `name`; returns the thread's id once the body has
  // reached one of the parking functions below.
  template <typename Body>
  pid_t Start(const char* name, Body body) {
    const int before = parked_;
    std::atomic<pid_t> tid{0};
    threads_.emplace_back([this, name, body, &tid] {
      pthread_setname_np(pthread_self(), name);
      tid = ::gettid();
      body(*this);
    });
    while (parked_ == before) std::this_thread::yield();
    // A waiter releases the mutex only from inside its wait.
    std::lock_guard<std::mutex> lock(mu_);
    return tid;
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

 public:
  __attribute__((noinline)) void WaitOnCondition() {
    std::unique_lock<std::mutex> lock(mu_);
    ++parked_;
    cv_.wait(lock, [this] { return stop_; });
  }
  __attribute__((noinline)) void SleepInLoop() {
    ++parked_;
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  __attribute__((noinline)) void SpinUntilStopped() {
    ++parked_;
    volatile unsigned counter = 0;
    while (!spinStop_.load(std::memory_order_relaxed)) counter = counter + 1;
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> spinStop_{false};
  std::atomic<int> parked_{0};
  std::vector<std::thread> threads_;
};

TEST_F(ParkedThreads, ListsEveryThreadWithItsFrames) {
  if (!kExactThreadList) GTEST_SKIP() << "thread list altered by the sanitizer";
  const pid_t waiter = Start("waiter", [](ParkedThreads& t) { t.WaitOnCondition(); });
  const pid_t sleeper = Start("sleeper", [](ParkedThreads& t) { t.SleepInLoop(); });
  const pid_t spinner = Start("spinner", [](ParkedThreads& t) { t.SpinUntilStopped(); });

  const std::string dump = Capture();
  spinStop_ = true;
  SCOPED_TRACE(dump);

  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.back(), '\n');
  EXPECT_EQ(dump.find("\n\n\n"), std::string::npos);
  const std::vector<Block> blocks = ParseDump(dump);

  struct Expected {
    pid_t tid;
    std::string header;
    std::string function;
  };
  const Expected expected[] = {
      {::gettid(), "\" (current)", "ParkedThreads_ListsEveryThreadWithItsFrames_Test::TestBody"},
      {waiter, "\"waiter\"", "ParkedThreads::WaitOnCondition"},
      {sleeper, "\"sleeper\"", "ParkedThreads::SleepInLoop"},
      {spinner, "\"spinner\"", "ParkedThreads::SpinUntilStopped"},
  };
  for (const Expected& e : expected) {
    const Block* block = FindThread(blocks, e.tid);
    ASSERT_NE(block, nullptr) << e.tid;
    EXPECT_TRUE(block->header.ends_with(e.header)) << block->header;
    EXPECT_NE(block->frames.find(e.function + "()\n\t"), std::string::npos) << e.function;
  }
  // The calling thread's frames begin at the caller of the capture.
  const Block* self = FindThread(blocks, ::gettid());
  EXPECT_LT(self->frames.find("(anonymous namespace)::Capture"), self->frames.find('\n'))
      << self->frames;
  // The waiter is shown where it waits, innermost first.
  const std::string& waiting = FindThread(blocks, waiter)->frames;
  EXPECT_LT(waiting.find("pthread_cond_wait"), waiting.find("ParkedThreads::WaitOnCondition"));
  // Every thread of the process, each once, and all of them answered.
  std::size_t tasks = 0;
  for (const Block& block : blocks) {
    EXPECT_EQ(block.header.rfind("thread ", 0), 0u) << block.header;
    EXPECT_EQ(block.header.find("(no answer)"), std::string::npos) << block.header;
    ++tasks;
  }
  EXPECT_EQ(tasks, 4u);
}

TEST_F(ParkedThreads, ListsThreadThatBlocksTheSignalAsNotAnswering) {
  const pid_t blocker = Start("blocker", [](ParkedThreads& t) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, ThreadDumpSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    t.WaitOnCondition();
    // The pending request arrives now, after its capture has ended.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
  const pid_t waiter = Start("waiter", [](ParkedThreads& t) { t.WaitOnCondition(); });

  const std::string dump = Capture();
  SCOPED_TRACE(dump);
  const std::vector<Block> blocks = ParseDump(dump);
  const Block* silent = FindThread(blocks, blocker);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(silent->header, "thread " + std::to_string(blocker) + " \"blocker\" (no answer)");
  // Described from what the kernel knows: it sleeps in futex (202), in libc's wait.
  EXPECT_TRUE(std::regex_search(
      silent->frames,
      std::regex("^state S \\(sleeping\\)(, wchan [a-z_0-9]+)?, syscall 202, pc 0x[0-9a-f]+\n")))
      << silent->frames;
  EXPECT_NE(silent->frames.find("futex"), silent->frames.find('\n')) << silent->frames;
  const Block* answering = FindThread(blocks, waiter);
  ASSERT_NE(answering, nullptr);
  EXPECT_NE(answering->frames.find("ParkedThreads::WaitOnCondition"), std::string::npos);
}

TEST(CaptureAllThreads, WritesWhatFitsAndReturnsTheBufferLength) {
  for (const std::size_t size : {0, 1, 7, 200}) {
    std::string buf(size + 1, '#');
    const std::size_t n = CaptureAllThreads(std::span<char>(buf.data(), size));
    EXPECT_EQ(n, size);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer of " << size;
    EXPECT_EQ(buf.substr(0, std::min<std::size_t>(size, 7)),
              std::string("thread ").substr(0, size));
  }
}

// Threads that allocate, lock and take stack traces without pause: a handler that
// allocated or locked would sooner or later deadlock here or leave a thread unable
// to answer.
TEST(CaptureAllThreads, IsSafeWhileOtherThreadsAllocateAndLock) {
  if (!kExactThreadList) GTEST_SKIP() << "thread list altered by the sanitizer";
  std::atomic<bool> stop{false};
  std::mutex shared;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&stop, &shared, w] {
      std::size_t round = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        void* block = std::malloc(16 + (round * 37 + static_cast<std::size_t>(w)) % 8192);
        {
          std::lock_guard<std::mutex> lock(shared);
          std::string text(round % 300, 'x');
          text += std::to_string(round);
        }
        if (round % 64 == 0) (void)StackTrace();
        std::free(block);
        ++round;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    const std::string dump = Capture();
    ASSERT_EQ(dump.find("(no answer)"), std::string::npos) << dump;
    ASSERT_EQ(ParseDump(dump).size(), 5u) << dump;
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
}

TEST(CaptureAllThreads, ConcurrentCallsEachSeeEveryThread) {
  if (!kExactThreadList) GTEST_SKIP() << "thread list altered by the sanitizer";
  std::atomic<int> arrived{0}, finished{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  auto capturer = [&] {
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) {
      const std::string dump = Capture();
      const std::vector<Block> blocks = ParseDump(dump);
      const Block* self = FindThread(blocks, ::gettid());
      if (blocks.size() != 3 || dump.find("(no answer)") != std::string::npos || self == nullptr ||
          !self->header.ends_with(" (current)")) {
        std::lock_guard<std::mutex> lock(mu);
        wrong.push_back(dump);
      }
    }
    // Both stay until both are done, so each capture sees three threads.
    ++finished;
    while (finished < 2) std::this_thread::yield();
  };
  std::thread a(capturer), b(capturer);
  a.join();
  b.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

}  // namespace
}  // namespace node::base
