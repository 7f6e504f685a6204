// The node executable as an operator runs it: options, start-up, signals, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// Printed alone for -h. For -help and for option errors the "Usage of" line comes before it.
const std::string kSummary =
    "  -c string\n"
    "    \tpath to config file (default \"etc/config.yml\")\n"
    "  -h\tshow help and exit\n"
    "  -v\tshow version and exit\n";

// A configuration the node loads: the swarm key "test-key" and two listen addresses.
const std::string kTwoAddressConfig =
    "velomar:\n"
    "  swarmKey: test-key\n"
    "grpcServer:\n"
    "  listenAddrs:\n"
    "    - 192.0.2.10:443\n"
    "    - 198.51.100.7:443\n";

// Each case fixes both streams and the exit status: requests end with 0, option errors with 2. The
// table also pins precedence: -v beats -h in either order, -v=false leaves -h in force, and in "-x
// -h" the unknown option is reported although help was asked for. In "--v false" the separate word
// does not switch the option off, as "=false" would.
TEST(Options, RequestsAndErrors) {
  TempDir dir;  // no etc/config.yml here: none of these may read it
  const std::string usage = "Usage of ./node:\n" + kSummary;
  struct Case {
    std::vector<std::string> args;
    std::string out_regex, err;
    int status;
  } cases[] = {
      {{"-v"}, "build on [0-9T:Z-]+ from \\S+ at #\\S+\\((clean|dirty|unknown)\\)\n", "", 0},
      {{"-v", "-h"}, "build on .*\n", "", 0},
      {{"-h", "-v"}, "build on .*\n", "", 0},
      {{"--v", "false"}, "build on .*\n", "", 0},
      {{"-h"}, "", kSummary, 0},
      {{"-v=false", "-h"}, "", kSummary, 0},
      {{"-help"}, "", usage, 0},
      {{"--help=1"}, "", usage, 0},
      {{"-v=maybe"}, "", "invalid boolean value \"maybe\" for -v: parse error\n" + usage, 2},
      {{"-v="}, "", "invalid boolean value \"\" for -v: parse error\n" + usage, 2},
      {{"--x"}, "", "flag provided but not defined: -x\n" + usage, 2},
      {{"-V"}, "", "flag provided but not defined: -V\n" + usage, 2},
      {{"---v"}, "", "bad flag syntax: ---v\n" + usage, 2},
      {{"-=x"}, "", "bad flag syntax: -=x\n" + usage, 2},
      {{"-c"}, "", "flag needs an argument: -c\n" + usage, 2},
      {{"-x", "-h"}, "", "flag provided but not defined: -x\n" + usage, 2},
  };
  for (const auto& c : cases) {
    // The expected usage text names the program "./node", the same name as is given here.
    Process p(NODE_BINARY, c.args, Process::Options::In(dir.path(), "./node"));
    const int status = ExitCode(p.Wait());
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(status, c.status) << args;
    // regex_match must cover the whole output, so an empty pattern accepts only empty output. As
    // "." does not match a newline, "build on .*\n" accepts exactly one line.
    EXPECT_TRUE(std::regex_match(p.out(), std::regex(c.out_regex))) << args << p.out();
    EXPECT_EQ(p.err(), c.err) << args;
  }
}

// Starts a fresh node for each signal and compares its complete log, so a missing, extra or
// reordered entry fails the test. Only the text in the "received exit signal" entry differs
// between the runs.
TEST(Lifecycle, OrderlyShutdownOnEachSignal) {
  TempDir dir;
  dir.Write("etc/config.yml", kTwoAddressConfig);
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  for (const auto& [sig, text] : signals) {
    Process p(NODE_BINARY, {}, Process::Options::In(dir.path()));
    ASSERT_TRUE(p.WaitForStderr("app started", 10s)) << p.err();
    // Seeing "app started" is not enough, since the handler may not be installed yet. A signal
    // sent too early would take its default action and end the node without the closing entries.
    ASSERT_TRUE(p.WaitForCaught(sig, 10s));
    p.Signal(sig);
    EXPECT_EQ(ExitCode(p.Wait()), 0) << text;
    EXPECT_EQ(p.out(), "");
    std::vector<std::string> entries = Entries(p.err());
    for (auto& e : entries) e = WithoutCallerLine(e);
    // The version varies by build, so it is copied from the actual entry: the text after the last
    // `: "`, three characters long, through the closing quote and brace. An entry ending in
    // `{"version": "abc"}` supplies `abc"}`. The version's value itself is therefore not checked
    // here.
    const std::vector<std::string> expected = {
        "INFO\tconfig\tconfig/config.cpp:N\t{{******} {[192.0.2.10:443 198.51.100.7:443]}}",
        "DEBUG\tapp\tapp/app.cpp:N\tall components started",
        "INFO\tmain\tnode/node.cpp:N\tapp started\t{\"version\": \"" +
            entries[2].substr(entries[2].rfind(": \"") + 3),
        "INFO\tmain\tnode/node.cpp:N\treceived exit signal, stop app\t{\"signal\": \"" + text +
            "\"}",
        "DEBUG\tapp\tapp/app.cpp:N\tclose components...",
        "DEBUG\tapp\tapp/app.cpp:N\tall components have been closed",
    };
    EXPECT_EQ(entries, expected) << p.err();
    EXPECT_EQ(p.err().find("test-key"), std::string::npos) << "the swarm key is never logged";
  }
}

// Six signals arrive in quick succession, but only one may be logged as received. The later ones
// must neither kill the node nor cut the shutdown short, which the exit status 0 and the final
// "closed" entry show.
TEST(Lifecycle, BurstOfSignalsDuringShutdownChangesNothing) {
  TempDir dir;
  dir.Write("etc/config.yml", kTwoAddressConfig);
  Process p(NODE_BINARY, {}, Process::Options::In(dir.path()));
  ASSERT_TRUE(p.WaitForStderr("app started", 10s)) << p.err();
  ASSERT_TRUE(p.WaitForCaught(SIGQUIT, 10s));
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGTERM, SIGINT, SIGQUIT}) p.Signal(sig);
  EXPECT_EQ(ExitCode(p.Wait()), 0);
  EXPECT_EQ(Count(p.err(), "received exit signal"), 1u) << p.err();
  EXPECT_NE(p.err().find("\tall components have been closed\n"), std::string::npos);
}

TEST(Lifecycle, SignalBeforeStartupFinishedTakesItsDefaultAction) {
  // The configuration is a FIFO: opening it blocks, so the node is provably still
  // starting when the signal comes.
  TempDir dir;
  const std::string fifo = dir.path() + "/config.yml";
  // Opening a FIFO for reading blocks until someone opens it for writing, and this test never
  // does.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Process p(NODE_BINARY, {"-c", fifo});
  // Gives the node time to reach the blocking open.
  usleep(200 * 1000);
  p.Signal(SIGTERM);
  // Death by a signal shows up as 128 plus its number, so 143 for SIGTERM (15). An orderly
  // shutdown would give 0 instead.
  EXPECT_EQ(ExitCode(p.Wait()), 128 + SIGTERM);
  EXPECT_EQ(p.err(), "");
}

// The fatal entry is followed by a stack trace, whose first frame takes two lines: the function,
// then its file and line number.
TEST(Lifecycle, MissingConfigurationIsFatal) {
  TempDir dir;
  Process p(NODE_BINARY, {}, Process::Options::In(dir.path()));
  EXPECT_EQ(ExitCode(p.Wait()), 1);
  const std::vector<std::string> entries = Entries(p.err());
  // Stops the test here if the trace is absent, because entries 0 to 2 are indexed below.
  ASSERT_GE(entries.size(), 3u) << p.err();
  EXPECT_EQ(WithoutCallerLine(entries[0]),
            "FATAL\tmain\tnode/node.cpp:N\tcan't open config file\t"
            "{\"error\": \"open etc/config.yml: no such file or directory\"}");
  // This is the full demangled signature, so changing the parameters of node::Main means changing
  // this text too.
  EXPECT_EQ(entries[1],
            "node::Main(int, char**, std::vector<node::app::Component*, "
            "std::allocator<node::app::Component*> >)");
  // The path must be absolute, while any line number is accepted so that edits to node.cpp do not
  // break the test.
  EXPECT_TRUE(std::regex_match(entries[2], std::regex("/.*/cmd/node/node.cpp:[0-9]+")))
      << entries[2];
  EXPECT_EQ(p.out(), "");
}

}  // namespace
}  // namespace node::testing
