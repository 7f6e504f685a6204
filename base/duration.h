// Durations as text: "300ms", "1m30s", "-1.5h".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace node::base {

// Parses a duration: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), as in "30s",
// "1m30s", "1.5h" or "-300ms"; "0" alone is zero. Nothing for any other text, and for a
// duration beyond the range of std::chrono::nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form ParseDuration reads back: "0s"; below a second one unit ("750ns",
// "1.5µs", "300ms"); from a second on hours, minutes and seconds with the leading zero
// units left out ("30s", "1m30s", "1h0m0.5s").
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace node::base
