#include "saascliRpc/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "saascliRpc/log.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/tools/cloud_double/cloud_double.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace saascli {
namespace {

using clouddouble::CloudDouble;
using vendral::testsupport::Eventually;

using testing::FastDial;
using testing::Lines;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = clouddouble::StartTrusted();
    ASSERT_TRUE(d) << d.error().Message();
    double_ = std::move(*d);
  }

  std::shared_ptr<Client> NewClient(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithAddress(double_->Address()), WithNodeID("node-1"), WithVersion("20260101"),
                                WithDialSettings(FastDial())};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = Client::NewClient(std::move(opts));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  std::unique_ptr<CloudDouble> double_;
};

TEST_F(ClientTest, EveryCallCarriesTheMetadataAndTheCallDeadline) {
  struct Case {
    const char* what;
    std::vector<Option> opts;
    std::string name;
  };
  std::vector<Case> cases;
  cases.push_back({"named", {WithName("desk-7"), WithPrivateKey("secret-key")}, "desk-7"});
  // Neither of these changes anything.
  cases.push_back({"unnamed", {WithBroadcastForward(true), WithCoreLogConf({"debug", {"stdout"}, "x.log"})},
                   DefaultHostName()});
  size_t calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = NewClient(std::move(c.opts));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->UpdateVersion("20260102"));
    ASSERT_TRUE(double_->WaitCalls("UpdateVersion", ++calls));
    auto rec = double_->Calls("UpdateVersion").back();
    EXPECT_EQ(rec.MD("node_id-bin"), "node-1");
    EXPECT_EQ(rec.MD("arch-bin"), "amd64");
    EXPECT_EQ(rec.MD("os-bin"), "linux");
    EXPECT_EQ(rec.MD("name-bin"), c.name);
    EXPECT_EQ(rec.MD("version-bin"), "20260102");
    // The loopback's hardware address is all zeros, which counts as none.
    ASSERT_EQ(rec.metadata.count("mac-bin"), 1u);
    EXPECT_EQ(rec.MD("mac-bin"), "");
    EXPECT_EQ(rec.metadata.count("log_record_id"), 0u);
    // The private key never leaves the client.
    for (const auto& [k, v] : rec.metadata) EXPECT_EQ(v.find("secret-key"), std::string::npos) << k;
    ASSERT_TRUE(rec.remainingDeadline);
    // The deadline travels as a time-out that gRPC rounds up to a few significant digits
    // (100 ms steps at ten seconds), so the server may see a little more than 10 s.
    EXPECT_LE(*rec.remainingDeadline, std::chrono::milliseconds(10100));
    EXPECT_GT(*rec.remainingDeadline, std::chrono::seconds(8));
    EXPECT_EQ(rec.Request<clouddouble::pb::UpdateVersionRequest>().version(), "20260102");
    EXPECT_TRUE(client->Close());
  }
}

TEST_F(ClientTest, UpdateNameAndVersionReplaceTheirMetadataForLaterCalls) {
  auto client = NewClient({WithName("old-name")});
  ASSERT_TRUE(client);
  auto st0 = client->UpdateName("new-name");
  ASSERT_TRUE(st0) << st0.error().Message();
  ASSERT_TRUE(client->UpdateVersion("20270101"));
  auto name = double_->Calls("UpdateName");
  auto version = double_->Calls("UpdateVersion");
  ASSERT_EQ(name.size(), 1u);
  ASSERT_EQ(version.size(), 1u);
  // The version call already carries its own new value; the name rides on the calls after the
  // cloud accepted it.
  EXPECT_EQ(name[0].Request<clouddouble::pb::UpdateNameRequest>().name(), "new-name");
  EXPECT_EQ(name[0].MD("name-bin"), "old-name");
  EXPECT_EQ(name[0].MD("version-bin"), "20260101");
  EXPECT_EQ(version[0].MD("name-bin"), "new-name");
  EXPECT_EQ(version[0].MD("version-bin"), "20270101");
  EXPECT_EQ(client->Name(), "new-name");
  EXPECT_EQ(client->Version(), "20270101");
}

// A name against the device schema's rule is refused before any call, and one the cloud refuses
// leaves the metadata alone: either would otherwise ride on (and break) every later call.
TEST_F(ClientTest, ARefusedNameNeverReachesTheMetadata) {
  auto client = NewClient({WithName("old-name")});
  ASSERT_TRUE(client);
  const std::string han = "\xe5\x90\x8d";  // one character, three bytes
  std::string hundredHan;
  for (int i = 0; i < 100; ++i) hundredHan += han;
  struct Case {
    const char* what;
    std::string name;
    std::string error;  // "" = sent to the cloud
  };
  const std::vector<Case> cases = {
      {"empty", "", "device name must be 1 to 100 characters, got 0"},
      {"101 letters", std::string(101, 'a'), "device name must be 1 to 100 characters, got 101"},
      {"101 characters of three bytes", hundredHan + han, "device name must be 1 to 100 characters, got 101"},
      {"20 KB", std::string(20 * 1024, 'x'), "device name must be 1 to 100 characters, got 20480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = client->UpdateName(c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_TRUE(double_->Calls("UpdateName").empty());
  double_->SetFault("UpdateName", {grpc::StatusCode::RESOURCE_EXHAUSTED, "too long for the cloud", {}});
  ASSERT_FALSE(client->UpdateName("refused"));
  double_->ClearFault("UpdateName");
  ASSERT_TRUE(client->UpdateVersion("v2"));
  EXPECT_EQ(double_->Calls("UpdateVersion").back().MD("name-bin"), "old-name");
  EXPECT_EQ(client->Name(), "old-name");
  // 100 characters of three bytes are within the rule.
  ASSERT_TRUE(client->UpdateName(hundredHan));
  ASSERT_TRUE(client->UpdateVersion("v3"));
  EXPECT_EQ(double_->Calls("UpdateVersion").back().MD("name-bin"), hundredHan);
}

TEST_F(ClientTest, MetadataAttachedToACallIsACopy) {
  auto client = NewClient({WithName("before")});
  ASSERT_TRUE(client);
  grpc::ClientContext cc;
  client->outgoingCtx(cc);
  client->setMD("NAME-BIN", "after");  // keys are lower-cased
  auto stub = clouddouble::pb::Peer::NewStub(client->Conn());
  clouddouble::pb::GetNetworksRequest req;
  clouddouble::pb::GetNetworksResponse resp;
  ASSERT_TRUE(stub->GetNetworks(&cc, req, &resp).ok());
  ASSERT_TRUE(client->UpdateVersion("v"));
  EXPECT_EQ(double_->Calls("GetNetworks").at(0).MD("name-bin"), "before");
  EXPECT_EQ(double_->Calls("UpdateVersion").at(0).MD("name-bin"), "after");
  EXPECT_EQ(client->mdCopy().count("NAME-BIN"), 0u);
}

TEST_F(ClientTest, MissingNodeIdIsAnErrorNotAnAbort) {
  auto c = Client::NewClient({WithAddress(double_->Address()), WithName("n")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "nodeId is required");
}

TEST_F(ClientTest, TheUnaryChannelAndEachStreamChannelAreTheirOwnConnections) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto handle = client->newStreamPeerClient(base::Background());
  ASSERT_TRUE(handle) << handle.error().Message();
  ASSERT_TRUE(client->UpdateVersion("v"));
  grpc::ClientContext cc;
  client->outgoingCtx(cc);
  clouddouble::pb::GetNetworksRequest req;
  clouddouble::pb::GetNetworksResponse resp;
  ASSERT_TRUE(handle->stub->GetNetworks(&cc, req, &resp).ok());
  // Equal channel arguments would share one TCP connection without a local subchannel pool.
  EXPECT_EQ(double_->Peers().size(), 2u);
  EXPECT_NE(double_->Calls("UpdateVersion").at(0).peer, double_->Calls("GetNetworks").at(0).peer);
  handle->close();
}

TEST_F(ClientTest, FailedCallsReturnTheStatusUnchanged) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  double_->SetFault("UpdateName", {grpc::StatusCode::PERMISSION_DENIED, "not yours", {}});
  auto st = client->UpdateName("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rpc error: code = PermissionDenied desc = not yours");
  EXPECT_EQ(RPCCode(st.error()), grpc::StatusCode::PERMISSION_DENIED);
}

TEST(ClientTlsTest, AnUntrustedServerIsRefused) {
  const auto& pki = clouddouble::ProcessPki();  // the roots this process trusts
  auto other = clouddouble::TestCA::New("another CA");
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    clouddouble::KeyPair pair;
  };
  auto foreign = other->Issue({"127.0.0.1", "localhost"});
  auto wrongName = pki.ca.Issue({"cloud.example"});
  ASSERT_TRUE(foreign && wrongName);
  for (const auto& c : std::vector<Case>{{"certificate from an untrusted CA", *foreign},
                                         {"host name outside the certificate", *wrongName}}) {
    SCOPED_TRACE(c.what);
    auto d = CloudDouble::Start({.certPem = c.pair.certPem, .keyPem = c.pair.keyPem});
    ASSERT_TRUE(d);
    auto client = Client::NewClient({WithAddress((*d)->Address()), WithNodeID("node-1"), WithDialSettings(TestDial())});
    ASSERT_TRUE(client);
    auto st = (*client)->UpdateVersion("v");
    ASSERT_FALSE(st);
    EXPECT_EQ(RPCCode(st.error()), grpc::StatusCode::UNAVAILABLE) << st.error().Message();
    EXPECT_TRUE((*d)->Calls().empty());
  }
}

TEST_F(ClientTest, MonitorFollowsTheConnectionThroughAServerRestart) {
  Lines log;
  log.Attach();
  auto client = NewClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(log.WaitFor("tamsel-cli grpc state changed: CONNECTING -> READY"));
  ASSERT_TRUE(log.WaitFor("tamsel-cli Connection ready, but no current network"));
  EXPECT_FALSE(client->StreamManager().IsRunning());

  double_->Stop();
  // The lost connection shows as a fall from ready to idle, and the monitor asks to connect again.
  ASSERT_TRUE(log.WaitFor("tamsel-cli grpc state changed: READY -> IDLE"));
  int idle = log.Find("tamsel-cli grpc state changed: READY -> IDLE");
  // The monitor writes its action's line just after the change's line: wait for it.
  EXPECT_TRUE(log.WaitFor("tamsel-cli Connection became idle from ready state", idle));
  ASSERT_TRUE(log.WaitFor("tamsel-cli Connection transient failure, closing stream for later reconnect", idle));

  // With a network current, coming back starts the control streams on its number.
  client->SetCur(std::make_shared<CurrentNetwork>("uuid-1", 42, "10.26.0.1/32", "net"));
  ASSERT_TRUE(double_->Restart());
  ASSERT_TRUE(log.WaitFor("tamsel-cli Connection ready, StreamManager started", idle));
  EXPECT_TRUE(client->StreamManager().IsRunning());
  EXPECT_EQ(client->StreamManager().GetNetworkID(), 42);
  EXPECT_TRUE(client->GetGrpcStatus());
  ASSERT_TRUE(client->UpdateVersion("after-restart"));
}

// How often the thread named `name` of this process has gone to sleep, by its kernel count.
std::optional<long> VoluntarySwitches(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return std::nullopt;
}

// While nothing happens to the connection the monitor sleeps: no timer wakes it to look at a
// state that has not changed (the client idles for hours). Close still ends it at once.
TEST_F(ClientTest, TheMonitorSleepsWhileTheConnectionStaysAsItIs) {
  Lines log;
  log.Attach();
  // Keep-alive pings at their usual pace, not the fast one the other cases use.
  auto client = NewClient({WithDialSettings(saascli::TestDial())});
  ASSERT_TRUE(client);
  ASSERT_TRUE(log.WaitFor("tamsel-cli grpc state changed: CONNECTING -> READY"));
  ASSERT_TRUE(log.WaitFor("tamsel-cli Connection ready, but no current network"));
  auto before = VoluntarySwitches("cloud-monitor");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the span looked at, not a wait
  auto after = VoluntarySwitches("cloud-monitor");
  ASSERT_TRUE(after);
  EXPECT_LE(*after - *before, 3);
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(log.Has("tamsel-cli monitorConnection exited"));
  EXPECT_FALSE(VoluntarySwitches("cloud-monitor"));
}

// Counts what the tunnel manager asks of the tunnel helper.
struct CountingExecutor : FRPCExecutor {
  base::Status ApplyTunnel(int64_t, const InstanceConfig&) override { return {}; }
  base::Result<std::map<int64_t, bool>> RunningTunnels() override { return std::map<int64_t, bool>{}; }
  void StopAll() override { ++stopAll; }
  void StopTunnel(int64_t) override {}
  std::atomic<int> stopAll{0};
};

TEST_F(ClientTest, CloseEndsEveryTaskAndForgetsTheNetworkSilently) {
  Lines log;
  log.Attach();
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto executor = std::make_shared<CountingExecutor>();
  client->SetFRPCExecutor(executor);
  client->SetCur(std::make_shared<CurrentNetwork>("uuid-1", 42, "10.26.0.1/32", "net"));
  client->StreamManager().Start();
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(log.Has("tamsel-cli network closed uid=uuid-1"));
  EXPECT_TRUE(log.Has("tamsel-cli monitorConnection exited"));
  EXPECT_TRUE(log.Has("tamsel-cli conn closed"));
  EXPECT_EQ(client->Cur(), nullptr);
  EXPECT_EQ(client->Conn(), nullptr);
  EXPECT_FALSE(client->StreamManager().IsRunning());
  EXPECT_EQ(executor->stopAll, 1);
  EXPECT_FALSE(client->GetGrpcStatus());
  auto st = client->UpdateName("late");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "client not ready");
  // The cloud was not told about leaving.
  EXPECT_TRUE(double_->Calls("UpdateStatus").empty());
}

TEST_F(ClientTest, CloseCancelsACallInFlight) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  double_->SetFault("UpdateName", {grpc::StatusCode::OK, "", std::chrono::seconds(30)});
  std::optional<base::Status> result;
  std::thread caller([&] { result = client->UpdateName("slow"); });
  ASSERT_TRUE(double_->WaitCalls("UpdateName", 1));
  ASSERT_TRUE(client->Close());
  caller.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(RPCCode(result->error()), grpc::StatusCode::CANCELLED) << result->error().Message();
}

}  // namespace
}  // namespace saascli
