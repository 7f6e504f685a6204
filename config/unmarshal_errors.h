// The type errors and duplicate keys that decoding collects, and the one error text
// they make.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace node::config {

// Messages in the order decoding meets them, bounded: once their text passes
// kShownBytes, further messages are only counted, and the error ends with one line
// saying how many were left out. Equal keys are reported pair by pair, so n of them
// give n(n-1)/2 messages: without the bound a file of a few kilobytes would make an
// error text, and a log entry, of many megabytes. Messages are never cut, and the
// first one is kept whatever its size.
class UnmarshalErrors {
 public:
  static constexpr std::size_t kShownBytes = 64 * 1024;

  bool empty() const { return shown_.empty(); }
  // Whether further messages are only counted.
  bool full() const { return left_out_ != 0; }

  // Adds the message `make()` forms, or only counts it once the text is full.
  template <class F>
  void Add(F make) {
    if (full()) {
      ++left_out_;
      return;
    }
    Keep(make());
  }
  // Counts `n` messages that are not formed, the text being full.
  void Skip(std::size_t n) { left_out_ += n; }

  // "yaml: unmarshal errors:", then each message on a line of its own indented by
  // two spaces, then "... and N more errors" when some were left out.
  std::string Text() const;

 private:
  void Keep(std::string message);

  std::vector<std::string> shown_;
  std::size_t bytes_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace node::config
