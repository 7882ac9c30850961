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
// - UDPFlowBurst: a member's burst of new UDP flows, 256 per iteration from a new source
//   address, each answered by a loopback echo host; the flows stay (30 s idle time-out).
//   Reports flows a second and the threads the process gained over the run. Goal: a fixed few
//   threads, not one per flow (it was one per flow: 2,048 flows, 2,048 threads).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/net.h"
#include "p2p-vendral/gateway/forwarder.h"
#include "p2p-vendral/gateway/test_member.h"
#include "p2p-vendral/routing/router.h"
#include "tests/support/threads.h"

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

class CountingSender : public NullSender {
 public:
  base::Status SendZeroCopy(const std::string&, std::span<const uint8_t>, size_t, size_t) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return base::Ok();
  }
  std::atomic<uint64_t> sent{0};
};

void BM_UDPFlowBurst(benchmark::State& state) {
  auto echo = base::ListenUDP("127.0.0.2:0");
  if (!echo) {
    state.SkipWithError("listen");
    return;
  }
  std::thread echoer([c = *echo] {
    std::vector<uint8_t> b(2048);
    for (;;) {
      base::SockAddr from;
      auto r = c->ReadFrom(b, &from);
      if (!r) return;
      (void)c->WriteTo({b.data(), *r}, from);
    }
  });
  auto router = vendral::routing::Router::NewRouter();
  (void)router->AddRoute(*base::IPPrefix::Parse("10.26.0.0/16"), "peerA");
  auto sender = std::make_shared<CountingSender>();
  GatewayOptions opts;
  opts.max_udp_flows = 1 << 16;
  opts.max_udp_flows_per_member = 256;
  auto fw = GatewayForwarder::NewGatewayForwarder(vendral::logger::Logger(), {{"127.0.0.0/8", 0}}, router, sender,
                                                  base::Clock::Real(), opts);
  if (!fw->Start()) {
    state.SkipWithError("start");
    return;
  }
  const int before = vendral::testsupport::ThreadCount();
  int most = before;
  constexpr int kFlows = 256;
  uint16_t member = 0;
  uint64_t want = 0;
  std::vector<uint8_t> payload(64, 0x5a);
  for (auto _ : state) {
    ++member;
    const IPv4 src{10, 26, static_cast<uint8_t>(member >> 8), static_cast<uint8_t>(member & 0xff)};
    for (int i = 0; i < kFlows; ++i) {
      auto pkt = BuildUDPPacket(src, {127, 0, 0, 2}, static_cast<uint16_t>(10000 + i), (*echo)->LocalPort(), payload);
      std::vector<uint8_t> buf(16 + pkt.size());
      std::copy(pkt.begin(), pkt.end(), buf.begin() + 16);
      fw->Intercept(buf, 16, pkt.size());
    }
    want += kFlows;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sender->sent.load() < want && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    most = std::max(most, vendral::testsupport::ThreadCount());
    if (sender->sent.load() < want) {
      state.SkipWithError("answers missing");
      break;
    }
  }
  state.counters["flows_per_s"] = benchmark::Counter(static_cast<double>(want), benchmark::Counter::kIsRate);
  state.counters["threads_added"] = most - before;
  (void)fw->Close();
  (void)(*echo)->Close();
  echoer.join();
}
BENCHMARK(BM_UDPFlowBurst)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
