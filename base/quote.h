// Quoting a text so that every byte of it shows, for messages.
#pragma once

#include <string>
#include <string_view>

namespace node::base {

// Returns `text` as a double-quoted literal that shows every byte unambiguously:
// - a backslash before '"' and '\';
// - \a \b \f \n \r \t \v for those control characters;
// - \xhh for every other byte below 0x20, for 0x7f and for each byte that is not part
//   of a well-formed UTF-8 sequence (stray continuation bytes, truncated or overlong
//   sequences, encoded surrogates, values above U+10FFFF);
// - \uhhhh, or \Uhhhhhhhh above U+FFFF, for well-formed characters that are not
//   printable (see IsPrintable);
// - every other character as it stands.
// Hexadecimal digits are lower case.
std::string Quote(std::string_view text);

// False for the code points Quote escapes: C0 and C1 controls and DEL, format
// characters (soft hyphen, zero-width and bidirectional controls, byte-order mark,
// interlinear annotation, tags, ...), line and paragraph separators, spaces other
// than U+0020, noncharacters, surrogates, private use, and the unassigned planes 4
// to 14 (save the variation selectors of plane 14). Unassigned code points of the
// lower planes count as printable: the table stays small and does not age with each
// Unicode release.
bool IsPrintable(char32_t code_point);

}  // namespace node::base
