// The node's standard streams under faults: standard error closed, a pipe without
// reader or read slowly while large entries from several threads are written;
// standard output that can't be written or is a full pipe; the answers to -h and -v
// that can't be given; standard descriptors closed while a component keeps a file.
// Each test records what it injected and what it checked (RecordProperty), for
// docs/RELIABILITY.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include <node/tests/support/configs.h>
#include <node/tests/support/faults.h>
#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kTime(
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})");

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

// A component printf's a line, left in stdio's buffer, while standard output is a
// full pipe nobody reads: the exit's flush costs that line, never the status of an
// orderly shutdown or the shutdown's bound.
TEST(FaultStdout, FullPipeAtTheExitCostsOnlyItsBytes) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer defers the flush bound's signal handler while the flush "
                    "blocks in write";
  }
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::write(pipe[1], chunk.data(), chunk.size()) > 0) {
  }
  // Full, and blocking for the node, as an ordinary pipe is.
  ASSERT_EQ(::fcntl(pipe[1], F_SETFL, 0), 0);
  Process node(NODE_FAULT_NODE, {"printf", "-c", config},
               WithChild(Stderr::kPipe, StdoutTo(pipe[1])));
  ::close(pipe[1]);
  StartNode(node);
  node.Signal(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node.Finish(30s), 0) << node.err();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(pipe[0]);
  EXPECT_NE(node.err().find("all components have been closed"), std::string::npos) << node.err();
  EXPECT_EQ(node.err().find("shutdown timeout"), std::string::npos) << node.err();
  RecordProperty(
      "ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Runs the node with a component that keeps a file open from Init to Close, its
// standard descriptors closed by `before_closing` (then 2, or 0, 1 and 2): the log
// must not land in the file. Returns the runs made.
int ExpectClosedDescriptorsNotHandedOn(void (*before_closing)()) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  const std::string data = dir.path() + "/data";
  struct Case {
    const char* what;
    int from;
  } cases[] = {{"standard error closed", STDERR_FILENO}, {"all three closed", STDIN_FILENO}};
  for (const auto& c : cases) {
    Process node(NODE_FAULT_NODE, {"data-file", data, "-c", config}, WithChild(Stderr::kPipe, [&] {
                   before_closing();
                   ::close_range(static_cast<unsigned>(c.from), STDERR_FILENO, 0);
                 }));
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(20s), 0) << c.what;
    EXPECT_EQ(FileText(data), "init\nclose\n") << c.what;
  }
  return static_cast<int>(std::size(cases));
}

// Started with standard input, output or error closed, the node must not let a
// component's file take their numbers: log entries written to descriptor 2 would
// land in it.
TEST(FaultStderr, ClosedStandardDescriptorsAreNotHandedToComponents) {
  RecordProperty("runs", ExpectClosedDescriptorsNotHandedOn([] {}));
}

// In a mount namespace of its own, /dev replaced by an empty file system: nothing to
// open there, as in a sandbox or a chroot without /dev. Returns whether it could.
bool WithoutDev() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0 && ::access("/dev/null", F_OK) != 0;
}

// Whether a child can be started without /dev here (root, or a user namespace).
bool CanRunWithoutDev() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(WithoutDev() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The same without /dev/null to open: the descriptors are taken all the same, with
// something that needs no file system.
TEST(FaultStderr, ClosedWithoutDevNullAreNotHandedToComponents) {
  if (!CanRunWithoutDev()) GTEST_SKIP() << "no mount namespace of its own for the node";
  RecordProperty("runs", ExpectClosedDescriptorsNotHandedOn([] {
                   if (!WithoutDev()) ::_exit(3);
                 }));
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

}  // namespace
}  // namespace node::testing
