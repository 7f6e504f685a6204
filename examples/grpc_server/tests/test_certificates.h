// Certificates made for a test with openssl: a CA, and a server and a client
// certificate it has issued.
#pragma once

#include <string>

namespace grpcnode::test {

// A temporary directory holding, in PEM, ca.crt and ca.key (the authority),
// server.crt and server.key (for the name localhost and the address 127.0.0.1),
// client.crt and client.key, and other-ca.crt (an authority that issued neither),
// made anew with openssl for each instance and removed with it. Made() is false
// when openssl failed.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool Made() const { return made_; }
  // The path of `name` in the directory.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The content of `name`.
  std::string Read(const std::string& name) const;

 private:
  std::string dir_;
  bool made_ = false;
};

}  // namespace grpcnode::test
