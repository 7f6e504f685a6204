// Named loggers: the process-wide base logger, the handles derived from it, and
// their levelled logging operations, writing one console line per entry.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <node/app/logger/field.h>
#include <node/app/logger/level.h>
#include <node/app/logger/text.h>

namespace node::logger {

// A place in the program's source: file path, function name and line. Here() is the
// place of the call that evaluates it, when used as a default argument.
//
// It also keeps the short form of the path that an entry's caller element shows,
// the directory's name, "/" and the file name (the whole path when it has fewer than
// two "/"), found when the Location is made: for Here() at compile time.
class Location {
 public:
  static constexpr Location Here(const char* file_name = __builtin_FILE(),
                                 const char* function_name = __builtin_FUNCTION(),
                                 unsigned line_number = __builtin_LINE()) {
    return Location(file_name, function_name, line_number);
  }

  constexpr Location() noexcept = default;
  // A null file or function is the empty text.
  constexpr Location(const char* file, const char* function, unsigned line) noexcept
      : file_(file != nullptr ? file : ""),
        function_(function != nullptr ? function : ""),
        line_(line) {
    std::uint32_t size = 0;
    std::uint32_t last = 0;  // one past the last "/", 0 when there is none
    std::uint32_t before_last = 0;
    for (; file_[size] != '\0'; ++size) {
      if (file_[size] == '/') {
        before_last = last;
        last = size + 1;
      }
    }
    // The short form begins after the second-to-last "/": at 0 when there are fewer
    // than two, and also when the last one is the first byte (before_last is 0 then).
    short_start_ = before_last;
    short_size_ = size - before_last;
  }

  constexpr const char* file() const { return file_; }
  constexpr const char* function() const { return function_; }
  constexpr unsigned line() const { return line_; }
  // The file's directory name, "/" and file name; the whole path when it has fewer
  // than two "/".
  constexpr std::string_view short_file() const {
    return std::string_view(file_ + short_start_, short_size_);
  }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  std::uint32_t short_start_ = 0;
  std::uint32_t short_size_ = 0;
};

// A log message: its text (viewed, or owned when made from a temporary std::string,
// as a Text), the place where it was made, and how many wrapper functions have passed
// it on. It converts implicitly from any text.
//
// An entry's caller is the logging call itself: the caller element of the line and
// the first frame of the stack trace both show the function that called Info, Error
// and so on, at the line of that call, even when the Message was made elsewhere.
//
// A wrapper around the logger that wants its own caller to be shown takes a Message
// parameter, so that the Message is made at its caller, and passes it on as
// message.Forwarded(); a wrapper called by another wrapper is passed
// message.Forwarded() in turn, one Forwarded() per function between the place where
// the Message was made and the logging call:
//
//   void Audit(node::logger::Message message) {
//     audit_log.Info(message.Forwarded(), {node::logger::String("user", user)});
//   }
//
// The entry then shows the place where the Message was made, and its stack trace
// starts with that function, the wrappers' own frames left out.
struct Message {
  Message(std::string&& owned_text, Location made = Location::Here()) noexcept
      : text(std::move(owned_text)), where(made) {}
  Message(const std::string&& owned_text, Location made = Location::Here())
      : text(std::move(owned_text)), where(made) {}
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> && !std::is_same_v<T, std::string> &&
           !std::is_convertible_v<const T&, const char*>)
      Message(const T& viewed_text, Location made = Location::Here())
      : text(viewed_text), where(made) {}
  Message(const char* viewed_text, Location made = Location::Here()) noexcept
      : text(viewed_text), where(made) {}
  Message(std::nullptr_t, Location made = Location::Here()) = delete;
  Message(const std::string& viewed_text, Location made = Location::Here()) noexcept
      : text(viewed_text), where(made) {}

  // This message, passed on by one more wrapper function.
  Message Forwarded() const& {
    Message copy = *this;
    ++copy.forwarded;
    return copy;
  }
  Message Forwarded() && {
    ++forwarded;
    return std::move(*this);
  }

  Text text;
  Location where;
  int forwarded = 0;
};

// The fields of one entry or derivation: a braced list at the call,
// {String("k", v), Int("n", 3)}, or a run of fields made at run time (a
// std::vector<Field>, a std::span<const Field>, an array). It only views them: they
// must outlive the call, as a braced list and a temporary vector in the call do.
class Fields {
 public:
  constexpr Fields() noexcept = default;
  constexpr Fields(std::initializer_list<Field> list) noexcept
      : fields_(list.begin(), list.size()) {}
  template <class Range>
  requires(std::ranges::contiguous_range<const Range&>&& std::ranges::sized_range<const Range&>&&
               std::same_as<std::ranges::range_value_t<const Range&>,
                            Field>) constexpr Fields(const Range& fields) noexcept
      : fields_(std::ranges::data(fields), std::ranges::size(fields)) {}

  constexpr const Field* begin() const noexcept { return fields_.data(); }
  constexpr const Field* end() const noexcept { return fields_.data() + fields_.size(); }
  constexpr std::size_t size() const noexcept { return fields_.size(); }
  constexpr std::span<const Field> span() const noexcept { return fields_; }

 private:
  std::span<const Field> fields_;
};

// An immutable logger handle: a name (empty for the base logger), its own fields,
// already encoded when the handle was derived, and the process-wide output shared
// with the base logger. Copies are cheap and share everything; moving a handle
// copies it, so the source stays the same usable handle. Any thread may log on any
// handle at any time.
//
// A default-constructed handle logs as the base logger does (no name, no fields),
// and so does a namespace-scope handle used before its initialiser ran (from
// another file's static constructor), whose storage is still zero. A namespace-scope
// handle is destroyed with the other statics, though, and must not be used from a
// static destructor or exit handler after that: a module keeps its own logger in a
// ModuleLogger (below), which lives for the whole process.
//
// Each entry is encoded by the calling thread into a buffer of its own and written
// to standard error whole, in one write under the output lock, so entries never
// interleave; a short write is continued under the same lock. Warning and above
// carry the calling thread's stack trace. Debug and info entries allocate nothing
// on the heap in the steady state (entries up to 2 KiB; a larger one gets a buffer
// of its own).
class Logger {
 public:
  constexpr Logger() noexcept = default;
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  // Derived by name: this very handle when `name` is empty; otherwise a copy named
  // `name`, or "<this name>.<name>" when this handle has a name.
  [[nodiscard]] Logger Named(std::string_view name) const;
  // Derived with fields: this very handle when `fields` is empty; otherwise a copy
  // whose own fields are this handle's followed by `fields`, encoded now.
  [[nodiscard]] Logger With(Fields fields) const;

  // The handle's name. A temporary handle (NewNamed("x").Name()) hands out a copy,
  // which outlives it.
  const std::string& Name() const&;
  std::string Name() const&& { return static_cast<const Logger&>(*this).Name(); }
  // True when both refer to the same handle (not merely equal ones).
  bool SameAs(const Logger& other) const { return state_ == other.state_; }

  // The last parameter is the place of the call; leave it to its default.
  void Debug(Message message, Fields fields = {}, Location call = Location::Here()) const;
  void Info(Message message, Fields fields = {}, Location call = Location::Here()) const;
  void Warn(Message message, Fields fields = {}, Location call = Location::Here()) const;
  void Error(Message message, Fields fields = {}, Location call = Location::Here()) const;
  // Writes the entry with its stack trace, flushes, and ends the process with
  // status 1 at once: no destructor or exit handler runs, on any thread.
  [[noreturn]] void Fatal(Message message, Fields fields = {},
                          Location call = Location::Here()) const;
  // An entry at any level, with the behaviour of that level: warning and above
  // carry a stack trace, and kFatal ends the process as Fatal does. kDPanic and kPanic
  // are written like kError.
  void Log(Level level, Message message, Fields fields = {},
           Location call = Location::Here()) const;

 private:
  struct State;  // the name and the encoded own fields, shared by copies
  friend const Logger& DefaultLogger();
  explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  // An entry below warning level, and one with its stack trace (at any level).
  void Write(Level level, const Message& message, Fields fields, const Location& call) const;
  void WriteTraced(Level level, const Message& message, Fields fields, const Location& call) const;

  std::shared_ptr<const State> state_;
};

// Ends the process with `status` through its one way out (base::ExitProcess), as
// the node's own ways out do: it waits for the entry another thread is writing, that
// one only and not those queued behind it, and keeps the output, so the exit cuts no
// entry and none begins after it (an output that takes nothing for 2 s is given up),
// flushes stdio within a second, and ends at once: no
// destructor, exit handler or other thread runs on.
[[noreturn]] void ExitProcess(int status);

// A module's own logger, usable at any time of the process's life: from static
// constructors of other files that run before this one's, and from static
// destructors and exit handlers after main returns. It is constant-initialised, so
// no constructor of it runs at set-up; it derives its handle, NewNamed(name), on
// first use and never destroys it. `name` must be a text that lives as long (a
// literal).
//
//   namespace {
//   constinit const node::logger::ModuleLogger log("heartbeat");
//   }
//   ... log->Info("beat", {node::logger::Int("count", n)});
//
// Any thread may use it at any time, also the first use from several at once.
class ModuleLogger {
 public:
  explicit constexpr ModuleLogger(const char* name) noexcept : name_(name) {}
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  const Logger& operator*() const { return Get(); }
  const Logger* operator->() const { return &Get(); }

 private:
  const Logger& Get() const {
    const Logger* made = logger_.load(std::memory_order_acquire);
    return made != nullptr ? *made : Make();
  }
  const Logger& Make() const;

  const char* name_;
  mutable std::atomic<const Logger*> logger_{nullptr};
};

// The process-wide base logger: no name, no fields, minimum level debug, output
// standard error. Made on first use and never destroyed. Modules derive their own
// loggers from it with NewNamed and do not log on it directly.
const Logger& DefaultLogger();

// DefaultLogger derived by `name`, then with `fields`. NewNamed("") returns
// DefaultLogger itself.
[[nodiscard]] Logger NewNamed(std::string_view name, Fields fields = {});

}  // namespace node::logger
