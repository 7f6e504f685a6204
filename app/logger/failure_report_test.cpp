/*
 * Compares the failure reports, and the time and monotonic texts they are built from, with exact
 * strings under one fixed time zone.
 */
#include <node/app/logger/failure_report.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace node::logger {
namespace {

// The reports' time is the local default text form; TZ fixes the zone for the test.
class FailureReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count hours west of Greenwich as positive, so EET-2 is ahead of UTC:
    // 15:02:11 UTC prints as 17:02:11 +0200.
    setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    tzset();
  }
  // Leaves TZ unset, so tests that run later in this process don't see this zone.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(FailureReport, Texts) {
  EXPECT_EQ(
      WriteErrorReport(1709650931, 407900000, 1000000002, "write /dev/stderr: bad file descriptor"),
      "2024-03-05 17:02:11.4079 +0200 EET m=+1.000000002 write error: write /dev/stderr: "
      "bad file descriptor\n");
  EXPECT_EQ(NoCallerReport(1709650931, 407900000),
            "2024-03-05 15:02:11.4079 +0000 UTC Logger.check error: failed to get caller\n");
}

TEST_F(FailureReport, DefaultTimeForm) {
  std::string out;
  AppendDefaultTime(out, 1709650931, 0, true);
  EXPECT_EQ(out, "2024-03-05 15:02:11 +0000 UTC");
  out.clear();
  AppendDefaultTime(out, 1709650931, 1, true);
  EXPECT_EQ(out, "2024-03-05 15:02:11.000000001 +0000 UTC");
  out.clear();
  AppendDefaultTime(out, 1720000000, 0, false);  // summer time
  EXPECT_EQ(out, "2024-07-03 12:46:40 +0300 EEST");
  out.clear();
  // Minus five nanoseconds has zero whole seconds, so the sign must be written separately from
  // them.
  AppendMonotonic(out, -5);
  EXPECT_EQ(out, " m=-0.000000005");
}

}  // namespace
}  // namespace node::logger
