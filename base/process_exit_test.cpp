#include <node/base/process_exit.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace node::base {
namespace {

// In sanitizer builds a leak fails the process even though it ends by _exit, so the
// runs of the executable are leak-checked too.
TEST(ExitProcessDeathTest, LeakFailsTheProcessInSanitizerBuilds) {
  if (__lsan_do_leak_check == nullptr) GTEST_SKIP() << "no leak checker in this build";
  EXPECT_EXIT(
      {
        // Leaked on a thread whose stack is gone, so no stale pointer keeps it.
        std::thread([] {
          int* leaked = new int[64];
          leaked[0] = 1;
          asm volatile("" : : "r"(leaked) : "memory");
        }).join();
        ExitProcess(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "LeakSanitizer: detected memory leaks");
}

}  // namespace
}  // namespace node::base
