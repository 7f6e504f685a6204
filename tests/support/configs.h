// Configuration files the end-to-end tests start the node with.
#pragma once

#include <string>

namespace node::testing {

// A configuration the node loads: the swarm key "test-key", which no log may show,
// and one listen address.
inline const std::string kOneAddressConfig =
    "velomar:\n"
    "  swarmKey: test-key\n"
    "grpcServer:\n"
    "  listenAddrs:\n"
    "    - 192.0.2.10:443\n";

}  // namespace node::testing
