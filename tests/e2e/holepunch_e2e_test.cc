// Hole punching between two nodes, each behind its own masquerading router, with the relay
// server and a third-party STUN server (coturn) on the "public" side:
//
//   <p>a eth0 10.1.0.2 -- lan0 <p>ra wan0 203.0.113.1 -- eth1 203.0.113.254 <p>pub
//   <p>b eth0 10.2.0.2 -- lan0 <p>rb wan0 198.51.100.1 -- eth2 198.51.100.254 <p>pub
//
// <p>pub routes between the two routers and runs the relay (TCP) and coturn (UDP 3478) on
// 203.0.113.254. The nodes meet through the relay; each learns its router's public mapping of
// its KCP socket from coturn, and the punch opens both routers' mappings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <tuple>

#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "p2p-vendral/relay/server.h"
#include "p2p-vendral/stun/client.h"
#include "tests/tools/netns.h"

namespace vendral::connection {
namespace {

using namespace std::chrono_literals;
using testtools::InNetns;
using testtools::Netns;
using testtools::Process;

constexpr auto kBound = 30s;
constexpr const char* kPublic = "203.0.113.254";

bool Eventually(const std::function<bool()>& pred, base::Duration bound = kBound) {
  return testing::Eventually(pred, bound);
}

bool StunAnswers(const std::string& ns, const std::string& server) {
  bool ok = false;
  InNetns(ns, [&] {
    auto probe = *base::ListenUDP("0.0.0.0:0");
    auto to = *base::SockAddr::Parse(server);
    stun::TransactionID id{};
    for (int i = 0; i < 100 && !ok; i++) {
      (void)probe->WriteTo(stun::BindingRequest(id), to);
      (void)probe->SetReadDeadline(base::SteadyClock::now() + 100ms);
      uint8_t buf[512];
      ok = probe->ReadFrom(buf, nullptr).has_value();
    }
  });
  return ok;
}

// One node: its manager is made inside its namespace, so every socket and task it creates
// lives there.
struct Node {
  testing::TestNode id;
  base::Chan<std::string> received{256};
  ManagerPtr m;
  std::string ns;

  void Start(const std::string& netns, const std::string& peer, const std::string& relay, const std::string& stun) {
    ns = netns;
    InNetns(ns, [&] {
      config::Config c = config::NewConfig();
      c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
      c.NodeID = id.id;
      c.NAT.Enabled = true;
      c.NAT.STUNServers = {stun};
      config::PeerConfig pc;
      pc.ID = peer;
      pc.RelayAddrs = {relay};
      c.Peers = {pc};
      ASSERT_TRUE(id.cfg->LoadFromConfig(&c));
      m = Manager::NewManager(nullptr, id.auth, nullptr, testing::DeliverInto(received));
      m->SetLocalNodeID(id.id);
      ASSERT_TRUE(m->ListenWithOptions("kcp", "0.0.0.0:0", {}));
      m->SetConfigManager(id.cfg);
      ASSERT_TRUE(m->UpdateRelayConnections({relay}));
    });
  }
  ~Node() {
    if (m) m->Close();
  }
  std::string Status(const std::string& peer) {
    auto st = m->GetPeerStatus(peer);
    return st ? st->Status : "error";
  }
  // The node's own addresses are read from the interfaces of the calling thread's namespace.
  bool PublicAddressKnown(const std::string& routerIP) {
    bool known = false;
    InNetns(ns, [&] {
      for (const auto& a : m->GetListenAddresses()) known = known || a.starts_with("kcp://" + routerIP + ":");
    });
    return known;
  }
};

// A packet may be lost on a data stream that the stream layer is replacing: send again until
// one arrives.
bool Delivers(Node& from, Node& to, const std::string& pkt) {
  return Eventually([&] {
    auto buf = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size());
    if (!from.m->SendZeroCopy(to.id.id, buf, 0, pkt.size())) return false;
    std::optional<std::string> got;
    return to.received.RecvFor(got, 500ms) == base::ChanStatus::kOk && got == pkt;
  });
}

class HolePunchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testtools::CanUseNetns() || access("/usr/bin/turnserver", X_OK) != 0)
      GTEST_SKIP() << "needs root, network namespaces and coturn";
    p_ = "hp" + std::to_string(getpid() % 100000);
    for (const char* n : {"a", "ra", "b", "rb", "pub"}) {
      auto ns = Netns::Create(p_ + n);
      ASSERT_TRUE(ns) << ns.error().Message();
      names_.push_back((*ns)->Name());
      ns_.push_back(std::move(*ns));
    }
    const std::string A = names_[0], RA = names_[1], B = names_[2], RB = names_[3], P = names_[4];
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "eth0", "netns", A, "type", "veth", "peer", "name", "lan0", "netns", RA},
        {"ip", "link", "add", "wan0", "netns", RA, "type", "veth", "peer", "name", "eth1", "netns", P},
        {"ip", "link", "add", "eth0", "netns", B, "type", "veth", "peer", "name", "lan0", "netns", RB},
        {"ip", "link", "add", "wan0", "netns", RB, "type", "veth", "peer", "name", "eth2", "netns", P},
        {"ip", "-n", A, "addr", "add", "10.1.0.2/24", "dev", "eth0"},
        {"ip", "-n", RA, "addr", "add", "10.1.0.1/24", "dev", "lan0"},
        {"ip", "-n", RA, "addr", "add", "203.0.113.1/24", "dev", "wan0"},
        {"ip", "-n", P, "addr", "add", "203.0.113.254/24", "dev", "eth1"},
        {"ip", "-n", B, "addr", "add", "10.2.0.2/24", "dev", "eth0"},
        {"ip", "-n", RB, "addr", "add", "10.2.0.1/24", "dev", "lan0"},
        {"ip", "-n", RB, "addr", "add", "198.51.100.1/24", "dev", "wan0"},
        {"ip", "-n", P, "addr", "add", "198.51.100.254/24", "dev", "eth2"},
        {"ip", "-n", A, "link", "set", "eth0", "up"},
        {"ip", "-n", B, "link", "set", "eth0", "up"},
        {"ip", "-n", RA, "link", "set", "lan0", "up"},
        {"ip", "-n", RA, "link", "set", "wan0", "up"},
        {"ip", "-n", RB, "link", "set", "lan0", "up"},
        {"ip", "-n", RB, "link", "set", "wan0", "up"},
        {"ip", "-n", P, "link", "set", "eth1", "up"},
        {"ip", "-n", P, "link", "set", "eth2", "up"},
        {"ip", "-n", A, "route", "add", "default", "via", "10.1.0.1"},
        {"ip", "-n", B, "route", "add", "default", "via", "10.2.0.1"},
        {"ip", "-n", RA, "route", "add", "default", "via", "203.0.113.254"},
        {"ip", "-n", RB, "route", "add", "default", "via", "198.51.100.254"},
        {"ip", "netns", "exec", RA, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
        {"ip", "netns", "exec", RB, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
        {"ip", "netns", "exec", P, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    for (const auto& s : steps) {
      auto st = testtools::Run(s);
      ASSERT_TRUE(st) << st.error().Message();
    }
    // Each router masquerades its LAN and, like a home router, drops what arrives unasked on
    // its WAN side (a dropped packet leaves no connection-tracking entry behind that could
    // steal the port of the router's own mapping).
    for (const auto& r : {RA, RB}) {
      auto st = Nft(r,
                    "table inet hpnat {\n"
                    "  chain post {\n    type nat hook postrouting priority 100;\n    oifname \"wan0\" masquerade\n  }\n"
                    "  chain input_wan {\n    type filter hook input priority 0;\n    iifname \"wan0\" ct state new drop\n  }\n"
                    "  chain forward_wan {\n    type filter hook forward priority 0;\n    iifname \"wan0\" ct state new drop\n  }\n"
                    "}\n");
      ASSERT_TRUE(st) << st.error().Message();
    }

    pidfile_ = "/tmp/" + p_ + "-turn.pid";
    auto turn = Process::Start({"ip", "netns", "exec", P, "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls",
                                "--no-dtls", std::string("--listening-ip=") + kPublic, "--listening-port=3478",
                                "--pidfile=" + pidfile_, "--log-file=stdout", "--simple-log"});
    ASSERT_TRUE(turn) << turn.error().Message();
    turn_ = std::move(*turn);
    ASSERT_TRUE(StunAnswers(P, std::string(kPublic) + ":3478")) << "coturn does not answer";

    InNetns(P, [&] {
      relay_ = relay::Service::NewService(base::Background());
      auto st = relay_->Start(std::string("tcp://") + kPublic + ":7000");
      ASSERT_TRUE(st) << st.error().Message();
    });
    a_.id.Trust(b_.id);
    b_.id.Trust(a_.id);
  }

  void TearDown() override {
    for (Node* n : {&a_, &b_})
      if (n->m) n->m->Close();
    if (relay_) (void)relay_->Stop();
    turn_.reset();
    if (!pidfile_.empty()) std::remove(pidfile_.c_str());
  }

  static base::Status Nft(const std::string& ns, const std::string& rules) {
    const std::string file = "/tmp/" + ns + ".nft";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return base::Fail("cannot write " + file);
    std::fwrite(rules.data(), 1, rules.size(), f);
    std::fclose(f);
    auto st = testtools::Run({"ip", "netns", "exec", ns, "nft", "-f", file});
    std::remove(file.c_str());
    return st;
  }

  // Both nodes up, joined by a relayed session that `a` dialled, each knowing its public
  // mapping; then `a` starts the punch.
  void MeetThroughTheRelayAndPunch() {
    const std::string relay = std::string("tcp://") + kPublic + ":7000";
    const std::string stun = std::string(kPublic) + ":3478";
    a_.Start(names_[0], b_.id.id, relay, stun);
    b_.Start(names_[2], a_.id.id, relay, stun);
    ASSERT_TRUE(Eventually([&] { return relay_->registeredSession(a_.id.id) && relay_->registeredSession(b_.id.id); }));
    ASSERT_TRUE(Eventually([&] { return a_.PublicAddressKnown("203.0.113.1") && b_.PublicAddressKnown("198.51.100.1"); }))
        << "no public address learned from coturn";
    InNetns(names_[0], [&] {
      auto tunnel = a_.m->relayLinks().dialPeerViaRelay(base::Background(), b_.id.id, relay);
      ASSERT_TRUE(tunnel) << tunnel.error().Message();
    });
    ASSERT_TRUE(Eventually([&] { return b_.Status(a_.id.id) == "Relay"; }));
    EXPECT_EQ(a_.Status(b_.id.id), "Relay");
    InNetns(a_.ns, [&] { ASSERT_TRUE(a_.m->StartHolePunch(b_.id.id)); });
  }

  std::string p_;
  std::vector<std::unique_ptr<Netns>> ns_;
  std::vector<std::string> names_;
  std::unique_ptr<Process> turn_;
  std::string pidfile_;
  std::shared_ptr<relay::Service> relay_;
  Node a_, b_;
};

TEST_F(HolePunchNetns, RelayedNodesBehindTwoNATsEndOnADirectKCPPath) {
  MeetThroughTheRelayAndPunch();
  // Each path runs to the other router's public mapping.
  for (auto [from, to, router] : {std::tuple{&a_, &b_, "198.51.100.1:"}, std::tuple{&b_, &a_, "203.0.113.1:"}}) {
    ASSERT_TRUE(Eventually([&] {
      auto st = from->m->GetPeerStatus(to->id.id);
      auto p = from->m->primarySession(to->id.id);
      return st && st->Status == "P2P" && st->BestAddr.starts_with(router) && p && p->Protocol() == "kcp";
    })) << from->m->describePeerSessionState(to->id.id);
    EXPECT_TRUE(Delivers(*from, *to, "\x45 direct through both routers"));
  }
}

TEST_F(HolePunchNetns, WithUDPBlockedBetweenTheRoutersBothStayOnTheRelay) {
  auto st = Nft(names_[4], "table inet hpblock {\n  chain forward_wan {\n    type filter hook forward priority 0;\n"
                           "    meta l4proto udp drop\n  }\n}\n");
  ASSERT_TRUE(st) << st.error().Message();
  MeetThroughTheRelayAndPunch();
  // Both attempts run to their end without a direct session.
  HolePunch& punchA = a_.m->holePunch();
  HolePunch& punchB = b_.m->holePunch();
  ASSERT_TRUE(Eventually([&] {
    return !punchA.hasActiveHolePunch() && !punchB.hasActiveHolePunch() && punchA.currentState(b_.id.id) == nullptr &&
           punchB.currentState(a_.id.id) == nullptr;
  }, 60s));
  for (auto [from, to] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    EXPECT_EQ(from->Status(to->id.id), "Relay");
    EXPECT_TRUE(Delivers(*from, *to, "\x45 still through the relay"));
  }
}

}  // namespace
}  // namespace vendral::connection
