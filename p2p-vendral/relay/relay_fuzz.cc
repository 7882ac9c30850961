// libFuzzer entry for what a relay reads from outside. The first input byte picks the reader:
//   0: the link handshake (peer ID and token) a relay service reads from a connecting node,
//      sent to a real service over the loopback with its own authenticator (the key decoded
//      from the node ID, as an open relay checks);
//   1: the target peer ID a node asks a relay for on a tunnel stream;
//   2: the target's answer to a connect request.
// A reader either fails cleanly or yields what it promises; the service keeps serving.
#include <cstdlib>
#include <memory>

#include "base/net.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/relay/server.h"
#include "tests/fuzz/bytes_conn.h"
#include "tests/fuzz/quiet_logs.h"

namespace connection = vendral::connection;
namespace relay = vendral::relay;

namespace {

struct Relay {
  std::shared_ptr<relay::Service> svc;
  std::string addr;
  Relay() {
    if (!vendral::crypto::InitSodium()) std::abort();
    svc = relay::Service::NewService(base::Background());
    relay::ServiceTimeouts t;
    t.handshakeRead = std::chrono::seconds(2);
    svc->SetTimeouts(t);
    if (!svc->Start("tcp://127.0.0.1:0")) std::abort();
    addr = std::get<1>(svc->ListenInfo());
  }
};

void LinkHandshake(std::span<const uint8_t> in) {
  static Relay r;
  auto c = base::DialTCP(base::Background(), r.addr, std::chrono::seconds(5));
  if (!c) std::abort();
  (void)(*c)->SetDeadline(base::SteadyClock::now() + std::chrono::seconds(5));
  (void)(*c)->Write(in);
  (void)(*c)->CloseWrite();
  // A refused handshake is answered with one byte and the connection closed; a forged token
  // is never accepted, so the service must close it.
  uint8_t b[64];
  for (;;) {
    auto n = (*c)->Read(b);
    if (!n) break;
    if (*n > 0 && b[0] != connection::kLinkRejected) std::abort();
  }
  (void)(*c)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = vendral::fuzz::QuietLogs();
  (void)quiet;
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  vendral::bytepool::Pool pool;
  switch (data[0] % 3) {
    case 0:
      LinkHandshake(in);
      break;
    case 1: {
      vendral::fuzz::BytesConn c(in);
      if (auto id = connection::readPeerID4(c, pool)) {
        if (id->empty() || id->size() > connection::kMaxPeerIDFrameLen) std::abort();
        (void)connection::validateRelayPeerID(*id);
      }
      break;
    }
    case 2: {
      vendral::fuzz::BytesConn c(in);
      (void)connection::readResponse(c);
      break;
    }
  }
  return 0;
}
