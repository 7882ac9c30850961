// The controller on a real TUN adapter inside a network namespace of the test's own: with a
// recording connection manager in place of the network side, and with real connection managers
// between two controllers. Relays, the directory and UPnP: controller_relay_test.cc.
#include "p2p-vendral/core/controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/workers.h"

#include "tests/support/eventually.h"
#include "tests/support/threads.h"

#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/core/controller_test_util.h"
#include "p2p-vendral/core/test_conn_mgr.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/tun/netns_test_util.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tun::testing::RunInFreshNetns;

TEST(ControllerE2E, StartStatusFilterStop) {
  RunInFreshNetns([] {
    Logs logs;
    Node n;
    ASSERT_TRUE(n.Start());
    EXPECT_TRUE(logs.Has("Full config:\n"));
    EXPECT_TRUE(logs.AnyContains(config::kPrivateKeyMask));
    {
      auto key = n.cfg->GetPrivateKeyBytes();
      ASSERT_TRUE(key);
      EXPECT_FALSE(logs.AnyContains(crypto::Base58Encode(*key))) << "the private key never reaches a log line";
    }
    EXPECT_TRUE(logs.Has("Controller initialization complete, system is ready"));
    EXPECT_FALSE(logs.Has("Failed to load configuration"));
    auto again = n.ctl->Start(n.cfg);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "controller is already running");

    auto st = n.ctl->Status();
    EXPECT_EQ(st.TUNInterface, "vtest0");
    EXPECT_EQ(st.ActiveRoutes, 2);
    EXPECT_FALSE(st.RelayEnabled);
    EXPECT_TRUE(tun::testing::HasRoute("10.8.1.0/24", "vtest0", 100)) << "metric 0 is installed as 100";
    EXPECT_TRUE(tun::testing::HasRoute("10.8.2.0/24", "vtest0", 5));
    EXPECT_EQ(n.ctl->Device().Name, "vtest0");
    EXPECT_EQ(n.ctl->PeerRoutes().size(), 2u);
    // Both peers are connected at start, at most ten at once.
    EXPECT_TRUE(WaitUntil([&] { return n.cm->Connects().size() == 2; }));

    struct Case {
      const char* addr;
      bool allowed;
    };
    const Case cases[] = {{"kcp://10.8.1.5:4000", false}, {"tcp://10.8.2.200:1", false},
                          {"kcp://203.0.113.5:4000", true}, {"ws://peer.example.net:80", true},
                          {"10.8.1.9", false},              {"garbage", true}};
    for (const auto& c : cases) EXPECT_EQ(n.ctl->allowPeerAddress(c.addr), c.allowed) << c.addr;

    n.ctl->Stop();
    n.ctl->Stop();
    EXPECT_EQ(logs.Count("Stopping controller: tun=vtest0, caller="), 1) << "a second stop does nothing";
    EXPECT_TRUE(logs.Has("Controller stopped"));
    EXPECT_FALSE(tun::testing::HasRoute("10.8.1.0/24", "vtest0", 100));
    auto stopped = n.ctl->Status();
    EXPECT_TRUE(stopped.TUNInterface.empty());
    EXPECT_TRUE(stopped.ActivePeers.empty());
    EXPECT_EQ(stopped.ActiveRoutes, 0);
    EXPECT_EQ(n.ctl->packetPool()->Outstanding(), 0u);
  });
}

TEST(ControllerE2E, FailedTUNUndoesTheStart) {
  RunInFreshNetns([] {
    Node n;
    auto st = n.Start([](config::Config& c) { c.TUN.Name = "a-name-far-too-long-for-linux"; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("failed to start TUN: ")) << st.error().Message();
    EXPECT_FALSE(n.ctl->isRunning());
    EXPECT_TRUE(n.cm->Connects().empty()) << "no peer is dialled after a fatal step";
  });
}

TEST(ControllerE2E, BadPeerKeyIsSkipped) {
  RunInFreshNetns([] {
    Logs logs;
    Node n;
    std::string good = NewNodeID();
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      config::PeerConfig bad;
      bad.ID = "not-a-key!";
      config::PeerConfig ok;
      ok.ID = good;
      c.Peers.push_back(bad);
      c.Peers.push_back(ok);
    }));
    EXPECT_TRUE(logs.Has("Failed to load configuration: error=invalid peer ID not-a-key!"));
    n.ctl->Stop();
  });
}

// Packets that a local application sends into the adapter reach the peer that owns the
// destination; packets from a peer are written to the adapter and reach a local socket.
TEST(ControllerE2E, PacketPathThroughTheAdapter) {
  RunInFreshNetns([] {
    Node n;
    ASSERT_TRUE(n.Start());
    {
      base::MutexLock g(n.cm->mu);
      n.cm->connected = {n.peerA};
    }

    int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(out, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = htonl(0x0a080105);  // 10.8.1.5
    const char msg[] = "hello peer";
    ASSERT_EQ(::sendto(out, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof msg));
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& b : n.cm->Batches()) {
        if (b.peer == n.peerA) return true;
      }
      return false;
    }));
    auto b = n.cm->Batches().front();
    ASSERT_EQ(b.packets.size(), 1u);
    const auto& pkt = b.packets[0];
    ASSERT_EQ(pkt.size(), 28 + sizeof msg);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt.data()) + 28), msg);

    // Inbound: a UDP packet from peer A (10.8.1.5) to this node's 10.77.0.1:7777.
    int in = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    local.sin_addr.s_addr = htonl(0x0a4d0001);
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    timeval tv{10, 0};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> reply = pkt;  // swap addresses and ports of the outbound packet
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[12] = 10, reply[13] = 8, reply[14] = 1, reply[15] = 5;
    reply[16] = 10, reply[17] = 77, reply[18] = 0, reply[19] = 1;
    reply[22] = 7777 >> 8, reply[23] = 7777 & 0xff;
    reply[26] = reply[27] = 0;  // no UDP checksum
    reply[10] = reply[11] = 0;
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(reply[i] << 8 | reply[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    reply[10] = static_cast<uint8_t>(~sum >> 8), reply[11] = static_cast<uint8_t>(~sum);
    auto buf = n.ctl->packetPool()->Get();
    ASSERT_TRUE(buf);
    std::memcpy(buf->data + types::kPacketOffset, reply.data(), reply.size());
    buf->len = types::kPacketOffset + reply.size();
    ASSERT_TRUE(n.ctl->handleInboundFromPeer(n.peerA, *buf));
    char got[64] = {};
    ASSERT_EQ(::recv(in, got, sizeof got, 0), static_cast<ssize_t>(sizeof msg));
    EXPECT_STREQ(got, msg);
    ::close(in);
    ::close(out);
    n.ctl->Stop();
    EXPECT_EQ(n.ctl->packetPool()->Outstanding(), 0u);
  });
}

TEST(ControllerE2E, PeerSetUpdates) {
  RunInFreshNetns([] {
    Logs logs;
    Node n;
    ASSERT_TRUE(n.Start());
    ASSERT_TRUE(WaitUntil([&] { return n.cm->Connects().size() == 2; }));
    {
      base::MutexLock g(n.cm->mu);
      n.cm->connected = {n.peerA, n.peerB};
    }
    config::PeerConfig c;
    c.ID = NewNodeID();
    c.Routes = {{"10.9.0.0/16", 0}};
    config::PeerConfig self;
    self.ID = n.cfg->GetNodeID();
    // Peer A stays, B leaves, C arrives; this node's own entry is filtered out.
    config::PeerConfig a = *n.cfg->GetPeerConfig(n.peerA).value();
    ASSERT_TRUE(n.ctl->UpdatePeers({a, c, self}));
    EXPECT_TRUE(logs.Has("Filtering out self peer from update: " + self.ID));
    EXPECT_TRUE(tun::testing::HasRoute("10.9.0.0/16", "vtest0", 100));
    EXPECT_FALSE(tun::testing::HasRoute("10.8.2.0/24", "vtest0", 5));
    EXPECT_FALSE(n.cfg->GetPeerConfig(n.peerB));
    EXPECT_EQ(*n.ctl->Router()->FindRoute(*base::IP::Parse("10.9.3.4")), c.ID);
    EXPECT_FALSE(n.ctl->Router()->FindRoute(*base::IP::Parse("10.8.2.1")));
    // The new peer is dialled; the removed one is disconnected.
    EXPECT_TRUE(WaitUntil([&] {
      auto cs = n.cm->Connects();
      return std::find(cs.begin(), cs.end(), c.ID) != cs.end();
    }));
    EXPECT_TRUE(WaitUntil([&] {
      base::MutexLock g(n.cm->mu);
      return n.cm->disconnects == std::vector<std::string>{n.peerB};
    }));

    EXPECT_TRUE(n.ctl->DeletePeerRoutes("unknown-peer"));
    auto empty = n.ctl->DeletePeerRoutes("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "peer ID cannot be empty");

    ASSERT_TRUE(n.ctl->UpdateRelays({{"tcp://203.0.113.1:18080", 0}, {"", 0}}));
    {
      base::MutexLock g(n.cm->mu);
      ASSERT_EQ(n.cm->relayUpdates.size(), 1u);
      EXPECT_EQ(n.cm->relayUpdates[0], std::vector<std::string>{"tcp://203.0.113.1:18080"});
    }
    n.ctl->Stop();
    auto late = n.ctl->UpdatePeers({});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "controller is not running");
  });
}

// Hundreds of peers added in one call are dialled a few at a time from a task: the call returns
// while the dials wait, and no more than kMaxParallelConnects are under way at once.
TEST(ControllerE2E, PeersAddedInOneCallAreDialledAFewAtATime) {
  RunInFreshNetns([] {
    Node n;
    ASSERT_TRUE(n.Start());
    ASSERT_TRUE(WaitUntil([&] { return n.cm->Connects().size() == 2; }));
    {
      base::MutexLock g(n.cm->mu);
      n.cm->holdConnects = true;
      n.cm->mostAtOnce = 0;
    }
    std::vector<config::PeerConfig> peers{*n.cfg->GetPeerConfig(n.peerA).value(), *n.cfg->GetPeerConfig(n.peerB).value()};
    for (int i = 0; i < 40; ++i) {
      config::PeerConfig c;
      c.ID = NewNodeID();
      peers.push_back(c);
    }
    auto call = std::async(std::launch::async, [&] { return n.ctl->UpdatePeers(peers); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call waited for the dials";
    ASSERT_TRUE(call.get());
    EXPECT_TRUE(WaitUntil([&] {
      base::MutexLock g(n.cm->mu);
      return n.cm->dialling == kMaxParallelConnects;
    }));
    n.cm->ReleaseConnects();
    EXPECT_TRUE(WaitUntil([&] { return n.cm->Connects().size() == 2 + 40; }));
    {
      base::MutexLock g(n.cm->mu);
      EXPECT_EQ(n.cm->mostAtOnce, kMaxParallelConnects);
    }
    n.ctl->Stop();
  });
}

// A disconnect event of a configured peer reconnects it; a lost adapter stops the node with
// the failure recorded instead of leaving it marked running without a reader.
TEST(ControllerE2E, ReconnectOnDisconnectAndStopOnLostAdapter) {
  RunInFreshNetns([] {
    Node n;
    ASSERT_TRUE(n.Start());
    ASSERT_TRUE(WaitUntil([&] { return n.cm->Connects().size() == 2; }));
    auto em = eventbus::EmitterFor<event::EvtPeerDisconnected>(*n.ctl->eventBus());
    ASSERT_TRUE(em);
    ASSERT_TRUE((*em)->Emit(event::EvtPeerDisconnected{n.peerA, "test", {}}));
    EXPECT_TRUE(WaitUntil([&] {
      auto cs = n.cm->Connects();
      return std::count(cs.begin(), cs.end(), n.peerA) == 2;
    }));

    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "del", "vtest0"}));
    ASSERT_TRUE(WaitUntil([&] { return !n.ctl->isRunning(); }));
    ASSERT_TRUE(n.ctl->Err());
    EXPECT_TRUE(n.ctl->Err()->Message().starts_with("TUN read loop failed: ")) << n.ctl->Err()->Message();
  });
}

// A sign of life dials the peers that are not connected at once, whatever their back-off: new
// addresses of a peer in the directory (that peer alone), and a network change (every peer: the
// back-off grew on the network that was there before, and migration has nothing to do for a
// peer without a session). The clock stands still, so neither the back-off nor the maintenance
// round lets anything through by itself.
TEST(ControllerE2E, SignsOfLifeDialThePeersThatAreNotConnectedAtOnce) {
  RunInFreshNetns([] {
    base::FakeClock clock;
    base::Mutex mu;
    std::function<void()> changed;
    Node n;
    n.cm->connectResult = base::Fail("network is unreachable");
    n.options = [&](ControllerOptions& o) {
      o.clock = &clock;
      o.startNetworkMonitor = [&](std::function<void()> onChange) {
        base::MutexLock g(mu);
        changed = std::move(onChange);
        return [] {};
      };
    };
    ASSERT_TRUE(n.Start());
    auto dials = [&](const std::string& peer) {
      auto cs = n.cm->Connects();
      return std::count(cs.begin(), cs.end(), peer);
    };
    ASSERT_TRUE(WaitUntil([&] { return dials(n.peerA) == 1 && dials(n.peerB) == 1; }));  // the start's
    // Each disconnect is retried once; the next attempts have to wait for the back-off.
    auto em = eventbus::EmitterFor<event::EvtPeerDisconnected>(*n.ctl->eventBus());
    ASSERT_TRUE(em);
    for (const auto& p : {n.peerA, n.peerB}) ASSERT_TRUE((*em)->Emit(event::EvtPeerDisconnected{p, "test", {}}));
    ASSERT_TRUE(WaitUntil([&] { return dials(n.peerA) == 2 && dials(n.peerB) == 2; }));

    // A turns up in the directory with new addresses: dialled at once; B, whose record did not
    // change, is left to its back-off.
    auto peers = n.last.Peers;
    peers[0].Addresses = {"tcp://203.0.113.9:54003"};
    ASSERT_TRUE(n.ctl->UpdatePeers(peers));
    EXPECT_TRUE(WaitUntil([&] { return dials(n.peerA) == 3; }));
    EXPECT_EQ(dials(n.peerB), 2);

    std::function<void()> onChange;
    {
      base::MutexLock g(mu);
      onChange = changed;
    }
    ASSERT_TRUE(onChange);
    onChange();
    EXPECT_TRUE(testsupport::Eventually([&] { return dials(n.peerA) == 4 && dials(n.peerB) == 3; }));
    n.ctl->Stop();
  });
}

// The UDP payloads of the IPv4 packets that a controller writes into its adapter, read with a
// packet socket on the adapter, so the kernel need not deliver them anywhere.
class AdapterCapture {
 public:
  explicit AdapterCapture(const char* dev) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(dev));
    timeval tv{0, 100000};
    ok_ = fd_ >= 0 && sll.sll_ifindex != 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    if (ok_) reader_ = std::thread([this] { Read(); });
  }
  ~AdapterCapture() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Seen(const std::string& payload) {
    base::MutexLock g(mu_);
    return std::find(payloads_.begin(), payloads_.end(), payload) != payloads_.end();
  }

 private:
  void Read() {
    uint8_t buf[2048];
    while (!stop_) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Only what the controller wrote in: packets the kernel sends out of the adapter are skipped.
      if (n < 28 || from.sll_pkttype == PACKET_OUTGOING || buf[0] >> 4 != 4 || buf[9] != IPPROTO_UDP) continue;
      const size_t hdr = (buf[0] & 0xfu) * 4u + 8u;
      if (static_cast<size_t>(n) < hdr) continue;
      base::MutexLock g(mu_);
      payloads_.emplace_back(reinterpret_cast<const char*>(buf) + hdr, static_cast<size_t>(n) - hdr);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  base::Mutex mu_;
  std::vector<std::string> payloads_;
};

// Sends one UDP datagram from `src` (any address: the socket is transparent) to `dst`:9999.
bool SendUDP(const char* src, const char* dst, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  const bool ok = ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(payload.size());
  ::close(fd);
  return ok;
}

// Sends the datagram again every 50 ms until `done`: the first packets of a fresh session may
// meet a data stream that is still opening.
bool SendUntil(const char* src, const char* dst, const std::string& payload, const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    if (!SendUDP(src, dst, payload)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The peer directory on the loopback: a peer's record has the addresses `addresses` gives for
// its ID (on the server's thread, which it may hold), address reports are taken. A connection
// carries one request, so that the stop does not wait out a kept-alive one.
struct TestDirectory {
  explicit TestDirectory(std::function<std::vector<std::string>(const std::string& id)> addresses) {
    srv.Get("/provider/get", [addresses](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.get_param_value("id");
      nlohmann::json data = {{"id", id}, {"addresses", addresses(id)}};
      res.set_content(nlohmann::json{{"code", 0}, {"data", data}}.dump(), "application/json");
    });
    srv.Post("/provider/report", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":0})", "application/json");
    });
    srv.set_keep_alive_max_count(1);
    port = srv.bind_to_any_port("127.0.0.1");
    if (port > 0) serving.Start();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  httplib::Server srv;
  base::ServeLoop serving{srv};
  int port = 0;
};

// A node whose peers are gone: every dial and every send fails. Its clock is `clock`.
void PeersGone(Node& n, base::FakeClock& clock) {
  n.cm->connectResult = base::Fail("network is unreachable");
  n.cm->sendResult = base::Fail("no active session available for peer");
  n.options = [&clock](ControllerOptions& o) { o.clock = &clock; };
}

// The record of a peer whose first failed attempt was 75 s before `now` and the last one at
// `now`: past the traffic window, its next round a minute away, a probe due 5 s after `now`.
void BackOffPastTheWindow(ReconnectBackoff& backoff, const std::string& peer, base::TimePoint now) {
  backoff.Forget(peer);
  for (int ago : {75, 70, 60, 40, 0}) ASSERT_TRUE(backoff.shouldReconnect(peer, now - std::chrono::seconds(ago)));
}

// A peer not reached for longer than the traffic window has its rounds backed off to a minute.
// While packets wait for it, a liveness probe every 5 s (one connect to its tcp address, not to
// its kcp one) notices its return: the probe answered dials it at once. The address comes from
// the peer's record or, for a peer known by its routes alone (the desktop client's), from the
// directory. The clock moves 5 s and never reaches the next backed-off round, so only the probe
// can bring that dial.
void AnsweredProbeDialsABackedOffPeerAtOnce(bool fromDirectory) {
  RunInFreshNetns([fromDirectory] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    Logs logs;
    base::FakeClock clock;
    // The peer's tcp address, listening: the peer is back.
    const int peerSock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peerSock, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(peerSock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(peerSock, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::vector<std::string> addrs = {"kcp://127.0.0.1:9",
                                            "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port))};
    Node n;
    TestDirectory dir([&](const std::string&) { return addrs; });
    ASSERT_GT(dir.port, 0);
    PeersGone(n, clock);
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      if (!fromDirectory) {
        c.Peers[0].Addresses = addrs;
        return;
      }
      c.Provider.Enabled = true;
      c.Provider.BaseURL = dir.URL();
    }));
    auto dials = [&] {
      auto cs = n.cm->Connects();
      return std::count(cs.begin(), cs.end(), n.peerA);
    };
    ASSERT_TRUE(WaitUntil([&] { return dials() == 1; }));  // the start's

    auto& backoff = n.ctl->backoff();
    ASSERT_NO_FATAL_FAILURE(BackOffPastTheWindow(backoff, n.peerA, clock.Now()));

    ASSERT_EQ(::listen(peerSock, 4), 0);
    EXPECT_FALSE(backoff.shouldProbe(n.peerA, clock.Now())) << "nothing within 5 s of the last attempt";
    clock.Advance(kLivenessProbeInterval);
    ASSERT_TRUE(SendUntil("10.77.0.1", "10.8.1.5", "anyone there", [&] { return dials() == 2; }));
    EXPECT_TRUE(logs.Has("Liveness probe answered, reconnecting at once: peer_id=" + n.peerA));
    n.ctl->Stop();
    ::close(peerSock);
  });
}

// Each case is a test of its own, so that ctest runs it in a process of its own: the probe runs
// on the shared pool, whose threads stay in the namespace they were started in (docs/ci.md).
TEST(ControllerE2E, AnsweredProbeDialsABackedOffPeerAtOnce) { AnsweredProbeDialsABackedOffPeerAtOnce(false); }
TEST(ControllerE2E, AnsweredProbeDialsABackedOffPeerKnownByItsRoutesAloneAtOnce) {
  AnsweredProbeDialsABackedOffPeerAtOnce(true);
}

// A disconnect of each of many peers asks for a reconnect of each. The reconnects run as tasks
// on the shared pool, the controller's limit of them at once, and hold no thread of their own;
// the rest are refused (in a line a second at most) and leave their peer free for the next
// reconnect its back-off allows.
TEST(ControllerE2E, ReconnectsOfManyPeersHoldNoThreadAndStopAtTheLimit) {
  RunInFreshNetns([] {
    // Above the connects the node runs at once, below the peers.
    constexpr int kLimit = 12, kPeers = 40;
    Logs logs;
    base::FakeClock clock;
    Node n;
    n.cm->connectResult = base::Fail("network is unreachable");
    n.options = [&](ControllerOptions& o) {
      o.clock = &clock;
      o.maxBackgroundTasks = kLimit;
    };
    std::vector<std::string> ids;
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      for (int i = 0; i < kPeers; ++i) {
        config::PeerConfig p;
        p.ID = NewNodeID();
        ids.push_back(p.ID);
        c.Peers.push_back(p);
      }
    }));
    ASSERT_TRUE(WaitUntil([&] { return logs.Has("Peer connection phase completed"); }));
    auto dials = [&](const std::string& peer) {
      auto cs = n.cm->Connects();
      return std::count(cs.begin(), cs.end(), peer);
    };
    std::map<std::string, long> before;
    for (const auto& id : ids) before[id] = dials(id);
    // Threads outside the shared pool, which grows with any work of the process.
    auto ownThreads = [] { return testsupport::ThreadCount() - static_cast<int>(base::Workers::Shared().Threads()); };
    const int threads = ownThreads();

    {
      base::MutexLock g(n.cm->mu);
      n.cm->holdConnects = true;
    }
    auto em = eventbus::EmitterFor<event::EvtPeerDisconnected>(*n.ctl->eventBus());
    ASSERT_TRUE(em);
    for (const auto& id : ids) ASSERT_TRUE((*em)->Emit(event::EvtPeerDisconnected{id, "test", {}}));
    // As many as the node connects at once wait in the connection manager, none of them on a
    // thread of its own; the others are not started.
    EXPECT_TRUE(WaitUntil([&] {
      base::MutexLock g(n.cm->mu);
      return n.cm->dialling == kMaxParallelConnects && ownThreads() <= threads + 2;
    })) << testsupport::ThreadNames();
    EXPECT_TRUE(
        WaitUntil([&] { return logs.Has("Too many controller tasks at once, refused: task=reconnect, refused="); }));
    {
      base::MutexLock g(n.cm->mu);
      EXPECT_EQ(n.cm->mostAtOnce, kMaxParallelConnects);
    }

    n.cm->ReleaseConnects();
    ASSERT_TRUE(WaitUntil([&] {
      base::MutexLock g(n.cm->mu);
      return n.cm->dialling == 0;
    }));
    auto refused = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return dials(id) == before[id]; });
    ASSERT_NE(refused, ids.end());
    clock.Advance(reconnectWait(1));
    ASSERT_TRUE((*em)->Emit(event::EvtPeerDisconnected{*refused, "test", {}}));
    EXPECT_TRUE(WaitUntil([&] { return dials(*refused) == before[*refused] + 1; }));
    n.ctl->Stop();
  });
}

// Packets keep coming for a peer that is not connected: each reconnect its back-off allows, and
// once it has backed off each liveness probe, may be asked for while the one before still runs
// (a connect takes seconds, a probe up to one, the directory's answer up to its time-out). The
// one under way serves: no second starts beside it, and the next one once it has ended runs.
void AskedForAgainWhileOneRunsStartsNoSecond(bool probe) {
  RunInFreshNetns([probe] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    base::FakeClock clock;
    Node n;
    // The probe of a peer known by its routes alone asks the directory for its addresses: the
    // answers for peer A are held while `held` is set.
    base::Mutex mu;
    base::CondVar cv;
    bool held = true;
    int asked = 0, waiting = 0;
    TestDirectory dir([&](const std::string& id) {
      if (id == n.peerA) {
        base::MutexLock g(mu);
        ++asked;
        ++waiting;
        cv.WaitFor(mu, 10s, [&] { return !held; });
        --waiting;
      }
      return std::vector<std::string>{};
    });
    ASSERT_GT(dir.port, 0);
    PeersGone(n, clock);
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      c.Provider.Enabled = probe;
      c.Provider.BaseURL = dir.URL();
    }));
    auto dials = [&] {
      auto cs = n.cm->Connects();
      return static_cast<int>(std::count(cs.begin(), cs.end(), n.peerA));
    };
    ASSERT_TRUE(WaitUntil([&] { return dials() == 1; }));  // the start's

    // What runs for peer A: its reconnects since the start, or its probes.
    auto runs = [&] {
      if (!probe) return dials() - 1;
      base::MutexLock g(mu);
      return asked;
    };
    auto hold = [&](bool on) {
      {
        base::MutexLock g(mu);
        held = on;
      }
      cv.notify_all();
      base::MutexLock g(n.cm->mu);
      n.cm->holdConnects = on;
      if (!on) n.cm->released.notify_all();
    };
    auto idle = [&] {
      base::MutexLock g(mu);
      base::MutexLock g2(n.cm->mu);
      return waiting == 0 && n.cm->dialling == 0;
    };
    auto batchesToB = [&] {
      auto bs = n.cm->Batches();
      return std::count_if(bs.begin(), bs.end(), [&](const auto& b) { return b.peer == n.peerB; });
    };
    // With A's back-off letting a reconnect through (or a probe), a packet for A; one for B
    // after it shows that A's has been handled. The clock moves only for a probe's 5 s, so
    // that the maintenance round never comes.
    auto ask = [&] {
      if (probe) {
        BackOffPastTheWindow(n.ctl->backoff(), n.peerA, clock.Now());
        clock.Advance(kLivenessProbeInterval);
      } else {
        n.ctl->backoff().Forget(n.peerA);
      }
      const auto seen = batchesToB();
      return SendUDP("10.77.0.1", "10.8.1.5", "for A") && SendUDP("10.77.0.1", "10.8.2.5", "for B") &&
             WaitUntil([&] { return batchesToB() > seen; });
    };

    hold(true);
    ASSERT_TRUE(ask());
    ASSERT_TRUE(WaitUntil([&] { return runs() == 1; }));
    ASSERT_TRUE(ask());  // while the first one waits
    hold(false);
    ASSERT_TRUE(WaitUntil(idle));
    // Once it has ended, the next one runs; held, it keeps any later one from starting.
    hold(true);
    ASSERT_TRUE(WaitUntil([&] { return ask() && runs() >= 2; }));
    hold(false);
    n.ctl->Stop();  // joins every task it started
    EXPECT_EQ(runs(), 2);
  });
}

TEST(ControllerE2E, AReconnectAskedForAgainWhileOneRunsStartsNoSecond) {
  AskedForAgainWhileOneRunsStartsNoSecond(false);
}
TEST(ControllerE2E, AProbeAskedForAgainWhileOneRunsStartsNoSecond) { AskedForAgainWhileOneRunsStartsNoSecond(true); }

// Two controllers whose connection managers talk over the loopback: a packet an application
// sends into one adapter comes out of the other, both ways. A packet whose source the receiver
// routes to another member is dropped there, counted and logged.
TEST(ControllerE2E, PacketsBetweenTwoControllersAndTheSourceCheck) {
  RunInFreshNetns([] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    Logs logs;
    // Single addresses on the adapters: neither node's routes meet the other's connected network.
    RealNode a("vtA", "10.77.0.1/32"), b("vtB", "10.78.0.1/32");
    b.c.Transports.TCP = {.Enabled = true, .Port = 42100, .AutoPort = false};
    config::PeerConfig toB;
    toB.ID = b.id;
    toB.Addresses = {"tcp://127.0.0.1:42100"};
    toB.Routes = {{"10.8.2.0/24", 0}, {"10.78.0.0/24", 0}};
    a.c.Peers = {toB};
    config::PeerConfig toA;
    toA.ID = a.id;
    toA.Routes = {{"10.8.1.0/24", 0}, {"10.77.0.0/24", 0}};
    config::PeerConfig toC;  // a third member, never connected
    toC.ID = NewNodeID();
    toC.Routes = {{"10.9.0.0/24", 0}};
    b.c.Peers = {toA, toC};
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(WaitUntil([&] { return a.ctl->ConnMgr()->IsConnected(b.id) && b.ctl->ConnMgr()->IsConnected(a.id); }));
    AdapterCapture atA("vtA"), atB("vtB");
    ASSERT_TRUE(atA.ok() && atB.ok());

    struct Case {
      const char* name;
      const char* src;
      const char* dst;
      AdapterCapture* out;
    };
    const Case cases[] = {{"A to B", "10.77.0.1", "10.8.2.5", &atB}, {"B to A", "10.78.0.1", "10.8.1.5", &atA}};
    for (const auto& c : cases) {
      const std::string payload = std::string("hello from ") + c.name;
      EXPECT_TRUE(SendUntil(c.src, c.dst, payload, [&] { return c.out->Seen(payload); })) << c.name;
    }

    // A's side sends with member C's address: B refuses it...
    auto* pathB = b.ctl->packetPath();
    const auto before = pathB->SourceRejected();
    EXPECT_TRUE(SendUntil("10.9.0.7", "10.8.2.5", "spoofed", [&] { return pathB->SourceRejected() > before; }));
    // The stream logs the refusal after the handler has counted it.
    EXPECT_TRUE(WaitUntil([&] { return logs.Has("Data stream packet dropped by inbound handler: peer_id="); }));
    // ...while a packet from A's own address sent behind it on the same stream still arrives.
    EXPECT_TRUE(SendUntil("10.77.0.1", "10.8.2.5", "after", [&] { return atB.Seen("after"); }));
    EXPECT_FALSE(atB.Seen("spoofed"));

    auto poolA = a.ctl->packetPool(), poolB = b.ctl->packetPool();
    a.ctl.reset();
    b.ctl.reset();
    EXPECT_EQ(poolA->Outstanding(), 0u);
    EXPECT_EQ(poolB->Outstanding(), 0u);
  });
}

}  // namespace
}  // namespace vendral::core
