// The configuration record, its loaders (NewFromFile, NewFromText) and its
// component.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <node/app/component.h>
#include <node/base/context.h>
#include <node/base/error.h>

namespace node::config {

// The node's network settings (YAML "velomar").
struct Velomar {
  // The swarm key of the node's network ("swarmKey"). A secret: never logged.
  std::string SwarmKey;
};

// The node's server settings (YAML "grpcServer").
struct GrpcServer {
  // Listen addresses in file order ("listenAddrs"), unvalidated, repeats kept.
  std::vector<std::string> ListenAddrs;
};

// The node's configuration, loaded once and never changed afterwards. It is the
// container's first component, "config"; it is not runnable.
class Config : public app::Component {
 public:
  config::Velomar Velomar;
  config::GrpcServer GrpcServer;

  // Logs Dump() at info level on a logger "config" and succeeds.
  base::Error Init(base::Context ctx, app::App& app) override;
  // "config".
  std::string Name() const override;

  // The one-line display form: "{{MASK} {[addr addr ...]}}", the swarm key replaced
  // by a fixed mask whatever it holds.
  std::string Dump() const;
};

// The text that stands for the swarm key in Dump().
inline constexpr std::string_view kSwarmKeyMask = "******";

// Loads the configuration file at `path`: on success a new record; on failure none,
// and the error exactly as reading or decoding produced it.
[[nodiscard]] std::pair<std::unique_ptr<Config>, base::Error> NewFromFile(std::string_view path);

// Loads a configuration from the file content `text` (an empty text is read as one
// line feed), as NewFromFile does once the file has been read.
[[nodiscard]] std::pair<std::unique_ptr<Config>, base::Error> NewFromText(std::string_view text);

}  // namespace node::config
