/*
 * Table tests for ParseDuration and FormatDuration, covering accepted and refused texts, both ends
 * of the 64-bit range, and the round trip from a duration to text and back.
 */
#include <node/base/duration.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace node::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesUnitsFractionsAndSigns) {
  // The range rows come in pairs: 2^63 - 1 is the largest positive count and 2^63 is refused,
  // while the same magnitude with a minus sign is accepted. The refused rows also pin down that
  // spaces, upper-case units, a second sign and a number without a unit are errors.
  const struct {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"0", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-300ms", -300ms},
      {"+2us", 2us},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns",
       std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"30", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1s ", std::nullopt},
      {" 1s", std::nullopt},
      {"1S", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(DurationTest, FormatsTheShortestFormThatReadsBack) {
  const struct {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {750ns, "750ns"},
      {1500ns, "1.5\u00b5s"},
      {300ms, "300ms"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.duration), c.text);
    // Parsing the expected text, not the formatted one, checks the parser on its own even if the
    // formatter fails.
    EXPECT_EQ(ParseDuration(c.text), c.duration) << c.text;
  }
}

}  // namespace
}  // namespace node::base
