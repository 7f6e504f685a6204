// The field encoder over arbitrary keys and values. "{" + member + "}" must always
// be valid JSON (checked by a strict decoder of its own) that decodes to the key
// and the value with each byte at which no well-formed UTF-8 sequence begins
// replaced by U+FFFD. The first input byte splits the rest into key and value.
// The same key with the value's first eight bytes taken as a signed and an unsigned
// integer, a double and a boolean must give a member whose value is a JSON number
// (or true/false) that reads back as exactly that value, or, for a double that is
// NaN or infinite, the string "NaN", "+Inf" or "-Inf".
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <node/app/logger/console_encoder.h>
#include <node/app/logger/field.h>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view json) {
  std::fprintf(stderr, "encoder_fuzz: %s in %.*s\n", what, static_cast<int>(json.size()),
               json.data());
  std::abort();
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0 when none begins there.
std::size_t WellFormed(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

// The text as a JSON decoder must give it back.
std::string Expected(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = WellFormed(s + i, text.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict decoder of one JSON string starting at json[*at] (the opening quote).
std::string DecodeString(std::string_view json, std::size_t* at) {
  const auto* s = reinterpret_cast<const unsigned char*>(json.data());
  std::size_t i = *at;
  if (i >= json.size() || json[i] != '"') Fail("expected a string", json);
  ++i;
  std::string out;
  auto hex4 = [&](std::size_t p) {
    if (p + 4 > json.size()) Fail("cut \\u escape", json);
    std::uint32_t v = 0;
    for (std::size_t k = p; k < p + 4; ++k) {
      const char c = json[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        Fail("bad hex digit", json);
    }
    return v;
  };
  while (true) {
    if (i >= json.size()) Fail("unterminated string", json);
    const unsigned char c = s[i];
    if (c == '"') break;
    if (c < 0x20) Fail("raw control character", json);
    if (c == '\\') {
      if (i + 1 >= json.size()) Fail("cut escape", json);
      const char e = json[i + 1];
      i += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex4(i);
          i += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("lone low surrogate", json);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u')
              Fail("lone high surrogate", json);
            const std::uint32_t low = hex4(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) Fail("bad surrogate pair", json);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("unknown escape", json);
      }
      continue;
    }
    const std::size_t len = WellFormed(s + i, json.size() - i);
    if (len == 0) Fail("invalid UTF-8", json);
    out.append(json.substr(i, len));
    i += len;
  }
  *at = i + 1;
  return out;
}

void Expect(std::string_view json, std::size_t* at, std::string_view what) {
  if (json.substr(*at, what.size()) != what) Fail("bad structure", json);
  *at += what.size();
}

// The length of the JSON number at json[at], by the grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, or 0 when none begins there.
std::size_t JsonNumber(std::string_view json, std::size_t at) {
  std::size_t i = at;
  auto digit = [&](std::size_t k) { return k < json.size() && json[k] >= '0' && json[k] <= '9'; };
  if (i < json.size() && json[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (json[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < json.size() && json[i] == '.') {
    if (!digit(++i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < json.size() && (json[i] == 'e' || json[i] == 'E')) {
    ++i;
    if (i < json.size() && (json[i] == '+' || json[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i - at;
}

// The value text of the member made from `field`, after checking the key and the
// object's layout: {"key": VALUE}.
std::string ValueOf(const node::logger::Field& field, std::string_view key) {
  std::string json = "{";
  node::logger::AppendMember(json, field);
  json += '}';
  std::size_t at = 0;
  Expect(json, &at, "{");
  if (DecodeString(json, &at) != Expected(key)) Fail("key changed", json);
  Expect(json, &at, ": ");
  if (json.size() < at + 1 || json.back() != '}') Fail("bad structure", json);
  return json.substr(at, json.size() - at - 1);
}

template <class T>
void ExpectNumber(const node::logger::Field& field, std::string_view key, T value) {
  const std::string text = ValueOf(field, key);
  if (JsonNumber(text, 0) != text.size()) Fail("not a JSON number", text);
  T back{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (ec != std::errc() || end != text.data() + text.size()) Fail("unreadable number", text);
  if (std::memcmp(&back, &value, sizeof value) != 0) Fail("number changed", text);
}

void CheckTypedFields(std::string_view key, std::string_view value) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, value.data(), value.size() < 8 ? value.size() : 8);
  std::int64_t i;
  std::uint64_t u;
  double d;
  std::memcpy(&i, bytes, 8);
  std::memcpy(&u, bytes, 8);
  std::memcpy(&d, bytes, 8);

  ExpectNumber(node::logger::Int(key, i), key, i);
  ExpectNumber(node::logger::Uint(key, u), key, u);
  const bool b = value.size() % 2 == 1;
  if (ValueOf(node::logger::Bool(key, b), key) != (b ? "true" : "false")) Fail("bad boolean", key);
  if (std::isfinite(d)) {
    ExpectNumber(node::logger::Float(key, d), key, d);
  } else {
    const char* text = std::isnan(d) ? "\"NaN\"" : d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    if (ValueOf(node::logger::Float(key, d), key) != text) Fail("bad non-finite text", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (rest.size() + 1);
  const std::string_view key = rest.substr(0, split), value = rest.substr(split);

  std::string json = "{";
  node::logger::AppendMember(json, node::logger::String(key, value));
  json += '}';

  // The object grammar with exactly the layout the encoder writes.
  std::size_t at = 0;
  Expect(json, &at, "{");
  const std::string decoded_key = DecodeString(json, &at);
  Expect(json, &at, ": ");
  const std::size_t value_at = at;
  const std::string decoded_value = DecodeString(json, &at);
  Expect(json, &at, "}");
  if (at != json.size()) Fail("trailing bytes", json);
  if (decoded_key != Expected(key)) Fail("key changed", json);
  if (decoded_value != Expected(value)) Fail("value changed", json);

  // Escaping on its own appends exactly the inside of the string.
  std::string escaped = "x";
  node::logger::AppendEscaped(escaped, value);
  if (std::string_view(escaped).substr(1) !=
      std::string_view(json).substr(value_at + 1, json.size() - value_at - 3))
    Fail("AppendEscaped differs from the member's value", json);

  CheckTypedFields(key, value);
  return 0;
}
