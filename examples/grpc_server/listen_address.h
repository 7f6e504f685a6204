// Checking the configured listen addresses before the server binds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <node/base/error.h>

namespace grpcnode {

// One configured listen address that passed the check, as the server binds it.
struct ListenAddress {
  std::string configured;  // as written in the configuration
  std::string grpc;        // the form handed to gRPC
  bool tcp = true;         // a port is bound (shown with the one the system chose for 0)
};

// Whether the server can listen on all of `addresses` at once, and how it binds each
// (`out`, in the same order, filled on success). The forms:
//
//   host:port, [ipv6]:port   the host an IP address or a name; port a decimal number
//                            up to 65535, 0 letting the system choose
//   :port                    every address of the host (IPv6 and IPv4)
//   ipv4:a.b.c.d:port, ipv6:[addr]:port   one numeric address
//   unix:path                a socket file (a relative path from the working directory)
//   unix-abstract:name       a socket in the abstract namespace, no file
//
// A wildcard host (0.0.0.0, [::] or none) is bound as gRPC binds it: one socket on
// [::] taking IPv4 as well, so it covers every other address on its port of either
// family. Success once every address parses, its host resolves and one of its
// addresses can be bound and listened on now, beside the addresses before it
// (tried with sockets of its own, closed again: the server binds them afterwards).
// A socket file left by a server that has gone counts as free (gRPC replaces it);
// one a live server listens on does not. Otherwise the failure names the first
// address that fails, as in
//   listen on "127.0.0.1:50051": address already in use
//   listen on "127.0.0.1:50051": overlaps an earlier listen address   (listed twice)
//   listen on "192.0.2.10:443": cannot assign requested address   (not this host's)
//   listen on "127.0.0.1": missing port
[[nodiscard]] node::base::Error CheckListenAddresses(const std::vector<std::string>& addresses,
                                                     std::vector<ListenAddress>& out);

// `text` in double quotes, bytes that would not print shown as \xhh and quotes and
// backslashes escaped: the configuration does not validate its texts.
std::string Quoted(std::string_view text);

// The system's description of the error number `err` with a lower-case first
// letter, as the node writes system errors.
std::string Description(int err);

// The failure text for `address` with `reason`: listen on "<address>": <reason>.
node::base::Error ListenError(std::string_view address, std::string_view reason);

// How `address` is shown once bound: a TCP address with its port replaced by
// `port` (the one the system chose for port 0), a socket name as configured.
std::string Shown(const ListenAddress& address, int port);

}  // namespace grpcnode
