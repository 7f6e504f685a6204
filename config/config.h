// The configuration record, its loaders (NewFromFile, NewFromText) and its
// component.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>
#include <node/config/text_list.h>

namespace node::config {

// The node's network settings (YAML "velomar").
struct Velomar {
  // The swarm key of the node's network ("swarmKey"). A secret: never logged.
  std::string SwarmKey;
};

// The node's server settings (YAML "grpcServer").
struct GrpcServer {
  // Listen addresses in file order ("listenAddrs"), unvalidated, repeats kept. A
  // TextList (config/text_list.h): iterated as std::string_view, indexed, compared
  // with a std::vector<std::string>, and copied into one by ToVector().
  TextList ListenAddrs;
};

class Config;
namespace detail {
const void* Value(const Config& config, std::size_t index);
}
class Decoder;

// The node's configuration, loaded once and never changed afterwards. It is the
// container's first component, "config"; it is not runnable. It also holds the values
// of the settings declared with config/settings.h, read through their Settings.
class Config : public app::Component {
 public:
  config::Velomar Velomar;
  config::GrpcServer GrpcServer;

  Config() = default;
  // Not copied: what the dump masks is known by the members' places.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Logs Dump() at info level on a logger "config" and succeeds.
  base::Error Init(base::Context ctx, app::App& app) override;
  // "config".
  std::string Name() const override;

  // The one-line display form: "{{MASK} {[addr addr ...]}}", the swarm key replaced
  // by a fixed mask whatever it holds. Declared settings follow, in declaration
  // order: keys added to one of the node's sections after the section's own keys, a
  // section of one's own after the node's sections. A section is "{...}" of its
  // values separated by one space, a list "[...]", texts unchanged, integers in
  // decimal, booleans true or false, floating point in its shortest form, durations
  // as "1m30s"; every secret, and every value read from a secret's text by an alias,
  // is the mask.
  std::string Dump() const;

 private:
  friend const void* detail::Value(const Config& config, std::size_t index);
  friend class Decoder;
  friend std::pair<std::unique_ptr<Config>, base::Error> LoadText(std::string text);

  // The values of the declarations made before the load, by declaration number.
  std::vector<std::shared_ptr<void>> settings_;
  // The members (and elements of std::vector<std::string> lists) that hold a secret's
  // text though their key is not secret, sorted: the dump masks them.
  std::vector<const void*> masked_;
  // The same for the texts of TextList members: the list and the text's index, sorted.
  std::vector<std::pair<const TextList*, std::size_t>> masked_texts_;
};

// The text that stands for every secret in Dump(), the swarm key's included.
inline constexpr std::string_view kSecretMask = "******";
inline constexpr std::string_view kSwarmKeyMask = kSecretMask;

// Loads the configuration file at `path`: on success a new record; on failure none,
// and the error exactly as reading or decoding produced it.
[[nodiscard]] std::pair<std::unique_ptr<Config>, base::Error> NewFromFile(std::string_view path);

// Loads a configuration from the file content `text` (an empty text is read as one
// line feed), as NewFromFile does once the file has been read.
[[nodiscard]] std::pair<std::unique_ptr<Config>, base::Error> NewFromText(std::string_view text);

}  // namespace node::config
