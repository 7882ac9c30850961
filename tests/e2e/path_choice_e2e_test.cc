// Which of a peer's direct sessions carries its traffic on a lossy link: two connection
// managers in two namespaces joined by a router that delays every packet and drops a share of
// them, connected over tcp and kcp at once (as the desktop client runs the daemon, every
// transport on).
//
//   <p>a eth0 198.51.100.1 ---- router (link emulator, nftables drop) ---- eth0 203.0.113.1 <p>b
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p-vendral/connection/peer_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace vendral::connection {
namespace {

using namespace testing;
using testsupport::InNetns;
using testsupport::LinkPath;

// Sends about `bytes` from b to a along b's primary path, in packets of a 1,400-byte tunnel.
void SendAlongThePath(PeerNode& b, const std::string& peer, size_t bytes) {
  std::string packet(1400, 'x');
  packet[0] = 0x45;
  for (size_t sent = 0; sent < bytes; sent += packet.size()) {
    (void)b.m->SendZeroCopy(peer, Bytes(packet), 0, packet.size());
    if ((sent / packet.size()) % 8 == 7) std::this_thread::sleep_for(2ms);  // paced, not a flood
  }
}

// Two nodes in the two ends of a path through the router, each listening on tcp, kcp and ws, with
// loss-based congestion control in the ends as on the desktops the client runs on (this host's
// own default, bbr, ignores random loss). `a` trusts `b`; `b` trusts `a` when told.
struct TwoEnds {
  // A path of 2 ms each way losing `lossPct` % in each direction.
  static LinkPath::Options Lossy(int lossPct) {
    LinkPath::Options o;
    o.delay_ms = 2;
    o.loss_pct = lossPct;
    return o;
  }
  explicit TwoEnds(int lossPct, bool bTrustsA = true) : TwoEnds(Lossy(lossPct), bTrustsA) {}
  explicit TwoEnds(LinkPath::Options o, bool bTrustsA = true) {
    if (!testsupport::CanUseTun()) return;
    o.prefix = fmt::format("pc{}-", getpid() % 100000);
    o.linkemu = LINKEMU_PATH;
    auto p = LinkPath::Create(o);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    path = std::move(*p);
    for (const auto& ns : {path->A(), path->B()}) {
      auto st = testsupport::ExecIn(ns, {"sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=reno"});
      EXPECT_TRUE(st) << st.error().Message();
    }
    InNetns(path->A(), [&] { a = std::make_unique<PeerNode>(); });
    InNetns(path->B(), [&] { b = std::make_unique<PeerNode>(); });
    a->id.Trust(b->id);
    if (bTrustsA) b->id.Trust(a->id);
    bool listening = true;
    InNetns(path->A(), [&] {
      for (const char* proto : {"tcp", "kcp", "ws"})
        listening = listening && a->m->ListenWithOptions(proto, std::string(LinkPath::kAddrA) + ":0", {});
    });
    InNetns(path->B(), [&] {
      for (const char* proto : {"tcp", "kcp", "ws"})
        listening = listening && b->m->ListenWithOptions(proto, std::string(LinkPath::kAddrB) + ":0", {});
    });
    EXPECT_TRUE(listening);
  }
  ~TwoEnds() {
    b.reset();
    a.reset();
  }
  // `n`'s configuration as its peers see it: its tcp, kcp and ws addresses.
  static config::PeerConfig ConfigOf(PeerNode& n) {
    config::PeerConfig p;
    p.ID = n.id.id;
    for (const char* proto : {"tcp", "kcp", "ws"})
      p.Addresses.push_back(std::string(proto) + "://" + n.m->ListenerAddress(proto));
    return p;
  }
  // The active direct session of `over` that `on` holds to `peer`, if any.
  static SessionPtr SessionOver(PeerNode& on, const std::string& peer, const std::string& over) {
    for (const auto& s : on.m->directSessions(peer))
      if (s->IsActive() && s->Protocol() == over) return s;
    return nullptr;
  }
  std::unique_ptr<LinkPath> path;
  std::unique_ptr<PeerNode> a, b;
};

// On a link that loses a few percent of its packets a single TCP flow carries a small fraction
// of what kcp carries (TCP halves its window on every loss). The round trips of the two sessions
// differ by a millisecond or so, tcp's often the lower, and by that alone the path settled on
// tcp, or swung back to it from kcp on its next pong. The round trips are given here (tcp 1 ms
// lower, ws half a millisecond); the loss is the link's, measured on the real sessions.
TEST(PathChoiceNetns, LossSeenOnTcpHandsThePathToKcpDespiteALowerRoundTrip) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  TwoEnds e(2);
  ASSERT_TRUE(e.a && e.b);
  auto& a = e.a;
  auto& b = e.b;
  const config::PeerConfig peerA = TwoEnds::ConfigOf(*a);
  b->Configure(peerA);
  const std::string peer = a->id.id;

  // One session over each transport, dialled one after the other (a connect run keeps what
  // arrives late only when the timing allows).
  SessionPtr tcp, kcp, ws;
  InNetns(e.path->B(), [&] {
    for (auto [s, addr] : {std::pair{&tcp, peerA.Addresses[0]}, {&kcp, peerA.Addresses[1]}, {&ws, peerA.Addresses[2]}}) {
      // A lost SYN or two can time a dial out on this link: dialled again.
      auto d = b->m->dialDirect(peer, addr);
      for (int again = 0; !d && again < 3; ++again) d = b->m->dialDirect(peer, addr);
      ASSERT_TRUE(d) << addr << ": " << d.error().Message();
      *s = *d;
    }
  });
  ASSERT_TRUE(tcp && kcp && ws);
  ASSERT_EQ(b->m->directSessions(peer).size(), 3u);
  // Many samples each, so that the odd real ping of the health loop moves no mean.
  for (int i = 0; i < 2000; ++i) {
    tcp->UpdateRTT(5ms, base::Clock::Real().WallNow());
    ws->UpdateRTT(5500us, base::Clock::Real().WallNow());
    kcp->UpdateRTT(6ms, base::Clock::Real().WallNow());
  }

  // tcp carries the traffic first and shows the link's loss.
  ASSERT_TRUE(b->m->promoteDirectSessionIfReady(peer, tcp, "test"));
  ASSERT_EQ(b->m->primarySession(peer), tcp);
  ASSERT_TRUE(Eventually([&] {
    SendAlongThePath(*b, peer, 256 << 10);
    return tcp->MeasureLoss().has_value();
  }, 60s)) << "no loss measured on tcp";
  EXPECT_GT(*tcp->MeasureLoss(), 0.005);

  // kcp's pong: it takes the path although its round trip is the longer one. ws, idle, crosses
  // the same lossy path as tcp: its pong, with the lower round trip, does not take it (compared
  // with kcp alone, neither had lost anything yet, and the path went on to ws).
  EXPECT_TRUE(b->m->promoteDirectSessionIfReady(peer, kcp, "control_pong"));
  ASSERT_EQ(b->m->primarySession(peer), kcp) << b->m->describePeerSessionState(peer);
  EXPECT_FALSE(b->m->promoteDirectSessionIfReady(peer, ws, "control_pong"));
  ASSERT_EQ(b->m->primarySession(peer), kcp) << b->m->describePeerSessionState(peer);

  // kcp carries the traffic now and shows the same loss; tcp, idle, keeps what it showed. Its
  // pongs, with the lower round trip, must not take the path back.
  ASSERT_TRUE(Eventually([&] {
    SendAlongThePath(*b, peer, 256 << 10);
    return kcp->MeasureLoss().has_value();
  }, 60s)) << "no loss measured on kcp";
  for (int i = 0; i < 3; ++i) {
    for (const auto& other : {tcp, ws})
      EXPECT_FALSE(b->m->promoteDirectSessionIfReady(peer, other, "control_pong"))
          << other->Protocol() << "; loss: kcp " << kcp->MeasureLoss().value_or(-1) << ", tcp "
          << tcp->MeasureLoss().value_or(-1);
    EXPECT_EQ(b->m->primarySession(peer), kcp) << b->m->describePeerSessionState(peer);
    SendAlongThePath(*b, peer, 256 << 10);
  }
}

// Right after connecting the path is on tcp (a clean link's choice: nothing has shown loss yet).
// Once traffic flows over a lossy link, tcp's counters show the loss within a second or so, but
// the comparison came only with a pong of the primary, and those come with the health pings,
// 10 s apart: a transfer ran on tcp for 9 s, at a fraction of kcp's rate. Nothing in the test
// pings or promotes; the path must be on kcp within a few seconds of the traffic's start.
TEST(PathChoiceNetns, TheLossOfTrafficOnTcpHandsThePathToKcpWithinSeconds) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  TwoEnds e(2);
  ASSERT_TRUE(e.a && e.b);
  const config::PeerConfig peerA = TwoEnds::ConfigOf(*e.a);
  e.b->Configure(peerA);
  const std::string peer = peerA.ID;
  SessionPtr tcp, kcp;
  InNetns(e.path->B(), [&] {
    for (auto [s, addr] : {std::pair{&tcp, peerA.Addresses[0]}, {&kcp, peerA.Addresses[1]}}) {
      auto d = e.b->m->dialDirect(peer, addr);
      for (int again = 0; !d && again < 3; ++again) d = e.b->m->dialDirect(peer, addr);
      ASSERT_TRUE(d) << addr << ": " << d.error().Message();
      *s = *d;
    }
  });
  ASSERT_TRUE(tcp && kcp);
  tcp->UpdateRTT(5ms, base::Clock::Real().WallNow());
  kcp->UpdateRTT(6ms, base::Clock::Real().WallNow());
  ASSERT_TRUE(e.b->m->promoteDirectSessionIfReady(peer, tcp, "test"));
  ASSERT_EQ(e.b->m->primarySession(peer), tcp);

  EXPECT_TRUE(Eventually([&] {
    SendAlongThePath(*e.b, peer, 64 << 10);
    return e.b->m->primarySession(peer) == kcp;
  }, 5s)) << e.b->m->describePeerSessionState(peer);
}

// A path that drops longer packets without a word (no ICMP: a black hole for them) strands a
// TCP-based session on its first full-size segment: it resends it in ever longer intervals,
// its pings wait behind it, and it sends too little for any loss to be measured. Taken for a
// clean link, it kept the path over kcp, whose datagrams fit (the tunnel carried nothing).
TEST(PathChoiceNetns, TcpStuckInABlackHoleHandsThePathToKcp) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  TwoEnds e(0);
  ASSERT_TRUE(e.a && e.b);
  const config::PeerConfig peerA = TwoEnds::ConfigOf(*e.a);
  const std::string peer = peerA.ID;
  SessionPtr tcp, kcp;
  InNetns(e.path->B(), [&] {
    for (auto [s, addr] : {std::pair{&tcp, peerA.Addresses[0]}, {&kcp, peerA.Addresses[1]}}) {
      auto d = e.b->m->dialDirect(peer, addr);
      ASSERT_TRUE(d) << addr << ": " << d.error().Message();
      *s = *d;
    }
  });
  ASSERT_TRUE(tcp && kcp);
  for (int i = 0; i < 2000; ++i) {
    tcp->UpdateRTT(5ms, base::Clock::Real().WallNow());
    kcp->UpdateRTT(6ms, base::Clock::Real().WallNow());
  }
  ASSERT_TRUE(e.b->m->promoteDirectSessionIfReady(peer, tcp, "test"));
  ASSERT_EQ(e.b->m->primarySession(peer), tcp);

  // From now on the router passes nothing of tcp longer than 1,000 bytes.
  for (const std::vector<std::string>& cmd : {
           std::vector<std::string>{"nft", "add", "table", "inet", "blackhole"},
           {"nft", "add", "chain", "inet", "blackhole", "narrow", "{ type filter hook forward priority 0; }"},
           {"nft", "add", "rule", "inet", "blackhole", "narrow", "meta", "l4proto", "tcp", "ip", "length", ">", "1000",
            "drop"}}) {
    auto st = testsupport::ExecIn(e.path->Router(), cmd);
    ASSERT_TRUE(st) << st.error().Message();
  }
  ASSERT_TRUE(Eventually([&] {
    SendAlongThePath(*e.b, peer, 64 << 10);
    auto c = tcp->Delivery();
    return c && stalled(*c);
  }, 30s)) << "tcp never stuck";
  EXPECT_FALSE(tcp->MeasureLoss().has_value());

  // kcp's pong hands it the path.
  EXPECT_TRUE(e.b->m->promoteDirectSessionIfReady(peer, kcp, "control_pong"));
  EXPECT_EQ(e.b->m->primarySession(peer), kcp) << e.b->m->describePeerSessionState(peer);
}

// A peer that dials in before it is known here has its dials refused until its key arrives;
// in the desktop client's set-up that is the usual order (the directory reaches one daemon
// first), and whichever of its transports came too early (kcp, whose handshake is the
// quickest) stayed missing: once one dial got through, the other side's own connect stopped
// at the active primary. The path then had no kcp session to move to when the link turned
// lossy. The connect of the side that learns of the peer late dials what is missing.
TEST(PathChoiceNetns, PeerWhoseKcpDialCameTooEarlyStillGetsAKcpSession) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  TwoEnds e(0, /*bTrustsA=*/false);
  ASSERT_TRUE(e.a && e.b);
  const config::PeerConfig peerA = TwoEnds::ConfigOf(*e.a), peerB = TwoEnds::ConfigOf(*e.b);
  InNetns(e.path->A(), [&] {
    auto k = e.a->m->dialDirect(peerB.ID, peerB.Addresses[1]);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), "handshake rejected by server");
  });
  e.b->id.Trust(e.a->id);
  InNetns(e.path->A(), [&] {
    auto t = e.a->m->dialDirect(peerB.ID, peerB.Addresses[0]);
    ASSERT_TRUE(t) << t.error().Message();
  });
  ASSERT_TRUE(Eventually([&] { return e.b->m->IsConnected(peerA.ID); }, 10s));
  InNetns(e.path->B(), [&] { ASSERT_TRUE(e.b->m->Connect(peerA.ID, peerA)); });

  // Both ends hold a kcp session, and each end's probe ping came back over it.
  for (auto [on, peer] : {std::pair{e.a.get(), peerB.ID}, std::pair{e.b.get(), peerA.ID}}) {
    EXPECT_TRUE(Eventually([&, on = on, peer = peer] {
      auto s = TwoEnds::SessionOver(*on, peer, "kcp");
      return s && s->GetAvgRTT() > std::chrono::nanoseconds(0);
    }, 30s)) << on->m->describePeerSessionState(peer);
  }
}

// The sessions `b`, told of `a`, dials to it over the given transports, in that order (a lost
// SYN or two can time a dial out on a lossy or jittery link: dialled again).
std::vector<SessionPtr> DialFromB(TwoEnds& e, const std::vector<std::string>& protos) {
  e.b->Configure(TwoEnds::ConfigOf(*e.a));
  std::vector<SessionPtr> got;
  InNetns(e.path->B(), [&] {
    for (const auto& proto : protos) {
      const std::string addr = proto + "://" + e.a->m->ListenerAddress(proto);
      auto d = e.b->m->dialDirect(e.a->id.id, addr);
      for (int again = 0; !d && again < 3; ++again) d = e.b->m->dialDirect(e.a->id.id, addr);
      EXPECT_TRUE(d) << addr << ": " << (d ? "" : d.error().Message());
      got.push_back(d ? *d : nullptr);
    }
  });
  return got;
}

// Traffic from b to a on tcp until tcp has resent segments and a loss window has closed: the
// resends must not read as loss of the path, and kcp's pong does not take it.
void ResendsAreNoLossOfThePath(LinkPath::Options link) {
  TwoEnds e(link);
  ASSERT_TRUE(e.a && e.b);
  const std::string peer = e.a->id.id;
  auto s = DialFromB(e, {"tcp", "kcp"});
  ASSERT_TRUE(s[0] && s[1]);
  const SessionPtr tcp = s[0], kcp = s[1];
  tcp->UpdateRTT(20ms, base::Clock::Real().WallNow());
  ASSERT_TRUE(e.b->m->promoteDirectSessionIfReady(peer, tcp, "test"));

  ASSERT_TRUE(Eventually([&] {
    SendAlongThePath(*e.b, peer, 128 << 10);
    auto c = tcp->Delivery();
    return c && c->resent > 0 && tcp->MeasureLoss().has_value();
  }, 60s)) << "tcp resent nothing";
  const auto c = *tcp->Delivery();
  EXPECT_FALSE(lossShown(tcp->MeasureLoss()))
      << "loss " << *tcp->MeasureLoss() << ": sent " << c.sent << ", resent " << c.resent << ", of them spurious "
      << c.spurious << "; round trip " << c.rtt.count() << " us +- " << c.rttVar.count() << ", least "
      << c.minRtt.count();
  kcp->UpdateRTT(21ms, base::Clock::Real().WallNow());
  EXPECT_FALSE(e.b->m->promoteDirectSessionIfReady(peer, kcp, "control_pong"));
  EXPECT_EQ(e.b->m->primarySession(peer), tcp) << e.b->m->describePeerSessionState(peer);
}

// A quarter of the packets held 10 ms longer, nothing lost. TCP resends a held segment before
// its reordering window has grown, and the receiver reports each such segment it got twice;
// counted as loss, those retransmissions read as a lossy link and handed the path to kcp,
// though on such a link a TCP flow, once its window has adapted, carries as much as on a clean
// one (the bench's reordering cell).
TEST(PathChoiceNetns, ReorderingIsNotReadAsLoss) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  ResendsAreNoLossOfThePath(LinkPath::Options{.delay_ms = 10, .reorder_pct = 25, .reorder_ms = 10});
}

// A bottleneck of 20 Mbit/s from b to a behind a 50 ms queue, nothing lost at random. The tcp
// flow that fills it loses a burst of segments each time the queue overflows; read as loss of
// the path (half a percent and more over a short window), they handed the path to kcp, which
// meets the same bottleneck and carried 41-45 % as much on the bench's slow-return cell.
TEST(PathChoiceNetns, ABottleneckIsNotReadAsLoss) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  ResendsAreNoLossOfThePath(LinkPath::Options{.delay_ms = 10, .rate_b_to_a_mbit = 20, .queue_ms = 50});
}

// 20 +- 15 ms each way: packets overtake each other all the time and the round trips swing
// between 10 and 70 ms. Every estimate swings with them (round trips of alike transports, TCP's
// resends before its reordering window grew, kcp's resends of datagrams that only came late),
// and the path switched four times in 42 s, each switch costing the flow its window. Over a
// window of traffic as long as the dwell, every session pinged often (each pong is a
// comparison; the loss watch and the health pings at work beside), the comparisons switch the
// path once at most. (A primary that stops answering on this loaded machine gives way at once,
// which is no comparison and not counted.)
TEST(PathChoiceNetns, AJitteryPathSwitchesOnceAtMost) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  TwoEnds e(LinkPath::Options{.delay_ms = 20, .jitter_ms = 15});
  ASSERT_TRUE(e.a && e.b);
  const std::string peer = e.a->id.id;
  auto s = DialFromB(e, {"tcp", "kcp", "ws"});
  ASSERT_TRUE(s[0] && s[1] && s[2]);
  s[0]->UpdateRTT(40ms, base::Clock::Real().WallNow());
  ASSERT_TRUE(e.b->m->promoteDirectSessionIfReady(peer, s[0], "test"));

  testsupport::LogCapture logs;
  const auto until = std::chrono::steady_clock::now() + kMinDwell - 1s;
  while (std::chrono::steady_clock::now() < until) {
    SendAlongThePath(*e.b, peer, 64 << 10);
    e.b->m->PingStreams();
  }
  const std::string switched = "Peer primary path selected: peer=" + logger::FormatPeerID(peer);
  std::vector<std::string> switches;
  for (const auto& r : logs.Records())
    if (r.Message.starts_with(switched) && r.Message.find("reason=control_pong") != std::string::npos &&
        r.Message.find("from=none") == std::string::npos)
      switches.push_back(r.Message);
  EXPECT_LE(switches.size(), 1u) << fmt::format("{}", fmt::join(switches, "\n"));
}

// A slow return path: 2 Mbit/s from b to a behind a 50 ms queue. A burst that b's tunnel hands
// to a tcp or ws session all at once used to wait in the kernel's socket buffer (4 MiB there,
// 16 s of this link) in front of every packet sent after it, a ping's echo among them; the
// link now keeps little unsent in the kernel, and what waits in the session's own queue longer
// than a moment is dropped (the transfer it belongs to sends it again). So the first packet
// sent after the burst arrives behind a small part of it.
TEST(PathChoiceNetns, ASlowReturnPathHoldsLittleOfABurst) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  constexpr size_t kPacket = 1400, kBurst = 2 << 20;
  for (const std::string proto : {"tcp", "ws"}) {
    SCOPED_TRACE(proto);
    TwoEnds e(LinkPath::Options{.delay_ms = 10, .rate_b_to_a_mbit = 2, .queue_ms = 50});
    ASSERT_TRUE(e.a && e.b);
    const std::string peer = e.a->id.id;
    auto s = DialFromB(e, {proto});
    ASSERT_TRUE(s[0]);
    s[0]->UpdateRTT(20ms, base::Clock::Real().WallNow());
    ASSERT_TRUE(e.b->m->promoteDirectSessionIfReady(peer, s[0], "test"));
    ASSERT_TRUE(DeliversEventually(*e.b, *e.a, "\x45 warm"));

    // a counts the burst's packets that arrive before the first marker.
    std::atomic<size_t> before{0};
    std::atomic<bool> marked{false}, stop{false};
    std::thread reader([&] {
      std::optional<std::string> got;
      while (!stop) {
        if (e.a->received.RecvFor(got, 10ms) != base::ChanStatus::kOk) continue;
        if (got->size() == kPacket && (*got)[1] == 'm') marked = true;
        if (got->size() == kPacket && (*got)[1] == 'b' && !marked) ++before;
      }
    });
    std::string burst(kPacket, 'b'), marker(kPacket, 'm');
    burst[0] = marker[0] = 0x45;
    size_t taken = 0;
    for (size_t sent = 0; sent < kBurst; sent += kPacket)
      if (e.b->m->SendZeroCopy(peer, Bytes(burst), 0, kPacket)) ++taken;
    // Markers until one arrives (a marker may itself be dropped behind the burst), ten a second
    // at most: more would make a queue of their own.
    auto next = std::chrono::steady_clock::now();
    const bool arrived = Eventually([&] {
      if (std::chrono::steady_clock::now() >= next) {
        (void)e.b->m->SendZeroCopy(peer, Bytes(marker), 0, kPacket);
        next = std::chrono::steady_clock::now() + 100ms;
      }
      return marked.load();
    }, 60s);
    stop = true;
    reader.join();
    ASSERT_TRUE(arrived) << "no marker arrived";
    EXPECT_LT(before * kPacket, kBurst / 8) << before << " of the " << taken << " packets the tunnel took went first";
    EXPECT_EQ(e.b->m->primarySession(peer), s[0]) << "the path moved: another link was measured";
  }
}

}  // namespace
}  // namespace vendral::connection
