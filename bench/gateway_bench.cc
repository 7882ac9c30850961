// LAN gateway hot paths.
//
// - InterceptMiss: every packet a peer sends passes Intercept before it reaches the TUN
//   adapter; for packets not meant for the LAN it must cost next to nothing. Goal: under
//   100 ns per packet.
// - BuildUDPReply: one UDP answer from the LAN built into a member's packet (header,
//   pseudo-header checksum). Goal: under 1 µs for 1,400 bytes.
// - TCPProxyLANToMember: bulk data from a LAN host through the user-space stack to a member
//   that acknowledges every segment (loopback LAN host, in-memory member). The member here is
//   the test's own minimal TCP, one locked queue hop per segment, so the figure is a floor
//   for the stack and bridge, not a network rate. Goal: at least 30 MB/s.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/net.h"
#include "p2p-vendral/gateway/forwarder.h"
#include "p2p-vendral/gateway/test_member.h"
#include "p2p-vendral/routing/router.h"

namespace {

using namespace vendral::gateway;

class NullSender : public PeerSender {
 public:
  base::Status SendZeroCopy(const std::string&, std::span<const uint8_t>, size_t, size_t) override {
    return base::Ok();
  }
  base::Status SendBatch(const std::string&, std::span<const std::span<const uint8_t>>, std::span<const size_t>,
                         std::span<const size_t>) override {
    return base::Ok();
  }
};

void BM_InterceptMiss(benchmark::State& state) {
  auto fw = GatewayForwarder::NewGatewayForwarder(vendral::logger::Logger(), {{"192.168.1.0/24", 0}},
                                                  vendral::routing::Router::NewRouter(),
                                                  std::make_shared<NullSender>());
  std::vector<uint8_t> payload(1200);
  auto pkt = BuildUDPPacket({10, 26, 0, 2}, {10, 26, 0, 9}, 5000, 53, payload);
  std::vector<uint8_t> buf(16 + pkt.size());
  std::copy(pkt.begin(), pkt.end(), buf.begin() + 16);
  for (auto _ : state) benchmark::DoNotOptimize(fw->Intercept(buf, 16, pkt.size()));
  (void)fw->Close();
}
BENCHMARK(BM_InterceptMiss);

void BM_BuildUDPReply(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(BuildUDPPacket({192, 168, 1, 20}, {10, 26, 0, 2}, 53, 5000, payload));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildUDPReply)->Arg(64)->Arg(1400);

void BM_TCPProxyLANToMember(benchmark::State& state) {
  testing::PacketLog out;
  auto proxy = TCPProxy::NewTCPProxy(vendral::logger::Logger(), [&](std::span<const uint8_t> p) { out.Add(p); });
  if (!proxy) {
    state.SkipWithError("proxy");
    return;
  }
  auto l = base::ListenTCP("127.0.0.2:0");
  if (!l) {
    state.SkipWithError("listen");
    return;
  }
  std::shared_ptr<base::SocketConn> lan;
  std::thread acc([&] {
    auto c = (*l)->AcceptSocket();
    if (c) lan = *c;
  });
  testing::MemberTCP m([&](std::span<const uint8_t> p) { (*proxy)->HandleIPv4(p); }, out, {10, 26, 0, 2}, 42000,
                       {127, 0, 0, 2}, (*l)->Port());
  bool ok = m.Connect();
  acc.join();
  if (!ok || !lan) {
    state.SkipWithError("connect");
    return;
  }
  const size_t chunk = 1 << 20;
  std::vector<uint8_t> data(chunk, 0x42);
  for (auto _ : state) {
    std::thread w([&] { (void)lan->Write(data); });
    auto got = m.Read(chunk);
    w.join();
    if (got.size() != chunk) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk));
  (*proxy)->Close();
}
BENCHMARK(BM_TCPProxyLANToMember)->Unit(benchmark::kMillisecond);

}  // namespace
