#include <node/config/config.h>

#include <new>

#include <node/app/logger/log.h>
#include <node/base/file.h>
#include <node/base/yaml_tree.h>
#include <node/config/decode.h>

namespace node::config {
namespace {

// Parses and decodes `text`, releasing it once the tree is built so that the file's
// content and the decoded record are never held together. An alias standing in a
// secret key's value is not named when its anchor is unknown.
std::pair<std::unique_ptr<Config>, base::Error> Load(std::string text) {
  if (text.empty()) text.push_back('\n');
  auto [tree, err] = base::YamlTree::Parse(text, IsSecretKeyNode);
  std::string().swap(text);
  if (err) return {nullptr, std::move(err)};
  auto config = std::make_unique<Config>();
  if (base::Error decoded = Decode(tree, *config)) return {nullptr, std::move(decoded)};
  return {std::move(config), base::Error()};
}

// Running out of memory while loading is a failure of the load like any other.
template <class F>
std::pair<std::unique_ptr<Config>, base::Error> Guarded(F load) {
  try {
    return load();
  } catch (const std::bad_alloc&) {
    return {nullptr, base::Error("yaml: cannot allocate memory")};
  }
}

}  // namespace

base::Error Config::Init(base::Context, app::App&) {
  logger::NewNamed("config").Info(Dump());
  return base::Error();
}

std::string Config::Name() const { return "config"; }

std::string Config::Dump() const {
  std::size_t size = kSwarmKeyMask.size() + 10;
  for (const std::string& address : GrpcServer.ListenAddrs) size += address.size() + 1;
  std::string text;
  text.reserve(size);
  using namespace std::string_view_literals;
  text.append("{{"sv).append(kSwarmKeyMask).append("} {["sv);
  bool first = true;
  for (const std::string& address : GrpcServer.ListenAddrs) {
    if (!first) text.push_back(' ');
    text.append(address);
    first = false;
  }
  text.append("]}}"sv);
  return text;
}

std::pair<std::unique_ptr<Config>, base::Error> NewFromFile(std::string_view path) {
  std::pair<std::string, base::Error> read = base::ReadFile(path);
  if (read.second) return {nullptr, std::move(read.second)};
  return Guarded([&] { return Load(std::move(read.first)); });
}

std::pair<std::unique_ptr<Config>, base::Error> NewFromText(std::string_view text) {
  return Guarded([&] { return Load(std::string(text)); });
}

}  // namespace node::config
