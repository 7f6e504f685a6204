#include <node/base/stack_trace.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace node::base {
namespace {

// The first traces of a process, taken by many threads at the same moment: each gets
// its frames (and under ThreadSanitizer the symbolizer's first reading reports nothing).
TEST(StackTraceDeathTest, FirstTracesOfManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing read yet
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::atomic<int> traced{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            if (!CaptureStack(0).empty() && !StackTrace().empty()) ++traced;
          });
        }
        go = true;
        for (std::thread& t : threads) t.join();
        ::_exit(traced == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace node::base
