#include <node/config/scalar.h>

#include <cstdint>

namespace node::config {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Consumes one or more characters for which `pred` holds; returns how many.
template <class Pred>
std::size_t Run(std::string_view s, std::size_t& i, Pred pred, std::size_t max = SIZE_MAX) {
  const std::size_t start = i;
  while (i < s.size() && i - start < max && pred(s[i])) ++i;
  return i - start;
}

bool IsBool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool IsSpecialFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool IsInt(std::string_view s) {
  std::size_t i = 0;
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

std::string_view ImplicitTag(std::string_view text) {
  if (IsNullText(text)) return "!!null";
  if (IsBool(text)) return "!!bool";
  if (IsSpecialFloat(text)) return "!!float";
  if (IsTimestamp(text)) return "!!timestamp";
  if (IsInt(text)) return "!!int";
  if (IsFloat(text)) return "!!float";
  return "!!str";
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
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
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace node::config
