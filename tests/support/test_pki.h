// A certificate authority and a server certificate for localhost and 127.0.0.1, made with
// Debian's openssl in a folder of the test's: ca.pem, srv.pem and srv.key (P-256, two days).
// Header-only; needs vendral_testsupport for Exec.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace vendral::testsupport {

inline base::Status MakeTestPki(const TempDir& dir) {
  auto ossl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return Exec(args);
  };
  if (auto st = ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                      "-subj", "/CN=test CA", "-keyout", dir / "ca.key", "-out", dir / "ca.pem"});
      !st)
    return st;
  if (auto st = ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                      "-keyout", dir / "srv.key", "-out", dir / "srv.csr"});
      !st)
    return st;
  WriteAll(dir / "ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  return ossl({"x509", "-req", "-in", dir / "srv.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
               "-CAcreateserial", "-days", "2", "-extfile", dir / "ext", "-out", dir / "srv.pem"});
}

}  // namespace vendral::testsupport
