/*
 * Declares typed command-line options and parses arguments against them in two steps. Each
 * declaring call enters an option in a fixed table through Declare and writes the default to the
 * caller's target. Parse writes to no target: it yields an error, a request for help, or a list of
 * assignments that name their options by table index. Apply then stores those values, so a command
 * line that fails to parse leaves the targets as they were. ParseOrExit joins both steps and ends
 * the process on help or error. The table keeps pointers to the targets, which must stay valid
 * until Apply.
 */
#include <node/base/option_set.h>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include <node/base/duration.h>
#include <node/base/panic.h>
#include <node/base/process_exit.h>
#include <node/base/quote.h>
#include <node/base/write_all.h>

namespace node::base {
namespace {

// Errors are ignored: the process is about to exit and has nowhere else to report them.
void WriteStderr(std::string_view text) { static_cast<void>(WriteAll(STDERR_FILENO, text)); }

// Only these spellings count: "yes" or "tRUE" is refused, and *value is then left alone.
bool ParseBool(std::string_view text, bool* value) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *value = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    *value = false;
    return true;
  }
  return false;
}

// kSyntax is text that is no number, kRange a well-formed number its type can't hold; Parse words
// the two errors differently.
enum class Parsed { kOk, kSyntax, kRange };

// An integer's magnitude and sign: decimal, or after "0x", "0o" or "0b".
Parsed ParseMagnitude(std::string_view text, bool* negative, std::uint64_t* magnitude) {
  *negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    *negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it: "0x1F" leaves "1F" in base 16, which is 31,
  // while a bare "0x" stays decimal and fails at the "x". A leading zero alone changes nothing, so
  // "010" is ten.
  if (text.size() > 2 && text[0] == '0') {
    const char b = text[1];
    base = b == 'x' || b == 'X' ? 16 : b == 'o' || b == 'O' ? 8 : b == 'b' || b == 'B' ? 2 : 10;
    if (base != 10) text.remove_prefix(2);
  }
  // An empty rest (from "-", say) must stop here: from_chars would fail with its end at the end of
  // the text, which the checks below would report as out of range.
  if (text.empty() || text[0] == '-' || text[0] == '+') return Parsed::kSyntax;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *magnitude, base);
  // On overflow from_chars still runs past all the digits, so 99999999999999999999 reaches the end
  // and is kRange, but with a trailing "z" it is kSyntax.
  if (end != text.data() + text.size()) return Parsed::kSyntax;
  return ec == std::errc() ? Parsed::kOk : Parsed::kRange;
}

Parsed ParseInt(std::string_view text, std::int64_t* value) {
  bool negative;
  std::uint64_t magnitude;
  const Parsed parsed = ParseMagnitude(text, &negative, &magnitude);
  if (parsed != Parsed::kOk) return parsed;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further: a magnitude of 9223372036854775808 is allowed only
  // after "-". The negation below is done unsigned, since that magnitude has no positive int64 to
  // negate.
  if (magnitude > kMax + (negative ? 1 : 0)) return Parsed::kRange;
  *value =
      negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return Parsed::kOk;
}

Parsed ParseUint(std::string_view text, std::uint64_t* value) {
  bool negative;
  const Parsed parsed = ParseMagnitude(text, &negative, value);
  if (parsed != Parsed::kOk) return parsed;
  // "-0" is accepted as 0, while "-5" is out of range rather than bad syntax.
  if (negative && *value != 0) return Parsed::kRange;
  return Parsed::kOk;
}

// from_chars takes neither a leading "+" nor a "0x" prefix, so both are removed first. A decimal
// number keeps its "-" for from_chars; a hex one loses it with the prefix and gets it back at the
// end. For example "-0x1.8p1" is read as "1.8p1", which is 3, and becomes -3.
Parsed ParseFloat(std::string_view text, double* value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::chars_format format = std::chars_format::general;
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    format = std::chars_format::hex;
    digits.remove_prefix(2);
    text = digits;
  }
  // The "-" test is for text such as "0x-1", whose inner sign from_chars would accept.
  if (text.empty() || text[0] == '+' || (format == std::chars_format::hex && text[0] == '-')) {
    return Parsed::kSyntax;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, format);
  if (end != text.data() + text.size()) return Parsed::kSyntax;
  if (ec != std::errc()) return Parsed::kRange;
  if (format == std::chars_format::hex && negative) *value = -*value;
  return Parsed::kOk;
}

// The shortest text that reads back as `value`.
std::string FloatText(double value) {
  // The longest shortest form of a double, such as -1.7976931348623157e+308, has 24 characters, so
  // it fits.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

OptionSet::Outcome Failure(std::string message) {
  OptionSet::Outcome outcome;
  outcome.status = OptionSet::Outcome::Status::kError;
  outcome.message = std::move(message);
  return outcome;
}

// Adds up the sizes first, so the text is allocated once. A part may view a temporary made in the
// same call, which lasts until the full expression ends.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

void OptionSet::String(std::string* target, std::string_view name, std::string_view default_value,
                       std::string_view usage) {
  // Declare comes before the assignment because it checks the target for null; the other declaring
  // methods keep the same order.
  Declare({.name = name,
           .usage = usage,
           .default_text = default_value,
           .kind = Kind::kString,
           .target = target});
  target->assign(default_value);
}

void OptionSet::Bool(bool* target, std::string_view name, bool default_value,
                     std::string_view usage) {
  Declare({.name = name,
           .usage = usage,
           .default_flag = default_value,
           .kind = Kind::kBool,
           .target = target});
  *target = default_value;
}

void OptionSet::Int(std::int64_t* target, std::string_view name, std::int64_t default_value,
                    std::string_view usage) {
  Declare({.name = name,
           .usage = usage,
           .default_integer = default_value,
           .kind = Kind::kInt,
           .target = target});
  *target = default_value;
}

void OptionSet::Uint(std::uint64_t* target, std::string_view name, std::uint64_t default_value,
                     std::string_view usage) {
  Declare({.name = name,
           .usage = usage,
           .default_natural = default_value,
           .kind = Kind::kUint,
           .target = target});
  *target = default_value;
}

void OptionSet::Float(double* target, std::string_view name, double default_value,
                      std::string_view usage) {
  Declare({.name = name,
           .usage = usage,
           .default_real = default_value,
           .kind = Kind::kFloat,
           .target = target});
  *target = default_value;
}

void OptionSet::Duration(std::chrono::nanoseconds* target, std::string_view name,
                         std::chrono::nanoseconds default_value, std::string_view usage) {
  // The default is kept as a nanosecond count in the field that Int uses too; the kind tells
  // Summary which way to print it.
  Declare({.name = name,
           .usage = usage,
           .default_integer = default_value.count(),
           .kind = Kind::kDuration,
           .target = target});
  *target = default_value;
}

void OptionSet::Declare(const Option& option) {
  const std::string_view name = option.name;
  if (option.target == nullptr) Panic(Concat({"option without a target: -", name}));
  // Parse could never match such names: it strips up to two dashes and cuts the name at the first
  // "=". An empty name has no spelling either, as "-" is positional and "--" ends the options.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string_view::npos) {
    Panic(Concat({"option name not allowed: ", Quote(name)}));
  }
  std::size_t index;
  // Find returns the first match, so a second option of the same name would never be reached.
  if (Find(name, &index) != nullptr) Panic(Concat({"option declared twice: -", name}));
  if (size_ == kCapacity) Panic(Concat({"too many options, at -", name}));
  options_[size_++] = option;
}

// Matches the whole name, case included. On a miss it returns null and leaves *index unset, so
// callers must test the result before using the index.
const OptionSet::Option* OptionSet::Find(std::string_view name, std::size_t* index) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (options_[i].name == name) {
      *index = i;
      return &options_[i];
    }
  }
  return nullptr;
}

// Options are read up to the first argument that is not one; everything after that is positional,
// even if it starts with a dash. With an int "n" and a bool "v", "-n 5 -v file -n 6" gives n=5,
// v=true and the positionals "file", "-n" and "6". A repeated option adds an assignment each time,
// in order.
OptionSet::Outcome OptionSet::Parse(std::span<const std::string_view> args) const {
  Outcome outcome;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // An empty argument and a lone "-" are positional. The size test also guarantees that name
    // below is not empty.
    if (arg.size() < 2 || arg.front() != '-') break;
    std::string_view name = arg.substr(1);
    if (name.front() == '-') {
      if (name.size() == 1) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    // Refuses forms such as "---x" and "-=x", in which no name follows the dashes.
    if (name.front() == '-' || name.front() == '=') {
      return Failure(Concat({"bad flag syntax: ", arg}));
    }
    ++next;

    // The first character is neither "-" nor "=", so any "=" stands after it.
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits, so "-a=b=c" gives "a" the value "b=c". has_value keeps "-a=", an
    // empty value, apart from "-a", which has none yet.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    std::size_t index;
    const Option* option = Find(name, &index);
    if (option == nullptr) {
      // Reached only when no option named "help" is declared, so a program can define its own.
      if (name == "help") {
        Outcome help;
        help.status = Outcome::Status::kHelp;
        return help;
      }
      return Failure(Concat({"flag provided but not defined: -", name}));
    }

    Outcome::Assignment assignment{.option = index};
    // A bool never takes the next argument: "-v false" sets v to true, and "false" ends the
    // options as the first positional. Turning it off needs "-v=false".
    if (option->kind == Kind::kBool) {
      assignment.flag = true;
      if (has_value && !ParseBool(value, &assignment.flag)) {
        return Failure(
            Concat({"invalid boolean value ", Quote(value), " for -", name, ": parse error"}));
      }
      outcome.assignments.push_back(assignment);
      continue;
    }
    if (has_value) {
      assignment.text = value;
    } else if (next < args.size()) {
      // The next argument is taken whatever it looks like, so in "-name -v" the value is "-v".
      assignment.text = args[next++];
    } else {
      return Failure(Concat({"flag needs an argument: -", name}));
    }
    Parsed parsed = Parsed::kOk;
    switch (option->kind) {
      case Kind::kInt:
        parsed = ParseInt(assignment.text, &assignment.integer);
        break;
      case Kind::kUint:
        parsed = ParseUint(assignment.text, &assignment.natural);
        break;
      case Kind::kFloat:
        parsed = ParseFloat(assignment.text, &assignment.real);
        break;
      case Kind::kDuration:
        if (const auto duration = ParseDuration(assignment.text)) {
          assignment.integer = duration->count();
        } else {
          parsed = Parsed::kSyntax;
        }
        break;
      // A string is taken as it stands; bools were handled above.
      default:
        break;
    }
    if (parsed != Parsed::kOk) {
      return Failure(Concat({"invalid value ", Quote(assignment.text), " for flag -", name, ": ",
                             parsed == Parsed::kRange ? "value out of range" : "parse error"}));
    }
    outcome.assignments.push_back(assignment);
  }
  outcome.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return outcome;
}

// The outcome must come from this set's own Parse, since its indexes refer to this table. Each
// cast relies on the kind recorded by the declaring method, which took a pointer of that very
// type. Assignments are stored in command-line order, so the last of a repeated option wins.
void OptionSet::Apply(const Outcome& outcome) const {
  for (const Outcome::Assignment& assignment : outcome.assignments) {
    const Option& option = options_[assignment.option];
    switch (option.kind) {
      case Kind::kString:
        static_cast<std::string*>(option.target)->assign(assignment.text);
        break;
      case Kind::kBool:
        *static_cast<bool*>(option.target) = assignment.flag;
        break;
      case Kind::kInt:
        *static_cast<std::int64_t*>(option.target) = assignment.integer;
        break;
      case Kind::kUint:
        *static_cast<std::uint64_t*>(option.target) = assignment.natural;
        break;
      case Kind::kFloat:
        *static_cast<double*>(option.target) = assignment.real;
        break;
      case Kind::kDuration:
        *static_cast<std::chrono::nanoseconds*>(option.target) =
            std::chrono::nanoseconds(assignment.integer);
        break;
    }
  }
}

// The returned views point into argv's strings, which must outlive them.
std::vector<std::string_view> OptionSet::ParseOrExit(int argc, const char* const* argv) const {
  const std::string_view program = argc > 0 ? argv[0] : "";
  std::vector<std::string_view> args;
  // Without this test an argc of 0 would turn argc - 1 into a huge size for reserve.
  if (argc > 1) {
    args.reserve(static_cast<std::size_t>(argc - 1));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  }
  Outcome outcome = Parse(args);
  // Neither the help nor the error case has a break: both count on ExitProcess not returning.
  switch (outcome.status) {
    case Outcome::Status::kOk:
      break;
    case Outcome::Status::kHelp:
      // Help asked for and not given is a failure, as for any other answer.
      ExitProcess(WriteAll(STDERR_FILENO, Usage(program)) == 0 ? 0 : 1);
    case Outcome::Status::kError:
      outcome.message += '\n';
      outcome.message += Usage(program);
      WriteStderr(outcome.message);
      ExitProcess(2);
  }
  Apply(outcome);
  return std::move(outcome.positional);
}

std::string OptionSet::Summary() const {
  // Sort declaration indexes by name; the set is small, so insertion sort will do.
  std::array<std::size_t, kCapacity> order;
  // Before round i, the first i entries of order hold the indexes below i sorted by name; the rest
  // are not yet set. Declaring "b" then "a" gives {0}, then shifts that 0 up and puts 1 before it.
  for (std::size_t i = 0; i < size_; ++i) {
    std::size_t j = i;
    for (; j > 0 && options_[order[j - 1]].name > options_[i].name; --j) order[j] = order[j - 1];
    order[j] = i;
  }

  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    const Option& option = options_[order[i]];
    // Marks where this option's heading begins, so that its length can be measured below.
    const std::size_t start = out.size();
    out += "  -";
    out += option.name;
    std::string shown;  // the default, when it is not the kind's zero
    switch (option.kind) {
      case Kind::kString:
        out += " string";
        if (!option.default_text.empty()) shown = Quote(option.default_text);
        break;
      case Kind::kBool:
        if (option.default_flag) shown = "true";
        break;
      case Kind::kInt:
        out += " int";
        if (option.default_integer != 0) shown = std::to_string(option.default_integer);
        break;
      case Kind::kUint:
        out += " uint";
        if (option.default_natural != 0) shown = std::to_string(option.default_natural);
        break;
      case Kind::kFloat:
        out += " float";
        if (option.default_real != 0) shown = FloatText(option.default_real);
        break;
      case Kind::kDuration:
        out += " duration";
        if (option.default_integer != 0) {
          shown = FormatDuration(std::chrono::nanoseconds(option.default_integer));
        }
        break;
    }
    // Only a bool with a one-byte name fits in four characters ("  -v") and has its usage on the
    // same line. "  -n int" is longer, so its usage goes on the next line.
    out += out.size() - start <= 4 ? "\t" : "\n    \t";
    // A usage of several lines keeps each under the first.
    for (const char c : option.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!shown.empty()) {
      out += " (default ";
      out += shown;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// With no options declared, only the heading line remains.
std::string OptionSet::Usage(std::string_view program) const {
  return Concat({"Usage of ", program, ":\n", Summary()});
}

}  // namespace node::base
