// node::Main with components of a node's own: the configuration first, then the
// given components in order, and the node's texts and statuses around them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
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
using Names = std::vector<std::string>;

// The entries without time, caller line and version, so they compare exactly.
Names Fixed(const std::string& log) {
  Names out;
  for (const std::string& entry : Entries(log)) {
    if (entry.empty()) continue;
    out.push_back(std::regex_replace(WithoutCallerLine(entry),
                                     std::regex("\\{\"version\": \"[^\"]*\"\\}"), "{V}"));
  }
  return out;
}

// Starts the custom node in a directory holding etc/config.yml, stops it with `sig`
// once it has started, and returns its status.
int RunUntil(int sig, const std::map<std::string, std::string>& env, std::string* err) {
  TempDir dir;
  dir.Write("etc/config.yml", kOneAddressConfig);
  Process::Options opts = Process::Options::In(dir.path());
  opts.env = env;
  Process p(NODE_CUSTOM_NODE, {}, opts);
  if (p.WaitForCaught(sig, 10s)) p.Signal(sig);
  const int status = p.Finish();
  *err = p.err();
  return status;
}

TEST(CustomNode, ComponentsFollowTheConfigurationInOrder) {
  std::string err;
  EXPECT_EQ(RunUntil(SIGQUIT, {}, &err), 0) << err;
  const Names want = {
      "INFO\tconfig\tconfig/config.cpp:N\t{{******} {[192.0.2.10:443]}}",
      "INFO\tcustom\ttests/custom_node.cpp:N\tinit first",
      "INFO\tcustom\ttests/custom_node.cpp:N\tinit second",
      "INFO\tcustom\ttests/custom_node.cpp:N\trun first",
      "INFO\tcustom\ttests/custom_node.cpp:N\trun second",
      "DEBUG\tapp\tapp/app.cpp:N\tall components started",
      "INFO\tmain\tnode/node.cpp:N\tapp started\t{V}",
      "INFO\tmain\tnode/node.cpp:N\treceived exit signal, stop app\t{\"signal\": \"quit\"}",
      "DEBUG\tapp\tapp/app.cpp:N\tclose components...",
      "INFO\tcustom\ttests/custom_node.cpp:N\tclose second",
      "INFO\tcustom\ttests/custom_node.cpp:N\tclose first",
      "DEBUG\tapp\tapp/app.cpp:N\tall components have been closed",
  };
  EXPECT_EQ(Fixed(err), want) << err;
}

TEST(CustomNode, FailuresOfItsComponentsTakeTheNodesWays) {
  struct Case {
    const char* variable;
    const char* which;
    std::string entry;  // the first entry of level error or fatal
    int status;
  } cases[] = {
      {"CUSTOM_FAIL", "run:second",
       "ERROR\tmain\tnode/node.cpp:N\tcan't start app\t"
       "{\"error\": \"can't run service 'second': second run failed\"}",
       0},
      {"CUSTOM_THROW", "init:first",
       "ERROR\tmain\tnode/node.cpp:N\tcan't start app\t"
       "{\"error\": \"can't init service 'first': first init threw\"}",
       0},
      {"CUSTOM_FAIL", "close:first",
       "FATAL\tmain\tnode/node.cpp:N\tclose error\t"
       "{\"error\": \"Component 'first' close error: first close failed\"}",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    std::string err;
    EXPECT_EQ(RunUntil(SIGTERM, {{c.variable, c.which}}, &err), c.status) << err;
    const Names entries = Fixed(err);
    std::string failure;
    for (const std::string& e : entries) {
      if (e.rfind("ERROR\t", 0) == 0 || e.rfind("FATAL\t", 0) == 0) {
        failure = e;
        break;
      }
    }
    EXPECT_EQ(failure, c.entry) << err;
    // A failed start is logged and the node runs on to "app started" and the shutdown.
    EXPECT_EQ(
        std::count(entries.begin(), entries.end(), "INFO\tmain\tnode/node.cpp:N\tapp started\t{V}"),
        1)
        << err;
  }
}

TEST(CustomNode, NullComponentIsAProgrammingError) {
  TempDir dir;
  dir.Write("etc/config.yml", kOneAddressConfig);
  Process::Options opts = Process::Options::In(dir.path());
  opts.env = {{"CUSTOM_NULL", "1"}};
  Process p(NODE_CUSTOM_NODE, {}, opts);
  EXPECT_EQ(p.Finish(), 2);
  EXPECT_EQ(p.err().rfind("panic: component 1 is null\n\n", 0), 0u) << p.err();
  EXPECT_EQ(p.err().find("init first"), std::string::npos) << "started before failing";
}

// What a program does wrong with Main fails loudly, saying what; and what it does
// before Main is its own.
TEST(CustomNode, MisusesOfMainArePanicsThatSayWhat) {
  const struct {
    const char* misuse;
    const char* panic;
  } cases[] = {
      {"config",
       "panic: component 'config' already registered: 'config' is the node's configuration"},
      {"twice", "panic: node::Main called a second time"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("etc/config.yml", kOneAddressConfig);
    Process::Options opts = Process::Options::In(dir.path());
    opts.env = {{"CUSTOM_MISUSE", c.misuse}};
    Process p(NODE_CUSTOM_NODE, {}, opts);
    EXPECT_EQ(p.Finish(10s), 2) << c.misuse << ": " << p.err();
    EXPECT_NE(p.err().find(c.panic), std::string::npos) << c.misuse << ": " << p.err();
  }
}

// Linking node::main leaves the program's new-handler alone until Main runs: an
// allocation that fails before it is the program's std::bad_alloc to catch.
TEST(CustomNode, ProgramsOwnBadAllocBeforeMain) {
  if (kShadowMemory) GTEST_SKIP() << "address-space limit under a sanitizer";
  Process::Options opts = WithChild(Stderr::kPipe, Limiting(RLIMIT_AS, rlim_t{1} << 40));
  opts.env = {{"CUSTOM_MISUSE", "new"}};
  Process p(NODE_CUSTOM_NODE, {"-v"}, opts);
  EXPECT_EQ(p.Finish(10s), 0) << p.err();
  EXPECT_EQ(p.out().rfind("caught bad_alloc\nbuild on ", 0), 0u) << p.out() << p.err();
}

TEST(CustomNode, AnswersTheNodesOptions) {
  Process custom(NODE_CUSTOM_NODE, {"-h"});
  Process plain(NODE_BINARY, {"-h"});
  EXPECT_EQ(custom.Finish(), 0);
  EXPECT_EQ(plain.Finish(), 0);
  EXPECT_EQ(custom.err(), plain.err());
  EXPECT_EQ(custom.out(), "");
}

}  // namespace
}  // namespace node::testing
