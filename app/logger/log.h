#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <node/app/logger/field.h>

namespace node::logger {

// Levels, lowest first. DPanic and Panic lie between Error and Fatal; the node never
// writes them.
enum class Level : std::uint8_t { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// The level's text in a log line: "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelText(Level level);

// A log message and the place in the program that logs it. It converts implicitly
// from any text, capturing the call site at compile time, so a logging call never
// has to unwind the stack to find its caller.
struct Message {
  template <class T>
  requires std::convertible_to<const T&, std::string_view> Message(
      const T& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

using Fields = std::initializer_list<Field>;

// An immutable logger handle: a name (empty for the base logger), its own fields,
// already encoded when the handle was derived, and the process-wide output shared
// with the base logger. Copies are cheap and share everything. Any thread may log
// on any handle at any time.
//
// Each entry is encoded by the calling thread into a buffer of its own and written
// to standard error whole, in one write under the output lock, so entries never
// interleave; a short write is continued under the same lock. Warning and above
// carry the calling thread's stack trace. Debug and info entries allocate nothing
// on the heap in the steady state.
class Logger {
 public:
  // Derived by name: this very handle when `name` is empty; otherwise a copy named
  // `name`, or "<this name>.<name>" when this handle has a name.
  Logger Named(std::string_view name) const;
  // Derived with fields: this very handle when `fields` is empty; otherwise a copy
  // whose own fields are this handle's followed by `fields`, encoded now.
  Logger With(Fields fields) const;

  const std::string& Name() const;
  // True when both refer to the same handle (not merely equal ones).
  bool SameAs(const Logger& other) const { return state_ == other.state_; }

  void Debug(Message message, Fields fields = {}) const;
  void Info(Message message, Fields fields = {}) const;
  void Warn(Message message, Fields fields = {}) const;
  void Error(Message message, Fields fields = {}) const;
  // Writes the entry with its stack trace, flushes, and ends the process with
  // status 1 at once: no destructor or exit handler runs, on any thread.
  [[noreturn]] void Fatal(Message message, Fields fields = {}) const;
  // An entry at any level, with the behaviour of that level: warning and above
  // carry a stack trace, and kFatal ends the process as Fatal does. kDPanic and kPanic
  // are written like kError.
  void Log(Level level, Message message, Fields fields = {}) const;

  struct State;

 private:
  friend const Logger& DefaultLogger();
  explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  void Write(Level level, const Message& message, Fields fields) const;

  std::shared_ptr<const State> state_;
};

// The process-wide base logger: no name, no fields, minimum level debug, output
// standard error. Made on first use and never destroyed. Modules derive their own
// loggers from it with NewNamed and do not log on it directly.
const Logger& DefaultLogger();

// Ends the process with `status` at once (no destructor, exit handler or other
// thread runs on), but not in the middle of an entry: it first waits, up to two
// seconds, for the output lock and keeps it, so an entry another thread has begun
// is finished and none begins. An output stalled for longer is cut.
[[noreturn]] void ExitProcess(int status);

// DefaultLogger derived by `name`, then with `fields`. NewNamed("") returns
// DefaultLogger itself.
Logger NewNamed(std::string_view name, Fields fields = {});

}  // namespace node::logger
