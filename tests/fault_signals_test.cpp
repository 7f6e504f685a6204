// The exit signals under faults: bursts before the handling is installed, across
// the moment it is and during the shutdown; the signals blocked in the inherited
// mask; too few descriptors for anything new. Each test records what it injected
// (RecordProperty), for docs/RELIABILITY.md.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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

// A supervisor that stops the node as soon as it reads "app started": SIGTERM the
// moment the line's write has returned (sent by a program that runs the node under
// ptrace, so at exactly that point) starts an orderly shutdown, never the signal's
// default action.
TEST(FaultSignals, SignalOnceStartedIsWrittenShutsDownInOrder) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  Process node(NODE_SIGNAL_AFTER_LINE, {NODE_BINARY, "-c", config});
  EXPECT_EQ(node.Finish(20s), 0) << node.err();
  EXPECT_NE(node.err().find("received exit signal, stop app"), std::string::npos) << node.err();
  RecordProperty("signals", 1);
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

}  // namespace
}  // namespace node::testing
