// The node and its logger under faults: standard error closed, without a reader or
// read slowly; standard output that can't be written; many threads logging at once,
// also while the process exits; bursts of signals at start-up and at shutdown; exit
// signals blocked by the inherited mask; too few descriptors, tasks or address space;
// a close that hangs with its reader gone or with every signal blocked; standard
// descriptors closed while a component keeps a file; configuration files that are
// unreadable, exhaust memory, are small but hostile, or hide the swarm key where YAML
// reads it as something else. Each test records what it injected and what it
// checked (RecordProperty), for docs/RELIABILITY.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/configs.h"
#include "tests/support/log_entries.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_dir.h"

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// The lines of `text`, which must end with a line feed.
std::vector<std::string_view> WholeLines(std::string_view text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last entry is cut";
  return Lines(text);
}

const std::regex kTime(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})");

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Setups run in the child before exec.
std::function<void()> Blocking(std::vector<int> sigs) {
  return [sigs] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
  };
}
std::function<void()> Limiting(int resource, rlim_t limit) {
  return [resource, limit] {
    const rlimit value{limit, limit};
    ::setrlimit(resource, &value);
  };
}
// At most `limit` descriptors, the three standard ones among them: what the test
// runner left open is closed first.
std::function<void()> FewDescriptors(rlim_t limit) {
  return [limit] {
    ::close_range(3, ~0U, 0);
    Limiting(RLIMIT_NOFILE, limit)();
  };
}
std::function<void()> StdoutTo(int fd) {
  return [fd] { fd < 0 ? ::close(1) : ::dup2(fd, 1); };
}

// Options with standard error as `err` and `in_child` run before exec.
Process::Options WithChild(Stderr err, std::function<void()> in_child) {
  Process::Options opts;
  opts.err = err;
  opts.in_child = std::move(in_child);
  return opts;
}

// A node started on a valid configuration in `dir`, waited for until its exit
// signals are caught.
void StartNode(Process& node) {
  ASSERT_GT(node.pid(), 0);
  ASSERT_TRUE(node.WaitForCaught(SIGTERM, 20s)) << "the node never installed its signal handling";
}

TEST(FaultStderr, ClosedLosesTheLogButNotTheExitStatus) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  {
    Process node({NODE_BINARY, "-v"}, Stderr::kClosed);
    EXPECT_EQ(node.Finish(), 0);
    EXPECT_EQ(node.out().rfind("build on ", 0), 0u) << node.out();
  }
  {
    Process node({NODE_BINARY, "-c", dir.path() + "/missing.yml"}, Stderr::kClosed);
    EXPECT_EQ(node.Finish(), 1);
    EXPECT_EQ(node.out(), "");
  }
  {
    Process node({NODE_BINARY, "-c", config}, Stderr::kClosed);
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(), 0);
    EXPECT_EQ(node.out(), "");
  }
  RecordProperty("runs", 3);
}

// A build description line that can't be written is a failure (status 1), reported
// on standard error; a full non-blocking pipe is waited on until it takes the line.
TEST(FaultStdout, VersionThatCannotBeWrittenFails) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    const char* what;
    std::function<void()> in_child;
    std::string err;
  } cases[] = {
      {"/dev/full", StdoutTo(full), "write /dev/stdout: no space left on device\n"},
      {"closed", StdoutTo(-1), "write /dev/stdout: bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    Process node(NODE_BINARY, {"-v"}, WithChild(Stderr::kPipe, c.in_child));
    EXPECT_EQ(node.Finish(20s), 1) << c.what;
    EXPECT_EQ(node.err(), c.err) << c.what;
  }
  ::close(full);
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

TEST(FaultStdout, VersionWaitsOnAFullNonBlockingPipe) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  size_t filled = 0;
  const std::string chunk(4096, 'x');
  for (ssize_t n; (n = ::write(pipe[1], chunk.data(), chunk.size())) > 0;) filled += size_t(n);
  Process node(NODE_BINARY, {"-v"}, WithChild(Stderr::kPipe, StdoutTo(pipe[1])));
  ::close(pipe[1]);
  ::usleep(200 * 1000);  // the node finds the pipe full and must wait
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(pipe[0], buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
    if (n == 0) break;
    if (n < 0 && errno == EAGAIN) ::usleep(1000);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(pipe[0]);
  EXPECT_EQ(node.Finish(20s), 0) << node.err();
  ASSERT_EQ(out.size() > filled, true) << "the line was not written";
  EXPECT_EQ(out.substr(filled).rfind("build on ", 0), 0u) << out.substr(filled);
  EXPECT_EQ(out.back(), '\n');
  RecordProperty("bytes_waited_behind", static_cast<int>(filled));
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An output file at the file-size limit (RLIMIT_FSIZE) is one that can't be
// written, like a full disk: the answer fails with its status and the error's text,
// a run goes on and shuts down in order; never an end by SIGXFSZ (153).
TEST(FaultLimits, FileSizeLimitOnTheOutputIsAFailedWrite) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  const std::string out = dir.path() + "/out";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int fd;
    rlim_t limit;
    bool signal;
    int status;
    std::string err;
  } cases[] = {
      {"-v, standard output",
       {"-v"},
       STDOUT_FILENO,
       10,
       false,
       1,
       "write /dev/stdout: file too large\n"},
      {"a run, standard error", {"-c", config}, STDERR_FILENO, 300, true, 0, ""},
      {"a missing configuration, standard error",
       {"-c", dir.path() + "/missing.yml"},
       STDERR_FILENO,
       100,
       false,
       1,
       ""},
  };
  for (const auto& c : cases) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Process node(NODE_BINARY, c.args, WithChild(Stderr::kPipe, [fd, &c] {
                   ::dup2(fd, c.fd);
                   Limiting(RLIMIT_FSIZE, c.limit)();
                 }));
    ::close(fd);
    if (c.signal) {
      StartNode(node);
      node.Signal(SIGTERM);
    }
    EXPECT_EQ(node.Finish(20s), c.status) << c.what;
    EXPECT_EQ(node.err(), c.err) << c.what;
    EXPECT_EQ(FileText(out).size(), c.limit) << c.what;
  }
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

// Started with standard input, output or error closed, the node must not let a
// component's file take their numbers: log entries written to descriptor 2 would
// land in it.
TEST(FaultStderr, ClosedStandardDescriptorsAreNotHandedToComponents) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  const std::string data = dir.path() + "/data";
  struct Case {
    const char* what;
    std::function<void()> in_child;
  } cases[] = {
      {"standard error closed", [] { ::close(STDERR_FILENO); }},
      {"all three closed", [] { ::close_range(0, 2, 0); }},
  };
  for (const auto& c : cases) {
    Process node(NODE_FAULT_NODE, {"data-file", data, "-c", config},
                 WithChild(Stderr::kPipe, c.in_child));
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(20s), 0) << c.what;
    EXPECT_EQ(FileText(data), "init\nclose\n") << c.what;
  }
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

// The option summary (-h) and the usage text (-help, --help) are answers too: when
// standard error can't take them the status is 1, not the 0 of an answer given.
TEST(FaultStderr, HelpThatCannotBeWrittenFails) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::function<void()> to_full = [full] { ::dup2(full, STDERR_FILENO); };
  const std::function<void()> closed = [] { ::close(STDERR_FILENO); };
  struct Case {
    const char* arg;
    const char* what;
    std::function<void()> in_child;
  } cases[] = {
      {"-h", "/dev/full", to_full},
      {"-h", "closed", closed},
      {"-help", "/dev/full", to_full},
      {"--help", "closed", closed},
  };
  for (const auto& c : cases) {
    Process node(NODE_BINARY, {c.arg}, WithChild(Stderr::kPipe, c.in_child));
    EXPECT_EQ(node.Finish(20s), 1) << c.arg << ", standard error " << c.what;
    EXPECT_EQ(node.out(), "") << c.arg;
  }
  ::close(full);
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

// Standard error a pipe whose reader has gone: every write fails with EPIPE and
// nothing ends by SIGPIPE. A missing configuration still ends with status 1, and a
// run goes on and shuts down in order at its exit signal.
TEST(FaultStderr, PipeWithoutReaderIsAFailedWrite) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  {
    Process node({NODE_BINARY, "-v"}, Stderr::kNoReader);
    EXPECT_EQ(node.Finish(20s), 0);
  }
  {
    Process node({NODE_BINARY, "-c", dir.path() + "/missing.yml"}, Stderr::kNoReader);
    EXPECT_EQ(node.Finish(20s), 1);
  }
  {
    Process node({NODE_BINARY, "-c", config}, Stderr::kNoReader);
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(20s), 0);
  }
  RecordProperty("runs", 3);
}

// Entries larger than the pipe's buffer from four threads, read in small pieces
// while SIGUSR1 (caught without SA_RESTART) keeps interrupting the writes: every
// entry arrives whole, and each thread's entries in their order.
TEST(FaultStderr, SlowReaderGetsLargeEntriesWholeAndInOrder) {
  constexpr unsigned kThreads = 4, kEntries = 8;
  constexpr size_t kSize = 200 * 1024;
  Process logger({NODE_FAULT_LOGGER, "large", std::to_string(kThreads), std::to_string(kEntries),
                  std::to_string(kSize)},
                 Stderr::kPipe);
  ASSERT_TRUE(logger.WaitForCaught(SIGUSR1, 20s));
  std::string err;
  int interrupts = 0;
  char buf[1024];
  for (size_t reads = 0;; ++reads) {
    const ssize_t n = ::read(logger.err_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
    if (reads % 16 == 0 && ::kill(logger.pid(), SIGUSR1) == 0) ++interrupts;
    ::usleep(50);
  }
  ASSERT_EQ(logger.Finish(), 0) << logger.err();

  unsigned next[kThreads] = {};
  size_t checked = 0;
  for (std::string_view line : WholeLines(err)) {
    const auto parts = Split(line, '\t');
    ASSERT_EQ(parts.size(), 5u) << line.substr(0, 200);
    EXPECT_TRUE(std::regex_match(std::string(parts[0]), kTime)) << parts[0];
    EXPECT_EQ(parts[1], "INFO");
    EXPECT_EQ(parts[2], "fault");
    unsigned t = 0, s = 0;
    int used = 0;
    const std::string head(parts[4].substr(0, 32));
    ASSERT_EQ(std::sscanf(head.c_str(), "big %u %u %n", &t, &s, &used), 2) << head;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(s, next[t]++) << "thread " << t << " out of order";
    const std::string_view payload = parts[4].substr(static_cast<size_t>(used));
    ASSERT_EQ(payload.size(), kSize) << "entry " << t << "/" << s << " is not whole";
    const char byte = static_cast<char>('a' + (t * 7 + s) % 26);
    EXPECT_EQ(payload.find_first_not_of(byte), std::string_view::npos) << t << "/" << s;
    ++checked;
  }
  EXPECT_EQ(checked, size_t{kThreads} * kEntries);
  RecordProperty("entries", static_cast<int>(checked));
  RecordProperty("bytes", static_cast<int>(err.size()));
  RecordProperty("interrupts", interrupts);
}

TEST(FaultLogger, SixteenThreadsLoggingAtOnceNeverInterleave) {
  constexpr unsigned kThreads = 16, kEntries = 10000;
  Process logger({NODE_FAULT_LOGGER, "threads", std::to_string(kThreads), std::to_string(kEntries)},
                 Stderr::kPipe);
  ASSERT_EQ(logger.Finish(120s), 0);
  unsigned next[kThreads] = {};
  size_t checked = 0, bad = 0;
  const std::regex fields("\\{\"thread\": \"([0-9]+)\", \"seq\": \"([0-9]+)\"\\}");
  for (std::string_view line : WholeLines(logger.err())) {
    const auto parts = Split(line, '\t');
    std::cmatch m;
    const bool whole = parts.size() == 6 && parts[0].size() >= 24 && parts[1] == "INFO" &&
                       parts[2] == "fault" && parts[3].find(".cpp:") != std::string_view::npos &&
                       parts[4] == "entry" &&
                       std::regex_match(parts[5].begin(), parts[5].end(), m, fields);
    if (!whole) {
      if (++bad <= 5) ADD_FAILURE() << "torn line: " << line;
      continue;
    }
    const unsigned t = static_cast<unsigned>(std::stoul(m[1])),
                   s = static_cast<unsigned>(std::stoul(m[2]));
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(s, next[t]) << "thread " << t;
    next[t] = s + 1;
    ++checked;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(checked, size_t{kThreads} * kEntries);
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEntries) << "thread " << t;
  RecordProperty("entries", static_cast<int>(checked));
}

// While the node is blocked opening its configuration (a FIFO), a burst of exit
// signals ends it by their default action, before it has written anything.
TEST(FaultSignals, BurstBeforeHandlingIsInstalledTakesTheDefaultAction) {
  const std::vector<int> bursts[] = {
      {SIGTERM, SIGINT, SIGQUIT}, {SIGINT, SIGINT, SIGINT, SIGTERM}, {SIGQUIT, SIGTERM}};
  int sent = 0;
  for (const auto& burst : bursts) {
    TempDir dir;
    const std::string fifo = dir.path() + "/config.yml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process node({NODE_BINARY, "-c", fifo}, Stderr::kPipe);
    // Opening the writing end succeeds once the node has opened the reading end; it
    // then waits in read, still starting, for as long as this end stays open.
    int writer = -1;
    for (int i = 0; i < 20000 && writer < 0; ++i) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) ::usleep(1000);
    }
    ASSERT_GE(writer, 0) << "the node never opened its configuration";
    for (int sig : burst) node.Signal(sig), ++sent;
    const int status = node.Finish(20s);
    ::close(writer);
    EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT || status == 128 + SIGQUIT)
        << status;
    EXPECT_EQ(node.err(), "");
  }
  RecordProperty("signals", sent);
}

// Bursts at growing delays after the start, across the moment the handling is
// installed: each run either ends by a default action with no shutdown line, or
// shuts down in order once, after "app started", with status 0.
TEST(FaultSignals, BurstAcrossStartupEndsByDefaultActionOrInOrder) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  int by_signal = 0, orderly = 0, sent = 0;
  for (int run = 0; run < 40; ++run) {
    Process node({NODE_BINARY, "-c", config}, Stderr::kPipe);
    ::usleep(static_cast<useconds_t>(run * 400));
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGTERM, SIGINT}) node.Signal(sig), ++sent;
    const int status = node.Finish(20s);
    const std::string& err = node.err();
    const size_t received = Count(err, "\treceived exit signal, stop app\t");
    if (status == 0) {
      ++orderly;
      EXPECT_EQ(received, 1u) << err;
      EXPECT_LT(err.find("\tapp started\t"), err.find("\treceived exit signal"));
      EXPECT_NE(err.find("\tall components have been closed\n"), std::string::npos) << err;
    } else {
      ++by_signal;
      EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT || status == 128 + SIGQUIT)
          << status << "\n"
          << err;
      EXPECT_EQ(received, 0u) << err;
      // Whatever was written before the signal is whole entries.
      for (std::string_view line : WholeLines(err)) EXPECT_GE(Split(line, '\t').size(), 5u) << line;
    }
  }
  RecordProperty("runs", by_signal + orderly);
  RecordProperty("default_action", by_signal);
  RecordProperty("orderly", orderly);
  RecordProperty("signals", sent);
}

TEST(FaultSignals, BurstDuringShutdownGivesOneOrderlyShutdown) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  constexpr int kRuns = 5, kBurst = 100;
  const int kinds[] = {SIGTERM, SIGINT, SIGQUIT};
  for (int run = 0; run < kRuns; ++run) {
    Process node({NODE_BINARY, "-c", config}, Stderr::kPipe);
    StartNode(node);
    for (int i = 0; i < kBurst; ++i) node.Signal(kinds[(run + i) % 3]);
    EXPECT_EQ(node.Finish(20s), 0);
    EXPECT_EQ(Count(node.err(), "\treceived exit signal, stop app\t"), 1u) << node.err();
    EXPECT_EQ(Count(node.err(), "\tall components have been closed\n"), 1u) << node.err();
  }
  RecordProperty("signals", kRuns * kBurst);
}

// The exit signals blocked in the mask the node inherits, or too few descriptors for
// anything new: once the signal handling is installed, each signal still starts one
// orderly shutdown.
TEST(FaultSignals, InheritedMaskOrFewDescriptorsStillShutDownInOrder) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  struct Case {
    const char* what;
    std::function<void()> in_child;
    int sig;
  } cases[] = {
      {"SIGTERM blocked", Blocking({SIGTERM}), SIGTERM},
      {"all three blocked", Blocking({SIGINT, SIGTERM, SIGQUIT}), SIGQUIT},
      {"every signal blocked", Blocking({SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}), SIGINT},
      {"4 descriptors", FewDescriptors(4), SIGTERM},
  };
  int runs = 0;
  for (const auto& c : cases) {
    // The sanitizers' runtime opens descriptors of its own and fails without them.
    if (kAddressSanitizer && std::string_view(c.what) == "4 descriptors") continue;
    ++runs;
    Process node(NODE_BINARY, {"-c", config}, WithChild(Stderr::kPipe, c.in_child));
    StartNode(node);
    node.Signal(c.sig);
    EXPECT_EQ(node.Finish(10s), 0) << c.what << "\n" << node.err();
    EXPECT_NE(node.err().find("\tall components have been closed\n"), std::string::npos)
        << c.what << "\n"
        << node.err();
  }
  RecordProperty("runs", runs);
}

// Options that run argv's program with one task at most (RLIMIT_NPROC 1, as a
// systemd TasksMax imposes), as a user of its own when the tests run as root, whom
// the limit does not bind: setpriv is put before argv then. False when that can't be.
bool OneTask(std::vector<std::string>& argv, Process::Options& opts) {
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) return false;
    // A user no other process runs as, so the limit counts this program alone.
    const std::string uid = std::to_string(1500000000 + ::getpid() % 100000000);
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
  }
  opts = WithChild(Stderr::kPipe, Limiting(RLIMIT_NPROC, 1));
  // The leak check of sanitizer builds needs a task of its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  return true;
}

// No task can be started for the close watchdog: the shutdown goes on and ends in
// order, and a close that hangs is still ended at the watchdog's deadline, with the
// report and panic lines and status 2.
TEST(FaultLimits, NoThreadForTheWatchdogClosesInOrderOrEndsAtTheDeadline) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  {
    std::vector<std::string> argv = {NODE_BINARY, "-c", config};
    Process::Options opts;
    if (!OneTask(argv, opts)) GTEST_SKIP() << "running as root without setpriv";
    const std::string binary = argv[0];
    argv.erase(argv.begin());
    Process node(binary, argv, opts);
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(20s), 0) << node.err();
    EXPECT_NE(node.err().find("\tall components have been closed\n"), std::string::npos)
        << node.err();
  }
  // ThreadSanitizer defers the deadline's signal handler while the thread blocks in
  // read, so the hung close would never end there.
  if (!kThreadSanitizer) {
    std::vector<std::string> argv = {NODE_FAULT_NODE, "hung-close"};
    Process::Options opts;
    ASSERT_TRUE(OneTask(argv, opts));
    const std::string binary = argv[0];
    argv.erase(argv.begin());
    Process hung(binary, argv, opts);
    EXPECT_EQ(hung.Finish(20s), 2);
    EXPECT_EQ(hung.err(), "app.Close timeout\npanic: app.Close timeout\n\n");
  }
  RecordProperty("runs", kThreadSanitizer ? 1 : 2);
}

// Waits, without reading its output, until `pid` has ended or `timeout` passed.
void AwaitEndWithoutReading(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  siginfo_t info{};
  do {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      return;
    ::usleep(10 * 1000);
  } while (std::chrono::steady_clock::now() < until);
}

// A close that hangs while the reader of standard error is gone, or while standard
// error takes nothing: the watchdog's writes fail or block, and its expiry still ends
// the process with status 2, not by SIGPIPE and not never.
TEST(FaultWatchdog, ExpiryWithReaderGoneOrStalledEndsWithStatusTwo) {
  {
    Process hung({NODE_FAULT_NODE, "hung-close"}, Stderr::kNoReader);
    EXPECT_EQ(hung.Finish(20s), 2);
  }
  // ThreadSanitizer defers the deadline's signal handler while the watchdog blocks in
  // its write, so the stalled case would never end there.
  if (!kThreadSanitizer) {
    Process hung({NODE_FAULT_NODE, "hung-close", "stalled"}, Stderr::kPipe);
    const auto start = std::chrono::steady_clock::now();
    AwaitEndWithoutReading(hung.pid(), 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hung.Finish(1s), 2);
    EXPECT_LT(took, 6s);
    RecordProperty(
        "stalled_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  RecordProperty("runs", kThreadSanitizer ? 1 : 2);
}

// A program that blocks every signal before its threads start: the dump still says
// where the thread hung in Close stands, from what the kernel knows of it.
TEST(FaultWatchdog, DumpDescribesAThreadThatBlocksEverySignal) {
  Process hung({NODE_FAULT_NODE, "hung-close", "blocked"}, Stderr::kPipe);
  EXPECT_EQ(hung.Finish(20s), 2);
  const std::string& err = hung.err();
  EXPECT_EQ(err.rfind("app.Close timeout\n", 0), 0u) << err;
  // The main thread hangs in read (system call 0), and its pc is in libc's read.
  const std::regex main_thread("thread " + std::to_string(hung.pid()) +
                               " \"fault_node\" \\(no answer\\)\n"
                               "state S \\(sleeping\\)(, wchan [a-z_0-9]+)?, syscall 0, "
                               "pc 0x[0-9a-f]+\n[^\n]*read[^\n]*\n");
  EXPECT_TRUE(std::regex_search(err, main_thread)) << err;
  EXPECT_NE(err.find("\npanic: app.Close timeout\n\n"), std::string::npos) << err;
  RecordProperty("runs", 1);
}

// Eight library threads log 200 KiB entries without pause while the node shuts down:
// the exit waits for the entry being written, so the output ends with whole entries.
TEST(FaultLogger, ExitWhileThreadsLogLeavesNoEntryTorn) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  constexpr int kRuns = 3;
  size_t entries = 0;
  for (int run = 0; run < kRuns; ++run) {
    Process node({NODE_FAULT_NODE, "busy-exit", "-c", config}, Stderr::kPipe);
    // Read while waiting: the threads fill the pipe long before "app started".
    int reads = 0;
    while (!node.WaitForCaught(SIGTERM, 1ms) && reads++ < 20000) node.ReadSome(10);
    for (int i = 0; i < 20; ++i) node.ReadSome(10);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(30s), 0);
    for (std::string_view line : WholeLines(node.err())) {
      const auto parts = Split(line, '\t');
      ASSERT_GE(parts.size(), 5u) << line.substr(0, 200);
      if (parts[2] != "busy") continue;
      ASSERT_EQ(parts[4].size(), 200u * 1024) << "entry torn at the exit";
      ++entries;
    }
  }
  RecordProperty("runs", kRuns);
  RecordProperty("entries", static_cast<int>(entries));
}

// Run as an unprivileged user when the tests run as root, for whom no file is
// unreadable.
TEST(FaultConfig, UnreadableFileIsFatal) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  ASSERT_EQ(::chmod(config.c_str(), 0200), 0);
  std::vector<std::string> argv = {NODE_BINARY, "-c", config};
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Process probe({argv[0], argv[1], argv[2], argv[3], NODE_BINARY, "-v"}, Stderr::kPipe);
    if (probe.Finish() != 0)
      GTEST_SKIP() << "user 65534 cannot run " << NODE_BINARY << ": " << probe.err();
  }
  Process node(argv, Stderr::kPipe);
  EXPECT_EQ(node.Finish(), 1);
  const auto lines = WholeLines(node.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("\tFATAL\tmain\t"), std::string_view::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\tcan't open config file\t{\"error\": \"open " + config +
                                 ": permission denied\"}"))
      << lines[0];
}

// The fatal entry of a failed load: its first line, which ends with the error field.
std::string_view FatalLoadLine(const Process& node) {
  const std::string_view err = node.err();
  const std::string_view line = err.substr(0, err.find('\n'));
  EXPECT_NE(line.find("\tFATAL\tmain\t"), std::string_view::npos) << line.substr(0, 200);
  EXPECT_NE(line.find("\tcan't open config file\t{\"error\": \""), std::string_view::npos)
      << line.substr(0, 200);
  return line;
}

// Address-space limits leave no room for the sanitizers' shadow memory.
bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// An address space too small for the process: the dynamic loader refuses it (127),
// or the node fails with a line and status 1 (set-up, the YAML parser's buffers,
// the configuration's own error), or it answers; never an abort from an allocation
// that fails where nothing catches it.
TEST(FaultLimits, TinyAddressSpaceFailsLoudlyNeverAborts) {
  if (UnderSanitizer()) GTEST_SKIP() << "address-space limit under a sanitizer";
  TempDir dir;
  const std::string config = dir.Write("config.yml", "velomar:\n  swarmKey: test-key\n  x: [\n");
  const std::string kSetUp = "set-up: cannot allocate memory\n";
  const std::string kSyntax = "\"error\": \"yaml: line 3: did not find expected node content\"}";
  const std::string kNoMemory = "\"error\": \"yaml: cannot allocate memory\"}";
  const std::string kLoader = "error while loading shared libraries";
  int runs = 0, refused = 0, answered = 0;
  for (rlim_t kib = 5120; kib <= 10240; kib += 32) {
    Process version(NODE_BINARY, {"-v"}, WithChild(Stderr::kPipe, Limiting(RLIMIT_AS, kib << 10)));
    const int v = version.Finish(20s);
    Process node(NODE_BINARY, {"-c", config},
                 WithChild(Stderr::kPipe, Limiting(RLIMIT_AS, kib << 10)));
    const int n = node.Finish(20s);
    runs += 2;
    const std::string& err = node.err();
    if (v == 127) {
      EXPECT_NE(version.err().find(kLoader), std::string::npos) << kib << " KiB: " << version.err();
      ++refused;
    } else if (v == 0) {
      EXPECT_EQ(version.out().rfind("build on ", 0), 0u) << kib << " KiB";
      ++answered;
    } else {
      EXPECT_EQ(v, 1) << kib << " KiB, -v: " << version.err();
      EXPECT_EQ(version.err(), kSetUp) << kib << " KiB";
    }
    if (n == 127) {
      EXPECT_NE(err.find(kLoader), std::string::npos) << kib << " KiB: " << err;
      continue;
    }
    EXPECT_EQ(n, 1) << kib << " KiB: " << err.substr(0, 300);
    EXPECT_TRUE(err == kSetUp || err.find(kSyntax) != std::string::npos ||
                err.find(kNoMemory) != std::string::npos)
        << kib << " KiB: " << err.substr(0, 300);
    EXPECT_EQ(err.find("test-key"), std::string::npos) << kib << " KiB";
  }
  EXPECT_GT(answered, 0) << "no limit in the range let the node run";
  RecordProperty("runs", runs);
  RecordProperty("refused_by_loader", refused);
}

// Under a limit on its address space the node runs out of memory reading a file that
// never ends, or building the tree of a large one: the load fails like any other,
// with its error text and status 1.
TEST(FaultConfig, MemoryExhaustionIsAFailedLoad) {
  if (UnderSanitizer()) GTEST_SKIP() << "address-space limit under a sanitizer";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  TempDir dir;
  std::string list = "grpcServer:\n  listenAddrs:\n";
  list.reserve(list.size() + 8'000'000 * 6);
  for (int i = 0; i < 8'000'000; ++i) list += "  - a\n";
  const std::string large = dir.Write("large.yml", list);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "read /dev/zero: cannot allocate memory"},
      {large, "yaml: cannot allocate memory"},
  };
  for (const auto& c : cases) {
    Process node({"/usr/bin/prlimit", "--as=268435456", NODE_BINARY, "-c", c.path}, Stderr::kPipe);
    EXPECT_EQ(node.Finish(), 1) << c.path << "\n" << node.err().substr(0, 500);
    EXPECT_TRUE(FatalLoadLine(node).ends_with("{\"error\": \"" + c.error + "\"}")) << c.path;
  }
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

// Equal keys are reported pair by pair; the error text is bounded whatever their
// number, even where memory is limited.
TEST(FaultConfig, ManyEqualKeysGiveABoundedEntry) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  TempDir dir;
  std::size_t largest = 0;
  for (const int keys : {1000, 4000}) {
    std::string text;
    for (int i = 0; i < keys; ++i) text += "x: 1\n";
    const std::string config = dir.Write("equal.yml", text);
    std::vector<std::string> argv = {NODE_BINARY, "-c", config};
    if (!UnderSanitizer()) argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=1073741824"});
    Process node(argv, Stderr::kPipe);
    EXPECT_EQ(node.Finish(), 1) << keys << " keys: " << node.err().substr(0, 500);
    const std::string_view line = FatalLoadLine(node);
    EXPECT_NE(line.find("{\"error\": \"yaml: unmarshal errors:\\n  line 2: mapping key \\\"x\\\" "
                        "already defined at line 1\\n  line 3: mapping key"),
              std::string_view::npos)
        << line.substr(0, 300);
    const std::size_t pairs = static_cast<std::size_t>(keys) * (keys - 1) / 2;
    const std::size_t shown = Count(line, "\\n  line ");
    EXPECT_TRUE(line.ends_with("\\n  ... and " + std::to_string(pairs - shown) + " more errors\"}"))
        << line.substr(line.size() - std::min<std::size_t>(line.size(), 200));
    EXPECT_LT(node.err().size(), 1u << 20) << keys << " keys";
    largest = std::max(largest, node.err().size());
  }
  RecordProperty("largest_entry_bytes", static_cast<int>(largest));
}

// Where YAML reads the swarm key as an alias or as a mapping, no text of it reaches
// the log.
TEST(FaultConfig, SwarmKeyReadAsAnotherNodeStaysOutOfTheLog) {
  TempDir dir;
  const std::string cases[] = {
      "velomar:\n  swarmKey: *Qx7secret\n",
      "{velomar: {swarmKey: *Qx7secret}}\n",
      "velomar:\n  swarmKey: [*Qx7secret]\n",
      "velomar:\n  swarmKey: {Qx7secret, Qx7secret}\n",
      "velomar: {swarmKey: {Qx7secret: 1, Qx7secret: 2}}\n",
  };
  for (const std::string& text : cases) {
    Process node({NODE_BINARY, "-c", dir.Write("config.yml", text)}, Stderr::kPipe);
    EXPECT_EQ(node.Finish(), 1) << text;
    FatalLoadLine(node);
    EXPECT_EQ(node.err().find("Qx7secret"), std::string::npos) << node.err();
  }
  RecordProperty("runs", static_cast<int>(std::size(cases)));
}

// Later documents are ignored: an encoding error in one never fails the load,
// whatever its distance from the end of the first.
TEST(FaultConfig, EncodingErrorInALaterDocumentIsIgnoredAtAnyOffset) {
  TempDir dir;
  int runs = 0;
  for (const std::size_t gap : {0, 500, 3000, 100000}) {
    const std::string config = dir.Write("config.yml", "grpcServer: {listenAddrs: [a]}\n---\n#" +
                                                           std::string(gap, 'x') + "\n\xff\n");
    Process node({NODE_BINARY, "-c", config}, Stderr::kPipe);
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(), 0) << gap << ": " << node.err();
    EXPECT_NE(node.err().find("\t{{******} {[a]}}\n"), std::string::npos) << gap << node.err();
    ++runs;
  }
  RecordProperty("runs", runs);
}

}  // namespace
}  // namespace node::testing
