// libFuzzer entry for what a WebSocket link reads from its peer. The first input byte picks:
//   0, 1: the frames a server (masked frames expected) or a client reads after the opening
//         handshake: data, continuations, pings, closes, with any lengths and flags;
//   2: the opening request a listener on the loopback reads from a connecting client; an
//      upgraded connection is then read to its end like the frames above;
//   3: the server's answer to the opening request a dialling client reads.
// Every case ends with an error or a clean end, never a fault, and the listener serves on.
#include <cstdlib>
#include <thread>

#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/transport/websocket/websocket.h"
#include "tests/fuzz/bytes_conn.h"
#include "tests/fuzz/quiet_logs.h"

using namespace vendral;
namespace ws = vendral::transport::websocket;

namespace {

constexpr auto kBound = std::chrono::seconds(5);

void ReadAll(base::Conn& c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = c.Read(buf);
    if (!n && !n.error().Message().starts_with("unexpected message type")) return;
  }
}

// A listener whose accepted connections are read to their end on a task of their own.
struct UpgradeServer {
  std::shared_ptr<ws::Listener> listener;
  std::string addr;
  base::TaskGroup tasks;
  UpgradeServer() {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l) std::abort();
    ws::Upgrader u;
    u.RequestTimeout = kBound;
    listener = std::make_shared<ws::Listener>(*l, u);
    addr = listener->Addr();
    tasks.Go([this] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) {
          if (c.error().Message() == "http: Server closed") return;
          continue;  // a refused upgrade
        }
        ReadAll(**c);
        (void)(*c)->Close();
      }
    });
  }
  ~UpgradeServer() {
    (void)listener->Close();
    tasks.Wait();
  }
};

void Upgrade(std::span<const uint8_t> in) {
  static UpgradeServer s;
  auto c = base::DialTCP(base::Background(), s.addr, kBound);
  if (!c) std::abort();
  (void)(*c)->SetDeadline(base::SteadyClock::now() + kBound);
  (void)(*c)->Write(in);
  (void)(*c)->CloseWrite();
  uint8_t b[4096];
  while ((*c)->Read(b)) {
  }
  (void)(*c)->Close();
}

void Answer(std::span<const uint8_t> in) {
  static auto l = base::ListenTCP("127.0.0.1:0");
  if (!l) std::abort();
  std::thread server([&] {
    auto c = (*l)->AcceptSocket();
    if (!c) return;
    (void)(*c)->SetDeadline(base::SteadyClock::now() + kBound);
    // Reads the opening request to its blank line, then answers with the input.
    std::string req;
    uint8_t b[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(b);
      if (!n) break;
      req.append(reinterpret_cast<const char*>(b), *n);
    }
    (void)(*c)->Write(in);
    (void)(*c)->CloseWrite();
    while ((*c)->Read(b)) {
    }
    (void)(*c)->Close();
  });
  ws::Dialer d;
  d.Proxy = nullptr;
  d.HandshakeTimeout = kBound;
  auto conn = ws::Transport(d, {}).Dial("ws://" + (*l)->Addr() + "/");
  if (conn) {
    ReadAll(**conn);
    (void)(*conn)->Close();
  }
  server.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = vendral::fuzz::QuietLogs();
  (void)quiet;
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto raw = std::make_shared<fuzz::BytesConn>(in);
      ws::Conn c(raw, data[0] % 4 == 0 ? ws::Role::kServer : ws::Role::kClient);
      ReadAll(c);
      break;
    }
    case 2:
      Upgrade(in);
      break;
    case 3:
      Answer(in);
      break;
  }
  return 0;
}
