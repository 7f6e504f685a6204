// Checking the configured listen addresses before the server binds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <node/base/error.h>

namespace grpcnode {

// Whether the server can listen on all of `addresses` at once. Each is "host:port" or
// "[ipv6]:port": the host an IP address, a name, or empty for every local address;
// the port a decimal number up to 65535, 0 letting the system choose. Success once
// every address parses, its host resolves and one of its addresses can be bound and
// listened on now, beside the addresses before it (tried with sockets of its own,
// closed again: the server binds them afterwards). Otherwise the failure names the
// first address that fails, as in
//   listen on "127.0.0.1:50051": address already in use
//   listen on "127.0.0.1:50051": overlaps an earlier listen address   (listed twice)
//   listen on "192.0.2.10:443": cannot assign requested address   (not this host's)
//   listen on "127.0.0.1": missing port
node::base::Error CheckListenAddresses(const std::vector<std::string>& addresses);

// The failure text for `address` with `reason`: listen on "<address>": <reason>.
node::base::Error ListenError(std::string_view address, std::string_view reason);

// `address` with its port replaced by `port` (to show the one the system chose for
// port 0). `address` must have passed CheckListenAddresses.
std::string WithPort(std::string_view address, int port);

}  // namespace grpcnode
