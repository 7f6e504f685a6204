// What the gRPC server component can be told besides its listen addresses, and the
// keys of the configuration file's grpcServer section that hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <node/config/config.h>
#include <node/config/settings.h>

namespace grpcnode {

// The section grpcServer.tls.
struct GrpcTlsSettings {
  std::string CertFile;  // certFile: the chain in PEM, the server's certificate first
  std::string KeyFile;   // keyFile: its private key in PEM, unencrypted
  // clientCaFile: mutual TLS: every client must present a certificate that the
  // authorities in this PEM file have issued; one without is refused in the handshake.
  std::string ClientCaFile;
};

// The section grpcServer.keepalive.
struct GrpcKeepaliveSettings {
  // minPingInterval: the shortest interval between a client's pings that the
  // server accepts; a client that pings more often, with no data flowing, is sent
  // GOAWAY "too_many_pings" after its third ping too soon.
  std::chrono::nanoseconds MinPingInterval = std::chrono::seconds(10);
  // permitWithoutCalls: whether pings on a connection without calls are accepted
  // (else they count as too soon).
  bool PermitWithoutCalls = true;
  // maxConnectionAge: a connection older than this is asked to go (GOAWAY), its
  // calls in flight given maxConnectionAgeGrace more; zero: connections live on.
  std::chrono::nanoseconds MaxConnectionAge{0};
  std::chrono::nanoseconds MaxConnectionAgeGrace{0};  // maxConnectionAgeGrace; zero: no bound
};

// The defaults serve plain text, as a server on loopback addresses or behind a proxy
// that ends TLS does. The keys, in the section grpcServer beside listenAddrs, are in
// each member's comment.
struct GrpcServerSettings {
  // tls: TLS on every address when the certificate chain and its private key are
  // set; set alone, either is a Run failure. The files are read at Run.
  GrpcTlsSettings Tls;

  // shutdownGrace: how long the calls in flight at Close may take to finish; then
  // every call and stream still open is cancelled and every connection closed,
  // whatever the client does. Close keeps the grace within its context's deadline.
  std::chrono::nanoseconds ShutdownGrace = std::chrono::seconds(5);

  // keepalive: the pings the server accepts, the connections' age.
  GrpcKeepaliveSettings Keepalive;

  // maxReceiveMessageSize, maxSendMessageSize: the largest message a call may
  // receive, and send, in bytes (at most 2147483647); a larger one ends the call
  // with RESOURCE_EXHAUSTED.
  std::uint64_t MaxReceiveMessageSize = 4 << 20;
  std::uint64_t MaxSendMessageSize = 4 << 20;

  // reflection: server reflection (grpc.reflection.v1alpha.ServerReflection), with
  // which generic clients list the services and their methods.
  bool Reflection = false;
};

// The keys above, added to the node's grpcServer section: declared when the
// component's library is loaded, before node::Main reads the file.
extern const node::config::Settings<GrpcServerSettings> kGrpcServerSettings;

}  // namespace grpcnode
