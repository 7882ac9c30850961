// libFuzzer entry for the link handshake a node answers: the peer ID and token a connecting
// node sends, the token check, and the key taken from the peer ID. The first input byte picks:
//   0: the node's own authenticator (it knows one peer; a forged token must never pass);
//   1: an authenticator that passes every token, so the peer ID's key decoding and the
//      encrypted connection after it are reached with any ID;
//   2: the one-byte answer a dialling node reads.
// Either the handshake fails cleanly or it yields the peer ID it read.
#include <cstdlib>

#include "p2p-vendral/connection/wire/handshake.h"
#include "tests/fuzz/bytes_conn.h"
#include "tests/fuzz/quiet_logs.h"
#include "tests/support/node_identity.h"

using namespace vendral;

namespace {

struct PassAll final : types::AuthManager {
  base::Status AddPeer(const std::string&, std::span<const uint8_t>) override { return base::Ok(); }
  base::Result<bool> Authenticate(const std::string&, std::span<const uint8_t>) override { return true; }
  base::Result<std::vector<uint8_t>> GenerateToken(const std::string&) override { return base::Fail("none"); }
  base::Result<std::vector<uint8_t>> GetPSK(const std::string&) override { return base::Fail("none"); }
  bool IsValidPeer(const std::string&) override { return true; }
  base::Status RemovePeer(const std::string&) override { return base::Ok(); }
};

struct Fixture {
  testsupport::NodeIdentity self{false}, peer{false};
  std::shared_ptr<PassAll> passAll = std::make_shared<PassAll>();
  Fixture() { self.Trust(peer); }
  connection::HandshakeEnv Env(bool own) const {
    connection::HandshakeEnv env;
    env.localNodeID = [this] { return self.id; };
    env.configManager = [this]() -> std::shared_ptr<config::ConfigManager> { return self.cfg; };
    env.authManager = own ? std::shared_ptr<types::AuthManager>(self.auth) : passAll;
    return env;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = vendral::fuzz::QuietLogs();
  (void)quiet;
  static Fixture f;
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto conn = std::make_shared<fuzz::BytesConn>(in);
  if (data[0] % 3 == 2) {
    (void)connection::readHandshakeResponse(*conn);
    return 0;
  }
  const bool own = data[0] % 3 == 0;
  auto r = connection::performServerHandshake(f.Env(own), conn);
  if (!r) return 0;
  if (own) std::abort();  // no token the fuzzer can make is valid
  if (r->peerID.empty() || r->peerID.size() > connection::kMaxHandshakePeerIDLen || !r->conn) std::abort();
  uint8_t buf[2048];
  while (r->conn->Read(buf)) {
  }
  return 0;
}
