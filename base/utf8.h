// Decoding one UTF-8 character: the one rule of well-formed UTF-8 for every part that
// reads text byte by byte (quoting, the YAML reader's chunks, the log line's escaping).
#pragma once

#include <cstddef>

namespace node::base {

// The length of the well-formed UTF-8 sequence at the start of the `n` bytes at `s`
// (n > 0), 0 when none starts there: a continuation byte, an over-long form, a
// surrogate, a value above U+10FFFF or a sequence cut by the end. Stores the code
// point in `*code_point` unless that is null. Allocates nothing; async-signal-safe.
inline std::size_t DecodeUtf8(const unsigned char* s, std::size_t n,
                              char32_t* code_point = nullptr) {
  const unsigned char b0 = s[0];
  std::size_t length;
  char32_t value;
  // The second byte's range excludes over-long forms, surrogates and values above
  // U+10FFFF; later continuation bytes are always 0x80..0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 < 0x80) {
    length = 1;
    value = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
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
  if (n < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = s[i];
    if (b < low || b > high) return 0;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  if (code_point != nullptr) *code_point = value;
  return length;
}

}  // namespace node::base
