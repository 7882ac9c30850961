// Route synchronisation against the built core daemon, supervised as the client runs it in a
// network namespace of its own, with every call counted on its way to the real control client
// and the routes read back from the daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <set>

#include "internal/app/routesync/sources.h"
#include "base/mutex.h"
#include "internal/app/routesync/syncer.h"
#include "internal/app/routesync/testing.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "saascliRpc/session_test_support.h"
#include "shared/keys/keys.h"

namespace pellora::routesync {
namespace {

using namespace testing;
namespace ts = ::vendral::testsupport;
namespace pb = saascli::pb;
using Lines = std::vector<std::string>;

// One daemon in namespace "rs<pid><tag>" and a synchroniser fed the maps a test sets.
class Env {
 public:
  explicit Env(const std::string& logs)
      : manager_(VENDRAL_SUBPROCESS_BIN, logs),
        client_([this] { return unreachable_ ? std::string("http://127.0.0.1:1/api/v1") : manager_.BaseURL(); },
                [this] { return manager_.Token(); }, logs),
        real_(client_),
        counting_(real_),
        syncer_([this] { return DaemonRef{&counting_, handle_.load()}; }, [this] { return View(); }) {}

  // Starts the daemon and creates its node; false (with a failure noted) when it did not come.
  bool Start() {
    if (!vendral::testenv::StartDaemon(manager_, 18080)) return false;
    namespace crypto = ::vendral::crypto;
    auto keys = crypto::InitSodium() ? crypto::GenerateKeyPair() : base::Result<crypto::KeyPair>(base::Fail("sodium"));
    EXPECT_TRUE(keys.has_value());
    if (!keys) return false;
    const nlohmann::json config = {
        {"private_key", crypto::PrivateKeyToBase58(keys->private_key)},
        {"tun", {{"name", "tun0"}, {"mtu", 1500}, {"address", "10.0.0.1/24"}}},
        {"relay", {{"enabled", true}, {"relay_servers", nlohmann::json::array({{{"addr", "tcp://127.0.0.1:54003"}}})}}}};
    auto h = client_.CreateDaemon(config);
    EXPECT_TRUE(h.has_value()) << h.error().What();
    if (!h) return false;
    real_handle_ = *h;
    handle_ = *h;
    return true;
  }

  void Feed(pb::GetNetworkMapResponse m) {
    base::MutexLock lk(mu_);
    map_ = std::make_shared<const pb::GetNetworkMapResponse>(std::move(m));
  }
  // One tick; the daemon calls it made.
  Lines Tick() {
    auto st = syncer_.Tick();
    EXPECT_TRUE(st.has_value()) << st.error().What();
    return counting_.Take();
  }
  // The daemon's routes: "peer cidr:metric..." per peer, peers in order.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    auto peers = client_.GetPeerRoutes(real_handle_);
    EXPECT_TRUE(peers.has_value()) << peers.error().What();
    if (!peers) return out;
    for (const auto& p : *peers) {
      if (p.routes.empty()) continue;
      auto routes = p.routes;
      std::sort(routes.begin(), routes.end(), [](auto& a, auto& b) { return a.cidr < b.cidr; });
      out[p.id] = RoutesText(routes).substr(1);
    }
    return out;
  }

  Syncer& S() { return syncer_; }
  Counting& Calls() { return counting_; }
  vendral::Client& Client() { return client_; }
  // A handle the daemon does not know: it answers every call with a failure.
  void UnknownHandle(bool on) { handle_ = on ? 42 : real_handle_; }
  // Calls go to a port nobody listens on: the daemon is not reached at all.
  void Unreachable(bool on) { unreachable_ = on; }
  void Detach() { handle_ = 0; }
  void SetView(std::function<CloudView()> v) {
    base::MutexLock lk(mu_);
    view_ = std::move(v);
  }

 private:
  CloudView View() {
    base::MutexLock lk(mu_);
    if (view_) return view_();
    auto map = map_;
    return {true, true, [map]() -> MapResult { return map; }};
  }

  vendral::Manager manager_;
  std::atomic<bool> unreachable_{false};
  vendral::Client client_;
  VendralDaemon real_;
  Counting counting_;
  std::atomic<uint64_t> handle_{0};
  uint64_t real_handle_ = 0;
  base::Mutex mu_;
  std::shared_ptr<const pb::GetNetworkMapResponse> map_;
  std::function<CloudView()> view_;
  Syncer syncer_;
};

class RouteSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseTun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
    auto ns = ts::NetNs::Create("rs" + std::to_string(::getpid()) + "d");
    ASSERT_TRUE(ns) << ns.error().What();
    ns_ = std::move(*ns);
    vendral::CoreLogger().SetLogDir(dir_.path() + "/logs");
  }
  // Runs `body` inside the namespace with a started daemon.
  void With(const std::function<void(Env&)>& body) {
    ns_->Do([&] {
      Env env(dir_.path() + "/logs");
      ASSERT_TRUE(env.Start());
      body(env);
    });
  }

  ts::TempDir dir_;
  std::unique_ptr<ts::NetNs> ns_;
};

const std::string kPA = "PeerA", kPB = "PeerB", kPX = "PeerX";
const std::string kRoutePA = "10.0.0.2/32:100 192.168.1.0/24:200";

TEST_F(RouteSyncTest, MapChangesReachTheDaemonAsBatchThenDifferences) {
  With([&](Env& env) {
    AppLines log;
    const auto level = pkg::AppLog().GetLevel();
    pkg::AppLog().SetLevel(pkg::Level::Debug);
    const auto base = [](std::string ip) {
      return Map({{kPA, "NA", ip, "laptop"}}, {{"192.168.1.0/24", "10.0.0.2", kPA}}, {"127.0.0.1:54003"});
    };
    // First tick after Reset: one batch, then the relays with their scheme.
    env.S().Reset();
    env.Feed(base("10.0.0.2"));
    EXPECT_EQ(env.Tick(), (Lines{"batch PeerA[ " + kRoutePA + "]", "relays tcp://127.0.0.1:54003"}));
    EXPECT_EQ(env.Stored(), (std::map<std::string, std::string>{{kPA, kRoutePA}}));
    EXPECT_TRUE(log.Has("INFO routesync: +1 -0 ~0"));
    // Every 5 s tick says this: detail for a log at DEBUG, never INFO lines.
    EXPECT_TRUE(log.Has("DEBUG debug-vendral-call-order: network map members=1 routes=1 relays=1"));
    EXPECT_TRUE(log.Has("DEBUG debug-vendral-call-order: syncBatch peers=1"));
    pkg::AppLog().SetLevel(level);

    // The same map, and the member's address written without its length or with the
    // network's (as the cloud writes it): one host either way, so no call at all.
    EXPECT_EQ(env.Tick(), Lines{});
    env.Feed(base("10.0.0.2/32"));
    EXPECT_EQ(env.Tick(), Lines{});
    env.Feed(base("10.0.0.2/24"));
    EXPECT_EQ(env.Tick(), Lines{});

    // A new address: the peer's set is replaced in one call, never deleted first (the routes
    // it keeps would be away for a moment, and its sessions with them).
    env.Feed(base("10.0.0.3"));
    EXPECT_EQ(env.Tick(), (Lines{"set PeerA 10.0.0.3/32:100 10.0.0.2/32:100 192.168.1.0/24:200"}));
    EXPECT_EQ(env.Stored().at(kPA), "10.0.0.2/32:100 10.0.0.3/32:100 192.168.1.0/24:200");

    // A route whose node belongs to no member is a peer of its own; a member without an
    // address is left out, and a malformed route with it.
    log.Clear();
    auto m = Map({{kPA, "NA", "10.0.0.3", "laptop"}, {kPB, "NB", " ", "phone"}},
                 {{"192.168.1.0/24", "10.0.0.2", kPA}, {"172.16.0.0/16", "10.0.0.9", kPX}, {"10.9.0.0/99", "10.0.0.2", kPA},
                  {"10.8.0.0/16", "", kPA}},
                 {"127.0.0.1:54003"});
    env.Feed(m);
    EXPECT_EQ(env.Tick(), (Lines{"set PeerX 10.0.0.9/32:100 172.16.0.0/16:200"}));
    EXPECT_EQ(env.Stored().at(kPX), "10.0.0.9/32:100 172.16.0.0/16:200");
    EXPECT_TRUE(log.Has("WARN debug-vendral-call-order: normalize skip member ip=\" \" err=empty ip stableID=NB"));
    EXPECT_TRUE(log.Has("WARN debug-vendral-call-order: normalize skip route gateway=\"\" err=empty ip dip=10.8.0.0/16"));
    EXPECT_TRUE(log.Has("WARN routesync: normalize skip route dip=10.9.0.0/99 err=netip.ParsePrefix(\"10.9.0.0/99\"): "
                        "prefix length out of range"));
    EXPECT_TRUE(log.Has("INFO routesync: add PeerX"));

    // The member leaves the map: its routes go.
    env.Feed(Map({}, {{"172.16.0.0/16", "10.0.0.9", kPX}}, {"127.0.0.1:54003"}));
    EXPECT_EQ(env.Tick(), (Lines{"del PeerA"}));
    EXPECT_EQ(env.Stored(), (std::map<std::string, std::string>{{kPX, "10.0.0.9/32:100 172.16.0.0/16:200"}}));

    // A Reset while a tick waits on the daemon does not wait for it, and wins: the tick does not
    // put back a snapshot that the next daemon would not have.
    std::promise<void> entered, release;
    env.Calls().GateNext([&] {
      entered.set_value();
      release.get_future().wait();
    });
    env.Feed(Map({{kPA, "NA", "10.0.0.2"}}, {{"172.16.0.0/16", "10.0.0.9", kPX}}, {"127.0.0.1:54003"}));
    std::thread held([&] { EXPECT_TRUE(env.S().Tick()); });
    entered.get_future().wait();
    env.S().Reset();
    release.set_value();
    held.join();
    EXPECT_EQ(env.Calls().Take(), (Lines{"set PeerA 10.0.0.2/32:100"}));
    EXPECT_EQ(env.Tick(), (Lines{"batch PeerA[ 10.0.0.2/32:100] PeerX[ 10.0.0.9/32:100 172.16.0.0/16:200]",
                                 "relays tcp://127.0.0.1:54003"}));

    // A Reset (a stop) during a tick of many changes: the tick makes no call after the one under
    // way, so the stop does not wait for the rest.
    std::promise<void> entered2, release2;
    env.Calls().GateNext([&] {
      entered2.set_value();
      release2.get_future().wait();
    });
    env.Feed(Map({{kPA, "NA", "10.0.0.5"}, {kPB, "NB", "10.0.0.6"}, {"PeerC", "NC", "10.0.0.7"}}, {},
                 {"127.0.0.1:54004"}));
    std::thread stopped([&] { EXPECT_TRUE(env.S().Tick()); });
    entered2.get_future().wait();
    env.S().Reset();
    release2.set_value();
    stopped.join();
    EXPECT_EQ(env.Calls().Take(), Lines{"del PeerX"});
  });
}

TEST_F(RouteSyncTest, APeerThatChangesItsNodeIDOrOnlyDuplicatesAnAddressIsPushedAgain) {
  With([&](Env& env) {
    // Two addresses of which one is listed twice...
    env.Feed(Map({{kPA, "NA", "10.0.0.2"}}, {{"192.168.1.0/24", "10.0.0.2", kPA}}));
    EXPECT_EQ(env.Tick(), (Lines{"batch PeerA[ " + kRoutePA + "]"}));
    // ...against two different ones of the same count: a change.
    env.Feed(Map({{kPA, "NA", "10.0.0.2"}}, {{"192.168.1.0/24", "10.0.0.5", kPA}}));
    EXPECT_EQ(env.Tick(), (Lines{"set PeerA 10.0.0.2/32:100 10.0.0.5/32:100 192.168.1.0/24:200"}));

    // The same member under another node ID: the old ID's routes go as well.
    env.Feed(Map({{kPB, "NA", "10.0.0.2"}}, {{"192.168.1.0/24", "10.0.0.5", kPB}}));
    EXPECT_EQ(env.Tick(), (Lines{"del PeerA", "del PeerB", "set PeerB 10.0.0.2/32:100 10.0.0.5/32:100 192.168.1.0/24:200"}));
    EXPECT_EQ(env.Stored(),
              (std::map<std::string, std::string>{{kPB, "10.0.0.2/32:100 10.0.0.5/32:100 192.168.1.0/24:200"}}));

    // The old node ID passes to a new identity in the same map: it is deleted for the identity
    // that left it before the new one pushes it, so both keep their routes (found by fuzzing:
    // the new routes were deleted again, and no later tick put them back).
    env.Feed(Map({{kPA, "NA", "10.0.0.2"}, {kPB, "NC", "10.0.0.7"}}));
    EXPECT_EQ(env.Tick(), (Lines{"del PeerB", "del PeerA", "set PeerB 10.0.0.7/32:100", "set PeerA 10.0.0.2/32:100"}));
    EXPECT_EQ(env.Stored(), (std::map<std::string, std::string>{{kPA, "10.0.0.2/32:100"}, {kPB, "10.0.0.7/32:100"}}));
    EXPECT_EQ(env.Tick(), Lines{});
  });
}

TEST_F(RouteSyncTest, FailedCallsAreRetriedAndRelaysPushedWhenTheyChange) {
  With([&](Env& env) {
    AppLines log;
    const auto one = Map({{kPA, "NA", "10.0.0.2"}}, {{"192.168.1.0/24", "10.0.0.2", kPA}}, {"127.0.0.1:54003"});
    // A batch the daemon refuses leaves nothing held: the next tick sends it again. The
    // relay list was answered (with a failure) and is not sent again.
    env.UnknownHandle(true);
    env.Feed(one);
    EXPECT_EQ(env.Tick(), (Lines{"batch PeerA[ " + kRoutePA + "]", "relays tcp://127.0.0.1:54003"}));
    EXPECT_TRUE(log.Has(R"(ERROR routesync: SetBatchPeerRoutes err: vendral 返回错误状态 404: {"code":1,"error":"daemon handle 42 not found"})"));
    env.UnknownHandle(false);
    EXPECT_EQ(env.Tick(), (Lines{"batch PeerA[ " + kRoutePA + "]"}));
    EXPECT_EQ(env.Stored(), (std::map<std::string, std::string>{{kPA, kRoutePA}}));

    // A peer the daemon refuses (a blank node ID) is tried on each tick; the others are done once.
    const auto two = Map({{kPA, "NA", "10.0.0.2"}, {" ", "NB", "10.0.0.4"}}, {{"192.168.1.0/24", "10.0.0.2", kPA}},
                         {"127.0.0.1:54003"});
    env.Feed(two);
    EXPECT_EQ(env.Tick(), (Lines{"set   10.0.0.4/32:100"}));
    EXPECT_EQ(env.Tick(), (Lines{"set   10.0.0.4/32:100"}));
    EXPECT_EQ(log.Count(R"(ERROR routesync: SetPeerRoutes   err: vendral 返回错误状态 400: {"code":1,"error":"peer ID cannot be empty"})"),
              2);

    // A removal the daemon refused is repeated on the next tick.
    env.UnknownHandle(true);
    env.Feed(Map({}, {}, {"127.0.0.1:54003"}));
    EXPECT_EQ(env.Tick(), (Lines{"del PeerA"}));
    EXPECT_EQ(env.Stored().count(kPA), 1u);
    env.UnknownHandle(false);
    EXPECT_EQ(env.Tick(), (Lines{"del PeerA"}));
    EXPECT_EQ(env.Stored().count(kPA), 0u);
    EXPECT_EQ(env.Tick(), Lines{});

    // A new relay list alone is pushed; one the daemon could not be sent is sent on the next
    // tick, one it answered (an unreachable relay) is not; scheme-bearing entries stay as written.
    env.Feed(Map({}, {}, {"127.0.0.1:1", "tcp://127.0.0.1:54003"}));
    env.Unreachable(true);
    EXPECT_EQ(env.Tick(), (Lines{"relays tcp://127.0.0.1:1 tcp://127.0.0.1:54003"}));
    env.Unreachable(false);
    EXPECT_EQ(env.Tick(), (Lines{"relays tcp://127.0.0.1:1 tcp://127.0.0.1:54003"}));
    EXPECT_EQ(env.Tick(), Lines{});
    // An empty list pushes nothing, and the list the daemon already has is not pushed again.
    env.Feed(Map({}, {}, {}));
    EXPECT_EQ(env.Tick(), Lines{});
    env.Feed(Map({}, {}, {"127.0.0.1:1", "tcp://127.0.0.1:54003"}));
    EXPECT_EQ(env.Tick(), Lines{});
    // Reset forgets the relays too.
    env.S().Reset();
    EXPECT_EQ(env.Tick(), (Lines{"relays tcp://127.0.0.1:1 tcp://127.0.0.1:54003"}));
  });
}

// The map through the cloud session client from the cloud double (both outside the namespace;
// the client's connection is made before the ticks, which run inside it).
class CloudMapTest : public saascli::SessionTest {};

TEST_F(CloudMapTest, TheSessionsMapIsSyncedAndItsFailuresReported) {
  double_->AddNetwork({.uuid = "u-r", .identifier = "IDR", .name = "routes", .id = 11, .subnet = "10.0.0.0/24",
                       .relays = {"127.0.0.1:54003"}});
  auto& client = C();
  ASSERT_TRUE(client.JointNetwork("u-r"));
  ASSERT_TRUE(client.UpdateMemberP2PID(kPA));
  auto c = client_;
  AppLines log;

  // No daemon attached: nothing is asked of the cloud.
  vendral::Client nowhere([] { return std::string("http://127.0.0.1:1/api/v1"); }, "");
  VendralDaemon none(nowhere);
  uint64_t handle = 0;
  Syncer idle([&] { return DaemonRef{&none, handle}; }, [&] { return CloudOf(c); });
  EXPECT_TRUE(idle.Tick());
  EXPECT_TRUE(log.Has("WARN routesync: daemon nil"));
  EXPECT_TRUE(double_->Calls("GetNetworkMap").empty());
  // No session at all.
  Syncer alone([&] { return DaemonRef{&none, 1}; }, [] { return CloudOf(nullptr); });
  EXPECT_TRUE(alone.Tick());
  EXPECT_TRUE(log.Has("WARN debug-vendral-call-order: routesync skip clientNil=true curNil=true"));

  // The cloud's failures: "member not online" is tolerated, any other fails the tick.
  handle = 1;
  double_->SetFault("GetNetworkMap", {grpc::StatusCode::FAILED_PRECONDITION, "member not online", {}});
  EXPECT_TRUE(idle.Tick());
  double_->SetFault("GetNetworkMap", {grpc::StatusCode::UNAVAILABLE, "map down", {}});
  auto st = idle.Tick();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "routesync: rpc error: code = Unavailable desc = map down");
  EXPECT_TRUE(log.Has("ERROR debug-vendral-call-order: RefreshNetworkConfig err=rpc error: code = Unavailable desc = map down"));
  double_->ClearFault("GetNetworkMap");

  if (!ts::CanUseTun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
  auto ns = ts::NetNs::Create("rs" + std::to_string(::getpid()) + "c");
  ASSERT_TRUE(ns) << ns.error().What();
  ts::TempDir dir;
  (*ns)->Do([&] {
    Env env(dir.path() + "/logs");
    ASSERT_TRUE(env.Start());
    env.SetView([&] { return CloudOf(c); });
    EXPECT_EQ(env.Tick(), (Lines{"batch PeerA[ 10.0.0.1/32:100]", "relays tcp://127.0.0.1:54003"}));
    EXPECT_EQ(env.Stored(), (std::map<std::string, std::string>{{kPA, "10.0.0.1/32:100"}}));
  });
}

}  // namespace
}  // namespace pellora::routesync
