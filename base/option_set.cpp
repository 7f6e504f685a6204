#include <node/base/option_set.h>

#include <unistd.h>

#include <cstdlib>

#include <node/base/panic.h>
#include <node/base/quote.h>
#include <node/base/write_all.h>

namespace node::base {
namespace {

// Errors are ignored: the process is about to exit and has nowhere else to report them.
void WriteStderr(std::string_view text) { static_cast<void>(WriteAll(STDERR_FILENO, text)); }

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

OptionSet::Outcome Failure(std::string message) {
  OptionSet::Outcome outcome;
  outcome.status = OptionSet::Outcome::Status::kError;
  outcome.message = std::move(message);
  return outcome;
}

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
  Declare({.name = name,
           .usage = usage,
           .default_text = default_value,
           .kind = Kind::kString,
           .text_target = target});
  target->assign(default_value);
}

void OptionSet::Bool(bool* target, std::string_view name, bool default_value,
                     std::string_view usage) {
  Declare({.name = name,
           .usage = usage,
           .default_flag = default_value,
           .kind = Kind::kBool,
           .flag_target = target});
  *target = default_value;
}

void OptionSet::Declare(const Option& option) {
  const std::string_view name = option.name;
  if (name.empty() || name.front() == '-' || name.find('=') != std::string_view::npos) {
    Panic(Concat({"option name not allowed: ", Quote(name)}));
  }
  std::size_t index;
  if (Find(name, &index) != nullptr) Panic(Concat({"option declared twice: -", name}));
  if (size_ == kCapacity) Panic(Concat({"too many options, at -", name}));
  options_[size_++] = option;
}

const OptionSet::Option* OptionSet::Find(std::string_view name, std::size_t* index) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (options_[i].name == name) {
      *index = i;
      return &options_[i];
    }
  }
  return nullptr;
}

OptionSet::Outcome OptionSet::Parse(std::span<const std::string_view> args) const {
  Outcome outcome;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg.front() != '-') break;
    std::string_view name = arg.substr(1);
    if (name.front() == '-') {
      if (name.size() == 1) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    if (name.front() == '-' || name.front() == '=') {
      return Failure(Concat({"bad flag syntax: ", arg}));
    }
    ++next;

    // The first character is neither "-" nor "=", so any "=" stands after it.
    bool has_value = false;
    std::string_view value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    std::size_t index;
    const Option* option = Find(name, &index);
    if (option == nullptr) {
      if (name == "help") {
        Outcome help;
        help.status = Outcome::Status::kHelp;
        return help;
      }
      return Failure(Concat({"flag provided but not defined: -", name}));
    }

    Outcome::Assignment assignment{.option = index};
    if (option->kind == Kind::kBool) {
      assignment.flag = true;
      if (has_value && !ParseBool(value, &assignment.flag)) {
        return Failure(
            Concat({"invalid boolean value ", Quote(value), " for -", name, ": parse error"}));
      }
    } else if (has_value) {
      assignment.text = value;
    } else if (next < args.size()) {
      assignment.text = args[next++];
    } else {
      return Failure(Concat({"flag needs an argument: -", name}));
    }
    outcome.assignments.push_back(assignment);
  }
  outcome.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return outcome;
}

void OptionSet::Apply(const Outcome& outcome) const {
  for (const Outcome::Assignment& assignment : outcome.assignments) {
    const Option& option = options_[assignment.option];
    if (option.kind == Kind::kBool) {
      *option.flag_target = assignment.flag;
    } else {
      option.text_target->assign(assignment.text);
    }
  }
}

std::vector<std::string_view> OptionSet::ParseOrExit(int argc, const char* const* argv) const {
  const std::string_view program = argc > 0 ? argv[0] : "";
  std::vector<std::string_view> args;
  if (argc > 1) {
    args.reserve(static_cast<std::size_t>(argc - 1));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  }
  Outcome outcome = Parse(args);
  switch (outcome.status) {
    case Outcome::Status::kOk:
      break;
    case Outcome::Status::kHelp:
      // Help asked for and not given is a failure, as for any other answer.
      std::exit(WriteAll(STDERR_FILENO, Usage(program)) == 0 ? 0 : 1);
    case Outcome::Status::kError:
      outcome.message += '\n';
      outcome.message += Usage(program);
      WriteStderr(outcome.message);
      std::exit(2);
  }
  Apply(outcome);
  return std::move(outcome.positional);
}

std::string OptionSet::Summary() const {
  // Sort declaration indexes by name; the set is small, so insertion sort will do.
  std::array<std::size_t, kCapacity> order;
  for (std::size_t i = 0; i < size_; ++i) {
    std::size_t j = i;
    for (; j > 0 && options_[order[j - 1]].name > options_[i].name; --j) order[j] = order[j - 1];
    order[j] = i;
  }

  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    const Option& option = options_[order[i]];
    const std::size_t start = out.size();
    out += "  -";
    out += option.name;
    if (option.kind == Kind::kString) out += " string";
    out += out.size() - start <= 4 ? "\t" : "\n    \t";
    out += option.usage;
    if (option.kind == Kind::kString && !option.default_text.empty()) {
      out += " (default ";
      out += Quote(option.default_text);
      out += ')';
    } else if (option.kind == Kind::kBool && option.default_flag) {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

std::string OptionSet::Usage(std::string_view program) const {
  return Concat({"Usage of ", program, ":\n", Summary()});
}

}  // namespace node::base
