/*
 * Decides which YAML type a scalar's text stands for and converts texts to integers, doubles,
 * booleans and bytes. The grammar predicates walk the text with one index that Run advances, and
 * accept only if it ends at the text's end. ImplicitTag tries them in a fixed order to pick a tag,
 * and the numeric conversions apply the same predicates before std::from_chars, so the YAML
 * grammar decides what counts as a number. No state is kept between calls, and a text that cannot
 * be converted gives nullopt.
 */
#include <node/config/scalar.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace node::config {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Consumes one or more characters for which `pred` holds; returns how many.
template <class Pred>
std::size_t Run(std::string_view s, std::size_t& i, Pred pred, std::size_t max = SIZE_MAX) {
  // The index stays on the first character not consumed. A result of 0 leaves it unmoved, which is
  // how callers detect a missing part.
  const std::size_t start = i;
  while (i < s.size() && i - start < max && pred(s[i])) ++i;
  return i - start;
}

bool IsBool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool IsSpecialFloat(std::string_view s) {
  // Tested before the sign is stripped, so "-.inf" is a float but "-.nan" is not.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool IsInt(std::string_view s) {
  std::size_t i = 0;
  // The size test demands a digit after the prefix: a bare "0x" falls through to the decimal rule,
  // which stops at the 'x' and rejects it. A signed "-0x1F" fails the same way.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    i = 2;
    const bool octal = s[1] == 'o';
    Run(s, i, [octal](char c) { return octal ? (c >= '0' && c <= '7') : HexDigit(c); });
    return i == s.size();
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return Run(s, i, Digit) > 0 && i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (Run(s, i, Digit) == 0) return false;
  } else {
    if (Run(s, i, Digit) == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because "1." is valid, whereas a leading dot needs a digit after it.
      Run(s, i, Digit);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (Run(s, i, Digit) == 0) return false;
  }
  return i == s.size();
}

// YAML's timestamp form:
//   [0-9]{4}-[0-9]{2}-[0-9]{2}
//   [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
//     ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?
// (blanks may stand before any zone, as in 2001-12-14 21:59:43.10 -5)
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  if (Run(s, i, Digit, 4) != 4 || i >= s.size() || s[i] != '-') return false;
  ++i;
  const std::size_t month_digits = Run(s, i, Digit, 2);
  if (month_digits == 0 || i >= s.size() || s[i] != '-') return false;
  ++i;
  const std::size_t day_digits = Run(s, i, Digit, 2);
  if (day_digits == 0) return false;
  // A date alone needs two-digit month and day: "2001-1-2" is no timestamp, but "2001-1-2 3:04:05"
  // is. Only the shape is checked, not the ranges, so "2001-99-99" passes.
  if (i == s.size()) return month_digits == 2 && day_digits == 2;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (Run(s, i, blank) == 0) {
    return false;
  }
  if (Run(s, i, Digit, 2) == 0) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    if (Run(s, i, Digit, 2) != 2) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    Run(s, i, Digit);
  }
  if (i == s.size()) return true;
  Run(s, i, blank);
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  // Also rejects blanks that no zone follows.
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  if (Run(s, i, Digit, 2) == 0) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (Run(s, i, Digit, 2) != 2) return false;
  }
  return i == s.size();
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The order matters where the grammars overlap: IsFloat also accepts "12", so IsInt must come
// first for it to be tagged !!int.
std::string_view ImplicitTag(std::string_view text) {
  if (IsNullText(text)) return "!!null";
  if (IsBool(text)) return "!!bool";
  if (IsSpecialFloat(text)) return "!!float";
  if (IsTimestamp(text)) return "!!timestamp";
  if (IsInt(text)) return "!!int";
  if (IsFloat(text)) return "!!float";
  return "!!str";
}

namespace {

// The magnitude and sign of an integer text as IsInt accepts it.
std::optional<std::uint64_t> Magnitude(std::string_view text, bool* negative) {
  // `negative` is written only once the text has passed, so callers must test the result before
  // reading it.
  if (!IsInt(text)) return std::nullopt;
  *negative = false;
  // A leading zero does not mean octal: "010" is ten, "0o10" is eight.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (text[0] == '-' || text[0] == '+') {
    *negative = text[0] == '-';
    // std::from_chars takes no '+', and no '-' for an unsigned type, so the sign must go first.
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // A magnitude above 64 bits, such as 18446744073709551616, ends here as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> IntValue(std::string_view text) {
  bool negative;
  const std::optional<std::uint64_t> magnitude = Magnitude(text, &negative);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further, so -9223372036854775808 is accepted and
  // 9223372036854775808 is not.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // does not fit int64_t.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1)
                  : static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> UintValue(std::string_view text) {
  bool negative;
  const std::optional<std::uint64_t> magnitude = Magnitude(text, &negative);
  // "-0" is still accepted as zero.
  if (!magnitude || (negative && *magnitude != 0)) return std::nullopt;
  return magnitude;
}

std::optional<double> FloatValue(std::string_view text) {
  if (IsSpecialFloat(text)) {
    if (text[0] == '.') {
      if (text[1] == 'n' || text[1] == 'N') return std::numeric_limits<double>::quiet_NaN();
      return std::numeric_limits<double>::infinity();
    }
    return text[0] == '-' ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  }
  // The double parser would stop at the 'x' or 'o', so prefixed texts go through UintValue and
  // must fit 64 bits. Decimal integers have no such limit here.
  if (IsInt(text) && text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    const std::optional<std::uint64_t> value = UintValue(text);
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  }
  // Keeps out spellings std::from_chars would take but YAML does not, such as "inf".
  if (!IsInt(text) && !IsFloat(text)) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside double's range, such as "1e999", gives nullopt rather than infinity.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Must accept the same spellings as IsBool, or a text tagged !!bool would have no value.
std::optional<bool> BoolValue(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Only line breaks are dropped; a space or tab stays and fails in Base64Value.
    if (c != '\n' && c != '\r') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // Padding counts only in the last two places of the final group; an '=' elsewhere is
      // rejected as a non-alphabet character.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte: "TWE=" gives 19, 22, 4,
    // 0, that is 0x4D6100, and yields "Ma".
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace node::config
