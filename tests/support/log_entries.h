// The node's log as a test reads it: lines, their tab-separated elements, and the
// parts of an entry that change from run to run (the time, the caller's line)
// taken out so the rest can be compared as exact text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace node::testing {

// The lines of `text` without their line feeds; a last line without one is kept
// too, so a cut entry shows up instead of vanishing.
std::vector<std::string_view> Lines(std::string_view text);

// The parts of `text` between the `sep` characters (one part when there is none).
std::vector<std::string_view> Split(std::string_view text, char sep);

// `line` without its first element, the time ("INFO\tmain\t..." from
// "2026-...Z\tINFO\tmain\t..."); a line without a tab, such as a stack frame,
// stays whole.
std::string WithoutTime(std::string_view line);

// `entry` with each caller's line number replaced by N ("node/node.cpp:N\t").
std::string WithoutCallerLine(std::string_view entry);

// `log` with each line's time element left out, line feeds kept.
std::string WithoutTimes(std::string_view log);

// The entries of a log, each line without its time element.
std::vector<std::string> Entries(std::string_view log);

// How often `part` occurs in `text`, counting occurrences that do not overlap.
std::size_t Count(std::string_view text, std::string_view part);

}  // namespace node::testing
