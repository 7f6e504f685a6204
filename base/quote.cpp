#include <node/base/quote.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace node::base {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that are not printable, in ascending order. Noncharacters ending in
// FFFE or FFFF are tested apart, as they recur in every plane.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},     // C0 controls
    {0x007F, 0x00A0},     // DEL, C1 controls, no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces, zero-width characters, directional marks
    {0x2028, 0x202F},     // line and paragraph separators, embeddings, narrow space
    {0x205F, 0x206F},     // medium space, invisible operators, isolates, deprecated
    {0x3000, 0x3000},     // ideographic space
    {0xD800, 0xF8FF},     // surrogates, private use
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte-order mark
    {0xFFF9, 0xFFFB},     // interlinear annotation
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0x40000, 0xE00FF},   // unassigned planes, language tags
    {0xE01F0, 0x10FFFF},  // private use planes
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Decodes the well-formed UTF-8 sequence at the start of `s` (not empty, first byte
// 0x80 or above). Returns its length and stores the code point, or returns 0 when
// the first byte begins no well-formed sequence.
std::size_t DecodeUtf8(std::string_view s, char32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t length;
  char32_t value;
  // The second byte's range excludes overlong forms, surrogates and values above
  // U+10FFFF; later continuation bytes are always 0x80..0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < low || b > high) return 0;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  *code_point = value;
  return length;
}

}  // namespace

bool IsPrintable(char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point & 0xFFFE) == 0xFFFE) return false;
  const Range* end = std::end(kNotPrintable);
  const Range* it = std::lower_bound(std::begin(kNotPrintable), end, code_point,
                                     [](const Range& r, char32_t c) { return r.last < c; });
  return it == end || code_point < it->first;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendHex(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t code_point;
    const std::size_t length = DecodeUtf8(text.substr(i), &code_point);
    if (length == 0) {
      AppendHex(out, 'x', c, 2);
      ++i;
    } else if (IsPrintable(code_point)) {
      out.append(text, i, length);
      i += length;
    } else {
      if (code_point > 0xFFFF) {
        AppendHex(out, 'U', code_point, 8);
      } else {
        AppendHex(out, 'u', code_point, 4);
      }
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace node::base
