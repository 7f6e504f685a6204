// The command-line option parser: declared options, parsing, usage summary.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace node::base {

// A declared set of command-line options: text, boolean, integer (signed and
// unsigned 64-bit), floating-point and duration options.
//
// Syntax, read from left to right over the arguments after the program name:
// - "-name" and "--name" name the same option; "-name=value" attaches a value (the
//   text after the first "="; it may be empty). Names are case-sensitive, with no
//   abbreviations.
// - A boolean option without a value becomes true; it never takes the next argument.
//   Its value must be one of 1 t T TRUE true True / 0 f F FALSE false False.
// - Any other option without an attached value takes the next argument, whatever it
//   is. Integers are decimal, or hexadecimal after "0x", octal after "0o", binary
//   after "0b", with an optional sign; floating-point values are decimal or
//   hexadecimal with an optional exponent, "inf" or "nan"; durations are read by
//   ParseDuration ("1m30s"). A value that isn't one fails with `invalid value "v"
//   for flag -name: parse error`, or `...: value out of range` past the type's range.
// - Parsing stops at the first argument that is shorter than two characters or does
//   not begin with "-" (it and all after it are positional), or at "--", which is
//   consumed. A lone "-" is positional.
// - The undeclared name "help", with or without a value, asks for the usage text.
// - An option given more than once keeps its last value.
//
// Names, defaults and usage texts are kept as views: pass texts that outlive the set
// (string literals). Declaring allocates nothing, so a process-wide set may be
// declared during static initialisation at no cost.
class OptionSet {
 public:
  // The most options one set holds.
  static constexpr std::size_t kCapacity = 64;

  constexpr OptionSet() = default;
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Declares the text option `name` and stores `default_value` into `*target`.
  // A name that is empty, begins with "-", holds "=" or is already declared, or a set
  // that is full, is a programming error (Panic).
  void String(std::string* target, std::string_view name, std::string_view default_value,
              std::string_view usage);
  // Declares the boolean option `name` and stores `default_value` into `*target`.
  // Same preconditions as String, and likewise for the kinds below.
  void Bool(bool* target, std::string_view name, bool default_value, std::string_view usage);
  void Int(std::int64_t* target, std::string_view name, std::int64_t default_value,
           std::string_view usage);
  void Uint(std::uint64_t* target, std::string_view name, std::uint64_t default_value,
            std::string_view usage);
  void Float(double* target, std::string_view name, double default_value, std::string_view usage);
  void Duration(std::chrono::nanoseconds* target, std::string_view name,
                std::chrono::nanoseconds default_value, std::string_view usage);

  // What Parse found. Views point into the parsed arguments.
  struct Outcome {
    enum class Status {
      kOk,     // every option read; Apply stores them
      kHelp,   // "help" was given: the caller shows the usage text
      kError,  // `message` says why
    };
    struct Assignment {
      std::size_t option = 0;     // declaration index
      std::string_view text{};    // text options
      bool flag = false;          // boolean options
      std::int64_t integer = 0;   // integer and duration (nanoseconds) options
      std::uint64_t natural = 0;  // unsigned integer options
      double real = 0;            // floating-point options
    };

    Status status = Status::kOk;
    // The error message, without a line feed ("flag provided but not defined: -x").
    std::string message;
    // The values read, in the order given; empty unless kOk.
    std::vector<Assignment> assignments;
    // The positional arguments; empty unless kOk.
    std::vector<std::string_view> positional;
  };

  // Parses `args`, the arguments after the program name. Touches no target, writes
  // nothing and never exits.
  [[nodiscard]] Outcome Parse(std::span<const std::string_view> args) const;
  // Stores the values of an outcome from this set's Parse into their targets, in the
  // order given, so the last occurrence of an option wins.
  void Apply(const Outcome& outcome) const;

  // Parses argv[1..argc) and stores the values. On an error writes the message, a line
  // feed and Usage(argv[0]) to standard error and ends the process with status 2; on
  // "help" writes Usage(argv[0]) to standard error and ends it with status 0, or 1 when
  // it can't be written (through ExitProcess, the process's one way out). Otherwise
  // returns the positional arguments (views into argv). Standard error is written
  // directly, not through any logger. An empty argv counts as an empty program name.
  std::vector<std::string_view> ParseOrExit(int argc, const char* const* argv) const;

  // One entry per option in ascending byte order of the names:
  //   "  -name", then the kind's word (" string", " int", " uint", " float",
  //   " duration"; nothing for booleans), then a tab when that is at most four
  //   characters, else "\n    \t"; the usage; " (default \"...\")" (quoted as Quote
  //   does) when a text default is not empty, " (default true)" for a boolean
  //   defaulting to true, " (default V)" for any other kind whose default is not zero
  //   (integers in decimal, floating point in its shortest form, durations as
  //   FormatDuration writes them); a line feed.
  std::string Summary() const;
  // "Usage of PROGRAM:\n" followed by Summary().
  std::string Usage(std::string_view program) const;

 private:
  enum class Kind : unsigned char { kString, kBool, kInt, kUint, kFloat, kDuration };
  struct Option {
    std::string_view name{};
    std::string_view usage{};
    std::string_view default_text{};  // text options
    bool default_flag = false;        // boolean options
    std::int64_t default_integer = 0;
    std::uint64_t default_natural = 0;
    double default_real = 0;
    Kind kind = Kind::kString;
    void* target = nullptr;  // of the kind's type
  };

  void Declare(const Option& option);
  const Option* Find(std::string_view name, std::size_t* index) const;

  std::array<Option, kCapacity> options_{};
  std::size_t size_ = 0;
};

}  // namespace node::base
