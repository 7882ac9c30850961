/*
 * Runs connection managers under test identities and checks what can be seen from outside:
 * sessions over loopback, packets at the inbound handler, advertised addresses, pooled connections
 * and STUN set-up. In the loopback tests one node listens on port 0 and the other dials the
 * address that listener reports; the handshake needs the nodes to have been made to trust each
 * other first. What a manager does on its own tasks is awaited with Eventually or RecvWithin,
 * while the result of dialDirect can be checked as soon as it returns. The STUN tests replace the
 * clock or the KCP transport, so they need no outside server and no real 30 second wait.
 */
#include "p2p-vendral/connection/manager.h"

#include <gtest/gtest.h>

#include <any>
#include <random>
#include <thread>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"
#include "p2p-vendral/connection/wire/testnode_test.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "tests/support/eventually.h"

namespace vendral::connection {
namespace {

using testing::kWait;
using testing::RecvWithin;
using testing::TestNode;
using namespace std::chrono_literals;
using testsupport::Eventually;

// One manager with its identity, its loaded configuration and a channel for the packets it
// receives. NAT is off so that no STUN set-up runs beside the test; the STUN tests build their
// managers by hand for that reason.
struct Node {
  explicit Node(std::vector<config::RouteConfig> peerRoutes = {}, base::Clock* clock = nullptr) {
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
    c.NodeID = id.id;
    c.NAT.Enabled = false;
    if (!peerRoutes.empty()) {
      // The peer's id comes from a temporary TestNode, so no running node stands behind it. It
      // exists to put the given routes into the configuration.
      config::PeerConfig p;
      p.ID = TestNode().id;
      p.Routes = peerRoutes;
      c.Peers.push_back(p);
    }
    auto st = id.cfg->LoadFromConfig(&c);
    // A constructor cannot use ASSERT, which returns from the function with a value-less return,
    // so a failed load is recorded and construction goes on.
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    m = Manager::NewManager(nullptr, id.auth, nullptr,
                            testing::DeliverInto(received),
                            clock);
    m->SetLocalNodeID(id.id);
    m->SetConfigManager(id.cfg);
  }
  // Close joins the manager's tasks in the destructor body, before any member is destroyed, so a
  // late delivery still finds `received` and the identity alive.
  ~Node() { m->Close(); }
  TestNode id;
  base::Chan<std::string> received{64};
  ManagerPtr m;
};

// ---- two managers over loopback ----

TEST(ManagerLoopback, HandshakeAndEncryptedDataOverEachTransport) {
  for (const std::string proto : {"tcp", "ws", "kcp"}) {
    SCOPED_TRACE(proto);
    Node a, b;
    // Both directions are set before dialling. RejectedHandshakeLeavesNoSession leaves this out
    // and gets no session.
    a.id.Trust(b.id);
    b.id.Trust(a.id);
    ASSERT_TRUE(a.m->ListenWithOptions(proto, "127.0.0.1:0", {}));
    // A node dials KCP from the UDP socket its own KCP listener shares.
    if (proto == "kcp") {
      ASSERT_TRUE(b.m->ListenWithOptions(proto, "127.0.0.1:0", {}));
    }
    // Port 0 lets the system choose a free port, so the address to dial has to be read back from
    // the listener.
    const std::string addr = a.m->ListenerAddress(proto);
    ASSERT_FALSE(addr.empty());

    auto sess = b.m->dialDirect(a.id.id, proto + "://" + addr);
    ASSERT_TRUE(sess) << sess.error().Message();
    EXPECT_TRUE((*sess)->IsClient());
    EXPECT_EQ(b.m->primarySession(a.id.id), *sess);
    // dialDirect registers the session on b before it returns, but a registers its side on its own
    // task, so only a's table has to be waited for.
    ASSERT_TRUE(Eventually([&] { return a.m->IsConnected(b.id.id); }));
    auto inbound = a.m->primarySession(b.id.id);
    ASSERT_TRUE(inbound);
    EXPECT_FALSE(inbound->IsClient());
    EXPECT_EQ(inbound->Protocol(), proto);
    EXPECT_EQ(a.m->ListConnections(), std::vector<std::string>{b.id.id});

    // Data both ways on data streams of the session; packets arrive at the inbound handler.
    auto out = b.m->streamManager()->GetOrCreateStream(a.id.id, *sess, StreamKindData);
    ASSERT_TRUE(out) << out.error().Message();
    const std::string pkt = "\x45 packet from b over " + proto;
    ASSERT_TRUE((*out)->WriteDirectData({reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}));
    auto got = RecvWithin(a.received);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pkt);

    // The reply opens its stream on the session a accepted, not on a new dial, which shows that
    // one connection carries data streams opened from either end.
    auto back = a.m->streamManager()->GetOrCreateStream(b.id.id, inbound, StreamKindData);
    ASSERT_TRUE(back) << back.error().Message();
    const std::string reply = "\x45 reply from a";
    ASSERT_TRUE((*back)->WriteDirectData({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}));
    auto got2 = RecvWithin(b.received);
    ASSERT_TRUE(got2);
    EXPECT_EQ(*got2, reply);
  }
}

TEST(ManagerLoopback, ControlMessagesAreDispatchedByFirstByte) {
  base::Chan<std::string> pings(8);  // outlives the nodes, whose tasks deliver into it
  Node a, b;
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  // Installed before a listens, so even the first ping of a new session comes here. The message is
  // copied into a string because its buffer is not kept after the call, and TrySend drops a ping
  // when the channel's 8 places are taken instead of blocking the task that delivers it.
  a.m->setControlHandler(kMsgPing, [&](const StreamContextPtr& sc, std::span<const uint8_t> msg) {
    EXPECT_EQ(sc->PeerID(), b.id.id);
    (void)pings.TrySend(std::string(msg.begin(), msg.end()));
  });
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  auto sess = b.m->dialDirect(a.id.id, "tcp://" + a.m->ListenerAddress("tcp"));
  ASSERT_TRUE(sess);
  auto ctl = b.m->streamManager()->GetOrCreateStream(a.id.id, *sess, StreamKindControl);
  ASSERT_TRUE(ctl);
  // A failed assertion in here leaves the lambda and not the test; a message that was not sent
  // then shows up as the missing ping below.
  auto send = [&](std::vector<uint8_t> m) {
    bytepool::Buffer buf = bytepool::Pool::Default().Get(m.size());
    buf.resize(m.size());
    std::copy(m.begin(), m.end(), buf.data());
    ASSERT_TRUE((*ctl)->Write(buf));
  };
  send({0x03, 1, 2});                          // unknown: logged and dropped
  send({kMsgPing, 0, 0, 0, 0, 0, 0, 0, 42});  // reaches the ping handler
  // The path probe of the new session pings as well; wait for the message sent here.
  const std::string want("\x01\0\0\0\0\0\0\0\x2a", 9);
  std::optional<std::string> got;
  // Skips other pings until the wanted one arrives. An empty result from RecvWithin also ends the
  // loop, and the assertion after it then fails.
  do {
    got = RecvWithin(pings);
  } while (got && *got != want);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // With an empty message there is no first byte to dispatch on, so the call must return false
  // without touching the null stream.
  EXPECT_FALSE(a.m->handlePacketFromStream(nullptr, {}));
}

TEST(ManagerLoopback, RejectedHandshakeLeavesNoSession) {
  Node a, b;  // a does not know b's key
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  auto sess = b.m->dialDirect(a.id.id, "tcp://" + a.m->ListenerAddress("tcp"));
  ASSERT_FALSE(sess);
  // The TCP connection itself succeeds, so this text shows that the refusal came from the
  // handshake and reached the dialler as an error.
  EXPECT_EQ(sess.error().Message(), "handshake rejected by server");
  EXPECT_FALSE(b.m->IsConnected(a.id.id));
  EXPECT_FALSE(a.m->IsConnected(b.id.id));
}

TEST(ManagerLoopback, UndialableCandidatesAreDroppedBeforeDialling) {
  Node b;
  // In turn: no host, port zero, no port, no scheme.
  for (const std::string bad : {"tcp://:7000", "tcp://127.0.0.1:0", "tcp://127.0.0.1", "127.0.0.1:7000"}) {
    auto s = b.m->dialDirect("peer", bad);
    ASSERT_FALSE(s) << bad;
  }
  // This address is well formed, but its scheme has no registered transport. The error has the
  // same prefix as a parse failure and quotes the whole address.
  auto unknown = b.m->dialDirect("peer", "udp://127.0.0.1:7000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("failed to parse address udp://127.0.0.1:7000: "));
}

// ---- set-up, transports and addresses ----

TEST(ManagerSetup, STUNServerChoice) {
  // A fixed seed keeps the sampling the same from run to run.
  std::mt19937_64 rng(7);
  // The repeated server is kept once, the entries without a port or without a host are dropped,
  // and the order of the rest is preserved.
  EXPECT_EQ(filterValidSTUNServers({"stun1.example:3478", "stun1.example:3478", "noport.example", ":3478",
                                    "stun2.example:19302"}),
            (std::vector<std::string>{"stun1.example:3478", "stun2.example:19302"}));
  const std::vector<std::string> five{"a:1", "b:1", "c:1", "d:1", "e:1"};
  // A sample of zero, below zero, or at least the list's size (5 and 9 for five servers) means no
  // sampling: the whole list comes back in its order.
  for (int sample : {0, -1, 5, 9}) EXPECT_EQ(mergeAndSampleSTUNServers(five, sample, rng), five) << sample;
  // Sampling is without replacement, so the two must differ; which two they are is left open.
  auto two = mergeAndSampleSTUNServers(five, 2, rng);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
  for (const auto& s : two) EXPECT_NE(std::find(five.begin(), five.end(), s), five.end());
}

TEST(ManagerSetup, WorksWithoutContextHandlerOrProvider) {
  auto m = Manager::NewManager(nullptr, nullptr, nullptr, nullptr);
  // While no local id is set, an empty peer id must not count as a match, or a peer without an id
  // would be taken for this node.
  EXPECT_FALSE(m->isLocalPeerID(""));
  EXPECT_FALSE(m->isLocalPeerID("node"));
  m->SetLocalNodeID("node");
  EXPECT_TRUE(m->isLocalPeerID("node"));
  EXPECT_FALSE(m->isLocalPeerID(""));
  EXPECT_EQ(m->stunClient().get(), nullptr);
  for (const std::string p : {"tcp", "ws", "wss", "kcp"}) EXPECT_TRUE(m->getTransport(p)) << p;
  auto udp = m->getTransport("udp");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "transport protocol udp not supported");
  m->Close();
}

TEST(ManagerSetup, SelfDialFilterAndAddresses) {
  Node a;
  auto bus = eventbus::NewEventBus(base::Background(), 16);
  // The bus and the subscription are in place before the first address is added, since that
  // address is announced just once.
  a.m->SetEventBus(bus);
  auto sub = bus->Subscribe({types::EventTypeOf<event::EvtExternalAddressDiscovered>()});
  ASSERT_TRUE(sub);

  a.m->AddExternalAddress("tcp", "203.0.113.7:7000");
  a.m->AddExternalAddress("tcp", "203.0.113.7:7000");
  auto ev = RecvWithin((*sub)->Out());
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::any_cast<event::EvtExternalAddressDiscovered>(*ev).Source, "external_address");
  std::optional<types::Event> none;
  EXPECT_NE((*sub)->Out().TryRecv(none), base::ChanStatus::kOk);  // the second call emits nothing

  // The filter below matches this address without the blanks around it.
  a.m->AddLocalRelayAddress("  kcp://203.0.113.8:9000  ");
  a.m->AddLocalRelayAddress("   ");

  auto addrs = a.m->GetListenAddresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "tcp://203.0.113.7:7000"), addrs.end());

  auto [d, r] = a.m->filterSelfDialCandidates(
      "peer", {"tcp://203.0.113.7:7000", "tcp://198.51.100.1:7000", "ws://203.0.113.7:7000"},
      {"kcp://203.0.113.8:9000", "kcp://198.51.100.2:9000"});
  EXPECT_EQ(d, (std::vector<std::string>{"tcp://198.51.100.1:7000", "ws://203.0.113.7:7000"}));
  EXPECT_EQ(r, (std::vector<std::string>{"kcp://198.51.100.2:9000"}));
  // When the peer is this node itself, even addresses it does not own are dropped.
  auto [d2, r2] = a.m->filterSelfDialCandidates(a.id.id, {"tcp://198.51.100.1:7000"}, {"kcp://198.51.100.2:9000"});
  EXPECT_TRUE(d2.empty());
  EXPECT_TRUE(r2.empty());
}

TEST(ManagerSetup, ListenersTimesUsableIPs) {
  Node a;
  // A wildcard listener has no single address to advertise, so it is expanded to one entry for
  // each usable IP with the listener's port. The expected list is built from the host's own IPs,
  // so it fits whatever machine runs the test.
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "0.0.0.0:0", {}));
  auto hp = base::SplitHostPort(a.m->ListenerAddress("tcp"));
  ASSERT_TRUE(hp);
  auto ips = getUsableIPs({}, {});
  ASSERT_TRUE(ips);
  auto addrs = a.m->GetListenAddresses();
  std::vector<std::string> want;
  for (const auto& ip : *ips) {
    if (ip.IsLinkLocalUnicast()) continue;  // sanitised away
    want.push_back("tcp://" + base::JoinHostPort(ip.String(), hp->port));
  }
  EXPECT_EQ(addrs, SanitizeAdvertisableAddresses(want));
  for (const auto& x : addrs) EXPECT_EQ(x.find("0.0.0.0"), std::string::npos) << x;
}

TEST(ManagerSetup, TransportConnectionsComeFromThePool) {
  Node a;
  // Nothing here accepts connections; the system completes them from the listen backlog, which is
  // enough to compare the connection objects.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string address = "tcp://" + (*ln)->Addr();
  auto c1 = a.m->getTransportConn(address);
  ASSERT_TRUE(c1) << c1.error().Message();
  auto c2 = a.m->getTransportConn(address);
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c1, *c2);  // shared under the full address
  auto bad = a.m->getTransportConn("nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse address nonsense: "));
}

TEST(ManagerSetup, NoSTUNClientWithoutKCPSocketWithin30s) {
  // Declared before the manager, which keeps a plain pointer to it.
  base::FakeClock clock;
  TestNode id;
  config::Config c = config::NewConfig();
  c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
  c.NodeID = id.id;
  c.NAT.Enabled = true;
  c.NAT.STUNServers = {"127.0.0.1:3478", "127.0.0.1:3478", "noport", "127.0.0.1:3479"};
  c.NAT.MaxSTUNServers = 0;
  ASSERT_TRUE(id.cfg->LoadFromConfig(&c));
  auto m = Manager::NewManager(nullptr, id.auth, nullptr, nullptr, &clock);
  m->SetConfigManager(id.cfg);
  for (auto waited = 0ms; waited < kKCPMuxWait; waited += kKCPMuxCheck) {
    // The task must be asleep before time moves, or that step would not count towards its wait. At
    // 500 ms a step, 60 steps make up the 30 s. No KCP listener is opened, so each look for a
    // socket fails.
    ASSERT_TRUE(clock.WaitForSleepers(1, kWait));
    clock.Advance(kKCPMuxCheck);
  }
  // The task gives up at 30 s and sleeps no more.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 0; }));
  EXPECT_EQ(m->stunClient().get(), nullptr);
  m->Close();
}

// A transport the manager knows only by its interface: the STUN client rides its shared
// socket, and the manager's stop and close release it.
class SharedSocketTransport final : public types::Transport {
 public:
  // Stands in for a bound UDP socket: a write is recorded by destination and reported as fully
  // sent, but nothing leaves the process. The flag is atomic and the list is locked because the
  // manager's tasks write them while the test reads.
  struct Socket final : types::SharedDatagramSocket {
    std::string LocalAddr() const override { return "0.0.0.0:41000"; }
    // Follows the current state: installing an empty handler would turn the flag false again.
    void SetSTUNHandler(STUNHandler h) override { handlerSet = static_cast<bool>(h); }
    base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) override {
      base::MutexLock g(mu);
      sentTo.push_back(to.String());
      return buf.size();
    }
    // Returns a copy, so the caller can search it without holding the lock.
    std::vector<std::string> SentTo() {
      base::MutexLock g(mu);
      return sentTo;
    }
    std::atomic<bool> handlerSet{false};
    base::Mutex mu;
    std::vector<std::string> sentTo;
  };
  bool CanPunch() override { return true; }
  base::Status Close() override {
    // A count and not a flag, because the test tells the close made by the stop from the one made
    // by Close.
    ++closes;
    return base::Ok();
  }
  // Dialling and listening both fail, which leaves the shared socket as the one way for traffic to
  // go out.
  base::Result<base::ConnPtr> Dial(const std::string&) override { return base::Fail("no dial"); }
  base::Result<base::ListenerPtr> Listen(const std::string&) override { return base::Fail("no listen"); }
  base::Status Punch(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }
  std::shared_ptr<types::SharedDatagramSocket> SharedSocket() override { return socket; }
  std::shared_ptr<Socket> socket = std::make_shared<Socket>();
  std::atomic<int> closes{0};
};

TEST(ManagerSetup, ATransportKnownByItsInterfaceCarriesSTUNAndIsReleased) {
  TestNode id;
  config::Config c = config::NewConfig();
  c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
  c.NodeID = id.id;
  c.NAT.Enabled = true;
  c.NAT.STUNServers = {"127.0.0.1:3478"};
  ASSERT_TRUE(id.cfg->LoadFromConfig(&c));
  auto m = Manager::NewManager(nullptr, id.auth, nullptr, nullptr);
  auto t = std::make_shared<SharedSocketTransport>();
  // Takes the place of the manager's own KCP transport. It comes before SetConfigManager, which
  // starts the STUN set-up when NAT is enabled, so that the set-up finds this socket when it first
  // looks.
  m->RegisterTransport("kcp", t);
  m->SetConfigManager(id.cfg);
  ASSERT_TRUE(Eventually([&] { return m->stunClient().get() != nullptr; }));
  // Checked without waiting, so the handler must be installed before the client becomes visible
  // through stunClient.
  EXPECT_TRUE(t->socket->handlerSet.load());
  EXPECT_TRUE(Eventually([&] {
    auto sent = t->socket->SentTo();
    return std::find(sent.begin(), sent.end(), "127.0.0.1:3478") != sent.end();
  })) << "the query goes out on the transport's own socket";
  ASSERT_TRUE(m->StopAllListeners());
  EXPECT_EQ(t->closes.load(), 1);
  m->Close();
  EXPECT_GE(t->closes.load(), 2) << "the close releases it too, whatever the stop left";
}

TEST(ManagerSetup, RouteNetworksAreNeverAdvertised) {
  Node a({config::RouteConfig{"203.0.113.0/24", 0}});
  a.m->AddExternalAddress("tcp", "203.0.113.7:7000");
  a.m->AddExternalAddress("kcp", "198.51.100.7:7001");
  auto addrs = a.m->GetListenAddresses();
  EXPECT_EQ(std::find(addrs.begin(), addrs.end(), "tcp://203.0.113.7:7000"), addrs.end());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "kcp://198.51.100.7:7001"), addrs.end());
}

}  // namespace
}  // namespace vendral::connection
