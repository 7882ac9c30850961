// KCP with error correction: the Reed-Solomon coder, the protocol engine, and KCP beside TCP
// on one path between two namespaces through the link emulator.
//
// Goals (checked by the counters `goal_met`):
//   - Reed-Solomon encode of 10 + 1 shards: at least 1 GB/s of data on one core;
//   - KCP at least 0.5x TCP throughput on a clean link;
//   - KCP at least 2x TCP with 5% loss and 20 ms delay each way.
// "TCP" is Linux TCP with its default congestion control, CUBIC, set on the socket so that the
// host's choice does not decide the result; TCP with BBR runs beside it for information
// (`tcp_bbr_MBps`, `kcp_to_tcp_bbr`). The flows take turns in three rounds of 3 s each, so a
// change of the machine's load falls on all of them alike; `load_avg_1m` says how busy the
// machine was when the case started.
// The namespace cases need root; without it they are skipped with a message.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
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

// One byte stream under test: a reader task counts what arrives for as long as the flow
// lives; the writer writes only inside the measuring windows.
class Flow {
 public:
  Flow(base::Conn& writer, base::Conn& reader) : writer_(writer), reader_(reader) {
    task_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_.load()) {
        (void)reader_.SetReadDeadline(base::SteadyClock::now() + 200ms);
        auto n = reader_.Read(buf);
        if (n) got_ += *n;
        else if (!n.error().Is(base::ErrTimeout)) return;
      }
    });
  }
  ~Flow() {
    stop_ = true;
    task_.join();
  }

  // Writes as fast as the stream takes it for `d`; returns the bytes delivered meanwhile.
  uint64_t Window(std::chrono::milliseconds d) {
    const uint64_t before = got_.load();
    const auto end = base::SteadyClock::now() + d;
    (void)writer_.SetWriteDeadline(end);
    std::vector<uint8_t> chunk(65536, 0xA5);
    while (base::SteadyClock::now() < end)
      if (!writer_.Write(chunk)) break;
    const uint64_t delivered = got_.load() - before;
    // What is still in flight drains before the next flow takes the path.
    uint64_t last = got_.load();
    for (int i = 0; i < 40; i++) {
      std::this_thread::sleep_for(50ms);
      const uint64_t now = got_.load();
      if (now == last) break;
      last = now;
    }
    return delivered;
  }

 private:
  base::Conn& writer_;
  base::Conn& reader_;
  std::atomic<uint64_t> got_{0};
  std::atomic<bool> stop_{false};
  std::thread task_;
};

struct PathResult {
  double kcp_MBps = 0, cubic_MBps = 0, bbr_MBps = 0;  // bbr: 0 when the kernel lacks it
  kcp::UDPSession::Stats sender, receiver;
  uint64_t queue_drops = 0;  // datagrams the receiving endpoint's full queue refused
};

struct TCPPair {
  std::shared_ptr<base::SocketConn> dialer, accepted;
};

// A TCP connection from A to B whose sender uses the named congestion control.
base::Result<TCPPair> DialTCPPair(const tt::LinkPath& path, const std::string& target, const char* cc) {
  std::shared_ptr<base::TCPListener> tl;
  tt::InNetns(path.B(), [&] {
    if (auto l = base::ListenTCP(target)) tl = *l;
  });
  if (!tl) return base::Fail("tcp listen failed");
  TCPPair p;
  std::thread acc([&] {
    if (auto c = tl->AcceptSocket()) p.accepted = *c;
  });
  tt::InNetns(path.A(), [&] {
    if (auto c = base::DialTCP(base::Background(), target, 10s)) p.dialer = *c;
  });
  acc.join();
  (void)tl->Close();
  if (!p.dialer || !p.accepted) return base::Fail("tcp connect failed");
  const int fd = p.dialer->Poll().Fd();
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(strlen(cc))) != 0)
    return base::Fail(fmt::format("congestion control {} not available", cc));
  return p;
}

// KCP, TCP with CUBIC and TCP with BBR on one path, in interleaved rounds so that a change in
// the machine's load during the run falls on all of them alike.
base::Result<PathResult> RunPath(double delay_ms, int loss_pct, int rounds, std::chrono::milliseconds d) {
  tt::LinkPath::Options o;
  o.prefix = "k5b" + std::to_string(getpid() % 100000);
  o.linkemu = LinkEmu();
  o.delay_ms = delay_ms;
  o.loss_pct = loss_pct;
  auto path = tt::LinkPath::Create(o);
  if (!path) return base::Fail(path.error());
  PathResult res;
  const std::string target_kcp = std::string(tt::LinkPath::kAddrB) + ":4100";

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

  auto cubic = DialTCPPair(**path, std::string(tt::LinkPath::kAddrB) + ":4101", "cubic");
  if (!cubic) return base::Fail(cubic.error());
  auto bbr = DialTCPPair(**path, std::string(tt::LinkPath::kAddrB) + ":4102", "bbr");

  uint64_t kcp_bytes = 0, cubic_bytes = 0, bbr_bytes = 0;
  {
    Flow kf(**kc, **ks), cf(*cubic->dialer, *cubic->accepted);
    std::optional<Flow> bf;
    if (bbr) bf.emplace(*bbr->dialer, *bbr->accepted);
    for (int i = 0; i < rounds; i++) {
      kcp_bytes += kf.Window(d);
      cubic_bytes += cf.Window(d);
      if (bf) bbr_bytes += bf->Window(d);
    }
  }
  const double secs = std::chrono::duration<double>(d).count() * rounds;
  res.kcp_MBps = static_cast<double>(kcp_bytes) / 1e6 / secs;
  res.cubic_MBps = static_cast<double>(cubic_bytes) / 1e6 / secs;
  res.bbr_MBps = static_cast<double>(bbr_bytes) / 1e6 / secs;
  if (auto* k = dynamic_cast<kcp::KCPConn*>(kc->get())) res.sender = k->Session().GetStats();
  if (auto* u = dynamic_cast<kcp::UDPSession*>(ks->get())) res.receiver = u->GetStats();
  if (auto l = server->Mux()->ListenerConn()) res.queue_drops = l->Dropped();
  (void)(*kc)->Close();
  (void)(*ks)->Close();
  (void)client->Close();
  (void)server->Close();
  for (auto* p : {&*cubic, bbr ? &*bbr : nullptr})
    if (p) {
      (void)p->dialer->Close();
      (void)p->accepted->Close();
    }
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
  {
    Flow f(**c, **s);
    for (auto _ : state) mbps = static_cast<double>(f.Window(3s)) / 3e6;
  }
  state.counters["kcp_MBps"] = mbps;
  (void)(*c)->Close();
  (void)(*s)->Close();
}
BENCHMARK(BM_KCPLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The goals compare KCP with TCP as Linux runs it by default (CUBIC), named explicitly so
// that a host configured otherwise does not change the comparison. BBR, which does not read
// random loss as congestion, is measured beside it for information.
void PathBenchmark(benchmark::State& state, double delay_ms, int loss_pct, double goal) {
  if (!tt::CanUseTun()) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  PathResult r;
  for (auto _ : state) {
    auto res = RunPath(delay_ms, loss_pct, 3, 3s);
    if (!res) {
      state.SkipWithError(res.error().Message().c_str());
      return;
    }
    r = *res;
  }
  state.counters["kcp_MBps"] = r.kcp_MBps;
  state.counters["tcp_MBps"] = r.cubic_MBps;
  state.counters["tcp_bbr_MBps"] = r.bbr_MBps;
  state.counters["kcp_retransmits"] = static_cast<double>(r.sender.retransmits);
  state.counters["kcp_timeouts"] = static_cast<double>(r.sender.timeouts);
  state.counters["rx_repeats"] = static_cast<double>(r.receiver.repeats);
  state.counters["kcp_tx_dropped"] = static_cast<double>(r.sender.tx_dropped);
  state.counters["fec_recovered"] = static_cast<double>(r.receiver.fec_recovered);
  state.counters["rx_queue_drops"] = static_cast<double>(r.queue_drops);
  state.counters["load_avg_1m"] = load[0];
  const double ratio = r.cubic_MBps > 0 ? r.kcp_MBps / r.cubic_MBps : 0;
  state.counters["kcp_to_tcp"] = ratio;
  state.counters["kcp_to_tcp_bbr"] = r.bbr_MBps > 0 ? r.kcp_MBps / r.bbr_MBps : 0;
  state.counters["goal"] = goal;
  state.counters["goal_met"] = ratio >= goal ? 1 : 0;
}

void BM_PathClean(benchmark::State& state) { PathBenchmark(state, 0, 0, 0.5); }
void BM_PathLoss5Delay20(benchmark::State& state) { PathBenchmark(state, 20, 5, 2.0); }
BENCHMARK(BM_PathClean)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PathLoss5Delay20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
