// KCP with error correction: the Reed-Solomon coder, the protocol engine, and KCP beside TCP
// on one path between two namespaces through the link emulator.
//
// Goals (checked by the counters `goal_met`):
//   - Reed-Solomon encode of 10 + 1 shards: at least 1 GB/s of data on one core;
//   - KCP at least 0.5x TCP throughput on a clean link;
//   - KCP at least 2x TCP with 5% loss and 20 ms delay each way.
// The namespace cases need root; without it they are skipped with a message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/transport/kcp/fec.h"
#include "p2p-vendral/transport/kcp/kcp.h"
#include "p2p-vendral/transport/kcp/reedsolomon.h"
#include "p2p-vendral/transport/kcp/transport.h"
#include "tests/support/netns.h"

namespace kcp = vendral::transport::kcp;
namespace tt = vendral::testsupport;
using namespace std::chrono_literals;

namespace {

void BM_ReedSolomonEncode(benchmark::State& state) {
  auto rs = *kcp::ReedSolomon::New(10, 1);
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> shards(11, std::vector<uint8_t>(size));
  std::mt19937 rng(1);
  for (int i = 0; i < 10; i++)
    for (auto& b : shards[i]) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());
  for (auto _ : state) {
    rs.Encode(ptrs, size);
    benchmark::DoNotOptimize(shards[10].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * size));
  const double gbps = static_cast<double>(state.iterations() * 10 * size);
  state.counters["data_GBps"] = benchmark::Counter(gbps / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReedSolomonEncode)->Arg(1342)->Arg(65536);

void BM_ReedSolomonRebuildOne(benchmark::State& state) {
  auto rs = *kcp::ReedSolomon::New(10, 1);
  const size_t size = 1342;
  std::vector<std::vector<uint8_t>> shards(11, std::vector<uint8_t>(size, 7));
  std::vector<uint8_t*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());
  rs.Encode(ptrs, size);
  bool present[11];
  for (auto& p : present) p = true;
  present[4] = false;
  for (auto _ : state) {
    (void)rs.ReconstructData(ptrs, std::span<const bool>(present, 11), size);
    benchmark::DoNotOptimize(shards[4].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * size));
}
BENCHMARK(BM_ReedSolomonRebuildOne);

// Two engines joined in memory (no loss): the cost of segmenting, acknowledging and reassembling.
void BM_KCPEngineTransfer(benchmark::State& state) {
  std::deque<std::vector<uint8_t>> to_b, to_a;
  kcp::KCP a(1, [&](const uint8_t* d, size_t n) { to_b.emplace_back(d, d + n); });
  kcp::KCP b(1, [&](const uint8_t* d, size_t n) { to_a.emplace_back(d, d + n); });
  for (kcp::KCP* k : {&a, &b}) {
    k->SetNoDelay(1, 10, 2, 1);
    k->SetWndSize(1024, 1024);
    k->SetMtu(1342);
    k->SetStream(true);
  }
  std::vector<uint8_t> chunk(64 * 1024, 0x5A), out(64 * 1024);
  uint32_t now = 0;
  for (auto _ : state) {
    a.Send(chunk);
    a.Flush(false, ++now);
    while (!to_b.empty()) {
      b.Input(to_b.front(), true, true, now);
      to_b.pop_front();
    }
    b.Flush(true, now);
    while (!to_a.empty()) {
      a.Input(to_a.front(), true, true, now);
      to_a.pop_front();
    }
    while (b.Recv(out) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_KCPEngineTransfer);

std::string LinkEmu() {
  if (const char* e = getenv("VENDRAL_LINKEMU")) return e;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tests/tools/vendral_linkemu").string();
}

// Bytes the receiver got within `d`, divided by `d`, in MB/s. The writer writes as fast as it
// may until the same moment.
double Measure(base::Conn& writer, base::Conn& reader, std::chrono::seconds d) {
  const auto end = base::SteadyClock::now() + d;
  std::atomic<uint64_t> got{0};
  std::thread r([&] {
    (void)reader.SetReadDeadline(end);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = reader.Read(buf);
      if (!n) return;
      got += *n;
    }
  });
  (void)writer.SetWriteDeadline(end);
  std::vector<uint8_t> chunk(65536, 0xA5);
  while (base::SteadyClock::now() < end)
    if (!writer.Write(chunk)) break;
  r.join();
  return static_cast<double>(got.load()) / 1e6 / static_cast<double>(d.count());
}

struct PathResult {
  double kcp_MBps = 0, tcp_MBps = 0;
  kcp::UDPSession::Stats sender, receiver;
  uint64_t queue_drops = 0;  // datagrams the receiving endpoint's full queue refused
};

base::Result<PathResult> RunPath(double delay_ms, int loss_pct, std::chrono::seconds d) {
  tt::LinkPath::Options o;
  o.prefix = "k5b" + std::to_string(getpid() % 100000);
  o.linkemu = LinkEmu();
  o.delay_ms = delay_ms;
  o.loss_pct = loss_pct;
  auto path = tt::LinkPath::Create(o);
  if (!path) return base::Fail(path.error());
  PathResult res;
  const std::string target_kcp = std::string(tt::LinkPath::kAddrB) + ":4100";
  const std::string target_tcp = std::string(tt::LinkPath::kAddrB) + ":4101";

  // KCP
  std::shared_ptr<kcp::Transport> server, client;
  base::ListenerPtr kl;
  tt::InNetns((*path)->B(), [&] {
    server = kcp::Transport::NewTransport(kcp::DefaultConfig());
    if (auto l = server->Listen(target_kcp)) kl = *l;
  });
  tt::InNetns((*path)->A(), [&] {
    client = kcp::Transport::NewTransport(kcp::DefaultConfig());
    (void)client->Bind("0.0.0.0:0");
  });
  if (!kl) return base::Fail("kcp listen failed");
  auto kc = client->Dial(target_kcp);
  if (!kc) return base::Fail(kc.error());
  // KCP has no set-up on the wire: the first byte creates the inbound session.
  const uint8_t hello = 0;
  (void)(*kc)->Write(std::span<const uint8_t>(&hello, 1));
  auto ks = kl->Accept();
  if (!ks) return base::Fail(ks.error());
  uint8_t one;
  (void)(*ks)->Read(std::span<uint8_t>(&one, 1));
  res.kcp_MBps = Measure(**kc, **ks, d);
  if (auto* k = dynamic_cast<kcp::kcpConn*>(kc->get())) res.sender = k->Session().GetStats();
  if (auto* u = dynamic_cast<kcp::UDPSession*>(ks->get())) res.receiver = u->GetStats();
  if (auto l = server->Mux()->ListenerConn()) res.queue_drops = l->Dropped();
  (*kc)->Close();
  (*ks)->Close();
  client->Close();
  server->Close();

  // TCP on the same path
  std::shared_ptr<base::TCPListener> tl;
  tt::InNetns((*path)->B(), [&] {
    if (auto l = base::ListenTCP(target_tcp)) tl = *l;
  });
  if (!tl) return base::Fail("tcp listen failed");
  std::shared_ptr<base::SocketConn> tc;
  std::thread acc([&] {
    if (auto c = tl->AcceptSocket()) tc = *c;
  });
  std::shared_ptr<base::SocketConn> dc;
  tt::InNetns((*path)->A(), [&] {
    if (auto c = base::DialTCP(base::Background(), target_tcp, 10s)) dc = *c;
  });
  acc.join();
  if (!dc || !tc) return base::Fail("tcp connect failed");
  res.tcp_MBps = Measure(*dc, *tc, d);
  dc->Close();
  tc->Close();
  tl->Close();
  return res;
}

// Sessions on the loopback, no emulator: what the stack itself moves.
void BM_KCPLoopback(benchmark::State& state) {
  auto server = kcp::Transport::NewTransport(kcp::DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  auto client = kcp::Transport::NewTransport(kcp::DefaultConfig());
  (void)client->Bind("127.0.0.1:0");
  auto c = client->Dial((*l)->Addr());
  const uint8_t hello = 0;
  (void)(*c)->Write(std::span<const uint8_t>(&hello, 1));
  auto s = (*l)->Accept();
  uint8_t one;
  (void)(*s)->Read(std::span<uint8_t>(&one, 1));
  double mbps = 0;
  for (auto _ : state) mbps = Measure(**c, **s, 3s);
  state.counters["kcp_MBps"] = mbps;
  (*c)->Close();
  (*s)->Close();
}
BENCHMARK(BM_KCPLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void PathBenchmark(benchmark::State& state, double delay_ms, int loss_pct, double goal) {
  if (!tt::CanUseTun()) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  PathResult r;
  for (auto _ : state) {
    auto res = RunPath(delay_ms, loss_pct, 5s);
    if (!res) {
      state.SkipWithError(res.error().Message().c_str());
      return;
    }
    r = *res;
  }
  state.counters["kcp_MBps"] = r.kcp_MBps;
  state.counters["tcp_MBps"] = r.tcp_MBps;
  state.counters["kcp_retransmits"] = static_cast<double>(r.sender.retransmits);
  state.counters["kcp_tx_dropped"] = static_cast<double>(r.sender.tx_dropped);
  state.counters["fec_recovered"] = static_cast<double>(r.receiver.fec_recovered);
  state.counters["rx_queue_drops"] = static_cast<double>(r.queue_drops);
  const double ratio = r.tcp_MBps > 0 ? r.kcp_MBps / r.tcp_MBps : 0;
  state.counters["kcp_to_tcp"] = ratio;
  state.counters["goal"] = goal;
  state.counters["goal_met"] = ratio >= goal ? 1 : 0;
}

void BM_PathClean(benchmark::State& state) { PathBenchmark(state, 0, 0, 0.5); }
void BM_PathLoss5Delay20(benchmark::State& state) { PathBenchmark(state, 20, 5, 2.0); }
BENCHMARK(BM_PathClean)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PathLoss5Delay20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
