// The kind YAML gives a plain scalar's text (null, bool, int, float, timestamp, str).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace node::config {

// The kind YAML assigns a plain scalar's text, as a short tag: "!!null", "!!bool",
// "!!int", "!!float", "!!timestamp" or "!!str". Follows the
// core schema (decimal, 0o and 0x integers; decimal floats, .inf and .nan forms;
// true/True/TRUE, false/False/FALSE; empty, ~, null/Null/NULL) and YAML's timestamp
// form. Texts are only classified, never converted.
std::string_view ImplicitTag(std::string_view text);

// True for the texts a plain scalar is null with: "", "~", "null", "Null", "NULL".
bool IsNullText(std::string_view text);

// The value of a text YAML reads as an integer (ImplicitTag "!!int": decimal with an
// optional sign, 0o octal, 0x hexadecimal), if it is in the type's range.
std::optional<std::int64_t> IntValue(std::string_view text);
std::optional<std::uint64_t> UintValue(std::string_view text);
// The value of a text YAML reads as a float or an integer (".inf", "-.Inf", ".nan",
// "1e3", "0x1f"), if it is in range.
std::optional<double> FloatValue(std::string_view text);
// The value of a text YAML reads as a boolean.
std::optional<bool> BoolValue(std::string_view text);

// The bytes of standard Base64 text with padding; line breaks anywhere are ignored.
// Nothing for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace node::config
