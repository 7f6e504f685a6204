// Log entries with a stack trace from stacks too small to read the debug information
// on: the node under a stack limit of 24 KiB, with and without a task to spare, and a
// thread with the smallest stack the platform allows. The entry must be written, never crash the
// process. Each test records what it checked (RecordProperty), for docs/RELIABILITY.md.
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <node/app/logger/log.h>
#include <node/testing/stderr_capture.h>
#include <node/tests/support/process.h>
#include <node/tests/support/sanitizer.h>

namespace node::testing {
namespace {

using namespace std::chrono_literals;

// The start-up's fatal entry, the first trace of the process, under RLIMIT_STACK 24
// KiB. Where the stack ends depends on where the kernel places it, so a few runs.
TEST(FaultSmallStack, FatalStartUpEntryUnderAStackLimitOf24KiB) {
  if (kShadowMemory) GTEST_SKIP() << "the sanitizer's frames take more stack than the limit";
  constexpr int kRuns = 10;
  for (int run = 0; run < kRuns; ++run) {
    Process::Options opts;
    opts.in_child = [] {
      const rlimit limit{24 * 1024, 24 * 1024};
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(3);
    };
    Process node(NODE_BINARY, {"-c", "/nonexistent/config.yml"}, opts);
    ASSERT_EQ(node.Finish(20s), 1) << "run " << run << ": " << node.err();
    const std::string& err = node.err();
    EXPECT_NE(err.find("\tcan't open config file\t"), std::string::npos) << err;
    EXPECT_NE(err.find("\nnode::Main("), std::string::npos) << err;
    EXPECT_NE(err.find("\nmain\n\t"), std::string::npos) << err;
  }
  RecordProperty("runs", kRuns);
}

// The same with no task to spare for the thread that would look the frames up
// (RLIMIT_NPROC 1, as a user of its own when the tests run as root): each frame is
// its address and the offset into its object.
TEST(FaultSmallStack, FatalStartUpEntryWithoutATaskGivesAddresses) {
  if (kShadowMemory) GTEST_SKIP() << "the sanitizer's frames take more stack than the limit";
  std::vector<std::string> args = {"-c", "/nonexistent/config.yml"};
  std::string binary = NODE_BINARY;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
    const std::string uid = std::to_string(1500000000 + ::getpid() % 100000000);
    args.insert(args.begin(), {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", binary});
    binary = "/usr/bin/setpriv";
  }
  Process::Options opts;
  opts.in_child = [] {
    const rlimit stack{24 * 1024, 24 * 1024}, tasks{1, 1};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::setrlimit(RLIMIT_NPROC, &tasks) != 0) {
      ::_exit(3);
    }
  };
  Process node(binary, args, opts);
  ASSERT_EQ(node.Finish(20s), 1) << node.err();
  const std::string& err = node.err();
  // Main's frame and main's: "0x...", then the program's path and an offset.
  const std::regex frame(R"(0x[0-9a-f]+\n\t/[^\n]*/node\+0x[0-9a-f]+:0\n)");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(err, first, frame)) << err;
  EXPECT_TRUE(std::regex_search(first.suffix().first, err.end(), frame)) << err;
  RecordProperty("runs", 1);
}

void* LogError(void*) {
  logger::NewNamed("small").Error("from the smallest stack");
  return nullptr;
}

// An error entry, the first trace of a fresh process, from a thread whose stack is
// PTHREAD_STACK_MIN: written with its frames.
TEST(FaultSmallStackDeathTest, ErrorEntryFromTheSmallestThreadStack) {
  if (kShadowMemory) GTEST_SKIP() << "the sanitizer's frames take more than the smallest stack";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing read yet
  EXPECT_EXIT(
      {
        StderrCapture err;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
        pthread_t thread;
        if (pthread_create(&thread, &attr, LogError, nullptr) != 0) ::_exit(3);
        pthread_join(thread, nullptr);
        const std::string text = err.Text();
        const bool framed = text.find("\tfrom the smallest stack\n") != std::string::npos &&
                            text.find("LogError(void*)\n\t") != std::string::npos;
        ::_exit(framed ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  RecordProperty("stack_bytes", static_cast<int>(PTHREAD_STACK_MIN));
}

}  // namespace
}  // namespace node::testing
