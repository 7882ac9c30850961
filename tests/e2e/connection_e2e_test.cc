// Two connection managers in two namespaces joined by a router:
//
//   <p>a eth0 198.51.100.1 ---- router (link emulator, nftables) ---- eth0 203.0.113.1 <p>b
//
// b connects to a over each transport and packets travel both ways; an nftables drop on the
// router makes b's pings fail until the path is given up; 600 ms of delay each way makes every
// pong late, and the session that answers them stays; a new address on b's adapter, seen by the network
// monitor, migrates b's session to a new one from the new address, also when b holds a second
// session to a from the old address, and when b was still looking a up in the directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "p2p-vendral/pkg/netmon/netmon.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/provider/http_provider.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_directory.h"
#include "tests/tools/netns.h"

namespace vendral::connection {
namespace {

using namespace testing;
using testtools::InNetns;
using testtools::LinkPath;

std::string HostOf(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  return hp ? hp->host : std::string();
}

// A packet each way every 100 ms until destroyed; notes when each end last received one.
class TwoWayTraffic {
 public:
  TwoWayTraffic(PeerNode& a, PeerNode& b) : a_(a), b_(b), t_([this] { Run(); }) {}
  ~TwoWayTraffic() {
    stop_ = true;
    t_.join();
  }
  bool BothWaysSince(std::chrono::steady_clock::time_point t) const {
    return std::chrono::steady_clock::time_point(atA_.load()) > t &&
           std::chrono::steady_clock::time_point(atB_.load()) > t;
  }

 private:
  void Run() {
    const std::string pkt = "\x45 both ways";
    while (!stop_) {
      (void)a_.m->SendZeroCopy(b_.id.id, Bytes(pkt), 0, pkt.size());
      (void)b_.m->SendZeroCopy(a_.id.id, Bytes(pkt), 0, pkt.size());
      std::optional<std::string> got;
      const auto until = std::chrono::steady_clock::now() + 100ms;
      while (std::chrono::steady_clock::now() < until) {
        if (a_.received.RecvFor(got, 10ms) == base::ChanStatus::kOk) atA_ = std::chrono::steady_clock::now().time_since_epoch();
        if (b_.received.RecvFor(got, 10ms) == base::ChanStatus::kOk) atB_ = std::chrono::steady_clock::now().time_since_epoch();
      }
    }
  }
  PeerNode &a_, &b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::steady_clock::duration> atA_{}, atB_{};
  std::thread t_;
};

class ConnectionNetns : public ::testing::Test {
 protected:
  // The path and one node in each end namespace; a listens on `proto` (b too for KCP, on
  // `bListenHost`).
  // The path (`delayMs` each way when set) and a trusting node in each end namespace.
  void BuildPath(double delayMs = 0) {
    LinkPath::Options o;
    o.prefix = fmt::format("cn{}-", getpid() % 100000);
    if (delayMs > 0) {
      o.linkemu = LINKEMU_PATH;
      o.delay_ms = delayMs;
    }
    auto p = LinkPath::Create(o);
    ASSERT_TRUE(p) << p.error().Message();
    path_ = std::move(*p);
    // Each manager is made in its namespace, so that its sockets and tasks live there.
    InNetns(path_->A(), [&] { a_ = std::make_unique<PeerNode>(); });
    InNetns(path_->B(), [&] { b_ = std::make_unique<PeerNode>(); });
    a_->id.Trust(b_->id);
    b_->id.Trust(a_->id);
  }

  void Build(const std::string& proto, double delayMs = 0, const std::string& bListenHost = LinkPath::kAddrB) {
    BuildPath(delayMs);
    if (!path_) return;
    bool listening = false;
    InNetns(path_->A(), [&] {
      listening = static_cast<bool>(a_->m->ListenWithOptions(proto, std::string(LinkPath::kAddrA) + ":0", {}));
    });
    ASSERT_TRUE(listening);
    if (proto == "kcp") {
      InNetns(path_->B(), [&] {
        listening = static_cast<bool>(b_->m->ListenWithOptions(proto, bListenHost + ":0", {}));
      });
      ASSERT_TRUE(listening);
    }
    peerA_.ID = a_->id.id;
    peerA_.Addresses = {proto + "://" + a_->m->ListenerAddress(proto)};
    b_->Configure(peerA_);
  }

  // The desktop client's daemon: both ends listen on tcp, kcp and ws (the wildcard address, as
  // the daemon does) and know each other's three addresses.
  void BuildEveryTransport() {
    BuildPath();
    if (!path_) return;
    peerB_ = {};
    peerB_.ID = b_->id.id;
    peerA_ = {};
    peerA_.ID = a_->id.id;
    for (auto [n, ns, addr, conf] : {std::tuple{a_.get(), path_->A(), LinkPath::kAddrA, &peerA_},
                                     std::tuple{b_.get(), path_->B(), LinkPath::kAddrB, &peerB_}}) {
      for (const std::string proto : {"tcp", "kcp", "ws"}) {
        bool listening = false;
        InNetns(ns, [&] { listening = static_cast<bool>(n->m->ListenWithOptions(proto, "0.0.0.0:0", {})); });
        ASSERT_TRUE(listening) << proto;
        auto hp = base::SplitHostPort(n->m->ListenerAddress(proto));
        ASSERT_TRUE(hp);
        conf->Addresses.push_back(fmt::format("{}://{}:{}", proto, addr, hp->port));
      }
    }
    a_->Configure(peerB_);
    b_->Configure(peerA_);
  }

  // b dials a on every transport; true once a holds the three sessions, each measured.
  bool DialEveryTransportFromB() {
    bool dialled = true;
    InNetns(path_->B(), [&] {
      for (const auto& addr : peerA_.Addresses) {
        auto d = b_->m->dialDirect(a_->id.id, addr);
        EXPECT_TRUE(d) << addr << ": " << d.error().Message();
        dialled = dialled && d;
      }
    });
    return dialled && Eventually([&] {
      auto ds = a_->m->directSessions(b_->id.id);
      return ds.size() == 3 && std::ranges::all_of(ds, [](const SessionPtr& s) { return s->GetAvgRTT().count() > 0; });
    });
  }

  base::Status ConnectBToA() {
    base::Status st = base::Ok();
    InNetns(path_->B(), [&] { st = b_->m->Connect(a_->id.id, peerA_); });
    return st;
  }

  // A network monitor in b's namespace that counts eth0 as its physical adapter (the kernel's
  // view of a namespace's veth needs a sysfs of its own, which the monitor's own test covers),
  // with migration judging the same addresses. Its reference is the addresses at its start: a
  // change right after it counts.
  std::shared_ptr<netmon::NetworkMonitor> StartMonitorOnB(std::function<void()> onChange) {
    return StartMonitorIn(*b_, path_->B(), std::move(onChange));
  }
  std::shared_ptr<netmon::NetworkMonitor> StartMonitorIn(PeerNode& n, const std::string& ns, std::function<void()> onChange) {
    auto byName = [](const netmon::NetInterface& i) { return i.name == "eth0"; };
    n.m->migrator().setLocalIPsFunc([byName] { return netmon::getNonLoopbackIPs(netmon::listNetInterfaces, byName); });
    std::shared_ptr<netmon::NetworkMonitor> mon;
    InNetns(ns, [&] {
      netmon::NetworkMonitor::Options o;
      o.isPhysical = byName;
      o.onChange = std::move(onChange);
      mon = netmon::NetworkMonitor::NewNetworkMonitor(o);
      (void)mon->Start(base::Background());
    });
    return mon;
  }

  // b's eth0 gives up its address for `moved`.
  void MoveB(const std::string& moved) {
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", path_->B(), "addr", "del", std::string(LinkPath::kAddrB) + "/24", "dev", "eth0"},
             {"ip", "-n", path_->B(), "addr", "add", moved + "/24", "dev", "eth0"},
             {"ip", "-n", path_->B(), "route", "replace", "default", "via", "203.0.113.254"}}) {
      auto st = testtools::Run(step);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }

  static constexpr const char* kMovedB = "203.0.113.7";
  // What the daemon does on an address change: its network monitor runs a plain round. b's
  // address moves to kMovedB right after both ends pinged, so the sessions look healthy by their
  // last pongs although they left from the address that is gone.
  std::shared_ptr<netmon::NetworkMonitor> MoveBJustAfterPings() {
    auto mon = StartMonitorOnB([m = b_->m] { (void)m->MigrateAll(); });
    EXPECT_TRUE(b_->m->Ping(a_->id.id, kBound));
    EXPECT_TRUE(a_->m->Ping(b_->id.id, kBound));
    MoveB(kMovedB);
    return mon;
  }

  // Until a packet from b has reached a and one from a has reached b (each sent again until it
  // does), at most a minute. Each call's packets carry its own number: a copy of an earlier
  // call's packet that arrived late (sent again after 100 ms on a loaded machine) would read as
  // one that passed now, before anything had crossed the link since.
  bool PacketsPassBothWays() {
    const std::string tag = std::to_string(++passCalls_);
    const std::string there = "\x45 b after the move " + tag, back = "\x45 a after the move " + tag;
    // Takes `want` from `from` within 100 ms, passing over the packets of earlier calls.
    auto arrives = [](auto& from, const std::string& want) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      for (std::optional<std::string> got;
           from.received.RecvFor(got, until - std::chrono::steady_clock::now()) == base::ChanStatus::kOk; got.reset())
        if (got == want) return true;
      return false;
    };
    bool reached = false, answered = false;
    return Eventually(
        [&] {
          if (!reached && b_->m->SendZeroCopy(a_->id.id, Bytes(there), 0, there.size())) reached = arrives(*a_, there);
          if (!answered && a_->m->SendZeroCopy(b_->id.id, Bytes(back), 0, back.size())) answered = arrives(*b_, back);
          return reached && answered;
        },
        std::chrono::seconds(60));
  }
  int passCalls_ = 0;

  // Runs one nft command in the router.
  void Nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", path_->Router(), "nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto st = testtools::Run(argv);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // nftables on the router drops every forwarded packet of `l4` (tcp, udp) from now on; both
  // ends' primaries must leave `proto` and packets pass both ways again before any health ping
  // has failed (one fails 5 s after it left at the earliest).
  void BlockAndExpectThePathToLeave(const std::string& l4, const std::string& proto, const TwoWayTraffic& traffic) {
    Nft({"add", "table", "inet", "cnblock"});
    Nft({"add", "chain", "inet", "cnblock", "cnfwd", "{ type filter hook forward priority -10; }"});
    Nft({"add", "rule", "inet", "cnblock", "cnfwd", "meta", "l4proto", l4, "drop"});
    const auto blocked = std::chrono::steady_clock::now();
    const std::string ida = a_->id.id, idb = b_->id.id;
    bool pingFailed = false;
    EXPECT_TRUE(Eventually([&] {
      pingFailed = pingFailed || a_->m->liveness().pingFailCount(idb) > 0 ||
                   b_->m->liveness().pingFailCount(ida) > 0;
      auto pa = a_->m->primarySession(idb), pb = b_->m->primarySession(ida);
      return pa && pb && pa->Protocol() != proto && pb->Protocol() != proto && traffic.BothWaysSince(blocked);
    }, 30s)) << "a: " << a_->m->describePeerSessionState(idb) << "\nb: " << b_->m->describePeerSessionState(ida);
    EXPECT_FALSE(pingFailed) << "the path moved only once a health ping had failed";
  }

  // Declared first: the nodes close before their namespaces go.
  std::unique_ptr<LinkPath> path_;
  std::unique_ptr<PeerNode> a_, b_;
  config::PeerConfig peerA_, peerB_;  // peerB_: set by BuildEveryTransport
};

// How long a's link stays down in the outage case.
constexpr auto kOutage = std::chrono::seconds(6);

#define SKIP_WITHOUT_NETNS() \
  if (!testtools::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces"

TEST_F(ConnectionNetns, EachTransportCarriesPacketsBothWaysThroughTheRouter) {
  SKIP_WITHOUT_NETNS();
  for (const std::string proto : {"tcp", "ws", "kcp"}) {
    SCOPED_TRACE(proto);
    a_.reset();
    b_.reset();
    path_.reset();
    Build(proto);
    ASSERT_TRUE(path_);
    auto st = ConnectBToA();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(Eventually([&] { return a_->m->IsConnected(b_->id.id); }));
    // a sees b's own address: the session crossed the router.
    auto inbound = a_->m->primarySession(b_->id.id);
    ASSERT_TRUE(inbound);
    EXPECT_EQ(HostOf(inbound->RemoteAddr()), LinkPath::kAddrB);

    std::optional<std::string> got;
    const std::string there = "\x45 from b", back = "\x45 from a";
    ASSERT_TRUE(b_->m->SendZeroCopy(a_->id.id, Bytes(there), 0, there.size()));
    ASSERT_EQ(a_->received.RecvFor(got, kBound), base::ChanStatus::kOk);
    EXPECT_EQ(*got, there);
    ASSERT_TRUE(a_->m->SendZeroCopy(b_->id.id, Bytes(back), 0, back.size()));
    ASSERT_EQ(b_->received.RecvFor(got, kBound), base::ChanStatus::kOk);
    EXPECT_EQ(*got, back);

    auto rtt = b_->m->Ping(a_->id.id, kBound);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(rtt->count(), 0);
  }
}

TEST_F(ConnectionNetns, DroppedPongsFailPingsUntilThePathIsGivenUpAndReconnectWorks) {
  SKIP_WITHOUT_NETNS();
  Build("tcp");
  ASSERT_TRUE(path_);
  ASSERT_TRUE(ConnectBToA());
  auto s = b_->m->primarySession(a_->id.id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(b_->m->Ping(a_->id.id, kBound));

  // Everything from a is dropped on the router: pings leave, no pong comes back.
  Nft({"add", "table", "inet", "conndrop"});
  Nft({"add", "chain", "inet", "conndrop", "drop_from_a", "{ type filter hook forward priority 0; }"});
  Nft({"add", "rule", "inet", "conndrop", "drop_from_a", "ip", "saddr", LinkPath::kAddrA, "drop"});
  auto failed = b_->m->Ping(a_->id.id, std::chrono::milliseconds(300));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ping timeout after 300ms");
  // Three failures in a row (the accelerated checks count theirs too) mark the session draining;
  // with no relay standby the peer is left without a path.
  ASSERT_TRUE(Eventually(
      [&] {
        if (!s->IsDraining()) (void)b_->m->Ping(a_->id.id, std::chrono::milliseconds(300));
        return s->IsDraining();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(b_->m->primarySession(a_->id.id), nullptr);
  EXPECT_FALSE(b_->m->IsConnected(a_->id.id));

  Nft({"delete", "table", "inet", "conndrop"});
  auto st = ConnectBToA();
  ASSERT_TRUE(st) << st.error().Message();
  auto fresh = b_->m->primarySession(a_->id.id);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, s);
  EXPECT_TRUE(b_->m->Ping(a_->id.id, kBound));
}

// On a slow link, or one whose queue fills under load, every pong comes late. A late pong is an
// answer: three of them drained a session that carried the traffic (a slow return path under a
// transfer, where every transport's pongs wait behind the same queue).
TEST_F(ConnectionNetns, SlowLinkMakesPongsLateButNeverDrainsTheSessionThatAnswers) {
  SKIP_WITHOUT_NETNS();
  Build("tcp", 600);
  ASSERT_TRUE(path_);
  auto st = ConnectBToA();
  ASSERT_TRUE(st) << st.error().Message();
  auto s = b_->m->primarySession(a_->id.id);
  ASSERT_TRUE(s);
  // 1.2 s round trips: the pings are answered, every pong late. The first one (the probe's) is
  // the session's only sample, the later ones are kept out of the mean, and the session stays
  // the peer's path.
  for (int i = 0; i < 4; ++i) {
    auto rtt = b_->m->Ping(a_->id.id, std::chrono::seconds(10));
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GE(*rtt, std::chrono::milliseconds(1200));
    EXPECT_FALSE(s->IsDraining()) << "after pong " << i + 1;
  }
  EXPECT_GE(s->GetAvgRTT(), std::chrono::milliseconds(1200));
  EXPECT_TRUE(s->IsActive());
  EXPECT_EQ(b_->m->primarySession(a_->id.id), s);
}

TEST_F(ConnectionNetns, AddressChangeMigratesTheSessionToTheNewAddress) {
  SKIP_WITHOUT_NETNS();
  Build("tcp");
  ASSERT_TRUE(path_);
  ASSERT_TRUE(ConnectBToA());
  auto before = b_->m->primarySession(a_->id.id);
  ASSERT_TRUE(before);

  // A forced round migrates every peer, whatever their last ping.
  auto mon = StartMonitorOnB([m = b_->m] { (void)m->ForceMigrateAll(); });
  const std::string moved = "203.0.113.7";
  MoveB(moved);
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = b_->m->primarySession(a_->id.id);
        if (!now || now == before || !now->IsActive()) return false;
        // a cannot know yet that the old session is dead; the new one joins its direct set.
        for (const auto& in : a_->m->directSessions(b_->id.id))
          if (in->IsActive() && HostOf(in->RemoteAddr()) == moved) return true;
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(before->IsActive());
  std::optional<std::string> got;
  const std::string pkt = "\x45 after the move";
  ASSERT_TRUE(b_->m->SendZeroCopy(a_->id.id, Bytes(pkt), 0, pkt.size()));
  ASSERT_EQ(a_->received.RecvFor(got, kBound), base::ChanStatus::kOk);
  EXPECT_EQ(*got, pkt);
  (void)mon->Stop();
}

// What the daemon does on an address change: a plain round (the monitor's call), just after
// both ends pinged, so the session looks healthy by its last pong although it left from the
// address that is gone. b must migrate it at once instead of pinging it for 11 s and then
// waiting for a reconnect, and a, which would keep sending into its dead session until three
// health pings failed, must switch to b's new session as soon as the old one stays silent.
TEST_F(ConnectionNetns, AddressChangeJustAfterAPingRestoresTrafficBothWays) {
  SKIP_WITHOUT_NETNS();
  for (const std::string proto : {"tcp", "kcp"}) {
    SCOPED_TRACE(proto);
    a_.reset();
    b_.reset();
    path_.reset();
    // The daemon listens on the wildcard address; b dials kcp from its listener's socket.
    Build(proto, 0, "0.0.0.0");
    ASSERT_TRUE(path_);
    ASSERT_TRUE(ConnectBToA());
    ASSERT_TRUE(Eventually([&] { return a_->m->IsConnected(b_->id.id); }));
    auto before = b_->m->primarySession(a_->id.id);
    auto aBefore = a_->m->primarySession(b_->id.id);
    ASSERT_TRUE(before && aBefore);
    testsupport::LogCapture logs;
    const std::string moved = kMovedB;
    auto mon = MoveBJustAfterPings();
    ASSERT_TRUE(PacketsPassBothWays());
    // Over kcp the old conversation follows b's datagrams from the new address at a's listener
    // (docs/kcp.md), so packets may pass before b's round has run; the round still migrates it.
    EXPECT_TRUE(Eventually([&] {
      return logs.Has(fmt::format("MigrateAll: peer {} session left from an address that is gone",
                                  logger::FormatPeerID(a_->id.id)));
    }));
    // a let go of its old session (kcp may have heard b close it) without waiting for failed pings.
    EXPECT_FALSE(logs.Has("Ping failed ")) << "a's old session was given up only after failed pings";
    auto now = a_->m->primarySession(b_->id.id);
    ASSERT_TRUE(now);
    if (proto == "tcp") EXPECT_NE(now, aBefore);
    EXPECT_EQ(HostOf(now->RemoteAddr()), moved);
    EXPECT_TRUE(Eventually([&] { return !before->IsActive(); }));
    (void)mon->Stop();
  }
}

// A node often holds two sessions to the same peer: when both ends dialled at once, the one
// whose ID sorts first keeps its own dial as well (a hub and one of its peers, when the peer's
// retry crossed the hub's dial). The node's address changes and its plain round migrates the
// peer: closing the primary must not hand the path to the other session, which left from the
// same address and is just as dead, while the round's new session from the new address stands
// by unused; traffic back to the peer then waited for three failed health pings. (20 ms each
// way, so that the new session's round trip is never shorter by enough to take the path over by
// itself, as it may on an idle path.)
TEST_F(ConnectionNetns, AddressChangeWithASecondSessionToThePeerMovesTrafficToTheNewSession) {
  SKIP_WITHOUT_NETNS();
  Build("tcp", 20);
  ASSERT_TRUE(path_);
  bool listening = false;
  InNetns(path_->B(), [&] {
    listening = static_cast<bool>(b_->m->ListenWithOptions("tcp", std::string(LinkPath::kAddrB) + ":0", {}));
  });
  ASSERT_TRUE(listening);
  config::PeerConfig peerB;
  peerB.ID = b_->id.id;
  peerB.Addresses = {"tcp://" + b_->m->ListenerAddress("tcp")};
  a_->Configure(peerB);
  ASSERT_TRUE(ConnectBToA());
  // a's own dial to b: the second session, at both ends beside the first.
  base::Result<SessionPtr> second = base::Fail("not dialled");
  InNetns(path_->A(), [&] { second = a_->m->dialDirect(b_->id.id, peerB.Addresses[0]); });
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(Eventually([&] {
    auto ds = b_->m->directSessions(a_->id.id);
    return ds.size() == 2 && std::ranges::all_of(ds, [](const SessionPtr& s) { return s->GetAvgRTT().count() > 0; });
  }));
  std::vector<SessionPtr> old = b_->m->directSessions(a_->id.id);
  testsupport::LogCapture logs;
  const std::string moved = kMovedB;
  auto mon = MoveBJustAfterPings();
  // b's round has dialled a from the new address, and nothing that left from the old one carries
  // b's traffic any more.
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = b_->m->primarySession(a_->id.id);
        return now && now->IsActive() && HostOf(now->LocalAddr()) == moved;
      },
      std::chrono::seconds(30)))
      << "b's primary: " << b_->m->describePeerSessionState(a_->id.id);
  for (const auto& s : old) EXPECT_FALSE(s->IsActive() && !s->IsDraining()) << describeSession(s.get());
  ASSERT_TRUE(PacketsPassBothWays());
  EXPECT_FALSE(logs.Has("Ping failed ")) << "a session of the old address was given up only after failed pings";
  (void)mon->Stop();
}

// Every transport on at both ends, as the desktop client runs the daemon: a holds b's sessions
// over kcp, tcp and ws, all from b's address, when that address changes. b's round dials a from
// the new address on all three within the same second, and a, over the bound of three direct
// sessions, evicted the newcomers (never measured) for the three of the address b had left: b
// was stranded while a sent into its dead primary until health pings failed.
TEST_F(ConnectionNetns, AddressChangeWithEveryTransportOnKeepsThePeersNewSessions) {
  SKIP_WITHOUT_NETNS();
  BuildEveryTransport();
  ASSERT_TRUE(path_);
  ASSERT_TRUE(DialEveryTransportFromB()) << a_->m->describePeerSessionState(b_->id.id);
  testsupport::LogCapture logs;
  auto mon = MoveBJustAfterPings();
  ASSERT_TRUE(PacketsPassBothWays());
  auto now = a_->m->primarySession(b_->id.id);
  ASSERT_TRUE(now);
  EXPECT_EQ(HostOf(now->RemoteAddr()), kMovedB) << a_->m->describePeerSessionState(b_->id.id);
  // Nothing of the address b left stands by to take the path back.
  EXPECT_TRUE(Eventually([&] {
    return std::ranges::none_of(a_->m->directSessions(b_->id.id),
                                [](const SessionPtr& s) { return HostOf(s->RemoteAddr()) == LinkPath::kAddrB; });
  })) << a_->m->describePeerSessionState(b_->id.id);
  EXPECT_FALSE(logs.Has("Ping failed ")) << "a's old sessions were given up only after failed pings";
  (void)mon->Stop();
}

// A firewall starts dropping the transport that carries the path (tcp, or udp under kcp) while
// packets flow both ways, every transport on. The path moved only once the health pings had
// failed: 14 s from tcp, 60-74 s from kcp (six failures there). Each end notices that its
// primary sends without hearing back, and a standby that answers takes the path.
TEST_F(ConnectionNetns, ABlockedTransportHandsThePathToAStandbyThatAnswers) {
  SKIP_WITHOUT_NETNS();
  for (const auto& [proto, l4] : {std::pair{"tcp", "tcp"}, std::pair{"kcp", "udp"}}) {
    SCOPED_TRACE(proto);
    a_.reset();
    b_.reset();
    path_.reset();
    BuildEveryTransport();
    ASSERT_TRUE(path_);
    const std::string ida = a_->id.id, idb = b_->id.id;
    ASSERT_TRUE(DialEveryTransportFromB()) << a_->m->describePeerSessionState(idb);
    // Both ends carry the path on `proto`, every session measured.
    for (auto [n, peer] : {std::pair{a_.get(), idb}, std::pair{b_.get(), ida}}) {
      SessionPtr on;
      ASSERT_TRUE(Eventually([&, n = n, peer = peer] {
        auto ds = n->m->directSessions(peer);
        for (const auto& s : ds)
          if (s->Protocol() == proto) on = s;
        return ds.size() == 3 && std::ranges::all_of(ds, [](const SessionPtr& s) { return s->GetAvgRTT().count() > 0; });
      })) << n->m->describePeerSessionState(peer);
      ASSERT_TRUE(on);
      // Round trips that make `proto` the clear choice, with enough samples that the real pongs
      // move no mean.
      for (const auto& s : n->m->directSessions(peer))
        for (int i = 0; i < 2000; ++i) s->UpdateRTT(s == on ? 1ms : 200ms, base::Clock::Real().WallNow());
      // (A loaded machine may delay a kcp acknowledgement long enough to take the path off it
      // for a moment: it is handed back.)
      ASSERT_TRUE(Eventually([&, n = n, peer = peer] {
        (void)n->m->promoteDirectSessionIfReady(peer, on, "test");
        return n->m->primarySession(peer) == on;
      })) << n->m->describePeerSessionState(peer);
    }
    TwoWayTraffic traffic(*a_, *b_);
    ASSERT_TRUE(Eventually([&] { return traffic.BothWaysSince(std::chrono::steady_clock::now() - 1s); }));
    testsupport::LogCapture logs;
    BlockAndExpectThePathToLeave(l4, proto, traffic);
    EXPECT_FALSE(logs.Has("Ping failed ")) << "the path moved only once health pings had failed";
  }
}

// The same with kcp as the peers' only session (as when the other transports' dials had failed
// earlier and rest for a minute): nothing stands by when udp is dropped. The transports missing
// beside the stalled primary are dialled at once and take the path; before, nothing dialled
// them, and the session ended after six failed health pings with nothing left.
TEST_F(ConnectionNetns, ABlockedOnlyTransportHasTheMissingOnesDialled) {
  SKIP_WITHOUT_NETNS();
  BuildEveryTransport();
  ASSERT_TRUE(path_);
  const std::string ida = a_->id.id, idb = b_->id.id;
  InNetns(path_->B(), [&] {
    auto d = b_->m->dialDirect(ida, peerA_.Addresses[1]);
    ASSERT_TRUE(d) << d.error().Message();
  });
  ASSERT_TRUE(Eventually([&] {
    auto pa = a_->m->primarySession(idb), pb = b_->m->primarySession(ida);
    return pa && pb && pa->GetAvgRTT().count() > 0 && pb->GetAvgRTT().count() > 0;
  }));
  TwoWayTraffic traffic(*a_, *b_);
  ASSERT_TRUE(Eventually([&] { return traffic.BothWaysSince(std::chrono::steady_clock::now() - 1s); }));
  BlockAndExpectThePathToLeave("udp", "kcp", traffic);
}

// b sits behind a masquerading router and reaches a over kcp alone. Mid-conversation the
// router's connection tracking is flushed (a home router restarting, an entry timing out), and
// b's datagrams leave from another public port. a's kcp listener dropped them (they open no
// conversation) and kept sending to the old port, which the router no longer maps: nothing
// passed until six health pings had failed and b had connected again (72 s). The conversation
// follows b's datagrams to the new port; the same session carries the traffic on.
TEST_F(ConnectionNetns, KcpConversationFollowsItsPeerThroughANATRebinding) {
  SKIP_WITHOUT_NETNS();
  Build("kcp", 0, "0.0.0.0");
  ASSERT_TRUE(path_);
  Nft({"add", "table", "ip", "cnnat"});
  Nft({"add", "chain", "ip", "cnnat", "post", "{ type nat hook postrouting priority 100; }"});
  Nft({"add", "rule", "ip", "cnnat", "post", "ip", "saddr", "203.0.113.0/24", "ip", "daddr", "198.51.100.0/24", "meta", "l4proto", "udp",
       "masquerade", "to", ":20000-60000", "random"});
  ASSERT_TRUE(ConnectBToA());
  ASSERT_TRUE(Eventually([&] { return a_->m->IsConnected(b_->id.id); }));
  auto bBefore = b_->m->primarySession(a_->id.id);
  auto aBefore = a_->m->primarySession(b_->id.id);
  ASSERT_TRUE(bBefore && aBefore);
  ASSERT_EQ(HostOf(aBefore->RemoteAddr()), "198.51.100.254") << "b is not behind the router's NAT";
  ASSERT_TRUE(PacketsPassBothWays());
  const std::string mappedBefore = aBefore->RemoteAddr();

  auto st = testsupport::ExecIn(path_->Router(), {"conntrack", "-F"});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(PacketsPassBothWays());
  EXPECT_EQ(b_->m->primarySession(a_->id.id), bBefore) << "b had to connect again";
  EXPECT_EQ(a_->m->primarySession(b_->id.id), aBefore) << a_->m->describePeerSessionState(b_->id.id);
  EXPECT_NE(aBefore->RemoteAddr(), mappedBefore) << "the router kept b's port: nothing was tested";
}

// b knows a only from the directory, and its address changes while its lookup is under way: the
// lookup left from the address that has gone, and its answer can never come back. The change
// must end the lookup and run the connect again from the new address; before, the connect
// waited out the directory's whole time-out and failed ("no cached addresses"), and so did the
// network change's own reconnect, which joined it.
TEST_F(ConnectionNetns, AddressChangeDuringADirectoryLookupConnectsFromTheNewAddress) {
  SKIP_WITHOUT_NETNS();
  Build("tcp");
  ASSERT_TRUE(path_);
  constexpr int kDirectoryPort = 18231;
  testsupport::PeerDirectory dir(path_->A(), LinkPath::kAddrA, kDirectoryPort);
  ASSERT_TRUE(dir.ok());
  dir.Record(a_->id.id, peerA_.Addresses);
  config::ProviderConfig pc;
  pc.Enabled = true;
  pc.BaseURL = fmt::format("http://{}:{}", LinkPath::kAddrA, kDirectoryPort);
  pc.Timeout = 120;  // longer than the test may take: only the network change may end the lookup
  b_->m->SetProvider(provider::HTTPProvider::NewHTTPProvider(base::Background(), pc));
  config::PeerConfig bare;  // no addresses: the directory's are the only ones
  bare.ID = a_->id.id;
  b_->Configure(bare);

  dir.HoldNextQuery();
  auto mon = StartMonitorOnB([m = b_->m] { (void)m->MigrateAll(); });
  base::Status st = base::Fail("not run");
  std::thread connecting([&] { InNetns(path_->B(), [&] { st = b_->m->Connect(a_->id.id, bare); }); });
  const bool held = dir.WaitHeld(kBound);
  if (held) MoveB(kMovedB);
  dir.ReleaseHeld();  // nothing it answers now reaches b's old address
  connecting.join();
  ASSERT_TRUE(held) << "b never looked a up";
  ASSERT_TRUE(st) << st.error().Message();
  auto now = b_->m->primarySession(a_->id.id);
  ASSERT_TRUE(now);
  EXPECT_EQ(HostOf(now->LocalAddr()), kMovedB);
  ASSERT_TRUE(PacketsPassBothWays());
  (void)mon->Stop();
}

// a's own link goes down and comes back (a laptop's Wi-Fi), three times in a row, every
// transport on and packets flowing both ways, a's network monitor running its rounds as the
// daemon's does: each outage heals within 5 s of the link's return, the second and third as
// the first. Each time the link comes back a's round dials b over every transport, its first
// datagrams before the default route is back: a kcp session that met no route once must go on
// as over a lossy network (it failed every write after its handshake, and a was left with no
// session).
TEST_F(ConnectionNetns, RepeatedOutagesOfALinkEachHealWithinSeconds) {
  SKIP_WITHOUT_NETNS();
  BuildEveryTransport();
  ASSERT_TRUE(path_);
  const std::string ida = a_->id.id, idb = b_->id.id;
  ASSERT_TRUE(DialEveryTransportFromB()) << a_->m->describePeerSessionState(idb);
  auto mon = StartMonitorIn(*a_, path_->A(), [m = a_->m] { (void)m->MigrateAll(); });
  TwoWayTraffic traffic(*a_, *b_);
  ASSERT_TRUE(Eventually([&] { return traffic.BothWaysSince(std::chrono::steady_clock::now() - 1s); }));
  for (int outage = 1; outage <= 3; ++outage) {
    SCOPED_TRACE(fmt::format("outage {}", outage));
    ASSERT_TRUE(testtools::Run({"ip", "-n", path_->A(), "link", "set", "eth0", "down"}));
    // The outage's length is the case itself: long enough for each end's stall check to give
    // up its primary, and for a's monitor to see the address gone and run its round.
    std::this_thread::sleep_for(kOutage);
    ASSERT_TRUE(testtools::Run({"ip", "-n", path_->A(), "link", "set", "eth0", "up"}));
    ASSERT_TRUE(testtools::Run({"ip", "-n", path_->A(), "route", "replace", "default", "via", "198.51.100.254"}));
    const auto back = std::chrono::steady_clock::now();
    // What the daemon's reconnect does for a configured peer left without a session (the
    // sessions of a link that went down may have ended with it, and then no round has a peer
    // to migrate).
    std::thread reconnect([&] {
      InNetns(path_->A(), [&] {
        if (!a_->m->IsConnected(idb)) (void)a_->m->Connect(idb, peerB_);
      });
    });
    EXPECT_TRUE(Eventually([&] { return traffic.BothWaysSince(back); }, 5s))
        << "a: " << a_->m->describePeerSessionState(idb) << "\nb: " << b_->m->describePeerSessionState(ida);
    reconnect.join();
  }
  (void)mon->Stop();
}

}  // namespace
}  // namespace vendral::connection
