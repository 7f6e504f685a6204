// Time zones the C library accepts but no real place has: an abbreviation of 200
// letters, offsets of a hundred hours and more. Every time text must hold what was
// meant and nothing else.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include <node/app/logger/console_encoder.h>
#include <node/app/logger/failure_report.h>
#include <node/app/logger/log.h>
#include <node/testing/stderr_capture.h>

namespace node::logger {
namespace {

using testing::StderrCapture;

constexpr std::int64_t kInstant = 1709650931;  // 2024-03-05T15:02:11Z

// Sets TZ for the test's duration.
class Zone {
 public:
  explicit Zone(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~Zone() {
    unsetenv("TZ");
    tzset();
  }
};

// A zone file (the compiled form the C library reads) of one zone type at `offset`
// seconds east of UTC, abbreviated "BIG", with no transitions.
std::string ZoneFile(std::int32_t offset) {
  const std::string path = ::testing::TempDir() + "zone" + std::to_string(offset);
  std::string data = "TZif" + std::string(16, '\0');
  auto be32 = [&data](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>(v >> shift);
  };
  for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) be32(count);  // one type, 4 bytes of names
  be32(static_cast<std::uint32_t>(offset));
  data += std::string("\0\0BIG\0", 6);  // not summer time, name at 0; the name
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f != nullptr) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return path;
}

// The report's time is built from pieces of which the abbreviation is the longest:
// the whole abbreviation is written, and nothing beside what was meant.
TEST(FaultTimeZone, LongAbbreviationIsWrittenWholeAndAlone) {
  const std::string name(200, 'A');
  const Zone zone(name + "-3");
  EXPECT_EQ(
      WriteErrorReport(kInstant, 407900000, 1000000002, "broken pipe"),
      "2024-03-05 18:02:11.4079 +0300 " + name + " m=+1.000000002 write error: broken pipe\n");
  std::string time;
  AppendDefaultTime(time, kInstant, 0, false);
  EXPECT_EQ(time, "2024-03-05 18:02:11 +0300 " + name);

  // The entry's own time element has no abbreviation; it stays the usual one.
  StderrCapture err;
  std::thread([] { NewNamed("zone").Error("long abbreviation"); }).join();
  const auto lines = err.Lines("\tlong abbreviation");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_search(lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0300\t)")))
      << lines[0];
  RecordProperty("abbreviation_letters", static_cast<int>(name.size()));
}

// Offsets beyond 99 hours: the hours are written with every digit they have, and the
// local time before them is the one the offset gives, so the instant can be read back.
TEST(FaultTimeZone, OffsetsOfAHundredHoursOrMoreAreWrittenWithEveryDigit) {
  struct Case {
    std::int32_t offset;
    const char* element;  // the entry's time element
    const char* report;   // the offset in the report's time
  } cases[] = {
      {99 * 3600 + 59 * 60, "2024-03-09T19:01:11.000+9959", "+9959"},
      {360000, "2024-03-09T19:02:11.000+10000", "+10000"},
      {-360000, "2024-03-01T11:02:11.000-10000", "-10000"},
      {3600000, "2024-04-16T07:02:11.000+100000", "+100000"},
      {INT32_MAX, "2092-03-23T18:16:18.000+59652314", "+59652314"},
      {INT32_MIN, "1956-02-16T11:48:03.000-59652314", "-59652314"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string element;
    AppendTime(element, EntryTime{kInstant, 0, c.offset});
    EXPECT_EQ(element, c.element);

    // The same offset as the C library gives it, from a zone file.
    const Zone zone(ZoneFile(c.offset));
    std::string report;
    AppendDefaultTime(report, kInstant, 0, false);
    EXPECT_EQ(report, std::string(c.element).substr(0, 10) + " " +
                          std::string(c.element).substr(11, 8) + " " + c.report + " BIG");
    // And through the logger, at the time of the call, on a thread of its own: a
    // thread looks the offset up once a second.
    StderrCapture err;
    std::thread([] { NewNamed("zone").Info("offset"); }).join();
    const auto lines = err.Lines("\toffset");
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\)";
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(head + c.report + "\t"))) << lines[0];
  }
  RecordProperty("offsets", static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace node::logger
