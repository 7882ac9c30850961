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
#include "p2p-vendral/connection/manager_test_seam.h"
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

class ConnectionNetns : public ::testing::Test {
 protected:
  // The path and one node in each end namespace; a listens on `proto` (b too for KCP, on
  // `bListenHost`).
  void Build(const std::string& proto, double delayMs = 0, const std::string& bListenHost = LinkPath::kAddrB) {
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
    auto byName = [](const netmon::NetInterface& i) { return i.name == "eth0"; };
    ManagerTestSeam(*b_->m).setLocalIPsFunc([byName] { return netmon::getNonLoopbackIPs(netmon::listNetInterfaces, byName); });
    std::shared_ptr<netmon::NetworkMonitor> mon;
    InNetns(path_->B(), [&] {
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
  // does), at most a minute.
  bool PacketsPassBothWays() {
    const std::string there = "\x45 b after the move", back = "\x45 a after the move";
    bool reached = false, answered = false;
    return Eventually(
        [&] {
          std::optional<std::string> got;
          if (!reached && b_->m->SendZeroCopy(a_->id.id, Bytes(there), 0, there.size()))
            reached = a_->received.RecvFor(got, std::chrono::milliseconds(100)) == base::ChanStatus::kOk;
          got.reset();
          if (!answered && a_->m->SendZeroCopy(b_->id.id, Bytes(back), 0, back.size()))
            answered = b_->received.RecvFor(got, std::chrono::milliseconds(100)) == base::ChanStatus::kOk;
          return reached && answered;
        },
        std::chrono::seconds(60));
  }

  // Runs one nft command in the router.
  void Nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", path_->Router(), "nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto st = testtools::Run(argv);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Declared first: the nodes close before their namespaces go.
  std::unique_ptr<LinkPath> path_;
  std::unique_ptr<PeerNode> a_, b_;
  config::PeerConfig peerA_;
};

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
    EXPECT_TRUE(logs.Has(fmt::format("MigrateAll: peer {} session left from an address that is gone",
                                      logger::FormatPeerID(a_->id.id))));
    // a let go of its old session (kcp may have heard b close it) without waiting for failed pings.
    EXPECT_FALSE(logs.Has("Ping failed ")) << "a's old session was given up only after failed pings";
    auto now = a_->m->primarySession(b_->id.id);
    ASSERT_TRUE(now);
    EXPECT_NE(now, aBefore);
    EXPECT_EQ(HostOf(now->RemoteAddr()), moved);
    EXPECT_FALSE(before->IsActive());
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

}  // namespace
}  // namespace vendral::connection
