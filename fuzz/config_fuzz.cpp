// The YAML tree and the configuration decoder over arbitrary file contents.
// Loading must never crash or hang, and every failure must be a "yaml: " text:
// in memory there is no read error.
//
// Then the secrets: the content, when it is a block mapping that a document can
// continue, is followed by one of a few fragments that write a secret (the node's
// swarm key, or a key of the consumer's settings declared here) unquoted, its first
// character taken from the content, in a secret position: no byte of the secret may
// reach the error text or the dump.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <node/base/yaml_tree.h>
#include <node/config/config.h>
#include <node/config/settings.h>

namespace {

struct Storage {
  std::string Path;
  std::vector<std::string> Tags;
  std::uint64_t Size = 0;
  std::string Token;
};
const node::config::Settings<Storage> storage("storage", node::config::Keys<Storage>("fuzz.Storage")
                                                             .Key("path", &Storage::Path)
                                                             .Key("tags", &Storage::Tags)
                                                             .Key("size", &Storage::Size)
                                                             .Secret("token", &Storage::Token));
struct Extra {
  std::string Password;
};
const node::config::Settings<Extra> extra(
    node::config::InSection{"grpcServer"},
    node::config::Keys<Extra>("fuzz.Extra").Secret("password", &Extra::Password));

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "config_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The error's text, or the dump; checks the outcome's form.
std::string Outcome(std::string_view text) {
  auto [config, err] = node::config::NewFromText(text);
  if (err) {
    const std::string_view message = err.Message();
    if (config != nullptr || message.substr(0, 6) != "yaml: ") Fail("unexpected outcome", message);
    return std::string(message);
  }
  if (config == nullptr) Fail("success without a record", text);
  return config->Dump();
}

// Whether `text` may be followed by a fragment at the root: empty, or one block
// mapping without document markers or directives.
bool Continuable(std::string_view text) {
  if (text.empty()) return true;
  if (text.back() != '\n' || text.find("---") != std::string_view::npos ||
      text.find("...") != std::string_view::npos || text.find('%') != std::string_view::npos ||
      text.find('\r') != std::string_view::npos) {
    return false;
  }
  auto [tree, err] = node::base::YamlTree::Parse(text);
  if (err) return false;
  return !tree.HasDocument() || (tree.KindOf(tree.Root()) == node::base::YamlTree::Kind::kMapping &&
                                 tree.StyleOf(tree.Root()) == node::base::YamlTree::Style::kBlock);
}

constexpr std::string_view kSecrets[][2] = {
    {"velomar", "swarmKey"}, {"storage", "token"}, {"grpcServer", "password"}};
constexpr std::string_view kPlaces[] = {
    "<S>:\n  <K>: @\n",
    "<S>: {<K>: @}\n",
    "<S>:\n  <K>:\n    - @\n",
    "<S>:\n  <K>: @\n  <K>: @\n",
    "<S>: {<K>: !!int @}\n",
    "m: &m {<K>: @}\n<S>: {<<: *m}\n",
    "a: &a @\n<S>: {<K>: *a}\nstorage2: *a\n",
    "<S>: {<K>: &k @}\nstorage: {path: *k, tags: [*k], size: *k}\n",
    "<S>: {<K>: &k @}\ngrpcServer: {listenAddrs: [*k]}\n",
};

void Fill(std::string& text, std::string_view mark, std::string_view value) {
  for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size()) {
    text.replace(at, mark.size(), value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(Outcome(text));

  if (text.find("Zq9") != std::string_view::npos || text.find("k3y") != std::string_view::npos ||
      !Continuable(text)) {
    return 0;
  }
  const std::size_t place = size % std::size(kPlaces);
  const auto& secret = kSecrets[size / std::size(kPlaces) % std::size(kSecrets)];
  const char first = static_cast<char>(0x21 + (size == 0 ? 0 : data[size / 2] % 0x5e));
  std::string document(kPlaces[place]);
  Fill(document, "<S>", secret[0]);
  Fill(document, "<K>", secret[1]);
  Fill(document, "@", std::string(1, first) + "Zq9k3y");
  document.insert(0, text);
  const std::string out = Outcome(document);
  if (out.find("Zq9") != std::string::npos || out.find("k3y") != std::string::npos) {
    Fail("a secret reached the outcome", document + "\n=> " + out);
  }
  return 0;
}
