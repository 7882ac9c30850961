// A certificate authority made at test start, and server certificates it signs, so the cloud
// double serves real TLS that the client verifies like any other. The certificates are made by
// the websocket tests' maker; this adds any list of names and the process-wide trust.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace clouddouble {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

class TestCA {
 public:
  // A fresh CA ("CN=<name>") with an EC P-256 key.
  static base::Result<TestCA> New(const std::string& name = "cloud double test CA");
  // A server certificate for `names`: IPv4 literals become IP entries, the rest DNS entries.
  base::Result<KeyPair> Issue(const std::vector<std::string>& names) const;
  const std::string& CertPem() const;

 private:
  struct Keys;
  std::shared_ptr<const Keys> ca_;
};

// The CA every test of this process trusts: made once, written to a file that gRPC takes as its
// roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, which gRPC reads once per process: call this before
// the first channel is made), with a server certificate for 127.0.0.1 and localhost.
struct TrustedPki {
  TestCA ca;
  KeyPair server;
  std::string caFile;
};
const TrustedPki& ProcessPki();

}  // namespace clouddouble
