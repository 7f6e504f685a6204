// Configuration files under faults: unreadable, exhausting memory, small but
// hostile, or hiding the swarm key where YAML reads it as something else. Each test
// records what it injected (RecordProperty), for docs/RELIABILITY.md.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <node/tests/support/configs.h>
#include <node/tests/support/faults.h>
#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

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

// A configuration read from a standard stream the node was started without is
// nothing to read: the load fails as for a missing file, never as an empty one.
TEST(FaultConfig, ClosedStandardInputIsNoConfiguration) {
  Process node(NODE_BINARY, {"-c", "/dev/stdin"},
               WithChild(Stderr::kPipe, [] { ::close(STDIN_FILENO); }));
  EXPECT_EQ(node.Finish(20s), 1) << node.err();
  EXPECT_TRUE(
      FatalLoadLine(node).ends_with("{\"error\": \"open /dev/stdin: no such file or directory\"}"))
      << node.err();
  RecordProperty("runs", 1);
}

// The files of `dir`, by name.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A crash, or a signal whose default action dumps core, with no limit on core files:
// the swarm key the node holds in memory is in no core file. Cores must go to the
// process's working directory (a core_pattern without '/') for the test to look.
TEST(FaultConfig, CrashWritesNoCoreHoldingTheSwarmKey) {
  if (kShadowMemory) GTEST_SKIP() << "the sanitizer's runtime ends a crash by itself";
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core files do not go to the working directory here: core_pattern is \""
                 << pattern << "\"";
  }
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max < (1u << 30)) {
    GTEST_SKIP() << "the hard limit on core files is too low here to write one";
  }
  const std::string key = "swarm-key-kept-in-memory-4b7e19";
  TempDir dir;
  const std::string config = dir.Write("config.yml", "velomar:\n  swarmKey: " + key + "\n");
  int cores = 0;
  int signals = 0;
  // Also where the process can't be made undumpable (a seccomp filter that denies
  // the prctl).
  for (const bool refused : {false, true}) {
    for (int sig : {SIGSEGV, SIGABRT, SIGXCPU}) {
      TempDir cwd;
      Process::Options opts = Process::Options::In(cwd.path());
      opts.core_files = true;
      if (refused) opts.env["LD_PRELOAD"] = NODE_REFUSE_DUMPABLE;
      Process node(NODE_BINARY, {"-c", config}, opts);
      ASSERT_TRUE(node.WaitForStderr("\tapp started\t", 20s)) << node.err();
      node.Signal(sig);
      ++signals;
      const int status = node.Wait(20s);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": " << status;
      cores += WCOREDUMP(status) ? 1 : 0;
      for (const std::string& name : FilesIn(cwd.path())) {
        EXPECT_EQ(FileText(cwd.path() + "/" + name).find(key), std::string::npos)
            << "signal " << sig << (refused ? " (prctl refused)" : "") << ": the swarm key is in "
            << name;
      }
    }
  }
  RecordProperty("cores", cores);
  RecordProperty("signals", signals);
}

// Under a limit on its address space the node runs out of memory reading a file that
// never ends, or building the tree of a large one: the load fails like any other,
// with its error text and status 1.
TEST(FaultConfig, MemoryExhaustionIsAFailedLoad) {
  if (kShadowMemory) GTEST_SKIP() << "address-space limit under a sanitizer";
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
    if (!kShadowMemory) argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=1073741824"});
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

// A value that an alias makes the swarm key's text, under a key that is not secret (a
// listen address), is masked in the dump like the key itself: a file that loads
// writes no byte of the key either.
TEST(FaultConfig, SwarmKeyReachedByAnAliasStaysOutOfTheDump) {
  TempDir dir;
  const struct {
    std::string text;
    std::string dump;
  } cases[] = {
      {"velomar: {swarmKey: &k Qx7secret}\ngrpcServer: {listenAddrs: [*k]}\n",
       "\t{{******} {[******]}}\n"},
      {"velomar:\n  swarmKey: &k Qx7secret\ngrpcServer:\n  listenAddrs:\n    - a:1\n    - *k\n",
       "\t{{******} {[a:1 ******]}}\n"},
      {"k: &k Qx7secret\nvelomar: {swarmKey: *k}\ngrpcServer: {listenAddrs: [*k, b:2]}\n",
       "\t{{******} {[****** b:2]}}\n"},
      {"grpcServer: {listenAddrs: [&k Qx7secret]}\nvelomar: {swarmKey: *k}\n",
       "\t{{******} {[******]}}\n"},
  };
  for (const auto& c : cases) {
    Process node({NODE_BINARY, "-c", dir.Write("config.yml", c.text)}, Stderr::kPipe);
    StartNode(node);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Finish(), 0) << c.text << node.err();
    EXPECT_NE(node.err().find(c.dump), std::string::npos) << c.text << node.err();
    EXPECT_EQ(node.err().find("Qx7secret"), std::string::npos) << c.text << node.err();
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
