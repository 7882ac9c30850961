// The controller's relays, address reports and UPnP publication on a real TUN adapter inside a
// network namespace of the test's own: local relay services, the global relay phase against
// relay servers on the loopback, a peer directory served by a real HTTP server, and a fixture
// UPnP gateway in a neighbouring namespace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/http_server.h"
#include "base/mutex.h"
#include "base/text.h"

#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/core/controller_test_util.h"
#include "p2p-vendral/nat/upnp/test_gateway.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tun::testing::RunInFreshNetns;

// Local relay services follow the relay section, and a reload restarts them only when the
// listen addresses changed (order included).
TEST(ControllerE2E, LocalRelayServicesAndReload) {
  RunInFreshNetns([] {
    Logs logs;
    Node n;
    ASSERT_NO_FATAL_FAILURE(StartWithLocalRelays(n, logs, {"tcp://127.0.0.1:0", "kcp://127.0.0.1:0"}));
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

// Whatever connection manager the controller was given receives the whole set-up through the
// interface: identity, configuration, events, the address filter, the listeners, the global
// relays, the local relay's addresses, and the close at the end.
TEST(ControllerE2E, AnyConnectionManagerReceivesTheSetUp) {
  RunInFreshNetns([] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    ASSERT_TRUE(tun::testing::Exec({"ip", "addr", "add", "203.0.113.7/32", "dev", "lo"}));
    Logs logs;
    Node n;
    n.options = [](ControllerOptions& o) {
      o.relayProbe = [](const base::Context&, const std::string&) -> base::Result<base::Duration> {
        return base::Duration(1ms);
      };
    };
    ASSERT_TRUE(n.Start([](config::Config& c) {
      c.Transports.TCP = {.Enabled = true, .Port = 41871, .AutoPort = true};
      c.Transports.KCP = {.Enabled = true, .Port = 41872, .AutoPort = false};
      c.Relay.Enabled = true;
      c.Relay.ListenAddrs = {"tcp://203.0.113.7:0"};
      c.Relay.RelayServers = {{"tcp://198.51.100.9:42900", 0}};
    }));
    ASSERT_TRUE(WaitUntil([&] { return logs.Has("Local relay listener started: addr="); }));
    EXPECT_TRUE(WaitUntil([&] { return logs.Has("Global relay connection phase completed: success=1, total=1"); }));
    auto [listening, candidates] = n.ctl->localRelayStatus();
    ASSERT_TRUE(listening);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_TRUE(candidates[0].starts_with("tcp://203.0.113.7:")) << candidates[0];
    {
      base::MutexLock g(n.cm->mu);
      EXPECT_EQ(n.cm->localNodeID, n.cfg->GetNodeID());
      EXPECT_EQ(n.cm->configManager, n.cfg);
      EXPECT_NE(n.cm->eventBus, nullptr);
      ASSERT_TRUE(n.cm->addressFilter);
      EXPECT_FALSE(n.cm->addressFilter("kcp://10.8.1.5:4000")) << "an address inside a peer's route is refused";
      EXPECT_TRUE(n.cm->addressFilter("kcp://203.0.113.5:4000"));
      using L = testing::RecordingConnMgr::ListenCall;
      EXPECT_EQ(n.cm->listens, (std::vector<L>{{"tcp", "[::]:41871", true}, {"kcp", "[::]:41872", false}}));
      EXPECT_EQ(n.cm->relayConnects, std::vector<std::string>{"tcp://198.51.100.9:42900"});
      EXPECT_EQ(n.cm->localRelayAddrs, candidates);
      EXPECT_EQ(n.cm->closes, 0);
    }
    n.ctl.reset();
    base::MutexLock g(n.cm->mu);
    EXPECT_EQ(n.cm->closes, 1) << "the controller's end closes the manager";
  });
}

// A relay configured on an address peers can never use (private, loopback) is never offered to
// them, and the operator is told so once per address: not on every offer, relay-list push or
// reload that names it again. Public ones pass without a word.
TEST(ControllerE2E, ARelayOnAPrivateAddressIsWarnedOfOnce) {
  RunInFreshNetns([] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    for (const char* a : {"10.9.0.1/32", "203.0.113.7/32"})
      ASSERT_TRUE(tun::testing::Exec({"ip", "addr", "add", a, "dev", "lo"}));
    Logs logs;
    Node n;
    n.options = [](ControllerOptions& o) {
      o.relayProbe = [](const base::Context&, const std::string&) -> base::Result<base::Duration> {
        return base::Duration(1ms);
      };
    };
    const std::vector<config::RelayServerConfig> servers = {{"tcp://192.168.7.9:42900", 0},
                                                            {"tcp://198.51.100.9:42900", 0}};
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      c.Relay.Enabled = true;
      c.Relay.ListenAddrs = {"tcp://10.9.0.1:0", "tcp://203.0.113.7:0"};
      c.Relay.RelayServers = servers;
    }));
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("Local relay listener started: addr=") == 2; }));
    for (int i = 0; i < 3; ++i) {
      auto [listening, offered] = n.ctl->localRelayStatus();
      ASSERT_EQ(offered.size(), 1u);
      EXPECT_TRUE(offered[0].starts_with("tcp://203.0.113.7:")) << offered[0];
      (void)n.ctl->UpdateRelays(servers);
    }
    auto c = n.last;
    c.Relay.ListenAddrs = {"tcp://203.0.113.7:0", "tcp://10.9.0.1:0"};  // a reload that restarts them
    auto cm = std::make_shared<config::Manager>();
    ASSERT_TRUE(cm->LoadFromConfig(&c));
    ASSERT_TRUE(n.ctl->ReloadConfig(cm));
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("Local relay listener started: addr=") == 4; }));

    const auto warned = logs.Matching("Relay address is not public and will never be offered to peers");
    ASSERT_EQ(warned.size(), 2u) << ::testing::PrintToString(warned);
    EXPECT_TRUE(warned[0].ends_with("addr=tcp://10.9.0.1:0, key=relay.listen_addrs")) << warned[0];
    EXPECT_TRUE(warned[1].ends_with("addr=tcp://192.168.7.9:42900, key=relay.relay_servers")) << warned[1];
  });
}

// A node's relay serves nodes its daemon does not know: two strangers (neither is among the
// node's peers) link with their own tokens, register, and one reaches the other through it;
// a token made under another key is still refused.
TEST(ControllerE2E, LocalRelayAdmitsNodesItDoesNotKnow) {
  RunInFreshNetns([] {
    Logs logs;
    Node n;
    // 18090 on the namespace's own loopback.
    ASSERT_NO_FATAL_FAILURE(StartWithLocalRelays(n, logs, {"tcp://127.0.0.1:18090"}));

    struct Stranger {
      std::string id;
      crypto::KeyPair kp;
      std::shared_ptr<auth::Manager> auth;
    };
    auto stranger = [] {
      Stranger s;
      s.kp = *crypto::GenerateKeyPair();
      s.id = crypto::NodeIDFromPublicKey(s.kp.public_key);
      s.auth = auth::Manager::NewManager(auth::MemoryPSKStore::NewMemoryPSKStore());
      EXPECT_TRUE(s.auth->AddPeer(s.id, s.kp.public_key).has_value());
      return s;
    };
    auto dial = [] {
      auto c = base::DialTCP(base::Background(), "127.0.0.1:18090", 10s);
      EXPECT_TRUE(c.has_value());
      return c.has_value() ? base::ConnPtr(*c) : nullptr;
    };
    auto link = [&](const Stranger& s) -> std::shared_ptr<transport::mux::Session> {
      auto c = dial();
      if (!c) return nullptr;
      (void)c->SetDeadline(base::SteadyClock::now() + 10s);
      auto st = connection::sendRelayHandshake(*c, *s.auth, s.id, bytepool::Pool::Default(), logger::NewLogger("relay"));
      EXPECT_TRUE(st.has_value()) << fmt::format("{}", st.error());
      if (!st) return nullptr;
      (void)c->SetDeadline(base::kNoDeadline);
      auto m = transport::mux::Session::Client(c, connection::muxConfigFor("tcp", logger::NewLogger("session")));
      EXPECT_TRUE(m.has_value());
      return m.value_or(nullptr);
    };

    Stranger x = stranger(), y = stranger();
    ASSERT_NE(x.id, n.peerA);
    auto lx = link(x);
    auto ly = link(y);
    ASSERT_TRUE(lx && ly);
    EXPECT_FALSE(logs.AnyContains("PSK not found"));

    // y asks for x; x sees the relay's notice naming y and accepts.
    std::thread target([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
      auto s = lx->AcceptStream(ctx);
      cancel();
      ASSERT_TRUE(s.has_value());
      auto kind = connection::readResponse(**s);
      ASSERT_TRUE(kind.has_value());
      EXPECT_EQ(*kind, connection::kMsgConnectRequest);
      auto from = connection::readPeerID4(**s, bytepool::Pool::Default());
      ASSERT_TRUE(from.has_value());
      EXPECT_EQ(*from, y.id);
      EXPECT_TRUE(connection::sendRelayConnectResponseStream(**s, connection::kMsgConnectAccept).has_value());
    });
    // Registration follows the accepted handshake; a request before it waits for the target.
    auto s = ly->OpenStream();
    ASSERT_TRUE(s.has_value());
    auto st = connection::requestRelayTunnel(**s, x.id, bytepool::Pool::Default(), logger::NewLogger("relay"));
    target.join();
    EXPECT_TRUE(st.has_value()) << fmt::format("{}", st.error());

    // A token for a stranger's ID made under another key is refused.
    Stranger forger = stranger();
    ASSERT_TRUE(forger.auth->AddPeer(x.id, forger.kp.public_key).has_value());
    auto bad = dial();
    ASSERT_TRUE(bad);
    (void)bad->SetDeadline(base::SteadyClock::now() + 10s);
    auto refused = connection::sendRelayHandshake(*bad, *forger.auth, x.id, bytepool::Pool::Default(), logger::NewLogger("relay"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "handshake rejected by server");

    (void)lx->Close();
    (void)ly->Close();
    n.ctl->Stop();
  });
}

// The address report against a peer directory on the loopback.
TEST(ControllerE2E, ReportsAddressesToTheDirectory) {
  RunInFreshNetns([] {
    ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
    httplib::Server dir;
    base::Mutex mu;
    std::vector<nlohmann::json> reports;
    dir.Post("/provider/report", [&](const httplib::Request& req, httplib::Response& res) {
      base::MutexLock g(mu);
      reports.push_back(nlohmann::json::parse(req.body));
      res.set_content("{}", "application/json");
    });
    const int port = dir.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    base::ServeLoop serving(dir);
    serving.Start();

    Node n;
    n.cm->listenAddrs = {"kcp://203.0.113.10:4000", "tcp://127.0.0.1:4000"};
    n.cm->relayAddrs = {"tcp://198.51.100.20:18080"};
    ASSERT_TRUE(n.Start([&](config::Config& c) {
      c.Provider.Enabled = true;
      c.Provider.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/";
    }));
    // The startup report.
    ASSERT_TRUE(WaitUntil([&] {
      base::MutexLock g(mu);
      return !reports.empty();
    }));
    {
      base::MutexLock g(mu);
      const auto& r = reports[0];
      EXPECT_EQ(r["id"], n.cfg->GetNodeID());
      EXPECT_EQ(r["addresses"], nlohmann::json::array({"kcp://203.0.113.10:4000"}));
      EXPECT_EQ(r["can_relay"], true);
      EXPECT_EQ(r["relay_addrs"], nlohmann::json::array({"tcp://198.51.100.20:18080"}));
    }
    n.ctl->Stop();
    serving.Stop();
  });
}

// The start's global relay phase with the connection manager's relay client and the relay
// selector: the `max_relay_servers` fastest relays are tried, fastest first, and each of them
// is connected; a phase in which every try failed is reported.
TEST(ControllerE2E, GlobalRelayPhaseConnectsTheSelectedRelays) {
  struct Case {
    const char* name;
    int max;
    std::vector<std::string> tried;
    const char* summary;
    bool failed;
  };
  const Case cases[] = {
      {"the two fastest", 2, {"tcp://127.0.0.4:42400", "tcp://127.0.0.2:42200"},
       "Global relay connection phase completed: success=1, total=2", false},
      {"only the fastest, which is down", 1, {"tcp://127.0.0.4:42400"},
       "Global relay connection phase completed: success=0, total=1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunInFreshNetns([&] {
      ASSERT_TRUE(tun::testing::Exec({"ip", "link", "set", "lo", "up"}));
      Logs logs;
      auto fast = relay::Service::NewService(base::Background());
      auto slow = relay::Service::NewService(base::Background());
      ASSERT_TRUE(fast->Start("tcp://127.0.0.2:42200"));
      ASSERT_TRUE(slow->Start("tcp://127.0.0.3:42300"));
      RealNode n("vtest0", "10.77.0.1/24");
      n.c.Relay.RelayServers = {{"tcp://127.0.0.3:42300", 0}, {"tcp://127.0.0.4:42400", 0}, {"tcp://127.0.0.2:42200", 0}};
      n.c.Relay.MaxRelayServers = tc.max;
      ControllerOptions o;
      // Round trips by host: nothing listens on .4, which measures fastest; then .2, then .3.
      o.relayProbe = [](const base::Context&, const std::string& host) -> base::Result<base::Duration> {
        if (host == "127.0.0.4") return base::Duration(1ms);
        if (host == "127.0.0.2") return base::Duration(5ms);
        return base::Duration(50ms);
      };
      ASSERT_TRUE(n.Start(std::move(o)));
      EXPECT_TRUE(logs.Has(fmt::format("Selected {} relay server(s) from 3 candidates", tc.max)));
      std::vector<std::string> tried;
      const std::string_view prefix = "Connecting to relay server: addr=";
      for (const auto& m : logs.Matching(prefix)) tried.push_back(m.substr(prefix.size()));
      EXPECT_EQ(tried, tc.tried);
      EXPECT_TRUE(logs.Has(tc.summary));
      EXPECT_EQ(logs.Has("Failed to connect to global relay: error=failed to connect to any global relay: "), tc.failed);
      if (!tc.failed) {
        EXPECT_TRUE(WaitUntil([&] { return fast->registeredSession(n.id) != nullptr; }));
        EXPECT_EQ(n.ctl->ConnMgr()->GetRelayAddresses(), std::vector<std::string>{"tcp://127.0.0.2:42200"});
      }
      EXPECT_EQ(slow->registeredSession(n.id), nullptr);
      n.ctl->Stop();
      (void)fast->Stop();
      (void)slow->Stop();
    });
  }
}

// The UPnP publication against a fixture gateway in a neighbouring namespace: the ports the
// listeners really hold are mapped (the transport's and the relay's, both moved off a taken
// port); a refused mapping does not stop the rest; each outcome is announced; a transport's
// mapping becomes an advertised address and a relay's a relay candidate; the stop releases
// every mapping on the gateway.
TEST(ControllerE2E, UPnPPublicationAndRelease) {
  if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  testsupport::NetNs lan("vtc-lan"), gw("vtc-gw");
  ASSERT_TRUE(lan.ok() && gw.ok());
  ASSERT_TRUE(testsupport::Link(lan, "eth0", "198.51.100.1/24", gw, "lan0", "198.51.100.2/24"));
  ASSERT_TRUE(lan.Ip({"route", "add", "default", "via", "198.51.100.2"}));
  ASSERT_TRUE(lan.Ip({"link", "set", "lo", "up"}));
  upnp::testing::FakeService svc(&upnp::kWANIPConnection1);
  // The second request (the KCP port) is refused with and without a lease; the others are taken.
  svc.add_faults = {"", "402 Invalid Args", "402 Invalid Args"};
  upnp::testing::FakeGateway gateway(gw, {svc});
  ASSERT_TRUE(gateway.ok());

  lan.Do([&] {
    Logs logs;
    // The configured TCP port is taken, so the listener moves to another one: that one is mapped.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(41001);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    RealNode n("vtest0", "10.77.0.1/24");
    n.c.UPnP.Enabled = true;
    n.c.Transports.TCP = {.Enabled = true, .Port = 41001, .AutoPort = true};
    n.c.Transports.KCP = {.Enabled = true, .Port = 41002, .AutoPort = false};
    n.c.Relay.Enabled = true;
    // The KCP relay finds its port held by the KCP transport and moves; port 0 is never mapped.
    n.c.Relay.ListenAddrs = {"tcp://0.0.0.0:41003", "kcp://0.0.0.0:41002", "tcp://0.0.0.0:0"};
    ASSERT_TRUE(n.Create());
    auto sub = n.ctl->eventBus()->Subscribe({types::EventTypeOf<event::EvtUPnPMappingEstablished>(),
                                             types::EventTypeOf<event::EvtUPnPMappingFailed>()});
    ASSERT_TRUE(sub);
    ASSERT_TRUE(n.ctl->Start(n.cfg));
    const std::string held = n.Manager()->ListenerAddress("tcp");
    auto hp = base::SplitHostPort(held);
    ASSERT_TRUE(hp) << held;
    const std::string tcpPort(hp->port);
    ASSERT_NE(tcpPort, "41001");

    std::vector<std::string> events;
    for (int i = 0; i < 4; ++i) {
      std::optional<std::any> ev;
      ASSERT_EQ((*sub)->Out().RecvFor(ev, 60s), base::ChanStatus::kOk) << "events so far: " << events.size();
      if (auto* e = std::any_cast<event::EvtUPnPMappingEstablished>(&*ev)) {
        events.push_back(fmt::format("established {} {} {}", e->Protocol, e->External, e->Internal));
      } else if (auto* f = std::any_cast<event::EvtUPnPMappingFailed>(&*ev)) {
        events.push_back(fmt::format("failed {} {}", f->Protocol, f->Port));
      }
    }
    ASSERT_EQ(events.size(), 4u);
    // The relay's KCP port, learned from its mapping.
    const std::string kcpRelay = events[3].substr(events[3].rfind(':') + 1);
    EXPECT_NE(kcpRelay, "41002");
    EXPECT_EQ(events, (std::vector<std::string>{
                          fmt::format("established tcp 203.0.113.5:{0} 198.51.100.1:{0}", tcpPort),
                          "failed kcp 41002",
                          "established tcp 203.0.113.5:41003 198.51.100.1:41003",
                          fmt::format("established kcp 203.0.113.5:{0} 198.51.100.1:{0}", kcpRelay),
                      }));
    EXPECT_EQ(gateway.Calls(), (std::vector<std::string>{
                                   fmt::format("WANIPConnection1 add TCP {} lease=7200", tcpPort),
                                   "WANIPConnection1 add UDP 41002 lease=7200",
                                   "WANIPConnection1 add UDP 41002 lease=0",
                                   "WANIPConnection1 add TCP 41003 lease=7200",
                                   fmt::format("WANIPConnection1 add UDP {} lease=7200", kcpRelay),
                               }));
    EXPECT_TRUE(logs.Has("UPnP mapping failed for UDP/41002: "));
    EXPECT_TRUE(WaitUntil([&] { return logs.Has("New external address added: tcp://203.0.113.5:" + tcpPort); }));
    EXPECT_TRUE(WaitUntil([&] {
      return logs.Has("Skip relay UPnP external address for direct publication: protocol=kcp, external=203.0.113.5:" +
                      kcpRelay);
    }));
    EXPECT_TRUE(logs.Has("Skip relay UPnP external address for direct publication: protocol=tcp, "
                         "external=203.0.113.5:41003"));
    EXPECT_FALSE(logs.AnyContains("external address added: tcp://203.0.113.5:41003"));
    EXPECT_TRUE(WaitUntil([&] {
      auto cands = n.ctl->localRelayStatus().second;
      return std::find(cands.begin(), cands.end(), "tcp://203.0.113.5:41003") != cands.end() &&
             std::find(cands.begin(), cands.end(), "kcp://203.0.113.5:" + kcpRelay) != cands.end();
    }));

    n.ctl->Stop();
    auto calls = gateway.Calls();
    ASSERT_EQ(calls.size(), 8u);
    std::vector<std::string> released(calls.begin() + 5, calls.end());
    std::sort(released.begin(), released.end());
    std::vector<std::string> want = {"WANIPConnection1 delete TCP " + tcpPort, "WANIPConnection1 delete TCP 41003",
                                     "WANIPConnection1 delete UDP " + kcpRelay};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(released, want);
    ::close(blocker);
  });
}

}  // namespace
}  // namespace vendral::core
