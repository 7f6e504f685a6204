// The option parser over arbitrary argument vectors, with the node's own options.
// The input is split at NUL bytes into arguments. Parse must never crash, and
// every failure it reports must be one of the parser's four messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <node/base/option_set.h>

namespace {

// The set holds the addresses of the fields beside it, so an object must stay where it was built:
// a copy's set would still write into the first object's fields.
struct NodeOptions {
  std::string config;
  bool version = false;
  bool help = false;
  node::base::OptionSet set;

  // The fuzz target's bound of 3 on option indexes counts these declarations. A fourth needs that
  // bound raised, or an input that uses it would abort the run.
  NodeOptions() {
    set.String(&config, "c", "etc/config.yml", "path to config file");
    set.Bool(&version, "v", false, "show version and exit");
    set.Bool(&help, "h", false, "show help and exit");
  }
};

// substr clamps the length, so a text shorter than the prefix compares unequal and nothing is read
// past its end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "options_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept for the whole process, so values applied from one input are still in the
  // fields when the next one is parsed.
  static NodeOptions* options = new NodeOptions();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // The <= makes an empty input yield one empty argument, and "-v" followed by a NUL yield "-v"
  // and "". After 64 arguments the rest of the input is dropped.
  for (std::size_t start = 0; start <= input.size() && args.size() < 64;) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  using Status = node::base::OptionSet::Outcome::Status;
  const auto outcome = options->set.Parse(args);
  switch (outcome.status) {
    case Status::kError: {
      const std::string_view m = outcome.message;
      if (!StartsWith(m, "bad flag syntax: ") &&
          !StartsWith(m, "flag provided but not defined: -") &&
          !StartsWith(m, "invalid boolean value ") && !StartsWith(m, "flag needs an argument: -"))
        Fail("unexpected failure message", m);
      // A failure is all or nothing: options accepted before the bad one must not be handed out
      // with it.
      if (!outcome.assignments.empty() || !outcome.positional.empty())
        Fail("a failure carries values", m);
      break;
    }
    case Status::kHelp:
      break;
    case Status::kOk:
      for (const auto& a : outcome.assignments)
        if (a.option >= 3) Fail("assignment to an undeclared option", "");
      options->set.Apply(outcome);
      break;
  }
  return 0;
}
