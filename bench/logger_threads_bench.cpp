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
//
// Unless told otherwise on the command line, each row runs 3 times for 0.2 s, the
// rows interleaved at random, and the console shows each row's median. A table
// follows of what to read: per output and thread count, logger / floor and
// logger / spdlog (medians of the repetitions; the least and greatest of the
// per-repetition ratios beside logger / floor), and the longest wait of any entry,
// floor's and logger's, over all repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The console's report, reduced to each row's median when rows are repeated, and
// then the table of ratios.
class RatioTable : public benchmark::ConsoleReporter {
 public:
  RatioTable() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) Record(run);
      if (run.repetitions <= 1 || run.aggregate_name == "median") shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fflush(out);
    std::fprintf(out, "\n%-9s %7s %9s %9s %-22s %9s %14s %24s %20s\n", "output", "threads",
                 "floor/s", "logger/s", "logger/floor [range]", "spdlog/s", "logger/spdlog",
                 "max wait ms floor/logger", "cs/entry floor/logger");
    for (const auto& [key, row] : rows_) {
      const Samples& floor = Of(row, Kind::kFloor);
      const Samples& logger = Of(row, Kind::kLogger);
      if (floor.per_second.empty() || logger.per_second.empty()) continue;
      std::vector<double> ratios;
      for (size_t i = 0; i < std::min(floor.per_second.size(), logger.per_second.size()); ++i) {
        ratios.push_back(logger.per_second[i] / floor.per_second[i]);
      }
      const auto [least, greatest] = std::minmax_element(ratios.begin(), ratios.end());
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, "%.2fx [%.2f-%.2f]",
                    Median(logger.per_second) / Median(floor.per_second), *least, *greatest);
      char spdlog[2][32] = {"-", "-"};
      const Samples& other = Of(row, Kind::kSpdlog);
      if (!other.per_second.empty()) {
        std::snprintf(spdlog[0], sizeof spdlog[0], "%.2fM", Median(other.per_second) / 1e6);
        std::snprintf(spdlog[1], sizeof spdlog[1], "%.2fx",
                      Median(logger.per_second) / Median(other.per_second));
      }
      char wait[48], switches[48];
      std::snprintf(wait, sizeof wait, "%.1f / %.1f", floor.max_wait_ms, logger.max_wait_ms);
      std::snprintf(switches, sizeof switches, "%.2f / %.2f", Median(floor.switches),
                    Median(logger.switches));
      std::fprintf(out, "%-9s %7d %8.2fM %8.2fM %-22s %9s %14s %24s %20s\n", key.first.c_str(),
                   key.second, Median(floor.per_second) / 1e6, Median(logger.per_second) / 1e6,
                   ratio, spdlog[0], spdlog[1], wait, switches);
    }
    std::fflush(out);
  }

 private:
  enum class Kind { kFloor, kLogger, kSpdlog };
  struct Samples {
    std::vector<double> per_second, switches;
    double max_wait_ms = 0;
  };
  // Output and thread count; the outputs' names sort as the rows are registered.
  using Key = std::pair<std::string, int>;

  static const Samples& Of(const std::map<Kind, Samples>& row, Kind kind) {
    static const Samples none;
    const auto found = row.find(kind);
    return found != row.end() ? found->second : none;
  }

  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
  }

  void Record(const Run& run) {
    const std::string_view name = run.run_name.function_name;  // "<kind>/<output>"
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return;
    const std::string_view kind = name.substr(0, slash);
    Kind k = kind == "floor" ? Kind::kFloor : kind == "logger" ? Kind::kLogger : Kind::kSpdlog;
    Samples& samples =
        rows_[{std::string(name.substr(slash + 1)), static_cast<int>(run.threads)}][k];
    const auto counter = [&](const char* which) {
      const auto found = run.counters.find(which);
      return found != run.counters.end() ? found->second.value : 0.0;
    };
    samples.per_second.push_back(counter("items_per_second"));
    samples.switches.push_back(counter("cs_per_entry"));
    samples.max_wait_ms = std::max(samples.max_wait_ms, counter("max_wait_us") / 1000.0);
  }

  std::map<Key, std::map<Kind, Samples>> rows_;
};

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
  // The defaults come first, so that the command line's own flags override them.
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=3";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.end(), {repetitions, interleaving, min_time});
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") {
      console = false;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (console) {
    RatioTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
