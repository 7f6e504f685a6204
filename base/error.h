// Error, the value every operation that can fail returns: empty, or one message text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace node::base {

// An operation's outcome: empty on success, or a failure carrying one message text.
// Wrapping formats a new text ("can't init service '%s': %v"); the inner error is
// not kept as a cause.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure with `message` (which may be empty: it is still a failure).
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  // The failure's text; empty on success. A temporary error hands out a string of
  // its own, so `const auto& text = app.Start(ctx).Message();` never refers to a
  // destroyed error.
  [[nodiscard]] const std::string& Message() const& { return message_; }
  [[nodiscard]] std::string Message() && { return std::move(message_); }
  [[nodiscard]] std::string Message() const&& { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// A failure whose text is formed by printf-style `format`.
[[nodiscard]] Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One failure whose text is the failures' texts separated by "\n" (none at the end);
// successes are skipped; success when there is no failure.
[[nodiscard]] Error Join(std::span<const Error> errors);

}  // namespace node::base
