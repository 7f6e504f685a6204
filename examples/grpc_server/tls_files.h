// The server's credentials from the TLS files of its settings.
#pragma once

#include <memory>
#include <utility>

#include <grpcpp/security/server_credentials.h>

#include <node/base/error.h>
#include "grpc_server_settings.h"

namespace grpcnode {

// Plain-text credentials when no TLS file is set; TLS, or mutual TLS with a client
// CA file, once each file has been read and checked: the chain holds a PEM
// certificate, the key file a PEM private key that belongs to the chain's first
// certificate, the CA file a PEM certificate. Otherwise no credentials and an error
// that names the file and what is wrong with it, never its content, as in
//   TLS private key "/etc/node/tls.key": permission denied
//   TLS private key "/etc/node/tls.key": does not match the certificate chain "/etc/node/tls.crt"
[[nodiscard]] std::pair<std::shared_ptr<grpc::ServerCredentials>, node::base::Error>
ServerCredentialsFrom(const GrpcServerSettings& settings);

}  // namespace grpcnode
