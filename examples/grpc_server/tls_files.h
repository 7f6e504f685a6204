// The server's credentials from the TLS files of its settings.
#pragma once

#include <memory>
#include <utility>

#include <grpcpp/security/server_credentials.h>

#include <node/base/error.h>
#include "grpc_server_settings.h"

namespace grpcnode {

// Plain-text credentials when no TLS file is set; TLS, or mutual TLS with a client
// CA file, once each file has been read. Otherwise no credentials and an error that
// names the file and what is wrong with it, never its content, as in
//   TLS private key "/etc/node/tls.key": permission denied
// What the files hold is checked by gRPC when it binds the addresses; when it
// refuses them, CheckTlsFiles says why.
[[nodiscard]] std::pair<std::shared_ptr<grpc::ServerCredentials>, node::base::Error>
ServerCredentialsFrom(const GrpcServerSettings& settings);

// What is wrong with the TLS files, if anything: ServerCredentialsFrom's failures,
// and a chain without a PEM certificate, a key file without an unencrypted PEM
// private key, a key that doesn't belong to the chain's first certificate, a CA file
// without a PEM certificate, as in
//   TLS private key "/etc/node/tls.key": does not match the certificate chain "/etc/node/tls.crt"
// Checked apart, and only once gRPC has refused the files, so that a start doesn't
// parse the keys twice.
[[nodiscard]] node::base::Error CheckTlsFiles(const GrpcServerSettings& settings);

}  // namespace grpcnode
