/*
 * Cuts log text into pieces a test can compare. Lines rests on Split and Entries on Lines, while
 * WithoutTimes walks the text itself so that it can keep the line feeds. The string_view results
 * point into the caller's text, which must outlive them.
 */
#include <node/tests/support/log_entries.h>

#include <regex>

#include <node/testing/stderr_capture.h>

namespace node::testing {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    // For the last part `end` is npos and the length is huge; substr cuts it to what is left.
    // "a,b," gives "a", "b" and "".
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  if (text.empty()) return {};
  // Drops one line feed only: "a\n\n" still gives "a" and "".
  if (text.back() == '\n') text.remove_suffix(1);
  return Split(text, '\n');
}

std::string WithoutTime(std::string_view line) { return StderrCapture::WithoutTime(line); }

std::string WithoutCallerLine(std::string_view entry) {
  static const std::regex kCallerLine(":[0-9]+\t");
  return std::regex_replace(std::string(entry), kCallerLine, ":N\t");
}

std::string WithoutTimes(std::string_view log) {
  std::string out;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    end = end == std::string_view::npos ? log.size() : end + 1;
    out += WithoutTime(log.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<std::string> Entries(std::string_view log) {
  std::vector<std::string> entries;
  for (std::string_view line : Lines(log)) entries.push_back(WithoutTime(line));
  return entries;
}

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Needs a non-empty `part`, since its size is the step. "aaa" holds "aa" once.
  for (size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; at += part.size()) ++n;
  return n;
}

}  // namespace node::testing
