// A node of one's own with its own section, secret and option (tests/consumer_node.cpp):
// its settings get the node's rules, texts and secrecy, its option the node's syntax.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <node/tests/support/faults.h>
#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// The configuration read from standard input: one read, as for any file.
Process::Options StdinFrom(const std::string& path) {
  // The hook runs in the child, so the parent's standard input stays as it is. The path is
  // captured by value because the hook outlives this function's argument. If open fails,
  // descriptor 0 is left alone.
  Process::Options opts;
  opts.in_child = [path] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) ::dup2(fd, 0);
  };
  return opts;
}

TEST(ConsumerNode, ComponentsReadTheirSettingsAndOptionFromTheOneLoad) {
  TempDir dir;
  // The token is anchored as &t and used again by another section's key, so one secret reaches two
  // places in the configuration. maxBytes is given in hexadecimal: 0x1000 is 4096, the form both
  // log lines below must show.
  const std::string config =
      dir.Write("config.yml",
                "grpcServer: {listenAddrs: [a:1]}\nstorage:\n  path: /data\n"
                "  maxBytes: 0x1000\n  token: &t T0pSecret\nvelomar: {swarmKey: *t}\n");
  Process node(NODE_CONSUMER_NODE, {"-p", "9090", "-c", "/dev/stdin"}, StdinFrom(config));
  StartNode(node);
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Finish(), 0) << node.err();
  const std::string& err = node.err();
  // The logged configuration ends with the storage section in the order its keys were declared:
  // path, size, then the masked token.
  EXPECT_NE(err.find("\t{{******} {[a:1]} {/data 4096 ******}}\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\tstorage ready\t{\"path\": \"/data\", \"maxBytes\": \"4096\"}\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\tlistening\t{\"port\": \"9090\", \"config\": \"/dev/stdin\"}\n"),
            std::string::npos)
      << err;
  // Searches the whole of standard error, so a leak in any entry fails the test, not just one in
  // the configuration's line.
  EXPECT_EQ(err.find("T0pSecret"), std::string::npos) << err;
}

// Options declared by another file's initialisers, before the node's own file has
// initialised anything, leave the node's defaults in place.
TEST(ConsumerNode, WithoutOptionsTheNodesDefaultsHold) {
  TempDir dir;
  Process node(NODE_CONSUMER_NODE, {}, Process::Options::In(dir.path()));
  EXPECT_EQ(node.Finish(), 1);
  EXPECT_NE(node.err().find("\tcan't open config file\t{\"error\": \"open etc/config.yml: no such "
                            "file or directory\"}\n"),
            std::string::npos)
      << node.err();
}

TEST(ConsumerNode, ConfigurationErrorsInItsSectionAreTheNodesTexts) {
  // Type errors are gathered, so the first case reports two for one line. A duplicate key is
  // reported alone, though maxBytes: -1 in the same text is also wrong for a uint64.
  // 18446744073709551616 is 2^64, one more than a uint64 holds. The last three cases put the
  // secret in an alias, a mistagged value and a repeated key, where the message must not quote it.
  const struct {
    std::string yaml;
    std::string error;  // as the fatal entry's JSON field holds it
  } cases[] = {
      {"storage: {maxBytes: abc, path: [x]}\n",
       "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!str `abc` into uint64\\n"
       "  line 1: cannot unmarshal !!seq into string"},
      {"storage:\n  path: a\n  maxBytes: -1\n  path: b\n",
       "yaml: unmarshal errors:\\n  line 4: mapping key \\\"path\\\" already defined at line 2"},
      {"storage: {maxBytes: 18446744073709551616}\n",
       "yaml: unmarshal errors:\\n  line 1: cannot unmarshal !!int `1844674...` into uint64"},
      {"storage: {token: *T0pSecret}\n", "yaml: unknown anchor referenced"},
      {"storage: {token: !!int T0pSecret}\n", "yaml: cannot decode !!str as a !!int"},
      {"storage: {token: {T0pSecret: 1, T0pSecret: 2}}\n",
       "yaml: unmarshal errors:\\n  line 1: mapping key already defined at line 1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Process node(NODE_CONSUMER_NODE, {"-c", dir.Write("config.yml", c.yaml)});
    EXPECT_EQ(node.Finish(), 1) << c.yaml;
    const std::string& err = node.err();
    // The closing quote and brace are part of the match, so extra text after the expected error
    // fails too.
    EXPECT_NE(err.find("\tcan't open config file\t{\"error\": \"" + c.error + "\"}\n"),
              std::string::npos)
        << c.yaml << err.substr(0, 300);
    EXPECT_EQ(err.find("T0pSecret"), std::string::npos) << err;
  }
}

TEST(ConsumerNode, ItsOptionJoinsTheNodesInTheSummaryAndTheErrors) {
  // Options are listed by name, which puts the consumer's -p between the node's -h and -v.
  const std::string summary =
      "  -c string\n    \tpath to config file (default \"etc/config.yml\")\n"
      "  -h\tshow help and exit\n"
      "  -p int\n    \tport to listen on (default 8080)\n"
      "  -v\tshow version and exit\n";
  Process help(NODE_CONSUMER_NODE, {"-h"});
  EXPECT_EQ(help.Finish(), 0);
  EXPECT_EQ(help.err(), summary);
  Process::Options named;
  // The usage line names the program by argv[0], so a fixed name keeps the expected text
  // independent of the build path.
  named.argv0 = "shop";
  // Both spellings, value apart or after "=", and one dash or two, must give the same message with
  // a single dash. Bad usage exits with 2, while -h exits with 0 and prints the summary without a
  // usage line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "80x"}, std::vector<std::string>{"--p=80x"}}) {
    Process bad(NODE_CONSUMER_NODE, args, named);
    EXPECT_EQ(bad.Finish(), 2);
    EXPECT_EQ(bad.err(),
              "invalid value \"80x\" for flag -p: parse error\nUsage of shop:\n" + summary);
  }
  // With -p as the last argument there is no value to take, which is a different message from a
  // value that doesn't parse.
  Process missing(NODE_CONSUMER_NODE, {"-p"}, named);
  EXPECT_EQ(missing.Finish(), 2);
  EXPECT_EQ(missing.err(), "flag needs an argument: -p\nUsage of shop:\n" + summary);
}

}  // namespace
}  // namespace node::testing
