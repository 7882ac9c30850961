// Link handshake plus encrypted session set-up over loopback TCP (the system's TCP transport),
// both ends in this process.
// Goal: at least 2,000 complete set-ups per second on one core.
//
// One iteration: dial, the dialler's handshake (request, reply byte, key derivation, wrap), the
// accepting end's handshake on its own thread, one encrypted byte from the accepting end read
// by the dialler (so both keys are in use), and a multiplexed session on each end.
#include <benchmark/benchmark.h>

#include <array>
#include <thread>

#include "base/chan.h"
#include "base/net.h"
#include "tests/support/node_identity.h"
#include "p2p-vendral/connection/wire/handshake.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/transport/tcp/tcp.h"

namespace {

using namespace vendral;

using Identity = testsupport::NodeIdentity;

connection::HandshakeEnv Env(const Identity& n) {
  connection::HandshakeEnv e;
  e.localNodeID = [nid = n.id] { return nid; };
  e.configManager = [c = n.cfg]() -> std::shared_ptr<config::ConfigManager> { return c; };
  e.authManager = n.auth;
  return e;
}

void BM_HandshakeAndSession(benchmark::State& state) {
  const bool withSessions = state.range(0) != 0;
  Identity dialler, acceptor;
  dialler.Trust(acceptor);
  acceptor.Trust(dialler);
  // The TCP transport of the system, which switches TCP_NODELAY on both ends.
  transport::tcp::Transport tcp;
  auto ln = tcp.Listen("127.0.0.1:0");
  if (!ln) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string addr = (*ln)->Addr();
  base::Chan<connection::SessionPtr> accepted(4);
  std::thread server([&] {
    const auto env = Env(acceptor);
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      auto hs = connection::performServerHandshake(env, *c);
      if (!hs) continue;
      std::array<uint8_t, 1> one{7};
      if (!hs->conn->Write(one)) continue;
      if (!withSessions) {
        accepted.Send(nullptr);
        continue;
      }
      auto s = connection::newSession(base::Background(), hs->conn, hs->peerID, "tcp", false);
      if (s) accepted.Send(*s);
    }
  });
  const auto env = Env(dialler);
  for (auto _ : state) {
    auto c = tcp.Dial(addr);
    if (!c) {
      state.SkipWithError("dial failed");
      break;
    }
    auto sc = connection::performClientHandshakeWithTimeout(env, *c, acceptor.id, "tcp", base::Duration::zero());
    if (!sc) {
      state.SkipWithError(sc.error().Message().c_str());
      break;
    }
    std::array<uint8_t, 1> one{};
    if (!base::ReadFull(**sc, one)) {
      state.SkipWithError("no encrypted byte");
      break;
    }
    auto far = accepted.Recv();
    if (!withSessions) continue;
    auto s = connection::newSession(base::Background(), *sc, acceptor.id, "tcp", true);
    benchmark::DoNotOptimize(s);
    // Teardown is not set-up: closing waits for each session's tasks to end.
    state.PauseTiming();
    if (s) (void)(*s)->Close();
    if (far && *far) (void)(*far)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*ln)->Close();
  server.join();
}
// Arg 0: the handshake alone; arg 1: with a multiplexed session on each end.
BENCHMARK(BM_HandshakeAndSession)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
