// One capture of all threads (signal each thread, record its stack, symbolise, lay
// out) against base::StackTrace of the calling thread, the baseline of the same run.
// Around the capture wait threads parked three ways: on a condition variable, in a
// sleep and in a busy loop, in equal numbers (argument: how many of each).
// The symboliser reads the debug information before the first iteration, so these
// are steady-state figures; the one-time set-up is printed on its own.
#include <benchmark/benchmark.h>
#include <pthread.h>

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

}  // namespace

BENCHMARK_MAIN();
