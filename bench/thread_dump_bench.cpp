// One capture of all threads (signal each thread, record its stack, symbolise, lay
// out) against base::StackTrace of the calling thread, the baseline of the same run.
// Around the capture wait threads parked three ways: on a condition variable, in a
// sleep and in a busy loop, in equal numbers (argument: how many of each).
// The symboliser reads the debug information before the first iteration, so these
// are steady-state figures; the one-time set-up is printed on its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <node/app/watchdog.h>
#include <node/base/stack_trace.h>
#include <node/base/thread_dump.h>

namespace {

class Parked {
 public:
  explicit Parked(int each) {
    for (int i = 0; i < each; ++i) {
      threads_.emplace_back([this] { Wait(); });
      threads_.emplace_back([this] { Sleep(); });
      threads_.emplace_back([this] { Spin(); });
    }
  }
  ~Parked() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  __attribute__((noinline)) void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
  }
  __attribute__((noinline)) void Sleep() {
    while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  __attribute__((noinline)) void Spin() {
    while (!stopped()) {
    }
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Many threads that all wait on one semaphore, on small stacks so that thousands fit.
class Waiting {
 public:
  explicit Waiting(int count) {
    sem_init(&go_, 0, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < count; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, Wait, this) != 0) break;
      threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
  }
  ~Waiting() {
    for (std::size_t i = 0; i < threads_.size(); ++i) sem_post(&go_);
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    sem_destroy(&go_);
  }
  std::size_t size() const { return threads_.size(); }

 private:
  __attribute__((noinline)) static void* Wait(void* self) {
    while (sem_wait(&static_cast<Waiting*>(self)->go_) != 0) {
    }
    return nullptr;
  }
  sem_t go_;
  std::vector<pthread_t> threads_;
};

const bool kWarm = [] {
  const auto start = std::chrono::steady_clock::now();
  const std::string dump = node::app::stackAllThreads();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("first capture (symboliser set-up included): %.1f ms, %zu bytes\n", took.count(),
              dump.size());
  return true;
}();

void BM_StackTraceOfThisThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(node::base::StackTrace());
}
BENCHMARK(BM_StackTraceOfThisThread)->Unit(benchmark::kMicrosecond);

void BM_CaptureAllThreads(benchmark::State& state) {
  Parked parked(static_cast<int>(state.range(0)));
  std::string buf(1 << 20, '\0');
  std::size_t bytes = 0;
  for (auto _ : state) bytes = node::base::CaptureAllThreads(buf);
  state.counters["threads"] = static_cast<double>(3 * state.range(0) + 1);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureAllThreads)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole dump as the watchdog takes it: the buffer starts at 1024 bytes and every
// doubling captures afresh.
void BM_StackAllThreads(benchmark::State& state) {
  Parked parked(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(node::app::stackAllThreads());
}
BENCHMARK(BM_StackAllThreads)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole dump among thousands of waiting threads, against one capture of them
// into a buffer that holds it (the row with the same argument).
void BM_StackAllThreadsMany(benchmark::State& state) {
  Waiting waiting(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = node::app::stackAllThreads().size();
  state.counters["threads"] = static_cast<double>(waiting.size() + 1);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StackAllThreadsMany)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CaptureAllThreadsMany(benchmark::State& state) {
  Waiting waiting(static_cast<int>(state.range(0)));
  std::string buf(64 << 20, '\0');
  std::size_t bytes = 0;
  for (auto _ : state) bytes = node::base::CaptureAllThreads(buf);
  state.counters["threads"] = static_cast<double>(waiting.size() + 1);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureAllThreadsMany)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
