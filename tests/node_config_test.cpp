// The node's configuration step as an operator meets it: the example file, and the
// fatal entry of every kind of load failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// The first entry of `err` without its time element and its caller's line number.
std::string FirstEntry(const std::string& err) {
  // With no entries this returns an empty string, so a silent node fails the comparison with a
  // readable diff instead of an out-of-range access.
  const std::vector<std::string> entries = Entries(err);
  return entries.empty() ? "" : WithoutCallerLine(entries[0]);
}

// Runs with no arguments in the source directory, so the default path etc/config.yml resolves to
// the example file there.
TEST(Configuration, ExampleFileIsLoggedWithTheSwarmKeyMasked) {
  Process p(NODE_BINARY, {}, Process::Options::In(NODE_SOURCE_DIR));
  ASSERT_TRUE(p.WaitForStderr("app started", 10s)) << p.err();
  // The signal has to wait until the handler is in place; before that SIGTERM would kill the
  // process and the exit status would not be 0.
  ASSERT_TRUE(p.WaitForCaught(SIGTERM, 10s));
  p.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(p.Wait()), 0);
  EXPECT_EQ(FirstEntry(p.err()),
            "INFO\tconfig\tconfig/config.cpp:N\t{{******} {[192.0.2.10:443 198.51.100.7:443]}}");
  EXPECT_EQ(p.err().find("swarm-key"), std::string::npos) << p.err();
}

TEST(Configuration, EveryLoadFailureIsFatalWithItsErrorText) {
  TempDir dir;
  const std::string syntax = dir.Write("syntax.yml", "velomar:\n  swarmKey: [\n");
  const std::string types = dir.Write(
      "types.yml", "velomar: {swarmKey: [k]}\ngrpcServer:\n  listenAddrs: 192.0.2.10:443\n");
  const std::string tagged = dir.Write("tagged.yml", "velomar: {swarmKey: !!int s3cr3t}\n");
  struct Case {
    std::vector<std::string> args;
    // Newlines are escaped in JSON, hence the backslash and n as two characters in the expected
    // text.
    std::string error;  // as the JSON field shows it
  } cases[] = {
      {{}, "open etc/config.yml: no such file or directory"},
      {{"-c", dir.path()}, "read " + dir.path() + ": is a directory"},
      {{"-c", syntax}, "yaml: line 2: did not find expected node content"},
      {{"-c", types},
       "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!seq into string\\n"
       "  line 3: cannot unmarshal !!str `192.0.2...` into []string"},
      {{"-c", tagged}, "yaml: cannot decode !!str as a !!int"},
  };
  for (const Case& c : cases) {
    // The directory has no etc/config.yml, which is what makes the case without arguments fail on
    // open.
    Process p(NODE_BINARY, c.args, Process::Options::In(dir.path()));
    EXPECT_EQ(ExitCode(p.Wait()), 1) << c.error;
    EXPECT_EQ(FirstEntry(p.err()),
              "FATAL\tmain\tnode/node.cpp:N\tcan't open config file\t"
              "{\"error\": \"" +
                  c.error + "\"}");
    // The tagged case fails on this very value, so its error must not quote it.
    EXPECT_EQ(p.err().find("s3cr3t"), std::string::npos) << p.err();
  }
}

}  // namespace
}  // namespace node::testing
