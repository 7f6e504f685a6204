// Error, the value every operation that can fail returns: empty, or one message text.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <node/base/build_mode.h>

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

  // Equal when both are successes, or both failures with the same text.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string message_;
};

// Writes "success", or "failure: " and the error's text, to `os`. GoogleTest finds
// it for the values it shows, so a test that expects success writes
// `ASSERT_EQ(app.Start(ctx), node::base::Error())` and a failure shows its text. (A
// boolean assertion, ASSERT_FALSE(err), shows only true or false: add
// `<< err.Message()`.)
void PrintTo(const Error& error, std::ostream* os);

// A failure whose text is formed by printf-style `format`.
[[nodiscard]] Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One failure whose text is the failures' texts separated by "\n" (none at the end);
// successes are skipped; success when there is no failure.
[[nodiscard]] Error Join(std::span<const Error> errors);

}  // namespace node::base
