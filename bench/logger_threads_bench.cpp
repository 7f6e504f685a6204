// Entries per second from 1, 4, 16 and 64 threads logging at once, each without
// pause, through the real output path, against the floor in the same run: a bare
// write(2) of an equal line under one std::mutex. spdlog's multi-threaded logger
// writing a line of the same shape is a second baseline.
//
// Three outputs, standard error each time: /dev/null (the lock and the system call
// alone), a file in memory (memfd: the kernel copies every entry into its pages)
// and a pipe that a thread of its own reads as fast as it can.
//
// Counters: items_per_second is the entries written per second by all threads
// together; max_wait_us the longest time any one call took, its wait for the lock
// included; cs_per_entry the process's context switches per entry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <node/app/logger/log.h>

#ifdef NODE_BENCH_SPDLOG
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#endif

namespace {

enum class Sink { kDevNull, kFile, kPipe };

void Redirect(int fd) {
  dup2(fd, STDERR_FILENO);
  close(fd);
}

const bool kToDevNull = [] {
  Redirect(open("/dev/null", O_WRONLY));
  return true;
}();

// Standard error on the sink from the first thread's set-up to its tear-down.
class Output {
 public:
  explicit Output(Sink sink) {
    if (sink == Sink::kFile) Redirect(memfd_create("logger_threads_bench", 0));
    if (sink == Sink::kPipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
      Redirect(fds[1]);
      reader_ = std::thread([fd = fds[0]] {
        static char buffer[1 << 20];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
      });
    }
  }
  ~Output() {
    // Standard error back on /dev/null: the file is freed, the pipe's reader sees its end.
    Redirect(open("/dev/null", O_WRONLY));
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::thread reader_;
};

Output* g_output = nullptr;
std::atomic<std::int64_t> g_max_wait_ns{0};
long g_switches_before = 0;

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs `entry` once per iteration on every thread of the row, timing each call.
template <class F>
void Run(benchmark::State& state, Sink sink, F&& entry) {
  if (state.thread_index() == 0) {
    g_output = new Output(sink);
    g_max_wait_ns = 0;
    g_switches_before = ContextSwitches();
  }
  std::int64_t longest = 0;
  for (auto _ : state) {
    const std::int64_t start = NowNs();
    entry();
    const std::int64_t took = NowNs() - start;
    // A record of this thread's is made known at once (rarely, once warm), so the
    // first thread reads every thread's after the loop, which all threads end together.
    if (took > longest) {
      longest = took;
      for (std::int64_t seen = g_max_wait_ns.load();
           longest > seen && !g_max_wait_ns.compare_exchange_weak(seen, longest);) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The loop's end waits for every thread, so what they did is counted.
    const double entries = static_cast<double>(state.iterations()) * state.threads();
    state.counters["max_wait_us"] = static_cast<double>(g_max_wait_ns.load()) / 1000.0;
    state.counters["cs_per_entry"] =
        static_cast<double>(ContextSwitches() - g_switches_before) / entries;
    delete g_output;
    g_output = nullptr;
  }
}

const std::string kLine =
    "2024-03-05T18:02:11.407+0300\tINFO\tmain\tbench/logger_threads_bench.cpp:118\tapp started\n";

void BM_Floor(benchmark::State& state, Sink sink) {
  static std::mutex mu;
  Run(state, sink, [] {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(write(STDERR_FILENO, kLine.data(), kLine.size()));
  });
}

void BM_Logger(benchmark::State& state, Sink sink) {
  static const node::logger::Logger log = node::logger::NewNamed("main");
  Run(state, sink, [] { log.Info("app started"); });
}

#ifdef NODE_BENCH_SPDLOG
void BM_Spdlog(benchmark::State& state, Sink sink) {
  static const auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("main", sink);
    made->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%L\t%n\t%s:%#\t%v");
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  Run(state, sink, [] { SPDLOG_LOGGER_INFO(logger, "app started"); });
}
#endif

}  // namespace

// Registered interleaved: for each output and thread count, the floor, the logger
// and spdlog one after another, so a change in the machine's load touches all three.
int main(int argc, char** argv) {
  const std::pair<const char*, Sink> sinks[] = {
      {"dev_null", Sink::kDevNull}, {"file", Sink::kFile}, {"pipe", Sink::kPipe}};
  for (const auto& [name, sink] : sinks) {
    for (const int threads : {1, 4, 16, 64}) {
      const auto add = [&, sink = sink](const char* what, void (*bm)(benchmark::State&, Sink)) {
        benchmark::RegisterBenchmark((std::string(what) + "/" + name).c_str(),
                                     [bm, sink](benchmark::State& state) { bm(state, sink); })
            ->Threads(threads)
            ->UseRealTime();
      };
      add("floor", BM_Floor);
      add("logger", BM_Logger);
#ifdef NODE_BENCH_SPDLOG
      add("spdlog", BM_Spdlog);
#endif
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
