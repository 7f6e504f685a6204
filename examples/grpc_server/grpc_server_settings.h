// What the gRPC server component can be told besides its listen addresses.
#pragma once

#include <chrono>
#include <string>

namespace grpcnode {

// What the server can be told besides its addresses. The defaults serve plain
// text, as a server on loopback addresses or behind a proxy that ends TLS does.
struct GrpcServerSettings {
  // TLS on every TCP and socket address when both files are set: the certificate
  // chain (PEM, the server's certificate first) and its private key (PEM). Set
  // alone, either is a Run failure.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // Mutual TLS when set as well: every client must present a certificate that the
  // authorities in this file (PEM) have issued; a client without one is refused
  // in the handshake.
  std::string TlsClientCaFile;

  // How long the calls in flight at Close may take to finish; then every call and
  // stream still open is cancelled and every connection closed, whatever the
  // client does. Close keeps the grace within its context's deadline.
  std::chrono::milliseconds ShutdownGrace = std::chrono::seconds(5);

  // The shortest interval between a client's keepalive pings that the server
  // accepts; a client that pings more often is sent GOAWAY "too_many_pings" after
  // its third ping too soon.
  std::chrono::milliseconds KeepaliveMinPingInterval = std::chrono::seconds(10);
  // Whether pings on a connection without calls are accepted (else they count as
  // too soon).
  bool KeepalivePermitWithoutCalls = true;
  // A connection older than this is asked to go (GOAWAY) once it has no call in
  // flight, or after MaxConnectionAgeGrace more; zero: connections live on.
  std::chrono::milliseconds MaxConnectionAge{0};
  std::chrono::milliseconds MaxConnectionAgeGrace{0};

  // The largest message a call may receive, and send, in bytes; a larger one ends
  // the call with RESOURCE_EXHAUSTED.
  int MaxReceiveMessageBytes = 4 << 20;
  int MaxSendMessageBytes = 4 << 20;

  // Server reflection (grpc.reflection.v1alpha.ServerReflection), with which
  // generic clients list the services and their methods.
  bool Reflection = false;
};

}  // namespace grpcnode
