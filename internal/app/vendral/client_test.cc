// The control client against the built core daemon, supervised as the client runs it, in a
// network namespace of its own (the daemon makes tun0 there).
#include "internal/app/vendral/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "internal/app/vendral/adapter.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "tests/support/http_server.h"
#include "tests/support/python.h"

namespace pellora::vendral {
namespace {

using namespace testenv;
using nlohmann::json;

// Ed25519 keys made by python3-cryptography: "<private base58 (seed and public half)> <public
// base58>" per line, so the daemon's node ID is checked against an independent encoder.
std::vector<std::pair<std::string, std::string>> Keys(int n) {
  static const char* kProgram = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives import serialization as s
A = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
def b58(b):
    n, out = int.from_bytes(b, 'big'), ''
    while n:
        n, r = divmod(n, 58)
        out = A[r] + out
    return '1' * (len(b) - len(b.lstrip(b'\0'))) + out
for _ in range(int(sys.argv[1])):
    k = ed25519.Ed25519PrivateKey.generate()
    seed = k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption())
    pub = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
    print(b58(seed + pub), b58(pub))
)";
  auto out = ts::RunPython(kProgram, {std::to_string(n)});
  std::vector<std::pair<std::string, std::string>> keys;
  std::istringstream in(out.value_or(""));
  for (std::string priv, pub; in >> priv >> pub;) keys.emplace_back(priv, pub);
  return keys;
}

// The configuration the client sends (private key, tun0 and the relay object only).
json ClientConfig(const std::string& private_key, const std::string& address) {
  return json{{"private_key", private_key},
              {"tun", {{"name", "tun0"}, {"mtu", 1500}, {"address", address}}},
              {"relay", {{"enabled", true}, {"relay_servers", json::array({{{"addr", "tcp://127.0.0.1:1"}}})}}}};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseTun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
    ns_ = MakeNs("c");
    ASSERT_TRUE(ns_);
    logs_ = dir_ / "logs";
    CoreLogger().SetLogDir(logs_);
  }
  void In(const std::function<void()>& fn) { ns_->Do(fn); }

  ts::TempDir dir_;
  std::string logs_;
  std::unique_ptr<ts::NetNs> ns_;
};

TEST_F(ClientTest, EveryCallOnTheRealDaemon) {
  auto keys = Keys(4);
  ASSERT_EQ(keys.size(), 4u);
  const auto& [priv, self_id] = keys[0];
  const std::string a = keys[1].second, b = keys[2].second, c = keys[3].second;
  In([&] {
    Manager m(VENDRAL_SUBPROCESS_BIN, logs_);
    ASSERT_TRUE(StartDaemon(m, 18080));
    auto client = Client::NewClient(m, logs_);
    ASSERT_TRUE(client->Health().has_value());
    ASSERT_TRUE(client->HealthWithTimeout(std::chrono::seconds(3)).has_value());

    auto handle = client->CreateDaemon(ClientConfig(priv, "10.77.0.1/24"));
    ASSERT_TRUE(handle.has_value()) << handle.error().What();
    EXPECT_EQ(*handle, 1u);
    auto id = client->GetLocalID(*handle);
    ASSERT_TRUE(id.has_value()) << id.error().What();
    EXPECT_EQ(*id, self_id);
    auto dev = client->GetDeviceInfo(*handle);
    ASSERT_TRUE(dev.has_value()) << dev.error().What();
    EXPECT_EQ(dev->name, "tun0");
    EXPECT_EQ(dev->addresses, std::vector<std::string>{"10.77.0.1/24"});

    // The adapter the cloud session reads.
    DaemonAdapter adapter;
    EXPECT_EQ(adapter.LocalID(), "");
    EXPECT_EQ(adapter.Device().Name(), "");
    auto none = adapter.PeerStatus(a);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().What(), "vendral 子进程未连接或 daemon 句柄无效");
    adapter.SetClient(client.get());
    adapter.SetHandle(*handle);
    EXPECT_EQ(adapter.LocalID(), self_id);
    auto ad = adapter.Device();
    EXPECT_EQ(ad.Name(), "tun0");
    ASSERT_EQ(ad.Addresses().size(), 1u);
    EXPECT_EQ(ad.Addresses()[0].String(), "10.77.0.1");

    auto st = adapter.PeerStatus(a);  // a peer the daemon does not know
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_EQ(st->status, "Disconnected");
    EXPECT_EQ(st->best_addr, "");
    EXPECT_TRUE(st->active_addrs.empty());

    // Routes: single, batch and delete, read back.
    ASSERT_TRUE(client->SetPeerRoutes(*handle, a, {{"10.77.0.2/32", 5}}).has_value());
    ASSERT_TRUE(client->SetBatchPeerRoutes(*handle, {{b, {{"10.80.0.0/16", 0}}}, {c, {{"10.81.0.0/16", 7}, {"10.77.0.4/32", 0}}}})
                    .has_value());
    auto routes = client->GetPeerRoutes(*handle);
    ASSERT_TRUE(routes.has_value()) << routes.error().What();
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& p : *routes)
      for (const auto& r : p.routes) got[p.id].push_back(r.cidr + "/" + std::to_string(r.metric));
    EXPECT_EQ(got[a], std::vector<std::string>{"10.77.0.2/32/5"});
    EXPECT_EQ(got[b], std::vector<std::string>{"10.80.0.0/16/0"});
    std::sort(got[c].begin(), got[c].end());
    EXPECT_EQ(got[c], (std::vector<std::string>{"10.77.0.4/32/0", "10.81.0.0/16/7"}));

    // A peer ID stays one path segment: "../peer/<a>" must not reach a's routes.
    auto sneaky = client->DeletePeerRoutes(*handle, "../peer/" + a);
    (void)sneaky;  // whatever the daemon makes of it, it is not a's entry
    ASSERT_TRUE(client->DeletePeerRoutes(*handle, b).has_value());
    routes = client->GetPeerRoutes(*handle);
    ASSERT_TRUE(routes.has_value());
    std::set<std::string> ids;
    for (const auto& p : *routes) ids.insert(p.id);
    EXPECT_EQ(ids, (std::set<std::string>{a, c}));

    auto conns = client->ListConnections(*handle);
    ASSERT_TRUE(conns.has_value()) << conns.error().What();
    EXPECT_TRUE(conns->empty());
    auto state = client->GetRuntimeState(*handle);
    ASSERT_TRUE(state.has_value()) << state.error().What();
    EXPECT_TRUE(state->state.starts_with("running_")) << state->state;
    EXPECT_EQ(state->connected_peers, 0);
    EXPECT_FALSE(state->last_error.has_value());
    auto pstate = client->GetPeerState(*handle, a);
    ASSERT_TRUE(pstate.has_value()) << pstate.error().What();

    // Relay lists: a network's list names every member's relay, this node's own among them. A
    // relay keeps its node's ID from every client, so the daemon leaves its own out instead of
    // dialling it to be refused; an unreachable relay and a text without a scheme are refused with
    // the daemon's message.
    auto own = client->SetRelayList(*handle, {"tcp://127.0.0.1:54003"});
    EXPECT_TRUE(own.has_value()) << own.error().What();
    auto unreachable = client->SetRelayList(*handle, {"tcp://127.0.0.1:1"});
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().What().starts_with("vendral 返回错误状态 500: ")) << unreachable.error().What();
    auto bad = client->SetRelayList(*handle, {"127.0.0.1:54003"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().What().starts_with("vendral 返回错误状态 500: ")) << bad.error().What();
    EXPECT_NE(bad.error().What().find("failed to parse relay address"), std::string::npos) << bad.error().What();

    auto ping = client->Ping(*handle, a, 200);
    ASSERT_FALSE(ping.has_value());
    EXPECT_TRUE(ping.error().What().starts_with("vendral 返回错误状态 500: ")) << ping.error().What();

    // Failures the daemon answers with 4xx reach the caller inside the status text.
    struct Case {
      std::string name;
      std::function<base::Status()> call;
      std::string want;
    };
    const uint64_t h = *handle;
    std::vector<Case> cases = {
        {"handle 0", [&] { return client->SetPeerRoutes(0, a, {{"10.1.0.0/16", 0}}); },
         R"(vendral 返回错误状态 400: {"code":1,"error":"invalid handle"})"},
        {"blank peer", [&] { return client->SetPeerRoutes(h, "  ", {{"10.1.0.0/16", 0}}); },
         R"(vendral 返回错误状态 400: {"code":1,"error":"peer ID cannot be empty"})"},
        {"bad cidr", [&] { return client->SetPeerRoutes(h, a, {{"10.1.0/99", 0}}); },
         "vendral 返回错误状态 400: {\"code\":1,\"error\":\"invalid route cidr \\\"10.1.0/99\\\""},
        {"metric", [&] { return client->SetPeerRoutes(h, a, {{"10.1.0.0/16", 300}}); },
         R"(vendral 返回错误状态 400: {"code":1,"error":"invalid route metric 300"})"},
        {"unknown handle", [&] { return client->SetPeerRoutes(42, a, {{"10.1.0.0/16", 0}}); },
         R"(vendral 返回错误状态 404: {"code":1,"error":"daemon handle 42 not found"})"},
    };
    for (const auto& tc : cases) {
      auto r = tc.call();
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_TRUE(r.error().What().starts_with(tc.want)) << tc.name << ": " << r.error().What();
    }

    // Close, close again (the archive answers 200), a handle never issued.
    ASSERT_TRUE(client->CloseDaemon(h).has_value());
    EXPECT_TRUE(client->CloseDaemon(h).has_value());
    auto unknown = client->CloseDaemon(99);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().What(), R"(vendral 返回错误状态 500: {"code":1,"error":"daemon handle 99 not found"})");
    auto gone = client->GetLocalID(h);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().What().starts_with("vendral 返回错误状态 404: ")) << gone.error().What();

    // The call log: one line per call, the private key masked everywhere.
    client->Close();
    std::string calls = ReadLog(logs_, "vendral_api.log");
    EXPECT_EQ(calls.find(priv), std::string::npos);
    EXPECT_NE(calls.find(R"( POST /daemon | duration=)"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("private_key":"******")"), std::string::npos) << calls;
    EXPECT_NE(calls.find(" GET /health | duration="), std::string::npos);
    EXPECT_NE(calls.find("| err=status=500\n"), std::string::npos);
    EXPECT_NE(calls.find("DELETE /daemon/1 | duration="), std::string::npos);
    // A closed call log takes no more lines.
    ASSERT_TRUE(client->Health().has_value());
    EXPECT_EQ(ReadLog(logs_, "vendral_api.log"), calls);
  });
}

// Replies the daemon does not give but the client must read right: a local server answers.
TEST(ClientReplies, EnvelopeReadingTable) {
  ts::TempDir dir;
  ::vendral::testsupport::HttpServer server;
  Client client([&] { return server.URL("/api/v1"); }, dir / "logs");
  struct Case {
    std::string name, body;
    std::function<std::string()> call;  // the result as text: value or error
    std::string want;
  };
  auto text = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().Message();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) return *r;
    else return std::to_string(*r);
  };
  const std::vector<Case> cases = {
      {"handle", R"({"code":0,"data":{"handle":3}})", [&] { return text(client.CreateDaemon(json::object())); }, "3"},
      {"no handle", R"({"code":0,"data":{}})", [&] { return text(client.CreateDaemon(json::object())); },
       "error: 无法解析 handle"},
      {"code 1 on 200", R"({"code":1,"error":"nope"})", [&] { return text(client.CreateDaemon(json::object())); },
       "error: vendral 返回错误: nope"},
      {"not JSON", "<html>", [&] { return text(client.GetLocalID(1)); }, "error: 解析响应失败: "},
      {"id number", R"({"code":0,"data":{"local_id":42}})", [&] { return text(client.GetLocalID(1)); }, "42"},
      {"id empty", R"({"code":0,"data":{"local_id":""}})", [&] { return text(client.GetLocalID(1)); },
       "error: 无法解析 local_id（类型=string, 值=）"},
      {"id absent", R"({"code":0,"data":{}})", [&] { return text(client.GetLocalID(1)); },
       "error: 无法解析 local_id（类型=<nil>, 值=<nil>）"},
      {"rtt", R"({"code":0,"data":{"rtt_ms":12.9}})", [&] { return text(client.Ping(1, "p", 100)); }, "12"},
      {"no rtt", R"({"code":0,"data":{}})", [&] { return text(client.Ping(1, "p", 100)); }, "error: 无法解析 rtt_ms"},
      {"peer state", R"({"code":0,"data":{"state":1}})", [&] { return text(client.GetPeerState(1, "p")); },
       "error: 无法解析 peer state"},
      {"connections null", R"({"code":0,"data":null})",
       [&] { auto r = client.ListConnections(1); return r ? std::to_string(r->size()) : r.error().Message(); }, "0"},
      {"connections bad", "[1,", [&] { auto r = client.ListConnections(1); return r ? "ok" : r.error().Message(); },
       "解析连接列表响应失败: "},
      {"routes code 1", R"({"code":1,"error":"gone"})",
       [&] { auto r = client.GetPeerRoutes(1); return r ? "ok" : r.error().Message(); }, "vendral 返回错误: gone"},
      // Numbers beyond the target's range have no value (converting them was undefined; shown
      // by the replies' fuzz target).
      {"handle fraction", R"({"code":0,"data":{"handle":3.7}})", [&] { return text(client.CreateDaemon(json::object())); }, "3"},
      {"handle too large", R"({"code":0,"data":{"handle":1e300}})",
       [&] { return text(client.CreateDaemon(json::object())); }, "error: 无法解析 handle"},
      {"handle negative fraction", R"({"code":0,"data":{"handle":-2.5}})",
       [&] { return text(client.CreateDaemon(json::object())); }, "error: 无法解析 handle"},
      {"rtt too large", R"({"code":0,"data":{"rtt_ms":-1e300}})", [&] { return text(client.Ping(1, "p", 100)); },
       "error: 无法解析 rtt_ms"},
      {"rtt beyond int64", R"({"code":0,"data":{"rtt_ms":18446744073709551615}})",
       [&] { return text(client.Ping(1, "p", 100)); }, "error: 无法解析 rtt_ms"},
      {"peer count too large", R"({"code":0,"data":{"state":"running","configured_peers":9.3e18}})",
       [&] { auto r = client.GetRuntimeState(1); return r ? std::to_string(r->configured_peers) : r.error().Message(); },
       "反序列化失败: "},
      {"route metric too large", R"({"code":0,"data":[{"id":"p","routes":[{"cidr":"10.0.0.0/8","metric":1e19}]}]})",
       [&] { auto r = client.GetPeerRoutes(1); return r ? "ok" : r.error().Message(); }, "解析路由响应失败: "},
  };
  for (const auto& tc : cases) {
    server.Reply(200, tc.body);
    std::string got = tc.call();
    // A want ending in ": " is the start of a text that goes on with the decoder's reason.
    if (tc.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(tc.want)) << tc.name << ": " << got;
    } else {
      EXPECT_EQ(got, tc.want) << tc.name;
    }
  }

  // The adapter keeps the addresses that parse as prefixes, and only their address part.
  server.Reply(200, R"({"code":0,"data":{"name":"tun0","addresses":["10.1.2.3/24","not a prefix"]}})");
  DaemonAdapter adapter;
  adapter.SetClient(&client);
  adapter.SetHandle(7);
  auto dev = adapter.Device();
  EXPECT_EQ(dev.Name(), "tun0");
  ASSERT_EQ(dev.Addresses().size(), 1u);
  EXPECT_EQ(dev.Addresses()[0].String(), "10.1.2.3");
  EXPECT_EQ(server.Requests().back().path, "/api/v1/daemon/7/device");
  EXPECT_EQ(server.Requests().back().Header("Content-Type"), "application/json");

  // A failing call leaves an empty adapter, never none.
  server.Reply(500, "boom", "text/plain");
  auto empty = adapter.Device();
  EXPECT_EQ(empty.Name(), "");
  EXPECT_TRUE(empty.Addresses().empty());

  // Health checks on a server of their own (this one answers one connection at a time and
  // the client above keeps its connection).
  ::vendral::testsupport::HttpServer old_daemon;
  old_daemon.Reply(404, "404 page not found", "text/plain");
  Client health([&] { return old_daemon.URL("/api/v1"); }, dir / "logs");
  auto ht = health.HealthWithTimeout(std::chrono::seconds(2));
  ASSERT_FALSE(ht.has_value());
  EXPECT_EQ(ht.error().What(), "health check returned status 404");
  auto h = health.Health();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().What(), "health check returned status 404 (可能为旧版本 vendral 实例，缺少 /health 端点)");
}

TEST(ClientText, MaskingAndPathSegments) {
  json body = {{"config", {{"private_key", "secret"}, {"nested", json::array({{{"private_key", 1}}})}, {"x", "y"}}},
               {"private_key", {{"deep", "z"}}}};
  EXPECT_EQ(MaskSecrets(body).dump(),
            R"({"config":{"nested":[{"private_key":"******"}],"private_key":"******","x":"y"},"private_key":"******"})");
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : {Case{"12D3KooWabcXYZ", "12D3KooWabcXYZ"}, Case{"a/b", "a%2Fb"}, Case{"..", "%2E%2E"},
                         Case{"x?y=1", "x%3Fy%3D1"}, Case{"50%", "50%25"}, Case{"a b", "a%20b"}})
    EXPECT_EQ(PathSegment(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace pellora::vendral
