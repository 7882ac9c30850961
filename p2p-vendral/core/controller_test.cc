// The controller on a real TUN adapter inside a network namespace of the test's own, with a
// recording connection manager in place of the network side and a peer directory served by
// a real HTTP server on the loopback.
#include "p2p-vendral/core/controller.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "p2p-vendral/core/test_conn_mgr.h"
#include "p2p-vendral/crypto/keys.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/tun/netns_test_util.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;
using testing::RecordingConnMgr;
using tun::testing::RunInFreshNetns;

std::string NewNodeID() {
  auto kp = crypto::GenerateKeyPair();
  EXPECT_TRUE(kp);
  return crypto::NodeIDFromPublicKey(kp->public_key);
}

// Every message logged while it lives.
class Logs {
 public:
  Logs() {
    logger::SetCallbackSink([this](const logger::CallbackRecord& r) {
      std::lock_guard lk(mu_);
      messages_.push_back(r.Message);
    });
  }
  ~Logs() { logger::ClearCallbackSink(); }
  int Count(std::string_view prefix) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                          [&](const std::string& m) { return m.starts_with(prefix); }));
  }
  bool Has(std::string_view prefix) { return Count(prefix) > 0; }
  bool AnyContains(std::string_view text) {
    std::lock_guard lk(mu_);
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

struct Node {
  std::shared_ptr<RecordingConnMgr> cm = std::make_shared<RecordingConnMgr>();
  std::shared_ptr<config::Manager> cfg = std::make_shared<config::Manager>();
  std::shared_ptr<Controller> ctl;
  std::string peerA = NewNodeID();
  std::string peerB = NewNodeID();
  config::Config last;  // the record the node was started from

  // A node whose adapter is vtest0 at 10.77.0.1/24, with peer A behind 10.8.1.0/24 and peer B
  // behind 10.8.2.0/24; no listeners, relays, pprof or NAT.
  base::Status Start(const std::function<void(config::Config&)>& edit = nullptr) {
    config::Config c = config::NewConfig();
    c.TUN.Name = "vtest0";
    c.TUN.Address = "10.77.0.1/24";
    c.TUN.MTU = 1400;
    c.Transports = {};
    c.Relay = {};
    c.NAT = {};
    c.UPnP = {};
    c.Pprof = {};
    c.Provider = {};
    config::PeerConfig a;
    a.ID = peerA;
    a.Routes = {{"10.8.1.0/24", 0}};
    config::PeerConfig b;
    b.ID = peerB;
    b.Routes = {{"10.8.2.0/24", 5}};
    c.Peers = {a, b};
    if (edit) edit(c);
    last = c;
    if (auto st = cfg->LoadFromConfig(&c); !st) return st;
    ControllerOptions o;
    o.newConnMgr = [this](const base::Context&, std::shared_ptr<types::AuthManager>, std::shared_ptr<buffer::WaitPool>,
                          types::InboundPacketHandlerZeroCopy) { return cm; };
    o.disableBroadcastRelay = true;
    o.disableGateway = true;
    ctl = Controller::NewController(nullptr, o);
    return ctl->Start(cfg);
  }
};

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
    n.cm->connected = {n.peerA};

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
    n.cm->connected = {n.peerA, n.peerB};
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
      std::lock_guard g(n.cm->mu);
      return n.cm->disconnects == std::vector<std::string>{n.peerB};
    }));

    EXPECT_TRUE(n.ctl->DeletePeerRoutes("unknown-peer"));
    auto empty = n.ctl->DeletePeerRoutes("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "peer ID cannot be empty");

    ASSERT_TRUE(n.ctl->UpdateRelays({{"tcp://203.0.113.1:18080", 0}, {"", 0}}));
    {
      std::lock_guard g(n.cm->mu);
      ASSERT_EQ(n.cm->relayUpdates.size(), 1u);
      EXPECT_EQ(n.cm->relayUpdates[0], std::vector<std::string>{"tcp://203.0.113.1:18080"});
    }
    n.ctl->Stop();
    auto late = n.ctl->UpdatePeers({});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "controller is not running");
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

// Local relay services follow the relay section, and a reload restarts them only when the
// listen addresses changed (order included).
TEST(ControllerE2E, LocalRelayServicesAndReload) {
  RunInFreshNetns([] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    Logs logs;
    Node n;
    ASSERT_TRUE(n.Start([](config::Config& c) {
      c.Relay.Enabled = true;
      c.Relay.ListenAddrs = {"tcp://127.0.0.1:0", "kcp://127.0.0.1:0"};
    }));
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("Local relay listener started: addr=") == 2; }));
    EXPECT_TRUE(n.ctl->Status().RelayEnabled);
    auto [listening, candidates] = n.ctl->localRelayStatus();
    EXPECT_TRUE(listening);
    EXPECT_TRUE(candidates.empty()) << "loopback addresses are never offered";

    auto reload = [&](std::vector<std::string> addrs) {
      auto c = n.last;
      c.Relay.ListenAddrs = std::move(addrs);
      auto cm = std::make_shared<config::Manager>();
      ASSERT_TRUE(cm->LoadFromConfig(&c));
      ASSERT_TRUE(n.ctl->ReloadConfig(cm));
    };
    reload({"tcp://127.0.0.1:0", "kcp://127.0.0.1:0"});
    EXPECT_FALSE(logs.Has("Relay listen configuration changed, reloading local relay"));
    reload({"kcp://127.0.0.1:0", "tcp://127.0.0.1:0"});
    EXPECT_EQ(logs.Count("Relay listen configuration changed, reloading local relay"), 1);
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("Local relay listener started: addr=") == 4; }));
    n.ctl->Stop();
    EXPECT_FALSE(n.ctl->Status().RelayEnabled);
  });
}

// The address report against a peer directory on the loopback.
TEST(ControllerE2E, ReportsAddressesToTheDirectory) {
  RunInFreshNetns([] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    httplib::Server dir;
    std::mutex mu;
    std::vector<nlohmann::json> reports;
    dir.Post("/provider/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      reports.push_back(nlohmann::json::parse(req.body));
      res.set_content("{}", "application/json");
    });
    const int port = dir.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread srv([&] { dir.listen_after_bind(); });

    Node n;
    n.cm->listenAddrs = {"kcp://203.0.113.10:4000", "tcp://127.0.0.1:4000"};
    n.cm->relayAddrs = {"tcp://198.51.100.20:18080"};
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      c.Provider.Enabled = true;
      c.Provider.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/";
    }));
    // The startup report.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard g(mu);
      return !reports.empty();
    }));
    {
      std::lock_guard g(mu);
      const auto& r = reports[0];
      EXPECT_EQ(r["id"], n.cfg->GetNodeID());
      EXPECT_EQ(r["addresses"], nlohmann::json::array({"kcp://203.0.113.10:4000"}));
      EXPECT_EQ(r["can_relay"], true);
      EXPECT_EQ(r["relay_addrs"], nlohmann::json::array({"tcp://198.51.100.20:18080"}));
    }
    n.ctl->Stop();
    dir.stop();
    srv.join();
  });
}

}  // namespace
}  // namespace vendral::core
