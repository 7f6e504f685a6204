// The logger under faults: sixteen threads logging at once, and library threads
// that log large entries without pause while the node exits, also behind a slow reader. Each test
// records what it checked (RecordProperty), for docs/RELIABILITY.md.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <node/tests/support/configs.h>
#include <node/tests/support/faults.h>
#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>
#include <node/tests/support/temp_dir.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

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

// Thirty-two threads log 1 MiB entries into a reader that takes about 13 MB/s, so
// more than two seconds of entries wait for the output at any time. The exit waits
// for the entry being written, not behind the others: the output ends with a whole
// entry, and the node with status 0.
TEST(FaultLogger, ExitBehindAQueueOfLargeEntriesCutsNone) {
  TempDir dir;
  const std::string config = dir.Write("config.yml", kOneAddressConfig);
  Process node({NODE_FAULT_NODE, "crowded-exit", "-c", config}, Stderr::kPipe);
  // 64 KiB at most per read, one read each 5 ms.
  const auto read_slowly = [&] {
    node.ReadSome(5);
    std::this_thread::sleep_for(5ms);
  };
  for (int reads = 0; !node.WaitForCaught(SIGTERM, 1ms) && reads < 20000; ++reads) read_slowly();
  node.Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  for (int reads = 0; node.err_fd() >= 0 && reads < 12000; ++reads) read_slowly();
  const auto exit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - signalled)
                           .count();
  EXPECT_EQ(node.Finish(30s), 0);
  size_t entries = 0;
  for (std::string_view line : WholeLines(node.err())) {
    const auto parts = Split(line, '\t');
    ASSERT_GE(parts.size(), 5u) << line.substr(0, 200);
    if (parts[2] != "busy") continue;
    ASSERT_EQ(parts[4].size(), 1024u * 1024) << "entry torn at the exit";
    ++entries;
  }
  EXPECT_NE(node.err().find("all components have been closed"), std::string::npos);
  RecordProperty("entries", static_cast<int>(entries));
  RecordProperty("exit_ms", static_cast<int>(exit_ms));
}

// A thread cancelled (pthread_cancel) while its entry waits for room on a full pipe:
// the write is no cancellation point, so the thread is not unwound from inside the
// logging call (which would lose the entry, or abort the process through a frame
// that may not throw). The entry comes out whole once the pipe is drained, the
// thread is cancelled at its next cancellation point, and the output lock is free
// for the next entry.
TEST(FaultLogger, ThreadCancelledWhileWritingFinishesItsEntry) {
  Process logger({NODE_FAULT_LOGGER, "cancel"}, Stderr::kPipe);
  EXPECT_EQ(logger.Finish(20s), 0) << logger.err();
  EXPECT_EQ(logger.out(), "writer cancelled, after its entry\n");
  const auto lines = WholeLines(logger.err());
  ASSERT_EQ(lines.size(), 2u) << logger.err();
  const auto first = Split(lines[0], '\t');
  const auto second = Split(lines[1], '\t');
  ASSERT_EQ(first.size(), 5u) << lines[0];
  ASSERT_EQ(second.size(), 5u) << lines[1];
  EXPECT_EQ(first[4], "cancelled " + std::string(1500, 'p'));
  EXPECT_EQ(second[4], "after the cancel");
  RecordProperty("cancels", 1);
}

}  // namespace
}  // namespace node::testing
