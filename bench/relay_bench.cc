// The relay server's splice and tunnel set-up over the TCP loopback.
//
// BM_RelaySplice: bytes per second from node A through the relay to node B on one tunnel (A's and
// B's multiplexers on their links, the relay copying between the two streams), with the links on
// tcp (argument 0) and on ws (argument 1). Beside it,
// BM_DirectStream: the same multiplexed stream over one direct loopback connection, so the
// ratio shows what the relay's extra hop and copy cost. Goal: the relay keeps at least half of
// the direct stream's rate.
// BM_RelayTunnelSetup: one request from A's stream to B's answer and back (no target wait).
// BM_RelayIdleTunnels/N: N tunnels through one relay, a few bytes each way on each, then two
// idle seconds: the threads the tunnels added (relay and both nodes share this process) and the
// CPU the process used while idle, in % of a core.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/net.h"
#include "tests/support/node_identity.h"
#include "tests/support/threads.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/relay/server.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/websocket/websocket.h"

namespace {

using namespace vendral;

using Node = testsupport::NodeIdentity;

std::shared_ptr<transport::mux::Session> Link(const std::string& scheme, const std::string& addr, const Node& n) {
  base::ConnPtr conn;
  if (scheme == "ws") {
    auto c = transport::websocket::Transport().Dial("ws://" + addr);
    if (!c) return nullptr;
    conn = *c;
  } else {
    auto c = base::DialTCP(base::Background(), addr, std::chrono::seconds(5));
    if (!c) return nullptr;
    conn = *c;
  }
  if (!connection::sendRelayHandshake(*conn, *n.auth, n.id, bytepool::Pool::Default(), logger::NewLogger("relay")))
    return nullptr;
  auto m = transport::mux::Session::Client(conn, connection::muxConfigFor(scheme, logger::NewLogger("session")));
  return m ? *m : nullptr;
}

struct RelayFixture {
  std::shared_ptr<relay::Service> svc = relay::Service::NewService(base::Background());
  Node a, b;
  std::shared_ptr<transport::mux::Session> la, lb;

  bool Up(const std::string& scheme = "tcp") {
    (void)crypto::InitSodium();
    if (!svc->Start(scheme + "://127.0.0.1:0")) return false;
    const std::string addr = std::get<1>(svc->ListenInfo());
    la = Link(scheme, addr, a);
    lb = Link(scheme, addr, b);
    for (int i = 0; i < 1000 && !svc->registeredSession(b.id); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return la && lb;
  }
  // A tunnel from A to B: A's end and B's end.
  std::pair<base::ConnPtr, base::ConnPtr> Tunnel() {
    base::ConnPtr atB;
    std::thread target([&] {
      auto s = lb->AcceptStream();
      if (!s) return;
      (void)connection::readResponse(**s);
      (void)connection::readPeerID4(**s, bytepool::Pool::Default());
      (void)connection::sendRelayConnectResponseStream(**s, connection::kMsgConnectAccept);
      atB = *s;
    });
    auto s = la->OpenStream();
    base::ConnPtr atA;
    if (s && connection::requestRelayTunnel(**s, b.id, bytepool::Pool::Default(), logger::NewLogger("relay"))) atA = *s;
    target.join();
    return {atA, atB};
  }
  ~RelayFixture() {
    if (la) (void)la->Close();
    if (lb) (void)lb->Close();
    (void)svc->Stop();
  }
};

void QuietLogs() {
  logger::Config c = logger::DefaultConfig();
  c.Level = "error";
  c.Outputs = {"discard"};
  (void)logger::Init(&c);
}

void Pump(benchmark::State& state, base::Conn& from, base::Conn& to) {
  const size_t chunk = 64 * 1024;
  std::vector<uint8_t> out(chunk, 0x5a);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> in(chunk);
    while (!stop.load()) {
      if (!to.Read(in)) return;
    }
  });
  for (auto _ : state) {
    std::span<const uint8_t> rest(out);
    while (!rest.empty()) {
      auto n = from.Write(rest);
      if (!n) {
        state.SkipWithError("write failed");
        break;
      }
      rest = rest.subspan(*n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
  stop = true;
  (void)from.Close();
  (void)to.Close();
  reader.join();
}

void BM_RelaySplice(benchmark::State& state) {
  QuietLogs();
  RelayFixture f;
  if (!f.Up(state.range(0) == 1 ? "ws" : "tcp")) return state.SkipWithError("relay set-up failed");
  auto [a, b] = f.Tunnel();
  if (!a || !b) return state.SkipWithError("tunnel failed");
  Pump(state, *a, *b);
}
BENCHMARK(BM_RelaySplice)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_DirectStream(benchmark::State& state) {
  QuietLogs();
  auto ln = base::ListenTCP("127.0.0.1:0");
  if (!ln) return state.SkipWithError("listen failed");
  std::shared_ptr<transport::mux::Session> server;
  std::thread acc([&] {
    auto c = (*ln)->Accept();
    if (c) server = *transport::mux::Session::Server(*c, connection::muxConfigFor("tcp", logger::NewLogger("session")));
  });
  auto c = base::DialTCP(base::Background(), (*ln)->Addr(), std::chrono::seconds(5));
  auto client = transport::mux::Session::Client(*c, connection::muxConfigFor("tcp", logger::NewLogger("session")));
  acc.join();
  if (!client || !server) return state.SkipWithError("mux set-up failed");
  auto a = (*client)->OpenStream();
  (void)(*a)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
  auto b = server->AcceptStream();
  std::array<uint8_t, 1> one{};
  (void)base::ReadFull(**b, one);
  Pump(state, **a, **b);
  (void)(*client)->Close();
  (void)server->Close();
}
BENCHMARK(BM_DirectStream)->UseRealTime()->MinTime(2.0);

void BM_RelayTunnelSetup(benchmark::State& state) {
  QuietLogs();
  RelayFixture f;
  if (!f.Up()) return state.SkipWithError("relay set-up failed");
  for (auto _ : state) {
    auto [a, b] = f.Tunnel();
    if (!a || !b) {
      state.SkipWithError("tunnel failed");
      break;
    }
    (void)a->Close();
    (void)b->Close();
  }
}
BENCHMARK(BM_RelayTunnelSetup)->UseRealTime();

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_RelayIdleTunnels(benchmark::State& state) {
  QuietLogs();
  RelayFixture f;
  if (!f.Up()) return state.SkipWithError("relay set-up failed");
  const int before = testsupport::ThreadCount();
  std::vector<std::pair<base::ConnPtr, base::ConnPtr>> tunnels;
  const std::array<uint8_t, 3> bytes{1, 2, 3};
  std::array<uint8_t, 3> got{};
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto t = f.Tunnel();
    if (!t.first || !t.second || !t.first->Write(bytes) || !base::ReadFull(*t.second, got) ||
        !t.second->Write(bytes) || !base::ReadFull(*t.first, got))
      return state.SkipWithError("tunnel failed");
    tunnels.push_back(std::move(t));
  }
  constexpr auto kIdle = std::chrono::seconds(2);
  double cpu = 0;
  for (auto _ : state) {
    const double start = CPUSeconds();
    std::this_thread::sleep_for(kIdle);
    cpu = CPUSeconds() - start;
  }
  state.counters["threads_added"] = testsupport::ThreadCount() - before;
  state.counters["idle_cpu_pct"] = 100 * cpu / std::chrono::duration<double>(kIdle).count();
  for (auto& [a, b] : tunnels) {
    (void)a->Close();
    (void)b->Close();
  }
}
BENCHMARK(BM_RelayIdleTunnels)->Arg(100)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
