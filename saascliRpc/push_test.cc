// Pushes sent by the cloud double over the client's real control stream: the client's own
// handling of each event type, then the registered callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "saascliRpc/client.h"
#include "base/mutex.h"
#include "saascliRpc/instance_config.h"
#include "saascliRpc/push.h"
#include "saascliRpc/session_test_support.h"

namespace saascli {
namespace {

using vendral::testsupport::Eventually;

// Records every push it is called with and the current network it saw then.
class Recorder : public StreamMessageCallback {
 public:
  explicit Recorder(pb::EventType t, std::function<std::shared_ptr<CurrentNetwork>()> cur)
      : type_(t), cur_(std::move(cur)) {}
  pb::StreamResponse Call(const pb::StreamResponse& resp) override {
    auto cur = cur_();
    base::MutexLock lk(mu_);
    seen_.push_back({resp, cur ? cur->Uid : ""});
    if (throwOn_ && resp.eventtype() == *throwOn_) throw std::runtime_error("boom from a callback");
    return {};
  }
  pb::EventType EventType() override { return type_; }
  size_t Count() {
    base::MutexLock lk(mu_);
    return seen_.size();
  }
  // The current network's uid the callback saw with push number `i`.
  std::string CurAt(size_t i) {
    base::MutexLock lk(mu_);
    return seen_.at(i).second;
  }
  void ThrowOn(pb::EventType t) {
    base::MutexLock lk(mu_);
    throwOn_ = t;
  }

 private:
  pb::EventType type_;
  std::function<std::shared_ptr<CurrentNetwork>()> cur_;
  base::Mutex mu_;
  std::vector<std::pair<pb::StreamResponse, std::string>> seen_;
  std::optional<pb::EventType> throwOn_;
};

class FakeExecutor : public FRPCExecutor {
 public:
  base::Status ApplyTunnel(int64_t id, const InstanceConfig& cfg) override {
    base::MutexLock lk(mu);
    applied.push_back(std::to_string(id) + " " + cfg.serverAddr);
    return {};
  }
  base::Result<std::map<int64_t, bool>> RunningTunnels() override { return std::map<int64_t, bool>{}; }
  void StopAll() override { ++stopAlls; }
  void StopTunnel(int64_t) override {}
  std::vector<std::string> Applied() {
    base::MutexLock lk(mu);
    return applied;
  }
  std::atomic<int> stopAlls{0};
  base::Mutex mu;
  std::vector<std::string> applied;
};

class PushTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    log_.Attach();
    auto& client = C();
    rec_ = std::make_shared<Recorder>(pb::EVENT_TYPE_CLOSE_NETWORK, [this] { return client_->Cur(); });
    // A second registration for the same type replaces the first.
    RegisterStreamCallback(std::make_shared<Recorder>(pb::EVENT_TYPE_CLOSE_NETWORK, [] { return nullptr; }));
    RegisterStreamCallback(rec_);
    ASSERT_TRUE(client.JointNetwork("u-a"));
    ASSERT_TRUE(double_->WaitStreams(1));
  }
  void TearDown() override {
    UnregisterStreamCallback(pb::EVENT_TYPE_CLOSE_NETWORK);
    SessionTest::TearDown();
  }

  // Pushes and waits until the callbacks saw it (so the own handling is done).
  void Push(const pb::StreamResponse& r) {
    const size_t before = rec_->Count();
    ASSERT_TRUE(Eventually([&] { return double_->Push("node-j", r) > 0; }, std::chrono::seconds(20)));
    ASSERT_TRUE(Eventually([&] { return rec_->Count() > before; }, std::chrono::seconds(20)));
  }

  testing::Lines log_;
  std::shared_ptr<Recorder> rec_;
};

pb::StreamResponse Event(pb::EventType t) {
  pb::StreamResponse r;
  r.set_eventtype(t);
  return r;
}

pb::StreamResponse NetworkConfig(int64_t code, std::vector<std::string> members, std::vector<std::string> routes,
                                 std::vector<std::string> others) {
  auto r = Event(pb::EVENT_TYPE_NETWORK);
  auto* cmd = r.mutable_network_config_command();
  cmd->set_code(code);
  for (auto& m : members) (*cmd->mutable_members())[m].set_p2p_id("p2p-" + m);
  for (auto& m : routes) (*cmd->mutable_routes())[m];
  for (auto& m : others) (*cmd->mutable_other_members())[m];
  return r;
}

template <class M>
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> out;
  for (auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST_F(PushTest, NetworkConfigurationReplacesOnlyThePresentMaps) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    pb::StreamResponse push;
    V members, routes, others;  // after the push
  };
  std::vector<Case> cases = {
      {"full", NetworkConfig(0, {"m1", "m2"}, {"10.0.0.0/8"}, {"o1"}), {"m1", "m2"}, {"10.0.0.0/8"}, {"o1"}},
      {"failed code", NetworkConfig(3, {"x"}, {"y"}, {"z"}), {"m1", "m2"}, {"10.0.0.0/8"}, {"o1"}},
      {"only routes", NetworkConfig(0, {}, {"192.168.9.0/24"}, {}), {"m1", "m2"}, {"192.168.9.0/24"}, {"o1"}},
      {"no command", Event(pb::EVENT_TYPE_NETWORK), {"m1", "m2"}, {"192.168.9.0/24"}, {"o1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = client_->Cur();
    Push(c.push);
    auto cur = client_->Cur();
    ASSERT_EQ(cur, before);
    EXPECT_EQ(Keys(*cur->LocalPeers()), c.members);
    EXPECT_EQ(Keys(*cur->Routes()), c.routes);
    EXPECT_EQ(Keys(*cur->GetOtherMembers()), c.others);
    if (c.members.size() == 2) {
      EXPECT_EQ(cur->LocalPeers()->at("m1").p2p_id(), "p2p-m1");
    }
  }
  EXPECT_TRUE(log_.Starting("tamsel-cli members: map[m1:").size() >= 1);
}

// The route synchroniser reads the map right after a push of members: it must not get the
// cached map from before the push.
TEST_F(PushTest, APushedChangeOfMembersMakesTheNextMapReadFresh) {
  auto reads = [&] { return double_->Calls("GetNetworkMap").size(); };
  ASSERT_TRUE(client_->RefreshNetworkConfigShared());
  const size_t first = reads();
  ASSERT_TRUE(client_->RefreshNetworkConfigShared());
  EXPECT_EQ(reads(), first) << "a read within the cache's time went to the cloud";
  Push(NetworkConfig(3, {"x"}, {}, {}));  // a failed command changes nothing
  ASSERT_TRUE(client_->RefreshNetworkConfigShared());
  EXPECT_EQ(reads(), first);
  Push(NetworkConfig(0, {"m1"}, {}, {}));
  ASSERT_TRUE(client_->RefreshNetworkConfigShared());
  EXPECT_EQ(reads(), first + 1);
}

TEST_F(PushTest, QuickAccessAndDeviceCounts) {
  auto qa = Event(pb::EVENT_TYPE_QUICK_ACCESS);
  auto* a = qa.add_quick_access();
  a->set_name("nas");
  a->set_addr_type("ip");
  a->set_address("10.26.1.5");
  a->set_icon("disk");
  a->set_port(5000);
  qa.add_quick_access()->set_name("no port");
  Push(qa);
  auto list = client_->QuickAccessList();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "nas");
  EXPECT_EQ((*list)[0].AddrType, "ip");
  EXPECT_EQ((*list)[0].Address, "10.26.1.5");
  EXPECT_EQ((*list)[0].Icon, "disk");
  EXPECT_EQ((*list)[0].Port, 5000);
  EXPECT_EQ((*list)[1].Port, 0);
  Push(Event(pb::EVENT_TYPE_QUICK_ACCESS));  // empty: the list stays
  EXPECT_EQ(client_->QuickAccessList(), list);

  auto count = Event(pb::EVENT_TYPE_DEVICE_COUNT);
  count.mutable_network_combination_sum_command()->set_network_uid("u-a");
  count.mutable_network_combination_sum_command()->set_online_count(3);
  count.mutable_network_combination_sum_command()->set_sum_count(7);
  Push(count);
  EXPECT_EQ(client_->DeviceCounts(), std::make_pair(int64_t{3}, int64_t{7}));
  count.mutable_network_combination_sum_command()->set_network_uid("  ");
  count.mutable_network_combination_sum_command()->set_online_count(1);
  Push(count);
  EXPECT_EQ(client_->DeviceCounts(), std::make_pair(int64_t{3}, int64_t{7}));
}

TEST_F(PushTest, JoinPushes) {
  auto join = Event(pb::EVENT_TYPE_JOIN_NETWORK);
  // The current network: no join call, but the online status.
  join.mutable_select_network_commands()->set_network_uid("u-a");
  Push(join);
  EXPECT_EQ(double_->Calls("JoinNetwork").size(), 1u);
  auto status = double_->Calls("UpdateStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Request<cpb::UpdateStatusRequest>().uuid(), "u-a");
  EXPECT_EQ(status[0].Request<cpb::UpdateStatusRequest>().status(), cpb::PEER_STATUS_ONLINE);

  // Another network, named with blanks around it: joined by its trimmed uid at the first
  // attempt, and the callback already sees it.
  join.mutable_select_network_commands()->set_network_uid(" u-b\t");
  Push(join);
  ASSERT_TRUE(client_->Cur());
  EXPECT_EQ(client_->Cur()->Uid, "u-b");
  auto joinCalls = double_->Calls("JoinNetwork");
  ASSERT_EQ(joinCalls.size(), 2u);
  EXPECT_EQ(joinCalls[1].Request<cpb::JoinNetworkRequest>().uuid(), "u-b");
  EXPECT_EQ(rec_->CurAt(rec_->Count() - 1), "u-b");
  EXPECT_EQ(double_->Calls("UpdateStatus").back().Request<cpb::UpdateStatusRequest>().uuid(), "u-b");
  // The stream reopens for the new network.
  EXPECT_TRUE(Eventually([&] {
    for (auto& s : double_->Streams())
      if (s.open && !s.requests.empty() && s.requests.back().network_id() == 8) return true;
    return false;
  }, std::chrono::seconds(20)));

  // A blank uid does nothing.
  const size_t joins = double_->Calls("JoinNetwork").size();
  join.mutable_select_network_commands()->set_network_uid(" ");
  Push(join);
  EXPECT_EQ(double_->Calls("JoinNetwork").size(), joins);
}

TEST_F(PushTest, ClosePushes) {
  auto close = Event(pb::EVENT_TYPE_CLOSE_NETWORK);
  close.mutable_close_network_commands()->set_network_uid("u-b");
  Push(close);
  ASSERT_TRUE(client_->Cur());
  EXPECT_TRUE(log_.Has("tamsel-cli close selected network failed, network_uid=u-b, err=network uid mismatch: "
                       "expected u-a, got u-b"));
  EXPECT_EQ(rec_->CurAt(rec_->Count() - 1), "u-a");

  // The current network's uid with blanks around it closes it.
  close.mutable_close_network_commands()->set_network_uid(" u-a ");
  Push(close);
  EXPECT_FALSE(client_->Cur());
  EXPECT_EQ(rec_->CurAt(rec_->Count() - 1), "");
  auto status = double_->Calls("UpdateStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Request<cpb::UpdateStatusRequest>().status(), cpb::PEER_STATUS_OFFLINE);
}

TEST_F(PushTest, CloseConnectForgetsTheNetworkAndStopsTunnelsAndStreams) {
  auto exec = std::make_shared<FakeExecutor>();
  client_->SetFRPCExecutor(exec);
  // A new device number reopens the stream: the push goes to the new one, once the old one is
  // gone (the old one may carry the new number too before it closes, and a push to it is lost).
  const size_t before = double_->Streams().size();
  client_->StreamManager().SetDeviceID(5);
  ASSERT_TRUE(Eventually([&] {
    auto streams = double_->Streams();
    bool reopened = false;
    for (size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      if (i < before && s.open) return false;
      if (i >= before && s.open && !s.requests.empty() && s.requests.back().device_id() == 5) reopened = true;
    }
    return reopened;
  }, std::chrono::seconds(20))) << [&] {
    std::string out = "before=" + std::to_string(before);
    for (const auto& s : double_->Streams())
      out += " [" + std::to_string(s.id) + " open=" + std::to_string(s.open) + " reqs=" + std::to_string(s.requests.size()) +
             " dev=" + (s.requests.empty() ? std::string("-") : std::to_string(s.requests.back().device_id())) + "]";
    return out;
  }();
  Push(Event(pb::EVENT_TYPE_CLOSE_CONNECT));
  EXPECT_FALSE(client_->Cur());
  EXPECT_EQ(rec_->CurAt(rec_->Count() - 1), "");
  EXPECT_EQ(exec->stopAlls.load(), 1);
  EXPECT_FALSE(client_->StreamManager().IsRunning());
  EXPECT_EQ(client_->StreamManager().GetNetworkID(), 0);
  EXPECT_EQ(client_->StreamManager().GetDeviceID(), 0);
  EXPECT_TRUE(log_.Starting("tamsel-cli 收到关闭长连接的消息").empty());
  EXPECT_TRUE(double_->Calls("UpdateStatus").empty());
}

TEST_F(PushTest, RestartAndUnknownTypesReachOnlyTheCallbacks) {
  for (int t : {0, 7, 42}) {
    SCOPED_TRACE(t);
    auto before = client_->Cur();
    auto r = Event(static_cast<pb::EventType>(t));
    r.mutable_restart_network_command()->set_network_uuid("u-a");
    r.mutable_select_network_commands()->set_network_uid("u-b");
    Push(r);
    EXPECT_EQ(client_->Cur(), before);
  }
  EXPECT_EQ(double_->Calls("JoinNetwork").size(), 1u);
}

TEST_F(PushTest, AThrowingCallbackIsLoggedAndTheStreamGoesOn) {
  rec_->ThrowOn(pb::EVENT_TYPE_DEVICE_COUNT);
  auto count = Event(pb::EVENT_TYPE_DEVICE_COUNT);
  count.mutable_network_combination_sum_command()->set_network_uid("u-a");
  count.mutable_network_combination_sum_command()->set_online_count(2);
  Push(count);
  EXPECT_TRUE(Eventually([&] { return !log_.Starting("tamsel-cli handleStreamResponse panic recovered: boom from a callback\n").empty(); },
                         std::chrono::seconds(20)));
  // The own handling came first, and the next push is still handled.
  EXPECT_EQ(client_->DeviceCounts().first, 2);
  auto qa = Event(pb::EVENT_TYPE_QUICK_ACCESS);
  qa.add_quick_access()->set_name("after");
  Push(qa);
  ASSERT_EQ(client_->QuickAccessList()->size(), 1u);
}

TEST_F(PushTest, TunnelListPushes) {
  auto exec = std::make_shared<FakeExecutor>();
  // Without an executor a list cannot be applied.
  pb::FrpcConfig cfg;
  cfg.set_tunnel_id(1);
  auto st = client_->FrpcManager().Apply({cfg});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "frpc 执行器未注入，无法下发隧道配置");
  // An empty list stops every tunnel.
  client_->SetFRPCExecutor(exec);
  Push(Event(pb::EVENT_TYPE_FRPC));
  EXPECT_EQ(exec->stopAlls.load(), 1);
  // A list reaches the executor, which the tunnel helper's tests follow on to the helper.
  auto list = Event(pb::EVENT_TYPE_FRPC);
  auto* c = list.add_frpc_configs();
  c->set_tunnel_id(5);
  c->set_server_addr("tunnel.example");
  c->set_server_port(7000);
  auto* p = c->add_proxies();
  p->set_type("tcp");
  p->set_name("p5");
  p->set_local_ip("127.0.0.1");
  p->set_local_port(8000);
  p->set_remote_port(6000);
  Push(list);
  EXPECT_EQ(exec->Applied(), std::vector<std::string>{"5 tunnel.example"});
}

}  // namespace
}  // namespace saascli
