// Joining and leaving against the cloud double over TLS.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "saascliRpc/client.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/session_test_support.h"

namespace saascli {
namespace {

using JoinTest = SessionTest;

// Each row scripts one join reply and checks four effects: the returned error, the current
// network, the offline report and the log_record_id metadata on a later call. A reply that arrives
// but is refused is reported offline; an accepted one is not.
TEST_F(JoinTest, EveryReplyStatusAndItsFailureText) {
  struct Case {
    const char* what;
    cpb::JoinNetworkResponse reply;
    // Matched as a substring. Texts starting with "join" or "peer" must equal the whole message,
    // so "no '/'" and "portal" only pin a fragment of theirs.
    std::string error;  // "" for success
    bool offlineReport;
    std::string logRecordAfter;  // the metadata a later call carries
  };
  std::vector<Case> cases = {
      {"online", Reply("online"), "", false, "41"},
      {"frozen", Reply("frozen"), "peer is frozen", true, ""},
      {"offline", Reply("offline"), "join network unexpected status \"offline\"", true, ""},
      {"odd status quoted with escapes", Reply("a\"b"), "join network unexpected status \"a\\\"b\"", true, ""},
      {"no log record", Reply("online", "10.1.2.3/24", 0), "join network faild log record id is 0", true, ""},
      // The record id is set before the address is read, and stays.
      {"address without prefix", Reply("online", "10.1.2.3"), "no '/'", true, "41"},
      {"not an address", Reply("online", "portal/24"), "portal", true, "41"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& client = C();
    // The double keeps its calls from row to row, so each row counts from here. The "offline" row,
    // for example, starts with the report of the "frozen" row already present.
    const size_t offlineBefore = OfflineReports().size();
    double_->SetReplyMessage("JoinNetwork", c.reply);
    auto st = client.JointNetwork("u-a");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      auto cur = client.Cur();
      ASSERT_TRUE(cur);
      EXPECT_EQ(cur->Uid, "u-a");
      EXPECT_EQ(cur->id, 9);
      EXPECT_EQ(cur->Ip, "10.1.2.3/32");
      EXPECT_EQ(cur->Name, "scripted");
      EXPECT_TRUE(cur->LocalPeers()->empty());
      EXPECT_FALSE(cur->GetDaemon());
      EXPECT_EQ(client.StreamManager().GetNetworkID(), 9);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      if (c.error.starts_with("join") || c.error.starts_with("peer")) {
        EXPECT_EQ(st.error().Message(), c.error);
      }
      EXPECT_FALSE(client.Cur());
    }
    auto reports = OfflineReports();
    // Has to stop the test on a mismatch, since reports.back() below needs at least one report.
    ASSERT_EQ(reports.size() - offlineBefore, c.offlineReport ? 1u : 0u);
    if (c.offlineReport) {
      EXPECT_EQ(reports.back().uuid(), "u-a");
      EXPECT_EQ(reports.back().status(), cpb::PEER_STATUS_OFFLINE);
    }
    auto join = double_->Calls("JoinNetwork").back().Request<cpb::JoinNetworkRequest>();
    EXPECT_EQ(join.uuid(), "u-a");
    EXPECT_EQ(join.public_ip(), "203.0.113.9");
    // Any later call would show the record id; this one is made before Close, while the client
    // still has its connection. A reply refused for its status leaves the id empty, one refused
    // for its address leaves "41".
    ASSERT_TRUE(client.UpdateVersion("v2"));
    EXPECT_EQ(double_->Calls("UpdateVersion").back().MD("log_record_id"), c.logRecordAfter);
    (void)client.Close();
    // Drops the client so that its record id and current network cannot carry over into the next
    // row.
    client_.reset();
  }
}

// Here the call itself fails, so there is no reply to refuse. That is the difference from the
// refused replies above, which do send an offline report.
TEST_F(JoinTest, AFailedJoinCallIsReturnedAsItIsWithoutAnOfflineReport) {
  auto& client = C();
  double_->SetFault("JoinNetwork", {grpc::StatusCode::PERMISSION_DENIED, "not yours", {}});
  auto st = client.JointNetwork("u-a");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("not yours"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(OfflineReports().empty());
  EXPECT_FALSE(client.Cur());
}

TEST_F(JoinTest, JoiningTheCurrentNetworkAgainAsksNothingAndAnotherForgetsTheOldSilently) {
  auto& client = C();
  ASSERT_TRUE(client.JointNetwork("u-a"));
  auto a = client.Cur();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 7);
  EXPECT_EQ(a->Name, "office");
  ASSERT_TRUE(client.JointNetwork("u-a"));
  // Still one call, so the second join of u-a was answered locally.
  EXPECT_EQ(double_->Calls("JoinNetwork").size(), 1u);
  EXPECT_EQ(client.Cur(), a);

  // Joins u-b without closing u-a first. The current network and the stream's id move from 7 to 8
  // together, and u-a gets no offline report.
  ASSERT_TRUE(client.JointNetwork("u-b"));
  ASSERT_TRUE(client.Cur());
  EXPECT_EQ(client.Cur()->Uid, "u-b");
  EXPECT_EQ(client.StreamManager().GetNetworkID(), 8);
  EXPECT_TRUE(OfflineReports().empty());
  // The relays of both replies, each once, after the built-in entry.
  auto relays = RelayServers();
  // Guards both relays[0] and end() - 3 below. With exactly four entries the last three start at
  // index 1, just after the built-in relay.
  ASSERT_GE(relays.size(), 4u);
  EXPECT_TRUE(relays[0].ends_with(":18080"));
  std::vector<std::string> joined(relays.end() - 3, relays.end());
  EXPECT_EQ(joined, (std::vector<std::string>{"r1.example:18080", "r2.example:18080", "r3.example:18080"}));
  const auto before = relays.size();
  ASSERT_TRUE(client.CloseNetwork("u-b"));
  // Joining u-a again brings relays that are already listed, so the count must stay the same.
  ASSERT_TRUE(client.JointNetwork("u-a"));
  EXPECT_EQ(RelayServers().size(), before);
}

// The built-in relay and the public-address service are settings of the environment (a demo
// points them at the loopback); unset or empty, the maker's hosts.
TEST(OutsideServiceSettings, RelayAndPublicAddressServiceFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string relay, publicIP;
  } cases[] = {
      {nullptr, "relay.tamsel.net:18080", "https://api.ipify.org"},
      {"", "relay.tamsel.net:18080", "https://api.ipify.org"},
      {"127.0.0.1", "127.0.0.1:18080", "127.0.0.1"},
      {"127.0.0.1:54003", "127.0.0.1:54003", "127.0.0.1:54003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    for (const char* name : {"TAMSEL_RELAY_HOST", "TAMSEL_PUBLIC_IP_URL"}) {
      // Overwriting (the last argument) matters, because the previous row's value is still set.
      if (c.value) ::setenv(name, c.value, 1);
      else ::unsetenv(name);
    }
    EXPECT_EQ(DefaultRelayServer(), c.relay);
    EXPECT_EQ(DefaultPublicIPService(), c.publicIP);
  }
  ::unsetenv("TAMSEL_RELAY_HOST");
  ::unsetenv("TAMSEL_PUBLIC_IP_URL");
}

// Either join may win, so the test doesn't say which network ends up current. It only requires
// that the stream's network id belongs to it. Rounds after the first start with a network already
// joined, so one thread may find its own network current.
TEST_F(JoinTest, ConcurrentJoinsOfTwoNetworksLeaveCurAndTheStreamAgreeing) {
  auto& client = C();
  for (int round = 0; round < 5; ++round) {
    std::thread t1([&] { (void)client.JointNetwork("u-a"); });
    std::thread t2([&] { (void)client.JointNetwork("u-b"); });
    t1.join();
    t2.join();
    auto cur = client.Cur();
    ASSERT_TRUE(cur);
    EXPECT_EQ(client.StreamManager().GetNetworkID(), cur->id);
  }
}

TEST_F(JoinTest, CloseNetwork) {
  auto& client = C();
  // Nothing current: nothing asked.
  ASSERT_TRUE(client.CloseNetwork("u-a"));
  EXPECT_TRUE(OfflineReports().empty());

  ASSERT_TRUE(client.JointNetwork("u-a"));
  // Closing a network other than the current one is refused before anything changes: u-a stays
  // current and no report goes out.
  auto st = client.CloseNetwork("u-b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "network uid mismatch: expected u-a, got u-b");
  EXPECT_TRUE(client.Cur());
  EXPECT_TRUE(OfflineReports().empty());

  // A failing report still leaves locally.
  double_->SetFault("UpdateStatus", {grpc::StatusCode::UNAVAILABLE, "status down", {}});
  st = client.CloseNetwork("u-a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("update status: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("status down"), std::string::npos);
  EXPECT_FALSE(client.Cur());
  EXPECT_EQ(client.StreamManager().GetNetworkID(), 0);
  // The double records a call even when it answers with a fault, so the failed report is counted.
  ASSERT_EQ(OfflineReports().size(), 1u);
  EXPECT_EQ(OfflineReports()[0].uuid(), "u-a");
  EXPECT_EQ(OfflineReports()[0].status(), cpb::PEER_STATUS_OFFLINE);

  double_->ClearFault("UpdateStatus");
  // A close whose report failed must not block joining the same network again.
  ASSERT_TRUE(client.JointNetwork("u-a"));
  ASSERT_TRUE(client.CloseNetwork("u-a"));
  EXPECT_FALSE(client.Cur());
}

// Without a current network the two updates differ: the P2P id update fails, while the endpoint
// update succeeds without calling the cloud.
TEST_F(JoinTest, MemberUpdatesForTheCurrentNetwork) {
  auto& client = C();
  auto st = client.UpdateMemberP2PID("12D3Koo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "current network is nil");
  ASSERT_TRUE(client.UpdateEndpoint("10.26.1.1:9000"));
  EXPECT_TRUE(double_->Calls("UpdateMemberEndpoint").empty());

  ASSERT_TRUE(client.JointNetwork("u-a"));
  st = client.UpdateMemberP2PID(" \t ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "p2p id is empty");
  // Blankness is judged without the surrounding whitespace, but the id is sent untrimmed. So " \t
  // " is refused locally and " 12D3Koo " goes out with its spaces.
  ASSERT_TRUE(client.UpdateMemberP2PID(" 12D3Koo "));
  auto p2p = double_->Calls("UpdateMemberP2PID").back().Request<cpb::UpdateMemberP2PIDRequest>();
  EXPECT_EQ(p2p.network_id(), 7);
  EXPECT_EQ(p2p.p2p_id(), " 12D3Koo ");  // sent as given
  ASSERT_TRUE(client.UpdateEndpoint("10.26.1.1:9000"));
  auto ep = double_->Calls("UpdateMemberEndpoint").back().Request<cpb::UpdateMemberEndpointRequest>();
  EXPECT_EQ(ep.network_id(), 7);
  EXPECT_EQ(ep.endpoint(), "10.26.1.1:9000");

  double_->SetFault("UpdateMemberEndpoint", {grpc::StatusCode::INTERNAL, "endpoint refused", {}});
  // An empty endpoint isn't checked locally. The error expected here is the double's, which shows
  // that the call was made.
  st = client.UpdateEndpoint("");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("endpoint refused"), std::string::npos);
}

TEST_F(JoinTest, GetNetworkByIdentifier) {
  auto& client = C();
  auto r = client.GetNetworkByIdentifier("IDB");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->uuid, "u-b");
  EXPECT_EQ(r->name, "home");
  double_->SetFault("GetNetworkByIdentifier", {grpc::StatusCode::NOT_FOUND, "no such code", {}});
  r = client.GetNetworkByIdentifier("nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("get network by identifier failed: ")) << r.error().Message();
}

// retryJoinPush makes at most three attempts and returns the last failure. With five scripted
// failures it stops after three calls, having waited only twice, since nothing follows the last
// attempt.
TEST_F(JoinTest, RetryJoinPushWaitsTwoSecondsBetweenAttempts) {
  base::FakeClock clock;
  auto& client = C({WithClock(&clock)});
  struct Case {
    const char* what;
    int failures;
    int wantCalls;
    bool ok;
  };
  for (const Case& c : {Case{"first try", 0, 1, true}, Case{"third try", 2, 3, true}, Case{"never", 5, 3, false}}) {
    SCOPED_TRACE(c.what);
    // Atomic because the retry thread increments it while this thread reads it between waits.
    std::atomic<int> calls{0};
    base::Status result;
    std::thread t([&] {
      result = client.retryJoinPush([&]() -> base::Status {
        if (calls.fetch_add(1) < c.failures) return base::Fail("attempt failed");
        return {};
      });
    });
    for (int wait = 0; wait < std::min(c.failures, 2); ++wait) {
      // The retry must already be sleeping before the clock moves. Advancing earlier would make
      // its two seconds start from the later time, and the steps below would not wake it.
      ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(20)));
      EXPECT_EQ(calls.load(), wait + 1);
      // At 1999 ms the sleeper must still be there; the one extra millisecond completes the two
      // seconds and releases it.
      clock.Advance(std::chrono::milliseconds(1999));
      EXPECT_EQ(clock.Sleepers(), 1);
      clock.Advance(std::chrono::milliseconds(1));
    }
    // The result is a plain variable written by the thread, so it may be read only after the join.
    t.join();
    EXPECT_EQ(calls.load(), c.wantCalls);
    EXPECT_EQ(bool(result), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().Message(), "attempt failed");
    }
  }
}

// Only a 200 reply holding an address is cached, for ten minutes. The later bad replies return an
// empty string and store nothing, so each following call asks the service again.
TEST_F(JoinTest, PublicAddressIsCachedAndOnlyAnAddressCounts) {
  base::FakeClock clock;
  auto& client = C({WithClock(&clock)});
  EXPECT_EQ(client.GetPublicIp(), "203.0.113.9");
  EXPECT_EQ(client.GetPublicIp(), "203.0.113.9");
  EXPECT_EQ(publicIP_.Requests().size(), 1u);
  // Exactly the cache's lifetime. The entry counts only while the time is before its expiry, so at
  // ten minutes it's already stale.
  clock.Advance(std::chrono::minutes(10));
  publicIP_.Reply(200, "<html>captive portal</html>", "text/html");
  EXPECT_EQ(client.GetPublicIp(), "");
  EXPECT_EQ(publicIP_.Requests().size(), 2u);
  publicIP_.Reply(503, "");
  EXPECT_EQ(client.GetPublicIp(), "");
  publicIP_.Reply(200, "2001:db8::7");
  EXPECT_EQ(client.GetPublicIp(), "2001:db8::7");
  // One request for each uncached call: the first, the portal page, the 503 and the IPv6 answer.
  // The 503 isn't retried, because any HTTP reply ends the attempt loop; only a failed request is
  // tried again.
  EXPECT_EQ(publicIP_.Requests().size(), 4u);
}

// Every attempt fails to connect, so GetPublicIp gives up with an empty string. The join is then
// sent with an empty public_ip instead of failing.
TEST_F(JoinTest, AnUnreachablePublicAddressServiceGivesAnEmptyAddressAndAJoinStillGoes) {
  auto& client = C({WithPublicIPService("http://127.0.0.1:1/ip")});
  EXPECT_EQ(client.GetPublicIp(), "");
  ASSERT_TRUE(client.JointNetwork("u-a"));
  EXPECT_EQ(double_->Calls("JoinNetwork").back().Request<cpb::JoinNetworkRequest>().public_ip(), "");
}

}  // namespace
}  // namespace saascli
