/*
 * Turns the configured TLS file paths into gRPC server credentials, and separately diagnoses those
 * files. Both entry points first run CheckTlsPair, so an empty certificate path afterwards means
 * that no TLS file is set, and both load contents through Read. ServerCredentialsFrom passes the
 * PEM text to gRPC unparsed, while CheckTlsFiles parses it with OpenSSL and returns the first
 * problem it finds. Private keys are held in a Secret, whose destructor wipes them on every return
 * path.
 */
#include "tls_files.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/security/server_credentials.h>

#include "listen_address.h"

namespace grpcnode {
namespace {

// Key material, wiped when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  // Copying is deleted so that the text can't be duplicated into a second object by accident.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

node::base::Error FileError(std::string_view what, const std::string& path,
                            std::string_view reason) {
  return node::base::Error("TLS " + std::string(what) + " " + Quoted(path) + ": " +
                           std::string(reason));
}

// The whole of the file at `path`, or the system's description of what failed.
node::base::Error Read(std::string_view what, const std::string& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError(what, path, Description(errno));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno, and the message must describe the failed
      // read.
      const int err = errno;
      ::close(fd);
      return FileError(what, path, Description(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so an endless source such as a device stops soon after the limit.
    // A file of exactly 1048576 bytes passes; one more byte fails. The limit also keeps the size
    // within the int that MemoryOf casts to.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      return FileError(what, path, "larger than 1 MiB");
    }
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return {};
}

using Bio = std::unique_ptr<BIO, decltype(&::BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&::X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)>;

// The BIO reads straight from the string's memory without copying it, so the string must outlive
// the BIO and stay unchanged.
Bio MemoryOf(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), ::BIO_free);
}

// No passphrase is ever asked for: an encrypted key is not read.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Reads just the first certificate and ignores what follows it. The result is null when no
// certificate can be parsed.
Cert FirstCertificate(const std::string& pem) {
  Bio bio = MemoryOf(pem);
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, ::X509_free);
}

// Which files are set: both of the pair or neither, and a client CA only with them.
node::base::Error CheckTlsPair(const GrpcTlsSettings& t) {
  // With neither file of the pair set, the result depends on the client CA alone: without one this
  // is plain text, with one it is an error.
  if (t.CertFile.empty() && t.KeyFile.empty()) {
    if (t.ClientCaFile.empty()) return {};
    return node::base::Error(
        "TLS client CA " + Quoted(t.ClientCaFile) +
        ": mutual TLS needs the server's own certificate chain and private key");
  }
  if (t.CertFile.empty() || t.KeyFile.empty()) {
    return node::base::Error(
        "TLS needs both the certificate chain and the private key file; only the " +
        std::string(t.CertFile.empty() ? "private key" : "certificate chain") + " is set");
  }
  return {};
}

}  // namespace

std::pair<std::shared_ptr<grpc::ServerCredentials>, node::base::Error> ServerCredentialsFrom(
    const GrpcServerSettings& s) {
  const auto fail = [](node::base::Error err) {
    return std::pair<std::shared_ptr<grpc::ServerCredentials>, node::base::Error>(nullptr,
                                                                                  std::move(err));
  };
  if (node::base::Error err = CheckTlsPair(s.Tls)) return fail(std::move(err));
  // CheckTlsPair has passed, so the key and client CA paths are empty here too.
  if (s.Tls.CertFile.empty()) return {grpc::InsecureServerCredentials(), {}};

  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  Secret key;
  if (node::base::Error err = Read("certificate chain", s.Tls.CertFile, pair.cert_chain)) {
    return fail(std::move(err));
  }
  if (node::base::Error err = Read("private key", s.Tls.KeyFile, key.text)) {
    return fail(std::move(err));
  }
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  if (!s.Tls.ClientCaFile.empty()) {
    if (node::base::Error err = Read("client CA", s.Tls.ClientCaFile, options.pem_root_certs)) {
      return fail(std::move(err));
    }
    // Set only once the CA file has been read. From here a client must present a certificate that
    // verifies against those roots, or the handshake fails.
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  pair.private_key = key.text;
  options.pem_key_cert_pairs.push_back(std::move(pair));
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::SslServerCredentials(options);
  // The options hold their own copy of the key, which Secret's destructor doesn't reach, so it is
  // wiped here once the credentials have been created.
  OPENSSL_cleanse(options.pem_key_cert_pairs[0].private_key.data(),
                  options.pem_key_cert_pairs[0].private_key.size());
  return {std::move(creds), {}};
}

node::base::Error CheckTlsFiles(const GrpcServerSettings& s) {
  if (node::base::Error err = CheckTlsPair(s.Tls)) return err;
  if (s.Tls.CertFile.empty()) return {};
  // A failed parse leaves entries in OpenSSL's per-thread error queue. They are cleared so that
  // later OpenSSL calls on this thread don't report them as their own.
  const auto fail = [](node::base::Error err) {
    ERR_clear_error();
    return err;
  };
  std::string chain, ca;
  Secret key;
  if (node::base::Error err = Read("certificate chain", s.Tls.CertFile, chain)) return err;
  if (node::base::Error err = Read("private key", s.Tls.KeyFile, key.text)) return err;
  const Cert cert = FirstCertificate(chain);
  if (!cert) {
    return fail(FileError("certificate chain", s.Tls.CertFile, "no PEM certificate in it"));
  }
  Bio keyBio = MemoryOf(key.text);
  // Without a callback OpenSSL would prompt for a passphrase on the terminal and block.
  // NoPassphrase returns length 0, so an encrypted key gives null instead.
  const Key pkey(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr) : nullptr,
      ::EVP_PKEY_free);
  if (!pkey) {
    return fail(FileError("private key", s.Tls.KeyFile, "no unencrypted PEM private key in it"));
  }
  // Compares the key with the public key in the first certificate, which is why the server's own
  // certificate must come before any intermediates in the chain file.
  if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
    return fail(FileError("private key", s.Tls.KeyFile,
                          "does not match the certificate chain " + Quoted(s.Tls.CertFile)));
  }
  if (!s.Tls.ClientCaFile.empty()) {
    if (node::base::Error err = Read("client CA", s.Tls.ClientCaFile, ca)) return err;
    if (!FirstCertificate(ca)) {
      return fail(FileError("client CA", s.Tls.ClientCaFile, "no PEM certificate in it"));
    }
  }
  return {};
}

}  // namespace grpcnode
