#include "tests/tools/cloud_double/test_ca.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_certs.h"

namespace clouddouble {

namespace certs = vendral::transport::websocket::testing;

struct TestCA::Keys {
  explicit Keys(certs::KeyAndCert k) : kc(std::move(k)) {}
  certs::KeyAndCert kc;
};

base::Result<TestCA> TestCA::New(const std::string& name) {
  auto keys = std::make_shared<Keys>(certs::MakeCA(name));
  if (!keys->kc.key || keys->kc.certPEM.empty()) return std::unexpected(base::Error("test CA: not made"));
  TestCA ca;
  ca.ca_ = std::move(keys);
  return ca;
}

const std::string& TestCA::CertPem() const { return ca_->kc.certPEM; }

base::Result<KeyPair> TestCA::Issue(const std::vector<std::string>& names) const {
  std::string san;
  for (const auto& n : names) {
    in_addr a{};
    if (!san.empty()) san += ",";
    san += (inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP:" : "DNS:") + n;
  }
  auto kc = certs::detail::Make(names.empty() ? "server" : names.front(), &ca_->kc, san);
  if (kc.certPEM.empty() || kc.keyPEM.empty()) return std::unexpected(base::Error("test CA: certificate not made"));
  return KeyPair{kc.certPEM, kc.keyPEM};
}

const TrustedPki& ProcessPki() {
  static const TrustedPki pki = [] {
    auto ca = TestCA::New();
    if (!ca) throw std::runtime_error(ca.error().Message());
    auto server = ca->Issue({"127.0.0.1", "localhost"});
    if (!server) throw std::runtime_error(server.error().Message());
    static std::string file = "/tmp/cloud-double-ca-" + std::to_string(getpid()) + ".pem";
    std::ofstream(file) << ca->CertPem();
    std::atexit([] { ::unlink(file.c_str()); });
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", file.c_str(), 1);
    return TrustedPki{*ca, *server, file};
  }();
  return pki;
}

}  // namespace clouddouble
