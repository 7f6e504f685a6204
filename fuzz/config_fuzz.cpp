// The YAML tree and the configuration decoder over arbitrary file contents.
// Loading must never crash or hang, and every failure must be a "yaml: " text:
// in memory there is no read error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <node/config/config.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [config, err] = node::config::NewFromText(text);
  if (err) {
    const std::string_view message = err.Message();
    if (config != nullptr || message.substr(0, 6) != "yaml: ") {
      std::fprintf(stderr, "config_fuzz: unexpected outcome: %.*s\n",
                   static_cast<int>(message.size()), message.data());
      std::abort();
    }
    return 0;
  }
  if (config == nullptr) {
    std::fprintf(stderr, "config_fuzz: success without a record\n");
    std::abort();
  }
  (void)config->Dump();
  return 0;
}
