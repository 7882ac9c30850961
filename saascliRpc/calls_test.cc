// The session's other cloud calls against the cloud double.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "saascliRpc/client.h"
#include "saascliRpc/session_test_support.h"

namespace saascli {
namespace {

using CallsTest = SessionTest;

// Reads the network number out of a recorded call, to show which network the map was asked for.
int64_t MapRequest(const clouddouble::CallRecord& r) { return r.Request<cpb::GetNetworkMapRequest>().network_id(); }

// Follows one cache entry through its life by counting the requests that reach the double: 1 after
// the shared fetch, still 1 just before expiry, 3 after a failure and a retry, 4 after leaving.
TEST_F(CallsTest, TheNetworkMapIsSharedForFourSecondsPerNetwork) {
  base::FakeClock clock;
  auto& client = C({WithClock(&clock)});
  ASSERT_TRUE(client.JointNetwork("u-a"));
  ASSERT_TRUE(client.UpdateMemberP2PID("p2p-self"));
  // Held calls: the 20 callers queue behind the first one's request.
  double_->SetFault("GetNetworkMap", {grpc::StatusCode::OK, "", std::chrono::milliseconds(300)});
  std::vector<std::thread> callers;
  // Atomic because the 20 threads raise it at once.
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    callers.emplace_back([&] {
      // Each caller checks the map's content as well as success, so one that was handed an empty
      // reply would not be counted.
      if (auto r = client.RefreshNetworkConfig(); r && r->members().contains("node-j") && r->members().at("node-j").p2p_id() == "p2p-self") ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 20);
  ASSERT_EQ(double_->Calls("GetNetworkMap").size(), 1u);
  EXPECT_EQ(MapRequest(double_->Calls("GetNetworkMap")[0]), 7);
  double_->ClearFault("GetNetworkMap");

  // The test has not moved the fake clock since the reply was stored, so the entry is now 3999 ms
  // old, the last whole millisecond at which it still counts as fresh.
  clock.Advance(std::chrono::milliseconds(3999));
  auto members = client.RefreshNetworkData();
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->contains("node-j"));
  EXPECT_EQ(double_->Calls("GetNetworkMap").size(), 1u);

  // A failure after expiry keeps the old reply and its age.
  clock.Advance(std::chrono::milliseconds(1));
  double_->SetFault("GetNetworkMap", {grpc::StatusCode::UNAVAILABLE, "map down", {}});
  // The second request. Its error reaches the caller although an older map is still held.
  ASSERT_FALSE(client.RefreshNetworkConfig());
  double_->ClearFault("GetNetworkMap");
  // Had the failure renewed the entry's age, this call would be answered from the cache and the
  // count below would stop at 2.
  ASSERT_TRUE(client.RefreshNetworkConfig());
  EXPECT_EQ(double_->Calls("GetNetworkMap").size(), 3u);

  // Leaving clears the cache; the next call asks for network number 0.
  ASSERT_TRUE(client.CloseNetwork("u-a"));
  (void)client.RefreshNetworkConfig();
  ASSERT_EQ(double_->Calls("GetNetworkMap").size(), 4u);
  EXPECT_EQ(MapRequest(double_->Calls("GetNetworkMap").back()), 0);
}

// Takes one client through refusal, binding, unbinding, going online and closing; the steps build
// on each other, so their order matters.
TEST_F(CallsTest, BindingAndUnbindingTheDevice) {
  auto& client = C();
  auto r = client.BindDevice("", "windows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "BindCode request is nil");
  EXPECT_EQ(publicIP_.Requests().size(), 1u);  // asked first, as the cloud expects
  // The empty code is refused locally and never reaches the cloud.
  EXPECT_TRUE(double_->Calls("BindDevice").empty());

  double_->SetBindCode("BC-1", 99);
  r = client.BindDevice("BC-1", "windows");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->id(), 99);
  auto req = double_->Calls("BindDevice")[0].Request<cpb::BindDeviceRequest>();
  EXPECT_EQ(req.device_type(), "windows");
  EXPECT_EQ(req.public_ip(), "203.0.113.9");
  EXPECT_EQ(client.StreamManager().GetDeviceID(), 99);
  EXPECT_TRUE(client.StreamManager().IsRunning());

  // Joined first so that the unbind has a current network to close; without one, UnbindDevice
  // skips that step.
  ASSERT_TRUE(client.JointNetwork("u-a"));
  ASSERT_TRUE(client.UnbindDevice());
  auto unbind = double_->Calls("UnbindDevice");
  ASSERT_EQ(unbind.size(), 1u);
  // The procedure is called by its full name under the Peer service, although its request type
  // comes from the device package.
  EXPECT_EQ(unbind[0].method, "/peer.service.v1.Peer/UnbindDevice");
  EXPECT_EQ(unbind[0].Request<::device::service::v1::UnbindDeviceRequest>().node_id(), "node-j");
  EXPECT_FALSE(client.Cur());
  EXPECT_EQ(client.StreamManager().GetDeviceID(), 0);
  EXPECT_EQ(double_->Calls("UpdateStatus").size(), 1u);  // the network was left as a close

  // Sets a known ID and starts the streams again without a bind code.
  client.OnLineDevice(12);
  EXPECT_EQ(client.StreamManager().GetDeviceID(), 12);
  EXPECT_TRUE(client.ResetConnect());
  EXPECT_TRUE(client.StreamManager().IsRunning());
  (void)client.Close();
  // Close has let go of the connection, so the unbind stops at its first check.
  auto st = client.UnbindDevice();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "client not ready");
}

// A daemon with fixed answers: "gone" fails, and every other ID, even an empty one, is reported as
// "direct".
class TestDaemon : public Daemon {
 public:
  std::shared_ptr<DeviceInfo> Device() override { return nullptr; }
  std::string LocalID() override { return "self"; }
  base::Result<PeerStatusResult> PeerStatus(const std::string& peerId) override {
    if (peerId == "gone") return base::Fail("peer not found");
    return PeerStatusResult{"direct", "1.2.3.4:5", {}};
  }
  base::Result<std::vector<std::string>> Connections() override { return std::vector<std::string>{"p"}; }
};

// Meets GetPeerStatus's refusals one after another: no network, then a network without a daemon,
// then a daemon that answers or fails.
TEST_F(CallsTest, PeerStatusAndOtherMembers) {
  auto& client = C();
  auto [s, st] = client.GetPeerStatus("p");
  EXPECT_EQ(s, "unknown");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "current network not connected");
  EXPECT_TRUE(client.GetOtherMembers().empty());

  ASSERT_TRUE(client.JointNetwork("u-a"));
  std::tie(s, st) = client.GetPeerStatus("p");
  EXPECT_EQ(s, "unknown");
  EXPECT_EQ(st.error().Message(), "daemon not initialized");

  // Set on the current network object, which is where GetPeerStatus looks for its daemon.
  client.Cur()->SetDaemon(std::make_shared<TestDaemon>());
  std::tie(s, st) = client.GetPeerStatus("p");
  EXPECT_EQ(s, "direct");
  EXPECT_TRUE(st);
  std::tie(s, st) = client.GetPeerStatus("gone");
  EXPECT_EQ(s, "unknown");
  EXPECT_EQ(st.error().Message(), "peer not found");
  // TestDaemon would answer "direct" for an empty ID, so "unknown" shows that it was not asked.
  std::tie(s, st) = client.GetPeerStatus("");  // a member without a node yet: not asked
  EXPECT_EQ(s, "unknown");
  EXPECT_EQ(st.error().Message(), "peer id is empty");

  // Without a network the list was empty; now the one member set here comes back.
  client.Cur()->SetOtherMembers({{"o1", cpb::OtherMember{}}});
  EXPECT_EQ(client.GetOtherMembers().size(), 1u);
}

TEST_F(CallsTest, QuickAccessIsFetchedUntilAListIsCached) {
  auto& client = C();
  EXPECT_TRUE(client.GetQuickAccess().empty());
  EXPECT_TRUE(client.GetQuickAccess().empty());
  EXPECT_EQ(double_->Calls("GetQuickAccessList").size(), 2u);  // an empty list is not kept
  cpb::QuickAccess q;
  q.set_name("nas");
  q.set_address("10.26.1.5");
  // Takes effect on the next call only because the two empty replies were not cached.
  double_->SetQuickAccess({q});
  auto list = client.GetQuickAccess();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "nas");
  // The entry was sent without a port, which becomes 0.
  EXPECT_EQ(list[0].Port, 0);
  EXPECT_EQ(client.GetQuickAccess().size(), 1u);
  // Two empty fetches and one that filled the cache make 3; the last GetQuickAccess added none.
  EXPECT_EQ(double_->Calls("GetQuickAccessList").size(), 3u);
}

// Runs reply texts through the whole call, including ones that cannot be read.
TEST_F(CallsTest, DeviceTunnelKeysMatchWithoutCase) {
  auto& client = C();
  struct Case {
    const char* what;
    std::string msg;
    bool bound;
    int64_t count;
  };
  for (const Case& c : {Case{"lower case", R"({"bound":true,"count":2})", true, 2},
                        Case{"as sent", R"({"Bound":true,"Count":1})", true, 1}, Case{"empty", "", false, 0},
                        Case{"undecodable", "{not json", false, 0}}) {
    SCOPED_TRACE(c.what);
    double_->SetDeviceTunnelJSON(c.msg);
    auto r = client.HasDeviceTunnel();
    // Empty or undecodable text still counts as success, with false and 0; only a failed call is
    // an error, as the fault after the loop shows.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Bound, c.bound);
    EXPECT_EQ(r->Count, c.count);
  }
  double_->SetFault("HasDeviceTunnel", {grpc::StatusCode::UNAUTHENTICATED, "who", {}});
  EXPECT_FALSE(client.HasDeviceTunnel());
}

TEST_F(CallsTest, GetNetworks) {
  auto& client = C();
  auto r = client.GetNetworks();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  double_->SetFault("GetNetworks", {grpc::StatusCode::INTERNAL, "list down", {}});
  r = client.GetNetworks();
  ASSERT_FALSE(r);
  // Looks for the status text within the message, so wording that RPCError may put around it does
  // not matter.
  EXPECT_NE(r.error().Message().find("list down"), std::string::npos);
}

}  // namespace
}  // namespace saascli
