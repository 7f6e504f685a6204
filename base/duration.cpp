/*
 * Converts between duration text and nanosecond counts. ParseDuration takes off the sign, then
 * adds up number and unit pairs until the text is used up, and applies the sign last.
 * FormatDuration goes the other way, picking one small unit or splitting into hours, minutes and
 * seconds, with AppendScaled writing the fractions. Both work on an unsigned magnitude, because
 * 2^63, the size of the most negative count, doesn't fit a signed 64-bit integer.
 */
#include <node/base/duration.h>

#include <cstdint>
#include <limits>

namespace node::base {
namespace {

constexpr std::uint64_t kSecond = 1000000000;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Longer names first where one begins another ("ms" before "m").
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},         {"\u00b5s", 1000},
                           {"\u03bcs", 1000},   {"ms", 1000000},      {"s", kSecond},
                           {"m", 60 * kSecond}, {"h", 3600 * kSecond}};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Appends `value` / 10^`decimals` with the fraction's trailing zeros left out.
void AppendScaled(std::string& out, std::uint64_t value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  // Filled from the right at full width to keep leading zeros: 1005 with 3 decimals gives "005",
  // so "1.005". The fraction isn't zero here, so the trimming below stops at a digit.
  std::string digits(static_cast<std::size_t>(decimals), '0');
  for (int i = decimals - 1; i >= 0; --i, fraction /= 10) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
  }
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too.
  if (text == "0") return std::chrono::nanoseconds(0);
  // Without this, an empty text or a lone sign would skip the loop and come out as zero.
  if (text.empty()) return std::nullopt;
  // The magnitude, up to 2^63 so that the most negative duration is reached too.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0, digits = 0;
    for (; i < text.size() && Digit(text[i]); ++i, ++digits) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tests whole * 10 + digit > kLimit without computing it. After an overflow the scan goes on
      // but `whole` stays put.
      if (whole > (kLimit - digit) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + digit;
    }
    // The fraction, to 18 digits at most: more can't change a count of nanoseconds.
    std::uint64_t fraction = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && Digit(text[i]); ++i, ++digits) {
        if (scale < 1000000000000000000) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
    }
    // Digits on both sides of the point count together: ".5s" and "5.s" pass, ".s" doesn't.
    if (digits == 0 || overflow) return std::nullopt;
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // "ms" starts with "m" as well; the longest match wins.
      if (text.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());
    // Checked before multiplying, which could wrap: for hours the quotient is 2562047, so
    // "2562048h" is refused here.
    if (whole > kLimit / unit->nanoseconds) return std::nullopt;
    std::uint64_t part = whole * unit->nanoseconds;
    // fraction / scale of the unit, in nanoseconds; the unit is at most 3.6e12 and
    // the fraction below 1e18, so the product is taken in long double.
    part += static_cast<std::uint64_t>(static_cast<long double>(fraction) *
                                       static_cast<long double>(unit->nanoseconds) /
                                       static_cast<long double>(scale));
    // The first test keeps the subtraction in the second from wrapping; together they hold `total`
    // at or below 2^63.
    if (part > kLimit || total > kLimit - part) return std::nullopt;
    total += part;
  }
  // 2^63 fits only as a negative count; the positive maximum is one less.
  if (!negative && total == kLimit) return std::nullopt;
  if (negative) {
    return std::chrono::nanoseconds(total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  std::string out;
  // The magnitude, also of the most negative count.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    // Negation in unsigned arithmetic, which is defined for the most negative count too and gives
    // 2^63.
    u = ~u + 1;
  }
  if (u < kSecond) {
    if (u < 1000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000) {
      AppendScaled(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendScaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const std::uint64_t seconds = u / kSecond;
  const std::uint64_t hours = seconds / 3600, minutes = seconds / 60 % 60;
  if (hours != 0) out += std::to_string(hours) + "h";
  // Zero minutes are written once there are hours: "1h0m0s".
  if (hours != 0 || minutes != 0) out += std::to_string(minutes) + "m";
  // Whole seconds and the rest are joined again so that one call writes both: 500ms past the
  // minute is 500000000 with 9 decimals, "0.5".
  AppendScaled(out, seconds % 60 * kSecond + u % kSecond, 9);
  out += 's';
  return out;
}

}  // namespace node::base
