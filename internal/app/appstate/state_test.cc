// The state table: each transition's events to the page (a recording sink), its calls to the
// cloud (the cloud double) and to the core daemon (a real HTTP server standing in for the
// daemon's control API), and the cloud's close push.
#include "internal/app/appstate/state.h"
#include "base/mutex.h"
#include "internal/app/appstate/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/app/routesync/testing.h"
#include "internal/app/saas/callbacks.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/session.h"
#include "pkg/testdata/app_log_capture.h"
#include "internal/app/service/service_test_support.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::app {
namespace {

namespace cpb = clouddouble::pb;
using Events = std::vector<std::pair<std::string, std::string>>;

// The body the control client must send for the fixture's network, byte for byte.
constexpr const char* kCreateBody =
    R"({"config":{"private_key":"priv-key","relay":{"enabled":true,"relay_servers":[{"addr":"tcp://1.2.3.4:18080"},)"
    R"({"addr":"tcp://relay.example:443"}]},"tun":{"address":"10.26.1.7/32","mtu":1500,"name":"tun0"}}})";

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::testing::StartPublishedSession(double_, client_, &clock_, {saascli::WithPrivateKey("priv-key")});
    if (HasFatalFailure()) return;
    daemon_.Reply(200, R"({"code":0,"data":{"handle":3,"local_id":"peer-me"}})");
    control_ = std::make_unique<vendral::Client>([this] { return daemon_.URL("/api/v1"); }, dir_);
    Attachment::Deps daemon;
    daemon.relays = [this] { return relays_; };
    daemon.removeStaleTun = [] {};
    state_ = std::make_unique<AppState>(AppState::Deps{
        .emit = [this](const std::string& n, const nlohmann::json& p) { Record(n, p); },
        .mainWindowHidden = [this] { return hidden_.load(); },
        .notify =
            [this](const std::string& t, const std::string& m) {
              base::MutexLock lk(mu_);
              notes_.push_back(t + ": " + m);
              return base::Status{};
            },
        .netdiskShare = [this] { return share_.load(); },
        .resetNetList = [this] { ++listResets_; },
        .dropPreHook = {},
        .clock = &clock_,
        .daemon = daemon,
    });
    state_->Daemon().SetControl(control_.get());
    state_->Daemon().setNetdiskPort(18090);
  }
  void TearDown() override {
    for (auto t : {cpb::EVENT_TYPE_CLOSE_CONNECT, cpb::EVENT_TYPE_JOIN_NETWORK, cpb::EVENT_TYPE_CLOSE_NETWORK,
                   cpb::EVENT_TYPE_DEVICE_COUNT})
      saascli::UnregisterStreamCallback(t);
    saas::SetOnNetworkJoinedByServer({});
    saas::SetOnNetworkClosedByServer({});
    saas::SetOnDeviceCount({});
    state_.reset();
    saas::PublishClient(nullptr);
    if (client_) (void)client_->Close();
    client_.reset();
  }
  // A new state, session and double for the next case of a table.
  void Fresh() {
    TearDown();
    SetUp();
    listResets_ = 0;
  }

  void Record(const std::string& n, const nlohmann::json& p) {
    base::MutexLock lk(mu_);
    events_.emplace_back(n, p.dump());
  }
  Events TakeEvents() {
    base::MutexLock lk(mu_);
    return std::exchange(events_, {});
  }
  std::shared_ptr<saascli::CurrentNetwork> Join() {
    auto cur = std::make_shared<saascli::CurrentNetwork>("u-a", 7, "10.26.1.7/32", "office");
    client_->SetCur(cur);
    state_->SetNetworkId("u-a");
    return cur;
  }
  std::vector<std::string> DaemonCalls() {
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<std::string> Endpoints() {
    std::vector<std::string> out;
    for (const auto& c : double_->Calls("UpdateMemberEndpoint"))
      out.push_back(c.Request<cpb::UpdateMemberEndpointRequest>().endpoint());
    return out;
  }
  // Connects the way the network service does: 1, then 2.
  void Connect() {
    ASSERT_TRUE(state_->TryChangeState(0, 1));
    ASSERT_TRUE(state_->changeState(2));
  }

  base::FakeClock clock_;
  ::vendral::testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::unique_ptr<clouddouble::CloudDouble> double_;
  std::shared_ptr<saascli::Client> client_;
  ::vendral::testsupport::HttpServer daemon_;
  std::unique_ptr<vendral::Client> control_;
  std::unique_ptr<AppState> state_;
  std::vector<std::string> relays_{"1.2.3.4:18080", "relay.example:443"};
  std::atomic<bool> hidden_{true}, share_{true};
  std::atomic<int> listResets_{0};
  base::Mutex mu_;
  Events events_;
  std::vector<std::string> notes_;
};

TEST_F(StateTest, ConnectingBuildsTheDaemonWithTheExactConfigAndReportsIdAndEndpoint) {
  auto cur = Join();
  Connect();
  EXPECT_EQ(TakeEvents(), (Events{{"change", "\"1\""}, {"change", "\"2\""}}));
  auto reqs = daemon_.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /api/v1/daemon");
  EXPECT_EQ(reqs[0].body, kCreateBody);
  EXPECT_EQ(reqs[1].path, "/api/v1/daemon/3/local-id");
  ASSERT_TRUE(cur->GetDaemon());
  EXPECT_EQ(cur->GetDaemon()->LocalID(), "peer-me");
  auto ids = double_->Calls("UpdateMemberP2PID");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].Request<cpb::UpdateMemberP2PIDRequest>().p2p_id(), "peer-me");
  EXPECT_EQ(Endpoints(), std::vector<std::string>{"10.26.1.7:18090"});
  EXPECT_GT(state_->LinkStart(), 0);

  // Entering 2 again (reconnect) builds no second daemon; with sharing off the endpoint goes.
  share_ = false;
  const size_t creates = daemon_.Requests().size();
  ASSERT_TRUE(state_->changeState(2));
  for (size_t i = creates; i < daemon_.Requests().size(); ++i) EXPECT_NE(daemon_.Requests()[i].path, "/api/v1/daemon");
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"10.26.1.7:18090", ""}));
}

TEST_F(StateTest, Disconnects) {
  struct Case {
    std::string name;
    bool connected;     // joined and in state 2 first
    std::string leave;  // the network id the leave names ("" = none)
    Events events;      // after the connect's
    bool closesDaemon, leavesCloud, fails;
  };
  const std::vector<Case> cases = {
      {"idle, no network id", false, "", {{"change", "\"3\""}, {"change", "\"0\""}}, false, false, false},
      {"connected", true, "u-a", {{"change", "\"3\""}, {"change", "\"0\""}}, true, true, false},
      // The cloud refuses while the client keeps its network: the connection stays, daemon and all.
      {"leave refused", true, "u-other", {{"change", "\"3\""}, {"change", "\"2\""}}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.connected) {
      Join();
      Connect();
    }
    state_->SetNetworkId(c.leave);
    TakeEvents();
    const size_t before = daemon_.Requests().size();
    auto st = state_->changeState(0);
    EXPECT_EQ(!st, c.fails);
    EXPECT_EQ(TakeEvents(), c.events);
    auto reqs = daemon_.Requests();
    const bool deleted = reqs.size() > before && reqs[before].method == "DELETE" && reqs[before].path == "/api/v1/daemon/3";
    EXPECT_EQ(deleted, c.closesDaemon);
    EXPECT_EQ(double_->Calls("UpdateStatus").size(), c.leavesCloud ? 1u : 0u);
    if (c.fails) {
      EXPECT_EQ(state_->State(), 2);
      ASSERT_TRUE(client_->Cur());
      EXPECT_TRUE(client_->Cur()->GetDaemon()) << "the just-closed daemon is built again";
      EXPECT_EQ(std::count_if(reqs.begin() + before, reqs.end(), [](const auto& r) { return r.path == "/api/v1/daemon"; }), 1);
      EXPECT_EQ(listResets_.load(), 0);
    } else {
      EXPECT_EQ(state_->State(), 0);
      EXPECT_EQ(state_->NetworkId(), "");
      EXPECT_EQ(listResets_.load(), 1);
      EXPECT_FALSE(client_->Cur());
    }
  }
}

TEST_F(StateTest, TheCloudsClosePush) {
  struct Case {
    std::string name;
    int start;          // 1 connecting, 2 connected
    bool localClose;    // the user left a moment ago
    base::Duration after;
    bool hidden;
    bool disconnects, notifies;
  };
  const std::vector<Case> cases = {
      {"while hidden", 2, false, {}, true, true, true},
      {"while visible", 2, false, {}, false, true, false},
      {"echo of a local leave", 2, true, std::chrono::seconds(9), true, false, false},
      {"after the local-leave window", 2, true, std::chrono::seconds(11), true, true, true},
      {"while connecting", 1, false, {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Join();
    ASSERT_TRUE(state_->TryChangeState(0, 1));
    if (c.start == 2) {
      ASSERT_TRUE(state_->changeState(2));
    }
    if (c.localClose) state_->MarkLocalClose();
    clock_.Advance(c.after);
    hidden_ = c.hidden;
    state_->InstallSessionHooks();
    saas::OnNetworkClosedByServer()();
    EXPECT_EQ(state_->State(), c.disconnects ? 0 : c.start);
    base::MutexLock lk(mu_);
    EXPECT_EQ(notes_, c.notifies ? std::vector<std::string>{"Pellora: 设备组网已被关闭"} : std::vector<std::string>{});
    notes_.clear();
  }
}

TEST_F(StateTest, NoDaemonWithoutRelaysAndTheDeviceCountEvent) {
  relays_.clear();
  auto cur = Join();
  Connect();
  EXPECT_FALSE(cur->GetDaemon());
  EXPECT_TRUE(DaemonCalls().empty());
  state_->InstallSessionHooks();
  TakeEvents();
  saas::OnDeviceCount()(3, 5, "10.26.1.7", "office");
  state_->SendDrop({"/tmp/a b", "/tmp/c"});
  EXPECT_EQ(TakeEvents(), (Events{{"deviceNetWorkInfo", R"({"count":"3","ip":"10.26.1.7","networkName":"office","sum":"5"})"},
                                  {"drop", R"(["/tmp/a b","/tmp/c"])"}}));
}

// The cloud's join push, through the session's callbacks. To another network: the connection
// moves there (daemon, network id, name, the page told), and a leave or a restart acts on it. A
// join that fails has left the device in no network: the connection ends as a close push ends it.
TEST_F(StateTest, AJoinPushMovesTheConnectionOrEndsIt) {
  using ::vendral::testsupport::Eventually;
  struct Case {
    std::string name, uid;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"another network", "u-b", true},
      {"a network the cloud cannot join", "u-gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    pkg::testing::AppLogCapture log;
    double_->AddNetwork({.uuid = "u-a", .identifier = "IDA000001", .name = "office", .id = 7,
                         .subnet = "10.26.1.0/24", .relays = {}});
    double_->AddNetwork({.uuid = "u-b", .identifier = "IDB000001", .name = "home", .id = 8,
                         .subnet = "10.26.3.0/24", .relays = {}});
    auto s = InitServices(*state_);
    saas::RegisterCallbacks();
    state_->NetworkName()->Set("office");
    ASSERT_EQ(s.network->LinkNets("u-a").Code, 1);
    // The push must reach the call that carries network 7.
    auto streamOn = [&](int64_t network) {
      return Eventually([&] {
        if (!client_->GetStreamStatus()) return false;
        for (const auto& st : double_->Streams())
          if (st.open && !st.requests.empty() && st.requests.back().network_id() == network) return true;
        return false;
      }, std::chrono::seconds(30));
    };
    ASSERT_TRUE(streamOn(7));
    TakeEvents();
    const size_t before = daemon_.Requests().size();
    cpb::StreamResponse push;
    push.set_eventtype(cpb::EVENT_TYPE_JOIN_NETWORK);
    push.mutable_select_network_commands()->set_network_uid(c.uid);
    ASSERT_EQ(double_->Push("node-me", push), 1);
    // A failing join waits 2 s between its attempts.
    const bool settled = Eventually([&] {
      if (c.joins) {
        auto cur = client_->Cur();
        if (state_->NetworkId() == "u-b" && cur && cur->Uid == "u-b" && cur->GetDaemon()) return true;
      } else if (state_->State() == 0) {
        return true;
      }
      if (!c.joins && clock_.WaitForSleepers(1, std::chrono::milliseconds(20))) clock_.Advance(std::chrono::seconds(2));
      return false;
    }, std::chrono::seconds(60));
    ASSERT_TRUE(settled);
    auto calls = DaemonCalls();
    ASSERT_GT(calls.size(), before);
    EXPECT_EQ(calls[before], "DELETE /api/v1/daemon/3") << "the old network's daemon stays";
    if (!c.joins) {
      EXPECT_EQ(TakeEvents(), (Events{{"change", "\"3\""}, {"change", "\"0\""}}));
      EXPECT_EQ(state_->NetworkId(), "");
      EXPECT_EQ(state_->NetworkName()->Get(), "");
      EXPECT_FALSE(client_->Cur());
      EXPECT_FALSE(client_->GetStreamStatus());
      EXPECT_TRUE(log.Has("服务端下发加入组网 u-gone 失败，原组网已退出，断开连接"));
      base::MutexLock lk(mu_);
      EXPECT_EQ(notes_, std::vector<std::string>{"Pellora: 设备组网已被关闭"});
      notes_.clear();
      continue;
    }
    EXPECT_EQ(state_->State(), 2);
    EXPECT_EQ(TakeEvents(), (Events{{"change", "\"2\""}}));
    EXPECT_EQ(state_->NetworkName()->Get(), "home");
    EXPECT_EQ(std::count(calls.begin() + before, calls.end(), "POST /api/v1/daemon"), 1);
    ASSERT_TRUE(client_->Cur());
    EXPECT_TRUE(client_->Cur()->GetDaemon());
    ASSERT_TRUE(streamOn(8));

    // A restart leaves the new network in the cloud and joins it again.
    EXPECT_EQ(s.network->ReStart().Code, 1);
    EXPECT_EQ(state_->State(), 2);
    EXPECT_EQ(state_->NetworkId(), "u-b");
    auto status = double_->Calls("UpdateStatus");
    ASSERT_FALSE(status.empty());
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const auto& r) {
      auto q = r.template Request<cpb::UpdateStatusRequest>();
      return q.uuid() == "u-b" && q.status() == cpb::PEER_STATUS_OFFLINE;
    }));
    EXPECT_EQ(s.network->Logout().Code, 1);
    EXPECT_EQ(state_->State(), 0);
    EXPECT_FALSE(client_->Cur());
  }
}

// The services reach the state through InitServices' wiring: a leave through the network
// service leaves, a reconnect forgets the local-close mark, the adapter sets it.
TEST_F(StateTest, ServicesLeaveThroughTheState) {
  state_ = std::make_unique<AppState>(AppState::Deps{
      .emit = [this](const std::string& n, const nlohmann::json& p) { Record(n, p); },
      .mainWindowHidden = {}, .notify = {}, .netdiskShare = {}, .resetNetList = {}, .dropPreHook = {},
      .clock = &clock_, .daemon = {}});
  auto s = InitServices(*state_);
  Join();
  ASSERT_TRUE(s.app->TryChangeState(0, 1));
  ASSERT_TRUE(s.app->ChangeState(2));
  EXPECT_EQ(s.app->GetNetworkId(), "u-a");
  TakeEvents();
  EXPECT_EQ(s.network->Logout().Code, 1);
  EXPECT_EQ(TakeEvents(), (Events{{"change", "\"3\""}, {"change", "\"0\""}}));
  ASSERT_TRUE(s.app->TryChangeState(0, 1));
  ASSERT_TRUE(s.app->ChangeState(2));  // entering 2 forgets the earlier mark
  saas::OnNetworkClosedByServer()();
  EXPECT_EQ(state_->State(), 0);
  ASSERT_TRUE(s.app->TryChangeState(0, 1));
  ASSERT_TRUE(s.app->ChangeState(2));
  s.app->MarkLocalClose();
  saas::OnNetworkClosedByServer()();
  EXPECT_EQ(state_->State(), 2) << "the echo of a leave";
  EXPECT_EQ(s.netList->getNetList().value_or(std::vector<service::Member>{}).size(), 0u);
}

// Shut-down does not wait for a cloud that does not answer, and asks it once: the tray's 退出
// and the normal end after it both run the shut-down's steps.
TEST_F(StateTest, ClearingTheEndpointAtShutDownGivesUpAfterTwoSecondsAndIsAskedOnce) {
  Join();
  double_->SetFault("UpdateMemberEndpoint", {grpc::StatusCode::OK, "", std::chrono::seconds(6)});
  const auto start = std::chrono::steady_clock::now();
  state_->Daemon().ClearNetdiskEndpoint();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(double_->WaitCalls("UpdateMemberEndpoint", 1));
  state_->Daemon().ClearNetdiskEndpoint();
  EXPECT_EQ(double_->Calls("UpdateMemberEndpoint").size(), 1u);
}

// The client's quit while members' routes change: the attachment is closed, then the control
// client goes (the shell's order). A route-sync tick after that would call the freed client.
TEST_F(StateTest, ClosingStopsRouteSyncBeforeTheControlClientGoes) {
  using routesync::testing::Map;
  auto routes = [](const std::string& gw) {
    return Map({{"PeerA", "NA", "10.26.1.9/32"}}, {{"192.168.1.0/24", gw, "PeerA"}});
  };
  auto routeCalls = [this] {
    auto reqs = daemon_.Requests();
    return std::count_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path.ends_with("/routes"); });
  };
  double_->SetReplyMessage("GetNetworkMap", routes("10.26.1.9"));
  Join();
  Connect();
  // Two changes of the member's routes, each pushed by the poller (the cloud pushed a change:
  // the kick; the advance lets the session's cached map expire).
  for (const char* gw : {"10.26.1.10", "10.26.1.11"}) {
    const auto before = routeCalls();
    double_->SetReplyMessage("GetNetworkMap", routes(gw));
    clock_.Advance(routesync::kRouteSyncInterval);
    state_->Daemon().SyncRoutesNow();
    ASSERT_TRUE(::vendral::testsupport::Eventually([&] { return routeCalls() > before; })) << gw;
  }

  state_->Daemon().Close();
  const size_t maps = double_->Calls("GetNetworkMap").size();
  const size_t calls = daemon_.Requests().size();
  control_.reset();
  double_->SetReplyMessage("GetNetworkMap", routes("10.26.1.12"));
  clock_.Advance(routesync::kRouteSyncInterval);
  state_->Daemon().SyncRoutesNow();
  // A tick would fetch the map first: none comes (bounded wait for what must not happen).
  EXPECT_FALSE(double_->WaitCalls("GetNetworkMap", maps + 1, std::chrono::seconds(1)));
  EXPECT_EQ(daemon_.Requests().size(), calls);
  // Closed means closed: a restarted core daemon or a new connection builds nothing.
  state_->Daemon().OnVendralSubprocessRestarted();
  state_->Daemon().initVendralDaemon();
  state_->Daemon().Wait();
  EXPECT_EQ(daemon_.Requests().size(), calls);
}

// Of many callers starting a connection at once, exactly one moves the state.
TEST_F(StateTest, TryChangeStateLetsOneCallerIn) {
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (state_->TryChangeState(0, 1)) ++won;
      (void)state_->State();
      (void)state_->NetworkId();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(TakeEvents(), (Events{{"change", "\"1\""}}));
}

}  // namespace
}  // namespace pellora::app
