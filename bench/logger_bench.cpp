// Logger cost per entry, written through the real output path to /dev/null.
// Baselines in the same run: one bare write(2) of an equal line (the floor), and
// spdlog writing a line of the same shape synchronously, flushed per line.
// "allocs" counts heap allocations per entry (global operator new is replaced).
#include <backtrace.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <node/app/logger/log.h>

#ifdef NODE_BENCH_SPDLOG
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#endif

namespace {
std::atomic<long> g_allocs{0};
}

// The replacements pair malloc with free; GCC can't see that through the inlined calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using node::logger::Err;
using node::logger::String;

// Standard error goes to /dev/null for the whole run; the table goes to stdout.
const bool kRedirected = [] {
  const int fd = open("/dev/null", O_WRONLY);
  dup2(fd, STDERR_FILENO);
  close(fd);
  return true;
}();

void CountAllocs(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                static_cast<double>(state.iterations()));
}

void BM_BareWrite(benchmark::State& state) {
  const std::string line =
      "2024-03-05T18:02:11.407+0300\tINFO\tmain\tnode/node.cpp:88\tapp started\n";
  for (auto _ : state) benchmark::DoNotOptimize(write(STDERR_FILENO, line.data(), line.size()));
}
BENCHMARK(BM_BareWrite);

void BM_InfoNoFields(benchmark::State& state) {
  const auto log = node::logger::NewNamed("main");
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) log.Info("app started");
  CountAllocs(state, before);
}
BENCHMARK(BM_InfoNoFields);

void BM_InfoOneField(benchmark::State& state) {
  const auto log = node::logger::NewNamed("main");
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) log.Info("app started", {String("version", "abc1234-dirty")});
  CountAllocs(state, before);
}
BENCHMARK(BM_InfoOneField);

// A field of text that is mostly not ASCII (two-, three- and four-byte characters),
// each of which the encoder checks for well-formed UTF-8.
void BM_InfoOneUtf8Field(benchmark::State& state) {
  const auto log = node::logger::NewNamed("main");
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) {
    log.Info("app started", {String("peer", "Zürich–Genève 東京 \U0001F600 Ærø")});
  }
  CountAllocs(state, before);
}
BENCHMARK(BM_InfoOneUtf8Field);

void BM_InfoThreeOwnFields(benchmark::State& state) {
  const auto log = node::logger::NewNamed(
      "main", {String("node", "n1"), String("zone", "eu-1"), String("role", "relay")});
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) log.Info("app started");
  CountAllocs(state, before);
}
BENCHMARK(BM_InfoThreeOwnFields);

void BM_InfoFourTypedFields(benchmark::State& state) {
  const auto log = node::logger::NewNamed("main");
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) {
    log.Info("request done", {node::logger::Int("status", 200), node::logger::Uint("bytes", 5120u),
                              node::logger::Bool("cached", true), String("peer", "10.0.0.7:443")});
  }
  CountAllocs(state, before);
}
BENCHMARK(BM_InfoFourTypedFields);

// A message of exactly 2 KiB, the most that is copied into the entry.
void BM_Info2KiBMessage(benchmark::State& state) {
  const auto log = node::logger::NewNamed("main");
  const std::string message(2048, 'x');
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) log.Info(message);
  CountAllocs(state, before);
}
BENCHMARK(BM_Info2KiBMessage);

void BM_BareWrite2KiB(benchmark::State& state) {
  const std::string line = "2024-03-05T18:02:11.407+0300\tINFO\tmain\tnode/node.cpp:88\t" +
                           std::string(2048, 'x') + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(write(STDERR_FILENO, line.data(), line.size()));
}
BENCHMARK(BM_BareWrite2KiB);

void BM_DebugOneField(benchmark::State& state) {
  const auto log = node::logger::NewNamed("app");
  log.Debug("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) log.Debug("close components...", {String("component", "grpc")});
  CountAllocs(state, before);
}
BENCHMARK(BM_DebugOneField);

// A large entry, such as the dump of a big configuration: a 64 KiB message, written
// in one piece like any other entry, against one write(2) of a line of the same size.
// Each runs twice: on /dev/null, which takes any size for the price of the system
// call, and on a file in memory (no disk, no writeback), rewound before each entry,
// into whose pages the bytes are copied each time, as a log file or a pipe takes them.
constexpr std::size_t kLargeMessage = 64 * 1024;

class LargeOutput {
 public:
  explicit LargeOutput(bool memory_file) : memory_file_(memory_file) {
    if (memory_file_) {
      fd_ = memfd_create("logger_bench", 0);
      dup2(fd_, STDERR_FILENO);
    }
  }
  ~LargeOutput() {
    if (!memory_file_) return;
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    close(fd_);
  }
  void Rewind() const {
    if (memory_file_) lseek(STDERR_FILENO, 0, SEEK_SET);
  }

 private:
  bool memory_file_;
  int fd_ = -1;
};

void BM_BareWrite64KiB(benchmark::State& state, bool memory_file) {
  const LargeOutput output(memory_file);
  const std::string line = "2024-03-05T18:02:11.407+0300\tINFO\tmain\tnode/node.cpp:88\t" +
                           std::string(kLargeMessage, 'x') + "\n";
  for (auto _ : state) {
    output.Rewind();
    benchmark::DoNotOptimize(write(STDERR_FILENO, line.data(), line.size()));
  }
}
BENCHMARK_CAPTURE(BM_BareWrite64KiB, dev_null, false);
BENCHMARK_CAPTURE(BM_BareWrite64KiB, memory_file, true);

void BM_Info64KiBMessage(benchmark::State& state, bool memory_file) {
  const LargeOutput output(memory_file);
  const auto log = node::logger::NewNamed("main");
  const std::string message(kLargeMessage, 'x');
  log.Info("warm up");
  const long before = g_allocs.load();
  for (auto _ : state) {
    output.Rewind();
    log.Info(message);
  }
  CountAllocs(state, before);
}
BENCHMARK_CAPTURE(BM_Info64KiBMessage, dev_null, false);
BENCHMARK_CAPTURE(BM_Info64KiBMessage, memory_file, true);

void BM_ErrorWithStackTrace(benchmark::State& state) {
  const auto log = node::logger::NewNamed("main");
  const node::base::Error err("can't init service 'grpc': bind: address already in use");
  log.Error("warm up");
  for (auto _ : state) log.Error("can't start app", {Err(err)});
}
BENCHMARK(BM_ErrorWithStackTrace);

// The baseline of the row above: libbacktrace used directly on the same stack, each
// frame's function, file and line gathered into a text, and the entry's fields
// encoded and written as one line.
int OnBacktraceFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto& text = *static_cast<std::string*>(data);
  text += function ? function : "??";
  text += "\n\t";
  text += file ? file : "??";
  text += ':';
  text += std::to_string(line);
  text += '\n';
  return 0;
}
void OnBacktraceError(void*, const char*, int) {}

void BM_LibbacktraceDirect(benchmark::State& state) {
  static backtrace_state* const bt = backtrace_create_state(nullptr, 1, OnBacktraceError, nullptr);
  const std::string head =
      "2024-03-05T18:02:11.407+0300\tERROR\tmain\tnode/node.cpp:88\tcan't start app\t"
      "{\"error\": \"can't init service 'grpc': bind: address already in use\"}\n";
  for (auto _ : state) {
    std::string text = head;
    backtrace_full(bt, 0, OnBacktraceFrame, OnBacktraceError, &text);
    benchmark::DoNotOptimize(write(STDERR_FILENO, text.data(), text.size()));
  }
}
BENCHMARK(BM_LibbacktraceDirect);

#ifdef NODE_BENCH_SPDLOG
std::shared_ptr<spdlog::logger> MakeSpdlog() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("main", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%L\t%n\t%s:%#\t%v");
  logger->flush_on(spdlog::level::trace);
  return logger;
}

void BM_SpdlogInfoNoFields(benchmark::State& state) {
  auto logger = MakeSpdlog();
  for (auto _ : state) SPDLOG_LOGGER_INFO(logger, "app started");
}
BENCHMARK(BM_SpdlogInfoNoFields);

void BM_SpdlogInfoOneField(benchmark::State& state) {
  auto logger = MakeSpdlog();
  for (auto _ : state)
    SPDLOG_LOGGER_INFO(logger, "app started\t{{\"version\": \"{}\"}}", "abc1234-dirty");
}
BENCHMARK(BM_SpdlogInfoOneField);
#endif

}  // namespace

BENCHMARK_MAIN();
