/*
 * Drives the cloud double over real connections and checks both what it answers and what it
 * recorded. The in-process tests seed the model through the CloudDouble object, act as a node by
 * putting its id into the call metadata, and read the outcome from replies, stream pushes, Calls
 * or Streams. Since the server runs on its own threads, a test waits with a blocking Read,
 * WaitStreams or Eventually before it looks at stream state. The later tests cover the demo
 * services and the standalone program, which runs as a child process and is reached only through
 * its files, its gRPC address and its admin port.
 */
#include "tests/tools/cloud_double/cloud_double.h"

#include <gtest/gtest.h>

#include <grpcpp/client_context.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "saascliRpc/dial.h"
#include "tamselcloud/api/peer/service/v1/peer.grpc.pb.h"
#include "tamselcloud/api/peer_methods.h"
#include "base/text.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/tools/cloud_double/demo_services.h"
#include "tests/tools/cloud_double/test_ca.h"
#include "internal/app/update/version.h"
#include "p2p-vendral/provider/http_provider.h"
#include "shared/stun/classic.h"
#include "shared/stun/message.h"
#include "base/http_client.h"

namespace clouddouble {
namespace {

// Talks to the double the way any gRPC client would: the generated stub over TLS.
class DoubleTest : public ::testing::Test {
 protected:
  // The default options listen on port 0, so the system picks a free port. Their harmless push
  // comes every 30 seconds, which normally leaves a test time to read the pushes it asked for
  // without one in between.
  void SetUp() override { Start({}); }

  // Has to return void, because an ASSERT macro leaves the enclosing function with a bare return.
  // A fatal failure during SetUp makes GoogleTest skip the test body, so the tests can use stub_
  // without checking it.
  void Start(CloudDouble::Options o) {
    auto d = StartTrusted(std::move(o));
    ASSERT_TRUE(d) << d.error().Message();
    double_ = std::move(*d);
    // Address() carries the port that was really bound, not the 0 from the options, so the double
    // must be serving before the channel is made.
    auto ch = saascli::dialGRPC(double_->Address(), saascli::TestDial());
    ASSERT_TRUE(ch);
    channel_ = *ch;
    stub_ = pb::Peer::NewStub(channel_);
  }

  // A call context as node `node` sends it.
  std::unique_ptr<grpc::ClientContext> As(const std::string& node, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // A ClientContext is good for one call and can be neither copied nor moved, hence a new one on
    // the heap each time. The temporary in As(...).get() lives to the end of the full expression:
    // long enough for a blocking unary call, too short for a stream.
    auto cc = std::make_unique<grpc::ClientContext>();
    // Values under keys ending in "-bin" may hold any bytes. gRPC encodes them on the wire and the
    // double records them decoded, so a test can compare the record with the plain node id.
    cc->AddMetadata("node_id-bin", node);
    cc->AddMetadata("name-bin", "dev-" + node);
    // gRPC takes the deadline as an absolute time, so the clock is read when the context is made.
    // The limit turns a call that is never answered into a failed test instead of a hang.
    cc->set_deadline(std::chrono::system_clock::now() + timeout);
    return cc;
  }

  // A call of a procedure outside the generated stub, by full method name.
  template <class Req, class Rep>
  std::expected<Rep, grpc::Status> ByName(const tamselcloud::api::UnaryMethod<Req, Rep>& m, const Req& req) {
    // These calls all go out as node-a. Req is deduced from the method constant and from the
    // argument, so a caller must pass the exact request type of that method.
    return tamselcloud::api::CallUnary(channel_, As("node-a").get(), m, req);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the stub and the channel
  // before the double shuts down. Keep double_ first.
  std::unique_ptr<CloudDouble> double_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Peer::Stub> stub_;
};

TEST_F(DoubleTest, JoinsTakeTheNextAddressAndTheMapShowsWhatMembersReported) {
  double_->AddNetwork({.uuid = "u-1", .identifier = "ID1", .name = "office", .id = 7, .subnet = "10.26.1.0/24",
                       .relays = {"relay.example:18080"}});
  struct Member {
    std::string node, ip;
  };
  for (const auto& m : std::vector<Member>{{"node-a", "10.26.1.1/24"}, {"node-b", "10.26.1.2/24"}}) {
    pb::JoinNetworkRequest req;
    req.set_uuid("u-1");
    pb::JoinNetworkResponse resp;
    ASSERT_TRUE(stub_->JoinNetwork(As(m.node).get(), req, &resp).ok());
    EXPECT_EQ(resp.ip(), m.ip);
    // The seed names no status, so "online" here is the default of NetworkSeed.
    EXPECT_EQ(resp.status(), "online");
    EXPECT_EQ(resp.network_id(), 7);
    EXPECT_EQ(resp.name(), "office");
    EXPECT_NE(resp.log_record_id(), 0);
    ASSERT_EQ(resp.relays_size(), 1);
  }
  // The request names the network by its number and says nothing of the member. Whose entry
  // changes follows from the node id in the metadata, so As("node-a") is what makes this node-a's
  // P2P ID.
  pb::UpdateMemberP2PIDRequest p2p;
  p2p.set_network_id(7);
  p2p.set_p2p_id("12D3-a");
  pb::UpdateMemberP2PIDResponse p2pResp;
  ASSERT_TRUE(stub_->UpdateMemberP2PID(As("node-a").get(), p2p, &p2pResp).ok());
  pb::UpdateMemberEndpointRequest ep;
  ep.set_network_id(7);
  ep.set_endpoint("10.26.1.1:18090");
  pb::UpdateMemberEndpointResponse epResp;
  ASSERT_TRUE(stub_->UpdateMemberEndpoint(As("node-a").get(), ep, &epResp).ok());
  pb::UpdateStatusRequest off;
  off.set_uuid("u-1");
  // Status 2 is the value that the map shows as "offline" further down. The cast is needed because
  // a C++ enum does not take a plain integer.
  off.set_status(static_cast<pb::PeerStatus>(2));
  pb::UpdateStatusResponse offResp;
  ASSERT_TRUE(stub_->UpdateStatus(As("node-b").get(), off, &offResp).ok());

  pb::GetNetworkMapRequest mreq;
  mreq.set_network_id(7);
  pb::GetNetworkMapResponse map;
  ASSERT_TRUE(stub_->GetNetworkMap(As("node-a").get(), mreq, &map).ok());
  ASSERT_EQ(map.members_size(), 2);
  const auto& a = map.members().at("node-a");
  EXPECT_EQ(a.p2p_id(), "12D3-a");
  EXPECT_EQ(a.endpoint(), "10.26.1.1:18090");
  // No request here carried a name. It comes from the name-bin metadata that As adds: "dev-"
  // followed by the node id.
  EXPECT_EQ(a.name(), "dev-node-a");
  EXPECT_EQ(a.status(), "online");
  EXPECT_EQ(map.members().at("node-b").status(), "offline");
  // A relay list changed later reaches the map with the members kept.
  EXPECT_FALSE(double_->SetRelays("u-none", {}));
  ASSERT_TRUE(double_->SetRelays("u-1", {"198.51.100.3:54003"}));
  pb::GetNetworkMapResponse later;
  ASSERT_TRUE(stub_->GetNetworkMap(As("node-a").get(), mreq, &later).ok());
  EXPECT_EQ(later.members_size(), 2);
  ASSERT_EQ(later.relays_size(), 1);
  EXPECT_EQ(later.relays(0), "198.51.100.3:54003");

  pb::GetNetworkByIdentifierRequest byId;
  byId.set_identifier("ID1");
  pb::GetNetworkByIdentifierResponse found;
  ASSERT_TRUE(stub_->GetNetworkByIdentifier(As("node-a").get(), byId, &found).ok());
  EXPECT_EQ(found.uuid(), "u-1");
  byId.set_identifier("nope");
  EXPECT_EQ(stub_->GetNetworkByIdentifier(As("node-a").get(), byId, &found).error_code(), grpc::StatusCode::NOT_FOUND);

  auto calls = double_->Calls("UpdateMemberP2PID");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].MD("node_id-bin"), "node-a");
  EXPECT_EQ(calls[0].requestText, "network_id: 7 p2p_id: \"12D3-a\"");
  ASSERT_TRUE(calls[0].remainingDeadline);
  // As gave the call 10 seconds and the record holds what was left on arrival. A bound of 5
  // seconds shows that the deadline travelled with the call and still leaves room for a slow
  // machine.
  EXPECT_GT(*calls[0].remainingDeadline, std::chrono::seconds(5));
}

TEST_F(DoubleTest, ScriptedRepliesAndFaults) {
  double_->AddNetwork({.uuid = "u-1", .id = 7, .subnet = "10.26.1.0/24"});
  // The model would answer "online", so a reply of "frozen" can only come from the script.
  pb::JoinNetworkResponse frozen;
  frozen.set_status("frozen");
  double_->SetReplyMessage("JoinNetwork", frozen);
  pb::JoinNetworkRequest join;
  join.set_uuid("u-1");
  pb::JoinNetworkResponse resp;
  ASSERT_TRUE(stub_->JoinNetwork(As("node-a").get(), join, &resp).ok());
  EXPECT_EQ(resp.status(), "frozen");
  double_->ClearReply("JoinNetwork");

  double_->SetFault("GetNetworks", {grpc::StatusCode::PERMISSION_DENIED, "no", {}});
  pb::GetNetworksRequest nreq;
  pb::GetNetworksResponse nresp;
  auto st = stub_->GetNetworks(As("node-a").get(), nreq, &nresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "no");
  // A call answered by a fault is recorded like any other, with the fault's status as its code.
  EXPECT_EQ(double_->Calls("GetNetworks").at(0).code, grpc::StatusCode::PERMISSION_DENIED);

  // A delay longer than the caller's deadline: the caller sees its deadline pass.
  double_->SetFault("UpdateName", {grpc::StatusCode::OK, "", std::chrono::seconds(30)});
  // The fault's OK means "answer as usual, after the delay". The caller gives up after 300 ms, far
  // short of the 30 seconds, so it sees its own deadline and not an answer from the double.
  pb::UpdateNameRequest name;
  pb::UpdateNameResponse nameResp;
  EXPECT_EQ(stub_->UpdateName(As("node-a", std::chrono::milliseconds(300)).get(), name, &nameResp).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  double_->SetBindCode("BC-1", 99);
  pb::BindDeviceRequest bind;
  bind.set_bind_code("BC-1");
  pb::BindDeviceResponse bound;
  ASSERT_TRUE(stub_->BindDevice(As("node-a").get(), bind, &bound).ok());
  EXPECT_EQ(bound.id(), 99);
  bind.set_bind_code("BC-2");
  EXPECT_EQ(stub_->BindDevice(As("node-a").get(), bind, &bound).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // The procedures outside the schema file, by full method name with their envelope messages.
  double_->SetDeviceTunnelJSON(R"({"bound":true,"count":2})");
  auto tunnel = ByName(tamselcloud::api::kHasDeviceTunnel, pb::GetNetworksRequest());
  ASSERT_TRUE(tunnel);
  // The envelope's msg field carries the JSON as text. It must come back character for character,
  // so the comparison is on the string and not on parsed JSON.
  EXPECT_EQ(tunnel->msg(), R"({"bound":true,"count":2})");

  double_->SetConflictAddresses({"10.26.1.200/24"});
  pb::StreamResponse conflict;
  conflict.set_msg(R"({"network_uid":"u-1","conflict_ip":"10.26.1.1"})");
  // The first call takes the one address in the list; the second finds the list empty and gets the
  // network's next address. That is still .1, because the only join in this test was answered by a
  // script and so used up no address.
  for (const char* want : {"10.26.1.200/24", "10.26.1.1/24"}) {
    auto r = ByName(tamselcloud::api::kResolveIPConflict, conflict);
    ASSERT_TRUE(r);
    EXPECT_EQ(nlohmann::json::parse(r->msg()).value("new_ip", ""), want);
  }
  EXPECT_TRUE(ByName(tamselcloud::api::kReportLog, conflict));
  EXPECT_TRUE(ByName(tamselcloud::api::kUnbindDevice, tamselcloud::api::devicev1::UnbindDeviceRequest()));
  pb::HeartbeatRequest beat;
  pb::HeartbeatResponse beatResp;
  // Being in the generated stub does not mean being served: Heartbeat can be called, and the
  // answer is UNIMPLEMENTED.
  EXPECT_EQ(stub_->Heartbeat(As("node-a").get(), beat, &beatResp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(DoubleTest, StreamsAreRecordedPushedToAndFaulted) {
  // The caller keeps the context because it has to outlive the stream. No deadline is set, so each
  // Read below blocks until a push arrives or the stream ends.
  auto open = [&](const std::string& node, grpc::ClientContext* cc) {
    cc->AddMetadata("node_id-bin", node);
    return stub_->Stream(cc);
  };
  grpc::ClientContext ccA, ccB;
  auto a = open("node-a", &ccA);
  auto b = open("node-b", &ccB);
  pb::StreamRequest hello;
  hello.set_network_id(7);
  ASSERT_TRUE(a->Write(hello));
  // A stream object on the client does not mean that the double has registered the stream yet.
  // Without this wait the push could come too early, reach no stream and return 0.
  ASSERT_TRUE(double_->WaitStreams(2));
  pb::StreamResponse push;
  push.set_eventtype(static_cast<pb::EventType>(3));
  push.set_msg("hi");
  EXPECT_EQ(double_->Push("node-a", push), 1);
  pb::StreamResponse got;
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.msg(), "hi");
  // Which of the two streams registers first is not fixed, so the record is looked up by node id
  // and not by position. Call it only after both are registered, since at(1) throws when there is
  // just one.
  auto recordOfA = [&] {
    auto streams = double_->Streams();
    return streams.at(0).MD("node_id-bin") == "node-a" ? streams.at(0) : streams.at(1);
  };
  // Write can return before the double has read the message, so the record is polled until the
  // request shows up in it.
  ASSERT_TRUE(vendral::testsupport::Eventually([&] { return recordOfA().requests.size() == 1; }));
  auto rec = recordOfA();
  EXPECT_EQ(rec.requests[0].network_id(), 7);
  ASSERT_EQ(rec.pushes.size(), 1u);
  // One stream by its record id; only B's reader sees this one.
  push.set_msg("to b");
  // The two streams have the ids 1 and 2 in the order they registered. If A's is 1, B's is 2, and
  // the other way round.
  uint64_t idB = recordOfA().id == 1 ? 2 : 1;
  EXPECT_TRUE(double_->PushTo(idB, push));
  EXPECT_FALSE(double_->PushTo(99, push));
  ASSERT_TRUE(b->Read(&got));
  EXPECT_EQ(got.msg(), "to b");

  double_->EndStreams(grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(a->Read(&got));
  // Read only reports that nothing more will come. The status the double ended the call with is
  // available from Finish.
  EXPECT_EQ(a->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // B's final status is left unchecked, because the cancel may overtake the end sent by the
  // double. Finish is still called, so that the call is over before its context goes away.
  ccB.TryCancel();
  b->Finish();

  // Refused opens and streams that end after the first request.
  double_->SetStreamMode(StreamMode::Refuse);
  // Opening a refused stream still yields a stream object on the client; the refusal shows up in
  // Read and Finish. The status is UNAVAILABLE because SetStreamMode was given no other fault.
  grpc::ClientContext ccR;
  auto r = open("node-a", &ccR);
  EXPECT_FALSE(r->Read(&got));
  EXPECT_EQ(r->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  double_->SetStreamMode(StreamMode::End);
  grpc::ClientContext ccE;
  auto e = open("node-a", &ccE);
  // The request has to be written, because in this mode the double ends the call only after it has
  // received the first one.
  ASSERT_TRUE(e->Write(hello));
  EXPECT_FALSE(e->Read(&got));
  EXPECT_EQ(e->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// With membership pushes on, a member's stream hears who is in its network when it opens and
// again whenever a member joins or is added from outside.
TEST_F(DoubleTest, MembershipPushesTellTheMembersWhoIsThere) {
  double_->AddNetwork({.uuid = "u-1", .identifier = "ID1", .name = "office", .id = 7, .subnet = "10.26.1.0/24",
                       .relays = {"relay.example:18080"}});
  double_->SetMemberPushes(true);
  auto join = [&](const std::string& node) {
    pb::JoinNetworkRequest req;
    req.set_uuid("u-1");
    pb::JoinNetworkResponse resp;
    return stub_->JoinNetwork(As(node).get(), req, &resp).ok();
  };
  // Reduces a push to node ids and addresses, so that a whole membership can be compared at once
  // and an extra or missing member fails the test.
  auto membersOf = [](const pb::StreamResponse& p) {
    std::map<std::string, std::string> out;  // node -> address
    for (const auto& [id, m] : p.network_config_command().members()) out[id] = m.ip();
    return out;
  };
  // The join comes before the stream is opened, so the push it causes finds no stream of node-a.
  // The first push read below is therefore the one for naming the network.
  ASSERT_TRUE(join("node-a"));
  grpc::ClientContext cc;
  cc.AddMetadata("node_id-bin", "node-a");
  auto a = stub_->Stream(&cc);
  pb::StreamRequest hello;
  hello.set_network_id(7);
  ASSERT_TRUE(a->Write(hello));
  pb::StreamResponse got;
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.eventtype(), pb::EVENT_TYPE_NETWORK);
  EXPECT_EQ(membersOf(got), (std::map<std::string, std::string>{{"node-a", "10.26.1.1/24"}}));
  ASSERT_EQ(got.network_config_command().relays_size(), 1);
  // The same network named again (every 15 s) is not news.
  ASSERT_TRUE(a->Write(hello));
  ASSERT_TRUE(join("node-b"));
  // Had the repeated hello been answered before the join, this Read would return a list with
  // node-a alone and the comparison would fail.
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(membersOf(got), (std::map<std::string, std::string>{{"node-a", "10.26.1.1/24"}, {"node-b", "10.26.1.2/24"}}));

  // The seed gives no address, so the member takes the next one, .3 after the two joins. The
  // status is taken as given, even though a join would have made the member "online".
  auto added = double_->AddMember("u-1", {.nodeId = "node-c", .name = "added", .status = "offline"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->first, "10.26.1.3/24");
  EXPECT_EQ(added->second, 1);  // node-a's stream; B has none open
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(membersOf(got).size(), 3u);
  EXPECT_EQ(got.network_config_command().members().at("node-c").status(), "offline");
  EXPECT_FALSE(double_->AddMember("u-none", {.nodeId = "x"}));
  cc.TryCancel();
  a->Finish();
}

// A member whose session ends (its client quit) is offline for the others at once, as a cloud
// has it; its next session brings it back. A member that left stays offline.
TEST_F(DoubleTest, AMemberWhoseSessionEndsIsOffline) {
  double_->AddNetwork({.uuid = "u-1", .identifier = "ID1", .name = "office", .id = 7, .subnet = "10.26.1.0/24"});
  double_->SetMemberPushes(true);
  for (const char* node : {"node-a", "node-b"}) {
    pb::JoinNetworkRequest req;
    req.set_uuid("u-1");
    pb::JoinNetworkResponse resp;
    ASSERT_TRUE(stub_->JoinNetwork(As(node).get(), req, &resp).ok());
  }
  // The context is declared before the stream so that it is destroyed after it. Sessions live on
  // the heap because a ClientContext cannot be moved out of the lambda that opens them.
  struct Session {
    grpc::ClientContext cc;
    std::unique_ptr<grpc::ClientReaderWriter<pb::StreamRequest, pb::StreamResponse>> s;
  };
  auto open = [&](const std::string& node) {
    auto out = std::make_unique<Session>();
    out->cc.AddMetadata("node_id-bin", node);
    // The deadline covers the whole life of the session, not each read, so all steps of the test
    // together have to fit into it.
    out->cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));  // a missing push fails, not hangs
    out->s = stub_->Stream(&out->cc);
    pb::StreamRequest hello;
    hello.set_network_id(7);
    EXPECT_TRUE(out->s->Write(hello));
    return out;
  };
  // The status of `node` in the next membership push `a` reads.
  auto nextStatus = [](Session& a, const std::string& node) {
    // Skips pushes of other kinds and uses up one membership push per call, so the test must call
    // it once for each change it expects, in order. The text returned at the end of the stream
    // makes a failed comparison explain itself.
    pb::StreamResponse got;
    while (a.s->Read(&got))
      if (got.eventtype() == pb::EVENT_TYPE_NETWORK) return got.network_config_command().members().at(node).status();
    return std::string("(stream ended)");
  };
  // Reads the state as it is now and does not wait. Call it after something has shown that the
  // change was made, such as the push that node-a received.
  auto mapStatus = [&](const std::string& node) {
    pb::GetNetworkMapRequest req;
    req.set_network_id(7);
    pb::GetNetworkMapResponse map;
    EXPECT_TRUE(stub_->GetNetworkMap(As("node-a").get(), req, &map).ok());
    for (const auto& [id, m] : map.members())
      if (m.node_id() == node || id == node) return m.status();
    return std::string("(none)");
  };
  auto a = open("node-a");
  EXPECT_EQ(nextStatus(*a, "node-b"), "online");  // the push a stream gets when it names its network
  auto b = open("node-b");
  // The double must know b's session before it is cancelled; otherwise there would be no session
  // whose end could take node-b offline.
  ASSERT_TRUE(double_->WaitStreams(2));

  b->cc.TryCancel();
  b->s->Finish();
  // The next push that a reads must already say "offline". Opening b's session therefore sent a
  // nothing: node-b was online from its join, so its status did not change.
  EXPECT_EQ(nextStatus(*a, "node-b"), "offline");
  EXPECT_EQ(mapStatus("node-b"), "offline");

  auto again = open("node-b");
  EXPECT_EQ(nextStatus(*a, "node-b"), "online");
  EXPECT_EQ(mapStatus("node-b"), "online");

  // Left on purpose: the next session does not bring it back.
  pb::UpdateStatusRequest leave;
  leave.set_uuid("u-1");
  leave.set_status(static_cast<decltype(leave.status())>(2));
  pb::UpdateStatusResponse left;
  ASSERT_TRUE(stub_->UpdateStatus(As("node-b").get(), leave, &left).ok());
  again->cc.TryCancel();
  again->s->Finish();
  auto third = open("node-b");
  ASSERT_TRUE(::vendral::testsupport::Eventually([&] { return double_->Streams().back().open; }));
  // Asked of the map and not of a's stream, where pushes from the leave may still be waiting
  // unread.
  EXPECT_EQ(mapStatus("node-b"), "offline");
  for (auto* s : {a.get(), third.get()}) {
    s->cc.TryCancel();
    s->s->Finish();
  }
}

TEST(DoubleHarmlessPushTest, ReachesNormalStreamsNotSilentOnes) {
  auto d = StartTrusted({.harmlessPushInterval = std::chrono::milliseconds(50)});
  ASSERT_TRUE(d);
  auto ch = saascli::dialGRPC((*d)->Address(), saascli::TestDial());
  ASSERT_TRUE(ch);
  auto stub = pb::Peer::NewStub(*ch);
  grpc::ClientContext cc;
  // No node id is sent, and the push still has to arrive: it goes to open streams whoever opened
  // them.
  auto s = stub->Stream(&cc);
  pb::StreamResponse got;
  // Filled in beforehand so that the empty msg checked below proves something: Read must have
  // replaced the contents with those of a received push.
  got.set_msg("x");
  ASSERT_TRUE(s->Read(&got));
  EXPECT_EQ(static_cast<int>(got.eventtype()), 0);
  EXPECT_EQ(got.msg(), "");
  cc.TryCancel();
  s->Finish();

  (*d)->SetStreamMode(StreamMode::Silent);
  grpc::ClientContext quiet;
  // The limit of 500 ms spans ten of the 50 ms intervals, so a push would have arrived by then if
  // silent streams got any. The deadline is then what ends the read.
  quiet.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  auto q = stub->Stream(&quiet);
  EXPECT_FALSE(q->Read(&got));
  EXPECT_EQ(q->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_FALSE((*d)->Streams().back().pushes.size());
}

}  // namespace
}  // namespace clouddouble

namespace clouddouble {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::WriteAll;

// The demo's outside services, asked by the very code of the client and the core daemon that
// asks the real ones: nothing of a demo needs to leave the machine.
TEST(DemoServicesTest, AnswerTheClientAndTheDaemonOnTheLoopback) {
  // DemoServices takes its certificate and key as files, hence the copies in the temporary
  // directory. The HTTPS client below gets the CA file of the same PKI, without which it would
  // reject the server's certificate.
  const auto& pki = ProcessPki();
  vendral::testsupport::TempDir dir;
  WriteAll(dir.path() + "/cert.pem", pki.server.certPem);
  WriteAll(dir.path() + "/key.pem", pki.server.keyPem);
  // The one version listed is the same string that GetVersion is given below. Dialog is false
  // because the two are equal, so change them together.
  const auto versions = nlohmann::json::parse(R"([{"version":"20261023","url":"","os":"linux","update":""}])");
  auto s = DemoServices::Start({.certFile = dir.path() + "/cert.pem", .keyFile = dir.path() + "/key.pem",
                                .versions = versions});
  ASSERT_TRUE(s) << s.error().Message();

  // The update check: this build is the newest, so no prompt.
  base::HttpClient https({.timeout = std::chrono::seconds(10), .ca_file = pki.caFile});
  auto v = pellora::update::GetVersion(https, (*s)->HttpsAddress(), "20261023", std::chrono::seconds(10));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Version, "20261023");
  EXPECT_FALSE(v->Dialog);
  // The public-address service: the caller's address as text.
  auto ip = https.Get(base::Background(), "https://" + (*s)->HttpsAddress() + "/ip");
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(ip->body, "127.0.0.1");

  // The peer directory as the core daemon uses it.
  auto dirClient = vendral::provider::HTTPProvider::NewHTTPProvider(
      base::Background(), {.Enabled = true, .BaseURL = "http://" + (*s)->DirectoryAddress() + "/", .Timeout = 10, .ExcludedInterfaces = {}});
  // The result has two layers: the lookup may fail, or succeed without finding a peer. value_or
  // folds a failure into "no peer", so this only shows that node-a is unknown before it is
  // reported.
  EXPECT_FALSE(dirClient->LookupPeer("node-a").value_or(std::nullopt).has_value());
  const vendral::config::PeerInfo a{.ID = "node-a", .Addresses = {"tcp://127.0.0.1:51000"}, .CanRelay = true, .RelayAddrs = {}};
  ASSERT_TRUE(dirClient->ReportPeer("node-a", a));
  auto got = dirClient->GetPeer("node-a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, a);
  auto stun = dirClient->GetSTUNServers();
  ASSERT_TRUE(stun) << stun.error().Message();
  // The directory names the STUN server started along with it, so a daemon that knows the
  // directory's address finds the other by itself.
  EXPECT_EQ(*stun, std::vector<std::string>{(*s)->StunAddress()});

  // A STUN binding request is answered with the sender's address.
  auto udp = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(udp) << udp.error().Message();
  // The reply has to repeat this id. UDP has no connection, so the id is how a client tells which
  // request an answer belongs to.
  const vendral::stun::TransactionID txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto server = base::SockAddr::Parse((*s)->StunAddress());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*udp)->WriteTo(vendral::stun::BindingRequest(txid), *server));
  // A datagram can get lost, so the read has a limit and then fails the test instead of blocking
  // it.
  ASSERT_TRUE((*udp)->SetReadDeadline(base::SteadyClock::now() + std::chrono::seconds(10)));
  std::array<uint8_t, 1500> buf{};
  base::SockAddr from;
  auto n = (*udp)->ReadFrom(buf, &from);
  ASSERT_TRUE(n) << n.error().Message();
  auto m = vendral::stun::Decode({buf.data(), *n});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->txid, txid);
  auto mapped = vendral::stun::XorMappedAddress(*m);
  ASSERT_TRUE(mapped);
  // Nothing rewrites addresses on the loopback, so the address the server saw must equal the
  // socket's own, port included.
  EXPECT_EQ(mapped->String(), (*udp)->LocalAddr());

  // The NAT test's classic discovery, as the client's NAT检测 runs it: on this host, no NAT.
  auto nat = vendral::stun::DiscoverNAT(base::Background(), **udp, *server, {});
  ASSERT_TRUE(nat) << nat.error().Message();
  EXPECT_EQ(nat->type, vendral::stun::NATType::kNone);
  ASSERT_TRUE(nat->mapped);
  EXPECT_EQ(nat->mapped->String(), (*udp)->LocalAddr());
}

// Scripts wait for the address file to know the double serves: an earlier run's file must never
// stand in for it, not even while a start is failing.
TEST(DoubleProgramTest, AddressFileNamesOnlyADoubleThatServes) {
  const auto& pki = ProcessPki();
  vendral::testsupport::TempDir dir;
  WriteAll(dir.path() + "/cert.pem", pki.server.certPem);
  WriteAll(dir.path() + "/key.pem", pki.server.keyPem);
  WriteAll(dir.path() + "/seed.json", "not json");
  const std::string addr = dir.path() + "/addr";
  // Port 1 marks the old contents: if that address is still found after a start, the file was not
  // replaced.
  const std::string stale = "grpc=127.0.0.1:1\nadmin=127.0.0.1:1\n";
  WriteAll(addr, stale);
  // Both runs use the same arguments; only the contents of the seed and address files change
  // between them.
  std::vector<std::string> argv{CLOUD_DOUBLE_PROGRAM, "--cert", dir.path() + "/cert.pem", "--key",
                                dir.path() + "/key.pem", "--seed", dir.path() + "/seed.json", "--addr-file", addr};
  // The start has to fail after the old address file is gone, so the program must remove that file
  // before it reads the seed.
  EXPECT_FALSE(vendral::testsupport::Exec(argv)) << "a seed that is not JSON ends the start";
  EXPECT_FALSE(std::filesystem::exists(addr)) << "the earlier run's addresses were left in place";

  WriteAll(dir.path() + "/seed.json", R"({"networks":[]})");
  // The failed run removed the old file, so it is put back for the second run to replace as well.
  WriteAll(addr, stale);
  auto proc = vendral::testsupport::Process::Start(argv, "ready");
  ASSERT_TRUE(proc) << proc.error().Message();
  // Read at once, with no further wait, so the program has to finish the file before it reports
  // that it is ready.
  const std::string now = ReadAll(addr);
  EXPECT_TRUE(now.starts_with("grpc=127.0.0.1:")) << now;
  EXPECT_EQ(now.find("127.0.0.1:1\n"), std::string::npos) << now;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // directory_iterator returns entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"addr", "cert.pem", "key.pem", "seed.json"})) << "no file written aside is left";
}

TEST(DoubleProgramTest, ServesASeededCallAndIsScriptedThroughItsAdminPort) {
  const auto& pki = ProcessPki();
  vendral::testsupport::TempDir dir;
  WriteAll(dir.path() + "/cert.pem", pki.server.certPem);
  WriteAll(dir.path() + "/key.pem", pki.server.keyPem);
  WriteAll(dir.path() + "/seed.json",
           R"({"networks":[{"uuid":"u-9","name":"lab","id":9,"subnet":"10.26.9.0/24"}],"harmless_push":false})");
  auto proc = vendral::testsupport::Process::Start(
      {CLOUD_DOUBLE_PROGRAM, "--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem", "--seed",
       dir.path() + "/seed.json", "--addr-file", dir.path() + "/addr"},
      "ready");
  ASSERT_TRUE(proc) << proc.error().Message();
  std::map<std::string, std::string> addr;
  std::istringstream lines(ReadAll(dir.path() + "/addr"));
  for (std::string l; std::getline(lines, l);) addr[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);

  auto ch = saascli::dialGRPC(addr["grpc"], saascli::TestDial());
  ASSERT_TRUE(ch);
  auto stub = pb::Peer::NewStub(*ch);
  grpc::ClientContext cc;
  cc.AddMetadata("node_id-bin", "node-p");
  pb::JoinNetworkRequest join;
  join.set_uuid("u-9");
  pb::JoinNetworkResponse resp;
  ASSERT_TRUE(stub->JoinNetwork(&cc, join, &resp).ok());
  EXPECT_EQ(resp.ip(), "10.26.9.1/24");

  auto hp = base::SplitHostPort(addr["admin"]);
  ASSERT_TRUE(hp);
  httplib::Client admin(hp->host, std::stoi(std::string(hp->port)));
  auto calls = admin.Get("/calls?procedure=JoinNetwork");
  ASSERT_TRUE(calls);
  auto j = nlohmann::json::parse(calls->body);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["metadata"]["node_id-bin"], "node-p");
  EXPECT_EQ(j[0]["request"], "uuid: \"u-9\"");

  // The body is protobuf JSON, which writes field names in camel case and 64-bit integers as
  // strings. "logRecordId":"5" therefore arrives as the number 5 in log_record_id.
  auto scripted = admin.Post("/reply/JoinNetwork", R"({"status":"frozen","logRecordId":"5"})", "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200) << scripted->body;
  // A context cannot be used for a second call, so each join gets its own. This one carries no
  // node id, which does not matter because the script answers.
  grpc::ClientContext cc2;
  ASSERT_TRUE(stub->JoinNetwork(&cc2, join, &resp).ok());
  EXPECT_EQ(resp.status(), "frozen");
  EXPECT_EQ(resp.log_record_id(), 5);
  // Code 9 is gRPC's FAILED_PRECONDITION. The scripted reply is still in place, so the error below
  // also shows that a fault takes precedence over a script.
  auto fault = admin.Post("/fault/JoinNetwork", R"({"code":9,"message":"closed"})", "application/json");
  ASSERT_TRUE(fault && fault->status == 200);
  grpc::ClientContext cc3;
  EXPECT_EQ(stub->JoinNetwork(&cc3, join, &resp).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  auto bad = admin.Post("/fault/JoinNetwork", "not json", "application/json");
  // Only says that an HTTP response came back; the refusal itself is in the status. Bad input must
  // be answered with 400 and not end the program, as the requests that follow need it running.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto relays = admin.Post("/relays", R"({"network":"u-9","relays":["198.51.100.3:54003"]})", "application/json");
  ASSERT_TRUE(relays);
  EXPECT_EQ(relays->status, 200) << relays->body;
  auto unknown = admin.Post("/relays", R"({"network":"u-0","relays":[]})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  auto member = admin.Post("/member", R"({"network":"u-9","node_id":"node-q","name":"added"})", "application/json");
  ASSERT_TRUE(member);
  // The address is .2 because only node-p's join took one; the second join was answered by the
  // script and the third by the fault. No stream is open, so nobody got the push.
  EXPECT_EQ(member->body, R"({"ip":"10.26.9.2/24","pushed":0})");
  auto noNetwork = admin.Post("/member", R"({"network":"u-0","node_id":"node-q"})", "application/json");
  ASSERT_TRUE(noNetwork);
  EXPECT_EQ(noNetwork->status, 400);
}

// A demo's cloud started again: with --members it remembers who joined (a client left running
// carries on against it), and with --demo-ports its demo faces listen where they did.
TEST(DoubleProgramTest, RestartedWithItsMembersFileAndPortsKeepsBoth) {
  const auto& pki = ProcessPki();
  vendral::testsupport::TempDir dir;
  const std::string d = dir.path();
  WriteAll(d + "/cert.pem", pki.server.certPem);
  WriteAll(d + "/key.pem", pki.server.keyPem);
  WriteAll(d + "/seed.json", R"({"networks":[{"uuid":"u-9","name":"lab","id":9,"subnet":"10.26.9.0/24"}],)"
                             R"("harmless_push":false})");
  // An empty `ports` leaves --demo-ports out, for the first start, when no ports are known yet.
  // members.json does not exist at that point either, so the program has to start without it.
  auto start = [&](const std::string& ports) {
    std::vector<std::string> argv = {CLOUD_DOUBLE_PROGRAM, "--cert", d + "/cert.pem", "--key", d + "/key.pem",
                                     "--seed", d + "/seed.json", "--addr-file", d + "/addr", "--members",
                                     d + "/members.json", "--demo-services", "127.0.0.1"};
    if (!ports.empty()) argv.insert(argv.end(), {"--demo-ports", ports});
    return vendral::testsupport::Process::Start(argv, "ready");
  };
  auto addresses = [&] {
    std::map<std::string, std::string> addr;
    std::istringstream lines(ReadAll(d + "/addr"));
    for (std::string l; std::getline(lines, l);) addr[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
    return addr;
  };
  // Returns the address on success and the error text otherwise, so a failed comparison shows the
  // reason directly.
  auto join = [&](const std::string& grpcAddr, const std::string& node) -> std::string {
    auto ch = saascli::dialGRPC(grpcAddr, saascli::TestDial());
    if (!ch) return "no channel";
    grpc::ClientContext cc;
    cc.AddMetadata("node_id-bin", node);
    pb::JoinNetworkRequest req;
    req.set_uuid("u-9");
    pb::JoinNetworkResponse resp;
    auto st = pb::Peer::NewStub(*ch)->JoinNetwork(&cc, req, &resp);
    return st.ok() ? resp.ip() : st.error_message();
  };
  auto port = [](const std::string& a) { return a.substr(a.rfind(':') + 1); };

  std::map<std::string, std::string> first;
  {
    // The first program belongs to this block, so that it has ended before the second one needs
    // the same ports and the members file.
    auto proc = start("");
    ASSERT_TRUE(proc) << proc.error().Message();
    first = addresses();
    EXPECT_EQ(join(first["grpc"], "node-a"), "10.26.9.1/24");
    EXPECT_EQ(join(first["grpc"], "node-b"), "10.26.9.2/24");
  }
  // The option takes its ports by position: https, directory, stun.
  auto proc = start(port(first["https"]) + "," + port(first["directory"]) + "," + port(first["stun"]));
  ASSERT_TRUE(proc) << proc.error().Message();
  // The gRPC port is not pinned by --demo-ports, so the address file is read again instead of
  // using the first run's address.
  auto again = addresses();
  for (const char* face : {"https", "directory", "stun"}) EXPECT_EQ(again[face], first[face]) << face;
  EXPECT_EQ(join(again["grpc"], "node-b"), "10.26.9.2/24") << "a member keeps its address";
  // The counter for the next address has to survive the restart along with the members. If it
  // began again at the start, node-c would be given .1, which is node-a's.
  EXPECT_EQ(join(again["grpc"], "node-c"), "10.26.9.3/24") << "a newcomer takes the next one";

  auto ch = saascli::dialGRPC(again["grpc"], saascli::TestDial());
  ASSERT_TRUE(ch);
  grpc::ClientContext cc;
  cc.AddMetadata("node_id-bin", "node-a");
  pb::GetNetworkMapRequest req;
  req.set_network_id(9);
  pb::GetNetworkMapResponse map;
  ASSERT_TRUE(pb::Peer::NewStub(*ch)->GetNetworkMap(&cc, req, &map).ok());
  std::map<std::string, std::string> ips;
  for (const auto& [id, m] : map.members()) ips[id] = m.ip();
  // node-a has not joined since the restart, so its entry can only come from the members file.
  // node-b's second join must not add another entry.
  EXPECT_EQ(ips, (std::map<std::string, std::string>{
                     {"node-a", "10.26.9.1/24"}, {"node-b", "10.26.9.2/24"}, {"node-c", "10.26.9.3/24"}}));
}

}  // namespace
}  // namespace clouddouble
