// A node of one's own as docs/components.md builds it: a storage component with a
// section of its own (a path, a size limit and a secret token) and a server with a
// port option, both on node::Main.
#include <cstdint>
#include <string>

#include <node/app/component.h>
#include <node/app/logger/log.h>
#include <node/config/settings.h>
#include <node/main.h>

namespace shop {

const node::logger::Logger log = node::logger::NewNamed("shop");

struct StorageSettings {
  std::string Path = "/var/lib/shop";
  // 1 << 20 is 1048576, used when the section gives no maxBytes.
  std::uint64_t MaxBytes = 1 << 20;
  std::string Token;
};

// Ties each YAML key to a member and is built before main, so the section is known by the time the
// configuration is loaded. Secret makes the logged configuration show ****** for the token; a new
// confidential key needs Secret too, not Key.
const node::config::Settings<StorageSettings> storageSettings(
    "storage", node::config::Keys<StorageSettings>("shop.StorageSettings")
                   .Key("path", &StorageSettings::Path)
                   .Key("maxBytes", &StorageSettings::MaxBytes)
                   .Secret("token", &StorageSettings::Token));

// Declared at namespace scope, so it joins the node's own options before main parses the command
// line. *port reads the parsed value, or 8080 without -p.
const node::Option<std::int64_t> port("p", 8080, "port to listen on");

class Storage : public node::app::Component {
 public:
  std::string Name() const override { return "storage"; }
  node::base::Error Init(node::base::Context, node::app::App&) override {
    const StorageSettings& s = storageSettings.Get();
    // The token has no default, so a configuration that leaves it out fails here, at Init.
    if (s.Token.empty()) return node::base::Error("storage: no token");
    log.Info("storage ready", {node::logger::String("path", s.Path),
                               node::logger::String("maxBytes", std::to_string(s.MaxBytes))});
    return {};
  }
};

class Server : public node::app::ComponentRunnable {
 public:
  std::string Name() const override { return "server"; }
  node::base::Error Init(node::base::Context, node::app::App&) override {
    // The option is a 64-bit integer, so 0, -1 or 70000 parse without complaint and the port range
    // has to be checked here.
    if (*port <= 0 || *port > 65535) return node::base::Error("server: bad port");
    return {};
  }
  // Logs and returns at once; nothing is left running for Close to stop.
  node::base::Error Run(node::base::Context) override {
    log.Info("listening", {node::logger::String("port", std::to_string(*port)),
                           node::logger::String("config", std::string(node::ConfigFile()))});
    return {};
  }
  node::base::Error Close(node::base::Context) override { return {}; }
};

}  // namespace shop

int main(int argc, char** argv) {
  shop::Storage storage;
  shop::Server server;
  // Storage comes first because components are initialised in the order given. Both are locals of
  // main and so outlive the call.
  return node::Main(argc, argv, {&storage, &server});
}
