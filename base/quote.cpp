#include <node/base/quote.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <node/base/utf8.h>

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
    const std::size_t length = DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                          text.size() - i, &code_point);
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
