// The node under resource limits: an output at the file-size limit, no task to
// spare for the close watchdog, an address space too small for the set-up. Each
// test records what it injected (RecordProperty), for docs/RELIABILITY.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <node/tests/support/configs.h>
#include <node/tests/support/faults.h>
#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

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

// An address space too small for the process: the dynamic loader refuses it (127),
// or the node fails with a line and status 1 (set-up, the YAML parser's buffers,
// the configuration's own error), or it answers; never an abort from an allocation
// that fails where nothing catches it.
TEST(FaultLimits, TinyAddressSpaceFailsLoudlyNeverAborts) {
  if (kShadowMemory) GTEST_SKIP() << "address-space limit under a sanitizer";
  TempDir dir;
  const std::string config = dir.Write("config.yml", "velomar:\n  swarmKey: test-key\n  x: [\n");
  const std::string kSetUp = "set-up: cannot allocate memory\n";
  const std::string kSyntax = "\"error\": \"yaml: line 3: did not find expected node content\"}";
  const std::string kNoMemory = "\"error\": \"yaml: cannot allocate memory\"}";
  // The dynamic loader's refusals: the libraries, the initial thread's TLS, or its
  // own bookkeeping (a bare "out of memory").
  const auto loader_refused = [](const std::string& text) {
    return text.find("error while loading shared libraries") != std::string::npos ||
           text.find("cannot allocate TLS data structures for initial thread") !=
               std::string::npos ||
           text == "out of memory\n";
  };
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
      EXPECT_TRUE(loader_refused(version.err())) << kib << " KiB: " << version.err();
      ++refused;
    } else if (v == 0) {
      EXPECT_EQ(version.out().rfind("build on ", 0), 0u) << kib << " KiB";
      ++answered;
    } else {
      EXPECT_EQ(v, 1) << kib << " KiB, -v: " << version.err();
      EXPECT_EQ(version.err(), kSetUp) << kib << " KiB";
    }
    if (n == 127) {
      EXPECT_TRUE(loader_refused(err)) << kib << " KiB: " << err;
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

}  // namespace
}  // namespace node::testing
