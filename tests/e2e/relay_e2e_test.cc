// Two nodes that cannot reach each other meet through a relay, over tcp and over ws:
//
//   <a> eth0 198.51.100.2 ---- eth0 198.51.100.1 <r> eth1 203.0.113.1 ---- eth0 203.0.113.2 <b>
//
// R routes between its two links, but nftables drops everything it would forward, so A and B
// reach only R. Each node is a connection manager with its relay client, made inside its
// namespace (every socket it opens later is opened by threads that started there).
#include <gtest/gtest.h>

#include <any>
#include <thread>

#include "base/chan.h"
#include "base/net.h"
#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/relay_test_util.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/relay/server.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace vendral::connection {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

constexpr auto kWait = 20s;

// Relay links come back after back-off; give them the longer bound.
bool Eventually(const std::function<bool()>& pred) { return testsupport::Eventually(pred, kWait); }

// A connection manager in namespace `ns` that knows `peer` and reaches it through the relay
// at `relay` (as this node sees the relay's address).
struct Node : testing::RelayNode {
  explicit Node(const NetNs& n)
      : RelayNode(nullptr, [&n](const std::function<void()>& f) { n.Do(f); }), ns(n) {}
  void Configure(const testing::TestNode& peer, const std::string& relay) {
    id.Trust(peer);
    RelayNode::Configure({peer.id}, relay);
  }

  const NetNs& ns;
};

// A relay service in R, listening on all of R's addresses.
struct Relay {
  Relay(const NetNs& ns, const std::string& listen) {
    ns.Do([&] {
      svc = relay::Service::NewService(base::Background());
      auto st = svc->Start(listen);
      EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    });
  }
  ~Relay() { (void)svc->Stop(); }
  std::string Port() const {
    auto hp = base::SplitHostPort(std::get<1>(svc->ListenInfo()));
    return hp ? hp->port : "";
  }
  std::shared_ptr<relay::Service> svc;
};

// Sends `pkt` from `from` to `to` on a data stream of the tunnel `s`. Both ends open a data
// stream as the tunnel registers and each keeps its own, so a first stream may die under the
// writer: the write is repeated on a fresh stream until the packet arrives.
bool Deliver(Node& from, Node& to, const SessionPtr& s, const std::string& pkt) {
  bool ok = false;
  from.ns.Do([&] {
    ok = Eventually([&] {
      auto out = from.m->streamManager()->GetOrCreateStream(to.id.id, s, StreamKindData);
      if (!out || !(*out)->WriteDirectData({reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()})) return false;
      std::optional<std::string> got;
      return to.received.RecvFor(got, 500ms) == base::ChanStatus::kOk && got == pkt;
    });
  });
  return ok;
}

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    a_.emplace("rla");
    r_.emplace("rlr");
    b_.emplace("rlb");
    ASSERT_TRUE(a_->ok() && r_->ok() && b_->ok());
    ASSERT_TRUE(testsupport::Link(*a_, "eth0", "198.51.100.2/24", *r_, "eth0", "198.51.100.1/24"));
    ASSERT_TRUE(testsupport::Link(*b_, "eth0", "203.0.113.2/24", *r_, "eth1", "203.0.113.1/24"));
    ASSERT_TRUE(a_->Ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1"}));
    ASSERT_TRUE(b_->Ip({"route", "add", "198.51.100.0/24", "via", "203.0.113.1"}));
    auto in_r = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", r_->name()});
      return testsupport::Run(argv) == 0;
    };
    ASSERT_TRUE(in_r({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_TRUE(in_r({"nft", "add", "table", "inet", "relaye2e"}));
    ASSERT_TRUE(
        in_r({"nft", "add", "chain", "inet", "relaye2e", "crossing", "{ type filter hook forward priority 0 ; policy drop ; }"}));
  }

  // Each node knows the other through the relay and links to it (at the address it reaches it
  // at); B is registered there.
  void LinkBoth(Node& a, Node& b, const Relay& relay, const std::string& viaA, const std::string& viaB) {
    a.Configure(b.id, viaA);
    b.Configure(a.id, viaB);
    a_->Do([&] { ASSERT_TRUE(a.m->UpdateRelayConnections({viaA})); });
    b_->Do([&] { ASSERT_TRUE(b.m->UpdateRelayConnections({viaB})); });
    EXPECT_EQ(a.NextEvent(), "established:" + viaA);
    EXPECT_EQ(b.NextEvent(), "established:" + viaB);
    ASSERT_TRUE(Eventually([&] { return relay.svc->registeredSession(b.id.id) != nullptr; }));
  }

  std::optional<NetNs> a_, r_, b_;
};

TEST_F(RelayNetns, NodesMeetThroughTheRelayAndComeBackAfterItRestarts) {
  // R routes, yet nothing crosses it: A cannot open a connection to B.
  std::shared_ptr<base::TCPListener> direct;
  b_->Do([&] {
    auto l = base::ListenTCP("203.0.113.2:0");
    if (l) direct = *l;
  });
  ASSERT_TRUE(direct);
  a_->Do([&] { EXPECT_FALSE(base::DialTCP(base::Background(), direct->Addr(), 1s)); });
  (void)direct->Close();

  for (std::string scheme : {"tcp", "ws"}) {
    SCOPED_TRACE(scheme);
    auto relay = std::make_unique<Relay>(*r_, scheme + "://0.0.0.0:0");
    const std::string port = relay->Port();
    ASSERT_FALSE(port.empty());
    // Each node knows the relay by the address it reaches it at.
    const std::string viaA = scheme + "://198.51.100.1:" + port, viaB = scheme + "://203.0.113.1:" + port;
    Node a(*a_), b(*b_);
    LinkBoth(a, b, *relay, viaA, viaB);
    if (HasFatalFailure()) return;

    // Both report "Relay" and packets cross the tunnel both ways.
    auto check = [&](SessionPtr toB) {
      SessionPtr atB;
      ASSERT_TRUE(Eventually([&] { return (toB = toB ? toB : a.m->relaySession(b.id.id)) != nullptr; }));
      ASSERT_TRUE(Eventually([&] { return (atB = b.m->relaySession(a.id.id)) != nullptr; }));
      EXPECT_TRUE(Eventually([&] { return a.Status(b.id.id) == "Relay"; }));
      EXPECT_TRUE(Eventually([&] { return b.Status(a.id.id) == "Relay"; }));
      EXPECT_TRUE(Deliver(a, b, toB, "\x45 from a through the relay"));
      EXPECT_TRUE(Deliver(b, a, atB, "\x45 from b through the relay"));
    };
    // A dials B through R.
    SessionPtr tunnel;
    a_->Do([&] {
      auto t = a.m->relayLinks().dialPeerViaRelay(base::Background(), b.id.id, viaA);
      ASSERT_TRUE(t) << t.error().Message();
      tunnel = *t;
    });
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(a.Status(b.id.id), "Relay");
    check(tunnel);
    if (HasFatalFailure()) return;
    tunnel.reset();

    // R goes away: both nodes see their link lost and the tunnel go.
    (void)relay->svc->Stop();
    EXPECT_EQ(a.NextEvent(), "lost:" + viaA);
    EXPECT_EQ(b.NextEvent(), "lost:" + viaB);
    EXPECT_TRUE(a.m->relayLinks().relayReconnectRunning(viaA));
    EXPECT_TRUE(Eventually([&] { return a.Status(b.id.id) == "Disconnected"; }));
    EXPECT_TRUE(Eventually([&] { return b.Status(a.id.id) == "Disconnected"; }));

    // R is back on the same port: the reconnects with their back-off restore both links, the
    // nodes connect to each other through them on their own, and data flows again.
    relay.reset();
    relay = std::make_unique<Relay>(*r_, scheme + "://0.0.0.0:" + port);
    ASSERT_EQ(relay->Port(), port);
    EXPECT_EQ(a.NextEvent(), "established:" + viaA);
    EXPECT_EQ(b.NextEvent(), "established:" + viaB);
    EXPECT_TRUE(Eventually([&] { return !a.m->relayLinks().relayReconnectRunning(viaA); }));
    check(nullptr);
    if (HasFatalFailure()) return;
  }
}

// A relay-only peer whose relay list names its own relay listener, behind the same block as
// its direct address, before the relay both nodes are linked to: the connect run takes the
// linked relay first and never waits on the listener (a leg's deadline each, before).
TEST_F(RelayNetns, AConnectRunTriesTheRelayItIsLinkedToFirst) {
  auto relay = std::make_unique<Relay>(*r_, "tcp://0.0.0.0:0");
  const std::string port = relay->Port();
  ASSERT_FALSE(port.empty());
  const std::string viaA = "tcp://198.51.100.1:" + port, viaB = "tcp://203.0.113.1:" + port;
  Node a(*a_), b(*b_);
  LinkBoth(a, b, *relay, viaA, viaB);
  if (HasFatalFailure()) return;

  // What A sends to B's own relay listener is counted.
  auto in_a = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", a_->name(), "nft"});
    return argv;
  };
  ASSERT_EQ(testsupport::Run(in_a({"add", "table", "inet", "relayorder"})), 0);
  ASSERT_EQ(testsupport::Run(in_a({"add", "chain", "inet", "relayorder", "out", "{ type filter hook output priority 0 ; }"})), 0);
  ASSERT_EQ(testsupport::Run(in_a({"add", "rule", "inet", "relayorder", "out", "ip", "daddr", "203.0.113.2", "tcp",
                                   "dport", "51999", "counter"})),
            0);
  config::PeerConfig pc;
  pc.ID = b.id.id;
  pc.RelayAddrs = {"tcp://203.0.113.2:51999", viaA};
  a_->Do([&] {
    auto st = a.m->Connect(b.id.id, pc);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  });
  EXPECT_EQ(a.Status(b.id.id), "Relay");
  const std::string counted =
      testsupport::Output(in_a({"list", "chain", "inet", "relayorder", "out"}));
  EXPECT_NE(counted.find("counter packets 0 "), std::string::npos) << counted;
}

}  // namespace
}  // namespace vendral::connection
