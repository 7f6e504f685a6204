// The container's and a program's module loggers before main and after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <node/tests/support/log_entries.h>
#include <node/tests/support/process.h>

namespace node::testing {
namespace {

// The child's standard error is compared as a whole sequence, so a missing, extra or reordered
// entry fails the test. The container's start entry must come before "main" and its two closing
// entries after it.
TEST(StaticLifetime, LoggersAndContainerBeforeAndAfterMain) {
  Process p(NODE_STATIC_LIFETIME, {});
  ASSERT_EQ(p.Finish(), 0) << p.err();
  std::vector<std::string> messages;
  for (const std::string& entry : Entries(p.err())) {
    if (!entry.empty()) messages.push_back(WithoutCallerLine(WithoutTime(entry)));
  }
  // N stands where the caller's line number would be, so edits that shift lines in the logging
  // sources don't break the comparison.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "lifetime\ttests/static_lifetime.cpp:N\tbefore main",
                          "app\tapp/app.cpp:N\tall components started",
                          "lifetime\ttests/static_lifetime.cpp:N\tmain",
                          "app\tapp/app.cpp:N\tclose components...",
                          "app\tapp/app.cpp:N\tall components have been closed",
                          "lifetime\ttests/static_lifetime.cpp:N\tafter main",
                      }))
      << p.err();
}

}  // namespace
}  // namespace node::testing
