// The tunnel helper client and executor, and the tunnel configuration manager on them, against
// the helper double (osselhost) run by the real supervisor in a namespace of their own.
#include "internal/app/frpc/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/app/frpc/manager.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "pkg/log.h"
#include "saascliRpc/log.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"

namespace pellora::frpc {
namespace {

using namespace vendral::testenv;
using nlohmann::json;
using ts::Eventually;

// The helper double under a supervisor in the namespace "tn<pid><tag>"; `env` sets its faults
// for this start (the child inherits the environment).
class Helper {
 public:
  explicit Helper(const std::string& tag) {
    if (!ts::CanUseNamespaces()) return;
    auto ns = ts::NetNs::Create("tn" + std::to_string(::getpid()) + tag);
    if (ns) ns_ = std::move(*ns);
  }
  bool ok() const { return ns_ != nullptr; }
  const ts::NetNs& ns() const { return *ns_; }
  std::string Logs() const { return dir_ / "logs"; }
  std::string Exe() {
    FrpcLogger().SetLogDir(Logs());
    return Install(OSSELHOST_BIN, dir_ / "bin", "osselhost", true);
  }

 private:
  ts::TempDir dir_;
  std::unique_ptr<ts::NetNs> ns_;
};

// The helper's record of the API requests it was sent, as "METHOD path" lines.
std::vector<std::string> Seen() {
  base::HttpClient http({.timeout = std::chrono::seconds(5)});
  auto r = http.Get(base::Background(), "http://127.0.0.1:18081/admin/requests");
  std::vector<std::string> out;
  if (!r || r->status != 200) return out;
  for (const auto& q : json::parse(r->body)) {
    if (q["path"] == "/api/v1/logs/stream") continue;
    out.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
  }
  return out;
}

// The body of the last PUT the helper was sent.
std::string LastPutBody() {
  base::HttpClient http({.timeout = std::chrono::seconds(5)});
  auto r = http.Get(base::Background(), "http://127.0.0.1:18081/admin/requests");
  std::string last;
  for (const auto& q : json::parse(r->body))
    if (q["method"] == "PUT") last = q["body"].get<std::string>();
  return last;
}

void Admin(const std::string& path, const std::string& body) {
  base::HttpClient http({.timeout = std::chrono::seconds(5)});
  auto r = http.PostJSON(base::Background(), "http://127.0.0.1:18081/admin/" + path, body);
  ASSERT_TRUE(r && r->status == 200);
}

saascli::InstanceConfig Config(const std::string& addr = "tunnel.example") {
  saascli::InstanceConfig c;
  c.serverAddr = addr;
  c.serverPort = 7000;
  c.auth = saascli::AuthConfig{"t"};
  c.log = saascli::FrpcLogConfig{"warn"};
  c.proxies.push_back({.type = "tcp", .name = "ssh", .localIP = "127.0.0.1", .localPort = 22, .remotePort = 6022});
  return c;
}

TEST(FrpcDecodeAPIResponse, ErrorMemberFirstThenStatus) {
  struct Case {
    int status;
    std::string body, want;  // want empty: success
  } cases[] = {
      {200, "", ""},
      {200, R"({"error":""})", ""},
      {200, R"({"error":"busy"})", "stop tunnel: busy"},
      {500, R"({"error":"broken"})", "stop tunnel: broken"},
      {404, "not found", "stop tunnel: http 404"},
      {404, R"({"error":""})", "stop tunnel: http 404"},
      {200, "not json", ""},
  };
  for (const auto& c : cases) {
    base::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    auto st = decodeAPIResponse(r, "stop tunnel");
    EXPECT_EQ(st ? "" : std::string(st.error().What()), c.want) << c.status << " " << c.body;
  }
}

// The helper's health reply; what is not its shape fails in words of our own (the JSON
// library's exception text went into the message, and fractions or numbers beyond int64's range
// were converted into IDs, 1e300 undefined).
TEST(FrpcDecodeHealth, TunnelsOnlyFromAWellFormedReply) {
  using V = std::vector<int64_t>;
  const std::string bad = "解析 frpc health 响应失败: ";
  struct Case {
    int status;
    std::string body;
    V ids;
    std::string err;  // empty: success with `ids`
  } cases[] = {
      {200, R"({"data":{"tunnels":[9,3]}})", {9, 3}, ""},
      {200, R"({"error":null,"data":{"tunnels":null}})", {}, ""},
      {200, R"({"data":{}})", {}, ""},
      {200, "[1,2]", {}, ""},
      {200, R"({"data":{"tunnels":[-9223372036854775808,9223372036854775807]}})", {INT64_MIN, INT64_MAX}, ""},
      {503, R"({"data":{"tunnels":[9]}})", {}, "frpc health returned status 503"},
      {200, R"({"error":"starting"})", {}, "frpc health: starting"},
      {200, "<html>", {}, bad + "不是有效的 JSON"},
      {200, "", {}, bad + "不是有效的 JSON"},
      {200, R"({"error":5})", {}, bad + "error 不是字符串"},
      {200, R"({"data":{"tunnels":"9"}})", {}, bad + "tunnels 不是整数列表"},
      {200, R"({"data":{"tunnels":[1.5]}})", {}, bad + "tunnels 不是整数列表"},
      {200, R"({"data":{"tunnels":[1e300]}})", {}, bad + "tunnels 不是整数列表"},
      {200, R"({"data":{"tunnels":[18446744073709551615]}})", {}, bad + "tunnels 不是整数列表"},
      {200, R"({"data":{"tunnels":[true]}})", {}, bad + "tunnels 不是整数列表"},
  };
  for (const auto& c : cases) {
    base::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    auto ids = decodeHealthResponse(r);
    if (c.err.empty()) {
      ASSERT_TRUE(ids) << c.body << ": " << ids.error().What();
      EXPECT_EQ(*ids, c.ids) << c.body;
    } else {
      ASSERT_FALSE(ids) << c.body;
      EXPECT_EQ(ids.error().What(), c.err) << c.body;
    }
  }
}

TEST(FrpcClient, StopAnswersOfAPlainServer) {
  ts::HttpServer srv;
  Client client([&] { return srv.URL("/api/v1"); });
  srv.Reply(404, "page not found", "text/plain");
  auto st = client.StopTunnel(3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "stop tunnel: http 404");
  srv.Reply(200, "");
  EXPECT_TRUE(client.StopTunnel(3));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/api/v1/tunnels/3");
  EXPECT_EQ(reqs[0].Header("Connection"), "close");
}

TEST(FrpcExecutor, HelperThatDoesNotAnswer) {
  // A helper that accepts but never answers: its health check gives up after 2 s and reads
  // as "nothing runs".
  ts::HttpServer srv;
  srv.Hold(true);
  auto client = std::make_shared<Client>([&] { return srv.URL("/api/v1"); });
  Executor exec(client);
  const auto t0 = std::chrono::steady_clock::now();
  auto running = exec.RunningTunnels();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
  EXPECT_LT(took, std::chrono::seconds(5));
  srv.Hold(false);
}

TEST(FrpcExecutor, HelperThatNeverComesUpGivesTheFirstError) {
  // Nothing listens on this port: every call is refused at once, and the executor waits its
  // 10 s for a health check before it gives the first apply error back.
  auto port = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(port);
  const std::string addr = (*port)->Addr();
  (void)(*port)->Close();
  auto client = std::make_shared<Client>([&] { return "http://" + addr + "/api/v1"; });
  Executor exec(client);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = exec.ApplyTunnel(4, Config());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::string(st.error().What()).starts_with("apply tunnel 4: ")) << st.error().What();
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(exec.waitReady(std::chrono::milliseconds(0)).error().What(), "frpc 子进程未在 0s 内就绪");
}

TEST(FrpcClient, CallsFaultsAndLogStreamOnTheHelper) {
  Helper h("c");
  if (!h.ok()) GTEST_SKIP() << "needs root and ip netns";
  const std::string exe = h.Exe();
  h.ns().Do([&] {
    Manager m(exe, h.Logs());
    ASSERT_TRUE(m.Start(0).has_value());
    auto client = std::make_shared<Client>(m);
    Executor exec(client);

    // The log watcher on a clock of its own that nobody moves: its stop must not wait 3 s.
    base::FakeClock clock;
    Client watching(m, clock);
    base::Mutex mu;
    std::vector<std::string> events;
    auto [stop, cancel] = base::WithCancel(base::Background());
    std::atomic<bool> returned = false;
    std::thread watcher([&, stop = stop] {
      watching.WatchLogEvents(stop, [&](const std::string& level, const std::string& detail) {
        base::MutexLock lk(mu);
        events.push_back(level + "|" + detail);
        if (detail == "tunnel 9 stopped") throw std::runtime_error("callback failed");
      });
      returned = true;
    });
    auto got = [&] {
      base::MutexLock lk(mu);
      return events;
    };
    ASSERT_TRUE(Eventually([&] {
      base::HttpClient http({.timeout = std::chrono::seconds(2)});
      auto r = http.Get(base::Background(), "http://127.0.0.1:18081/admin/requests");
      return r && r->body.find("/logs/stream") != std::string::npos;
    }));

    ASSERT_TRUE(exec.ApplyTunnel(9, Config()));
    auto ids = client->HealthTunnels();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<int64_t>{9});
    EXPECT_EQ(LastPutBody(), saascli::ToJSON(Config()).dump());
    exec.StopTunnel(9);
    EXPECT_EQ(exec.RunningTunnels()->size(), 0u);

    // Lines that carry no event: no blank after "data:", an empty detail, not JSON.
    Admin("raw", R"(data:{"level":"info","detail":"no blank"})");
    Admin("raw", R"(data: {"level":"info","detail":""})");
    Admin("raw", "data: not json");
    Admin("raw", R"(data: {"detail":"last"})");
    ASSERT_TRUE(Eventually([&] { return got().size() == 3; }));
    EXPECT_EQ(got(), (std::vector<std::string>{"info|tunnel 9 applied", "info|tunnel 9 stopped", "|last"}));
    EXPECT_EQ(CountOf(ReadLog(h.Logs(), "frpc_manager.log"), "frpc 日志事件处理失败: callback failed"), 1);

    // A PUT answered 200 with an error: a health check, then one more PUT that succeeds.
    Admin("faults", R"({"fail_puts":1})");
    ASSERT_TRUE(exec.ApplyTunnel(10, Config()));
    auto seen = Seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
              (std::vector<std::string>{"PUT /api/v1/tunnels/10", "GET /api/v1/health", "PUT /api/v1/tunnels/10"}));
    // Both fail: the second error is returned ("%s: %s").
    Admin("faults", R"({"fail_puts":2})");
    auto st = exec.ApplyTunnel(11, Config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "apply tunnel: tunnel helper busy");
    // A status with a body that is not JSON.
    Admin("faults", R"({"fail_puts":1,"fail_status":503})");
    st = client->ApplyTunnel(12, Config());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "apply tunnel: http 503");
    // A configuration the helper refuses.
    st = client->ApplyTunnel(13, saascli::InstanceConfig{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "apply tunnel: invalid tunnel config: serverAddr missing");

    exec.StopAll();
    EXPECT_EQ(Seen().back(), "DELETE /api/v1/tunnels");
    EXPECT_TRUE(client->HealthTunnels()->empty());

    cancel();
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    watcher.join();
    (void)m.Stop();

    // With the helper gone the stops only log.
    exec.StopTunnel(5);
    exec.StopAll();
    const std::string log = ReadLog(h.Logs(), "frpc_manager.log");
    EXPECT_EQ(CountOf(log, "stop frpc tunnel 5: stop tunnel 5: "), 1) << log;
    EXPECT_EQ(CountOf(log, "stop all frpc tunnels: "), 1) << log;
  });
}

TEST(FrpcExecutor, ApplyWaitsForARestartingHelper) {
  Helper h("r");
  if (!h.ok()) GTEST_SKIP() << "needs root and ip netns";
  const std::string exe = h.Exe();
  // Faults from the environment, which the supervisor's child inherits: a slow start, and an
  // exit right after each answered PUT.
  ::setenv("OSSELHOST_START_DELAY_MS", "300", 1);
  ::setenv("OSSELHOST_EXIT_AFTER_PUTS", "1", 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("OSSELHOST_START_DELAY_MS");
      ::unsetenv("OSSELHOST_EXIT_AFTER_PUTS");
    }
  } unset;
  h.ns().Do([&] {
    Manager m(exe, h.Logs());
    ASSERT_TRUE(m.Start(0).has_value());
    auto client = std::make_shared<Client>(m);
    Executor exec(client);
    const pid_t first = m.ChildPid();
    ASSERT_TRUE(exec.ApplyTunnel(1, Config()));
    ASSERT_TRUE(Eventually([&] { return !Alive(first); }));
    // The helper is down: the first PUT fails, the executor waits for the relaunched helper's
    // health check and applies once more.
    auto st = exec.ApplyTunnel(2, Config());
    EXPECT_TRUE(st) << st.error().What();
    EXPECT_NE(m.ChildPid(), first);
    EXPECT_TRUE(Eventually([&] { return CountOf(ReadLog(h.Logs(), "osselhost.log"), "osselhost: exiting\n") == 2; }));
    (void)m.Stop();
  });
}

}  // namespace
}  // namespace pellora::frpc
