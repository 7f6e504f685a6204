/*
 * Runs the scalar functions over tables of texts and expected results, one loop per table, so a
 * new case is one more row. The first test expects only tags; the later ones expect a converted
 * value, or nullopt where the text must be refused. Comparing whole optionals checks both outcomes
 * with one expectation. The text is streamed into each loop's failure message, which would
 * otherwise not show the row.
 */
#include <node/config/scalar.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace node::config {
namespace {

// Near misses stand beside accepted forms: "0o17" is an integer, while "0o18" has a digit outside
// octal and falls back to "!!str" instead of failing.
TEST(Scalar, ImplicitTagFollowsTheCoreSchema) {
  const struct {
    std::string_view text;
    std::string_view tag;
  } cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"True", "!!bool"},
      {"tRue", "!!str"},
      {"yes", "!!str"},  // a YAML 1.1 boolean only
      {"-.Inf", "!!float"},
      {".NaN", "!!float"},
      {"+.nan", "!!str"},
      {"1.", "!!float"},
      {".5", "!!float"},
      {"-1e+3", "!!float"},
      {"1e", "!!str"},
      {"+12", "!!int"},
      {"0o17", "!!int"},
      {"0o18", "!!str"},
      {"0x1F", "!!int"},
      {"0x", "!!str"},
      {"-0x1", "!!str"},
      {"1_000", "!!str"},
      {"12:30", "!!str"},  // no sexagesimal numbers
      {"2001-12-14", "!!timestamp"},
      {"2001-1-14", "!!str"},  // a date alone has two-digit month and day
      {"2001-1-4 1:02:03", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14 21:59:43.10 -5", "!!timestamp"},
      {"2001-12-14 21:59:43 Zulu", "!!str"},
      {"192.0.2.10:443", "!!str"},
  };
  // The quotes keep the empty text visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ImplicitTag(c.text), c.tag) << '"' << c.text << '"';
}

// Each row goes through both conversions, which shows where the ranges part: 9223372036854775808
// is one past kMax, so it is refused as signed and accepted as unsigned, and "-1" is the reverse.
TEST(Scalar, IntegersInTheirTypesRange) {
  // Taken from numeric_limits because C++ has no negative literals: 9223372036854775808 would have
  // to fit a signed type before the minus applied.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kUmax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string_view text;
    std::optional<std::int64_t> int_value;
    std::optional<std::uint64_t> uint_value;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"+42", 42, 42},
      {"-1", -1, std::nullopt},
      {"0o777", 511, 511},
      {"0xff", 255, 255},
      {"9223372036854775807", kMax, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", kMin, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, kUmax},
      {"0xffffffffffffffff", std::nullopt, kUmax},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntValue(c.text), c.int_value) << c.text;
    EXPECT_EQ(UintValue(c.text), c.uint_value) << c.text;
  }
}

TEST(Scalar, FloatsAndBooleans) {
  // Only the ".inf" forms may give infinity; "1e400", beyond the largest double, must give
  // nullopt.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string_view text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"1e3", 1000},
      {"12", 12},
      {"0x10", 16},
      {"0o10", 8},
      {".inf", kInf},
      {"-.INF", -kInf},
      {"1e400", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  // Exact comparison works here because each finite value expected, such as 1.5 or 0.5, has an
  // exact binary form.
  for (const auto& c : cases) EXPECT_EQ(FloatValue(c.text), c.value) << c.text;
  // NaN compares unequal even to itself, so it can't be a row of the table.
  const std::optional<double> nan = FloatValue(".NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));

  EXPECT_EQ(BoolValue("True"), true);
  // An optional holding false differs from nullopt, so this tells a false that was read from a
  // text that was refused.
  EXPECT_EQ(BoolValue("FALSE"), false);
  EXPECT_EQ(BoolValue("yes"), std::nullopt);
  EXPECT_EQ(BoolValue(""), std::nullopt);
}

TEST(Scalar, Base64WithPaddingAndLineBreaks) {
  const struct {
    std::string_view text;
    // An empty string is a successful result, distinct from nullopt. The row with a zero byte
    // gives its length, since a string made from the bare literal would stop at that byte.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=\n", "hello"},
      {std::string_view("AP8=", 4), std::string("\x00\xff", 2)},
      {"aGVsbG8", std::nullopt},   // not a multiple of four
      {"aGVsbG=8", std::nullopt},  // data after padding
      {"Y===", std::nullopt},      // padding in the second place
      {"YQ==YQ==", std::nullopt},  // padding before the end
      {"*GVs", std::nullopt},
      {"aGV sbG8", std::nullopt},  // a blank is not a line break
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
}  // namespace node::config
