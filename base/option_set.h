// The command-line option parser: declared options, parsing, usage summary.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace node::base {

// A declared set of command-line options: text options and boolean options.
//
// Syntax, read from left to right over the arguments after the program name:
// - "-name" and "--name" name the same option; "-name=value" attaches a value (the
//   text after the first "="; it may be empty). Names are case-sensitive, with no
//   abbreviations.
// - A boolean option without a value becomes true; it never takes the next argument.
//   Its value must be one of 1 t T TRUE true True / 0 f F FALSE false False.
// - A text option without an attached value takes the next argument, whatever it is.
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
  static constexpr std::size_t kCapacity = 16;

  constexpr OptionSet() = default;
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Declares the text option `name` and stores `default_value` into `*target`.
  // A name that is empty, begins with "-", holds "=" or is already declared, or a set
  // that is full, is a programming error (Panic).
  void String(std::string* target, std::string_view name, std::string_view default_value,
              std::string_view usage);
  // Declares the boolean option `name` and stores `default_value` into `*target`.
  // Same preconditions as String.
  void Bool(bool* target, std::string_view name, bool default_value, std::string_view usage);

  // What Parse found. Views point into the parsed arguments.
  struct Outcome {
    enum class Status {
      kOk,     // every option read; Apply stores them
      kHelp,   // "help" was given: the caller shows the usage text
      kError,  // `message` says why
    };
    struct Assignment {
      std::size_t option = 0;   // declaration index
      std::string_view text{};  // text options
      bool flag = false;        // boolean options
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
  // feed and Usage(argv[0]) to standard error and exits with status 2; on "help" writes
  // Usage(argv[0]) to standard error and exits with status 0, or 1 when it can't be
  // written. Otherwise returns the
  // positional arguments (views into argv). Standard error is written directly, not
  // through any logger. An empty argv counts as an empty program name.
  std::vector<std::string_view> ParseOrExit(int argc, const char* const* argv) const;

  // One entry per option in ascending byte order of the names:
  //   "  -name" [" string" for text options], then a tab when that is at most four
  //   characters, else "\n    \t"; the usage; " (default \"...\")" (quoted as Quote
  //   does) when a text default is not empty, " (default true)" for a boolean
  //   defaulting to true; a line feed.
  std::string Summary() const;
  // "Usage of PROGRAM:\n" followed by Summary().
  std::string Usage(std::string_view program) const;

 private:
  enum class Kind : unsigned char { kString, kBool };
  struct Option {
    std::string_view name{};
    std::string_view usage{};
    std::string_view default_text{};  // text options
    bool default_flag = false;        // boolean options
    Kind kind = Kind::kString;
    std::string* text_target = nullptr;
    bool* flag_target = nullptr;
  };

  void Declare(const Option& option);
  const Option* Find(std::string_view name, std::size_t* index) const;

  std::array<Option, kCapacity> options_{};
  std::size_t size_ = 0;
};

}  // namespace node::base
