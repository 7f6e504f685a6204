/*
 * Builds a throwaway certificate directory by running one shell script of openssl commands. The
 * constructor does all the work: it makes the directory, writes the extension file, then runs the
 * script, whose exit status becomes made_. Read loads the results, and the destructor deletes
 * everything.
 */
#include "test_certificates.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace grpcnode::test {

TestCertificates::TestCertificates() {
  const char* tmp = std::getenv("TMPDIR");
  dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grpcnode-tls.XXXXXX";
  // mkdtemp writes the unique name into dir_ in place. On failure made_ stays false.
  if (::mkdtemp(dir_.data()) == nullptr) return;
  {
    std::ofstream ext(Path("leaf.ext"));
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n";
  }
  // Elliptic-curve keys: quick to make.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cd = "cd '" + dir_ + "' && ";
  // The name serves as file stem and subject; localhost comes from leaf.ext. Signing needs ca.crt
  // and ca.key to exist already.
  const auto leaf = [&](const std::string& name) {
    return "openssl req" + key + " -keyout " + name + ".key -out " + name +
           ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
           ".csr -CA ca.crt -CAkey ca.key" + " -CAcreateserial -days 2 -extfile leaf.ext -out " +
           name + ".crt";
  };
  const std::string script =
      cd + "{ openssl req -x509" + key + " -keyout ca.key -out ca.crt -subj /CN=test-ca -days 2" +
      " && openssl req -x509" + key +
      " -keyout other-ca.key -out other-ca.crt -subj /CN=other-ca -days 2 && " + leaf("server") +
      " && " + leaf("client") + "; } >openssl.log 2>&1";
  // Commands are joined by &&, so one failure makes the status nonzero.
  made_ = std::system(script.c_str()) == 0;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestCertificates::Read(const std::string& name) const {
  std::ifstream in(Path(name));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace grpcnode::test
