// The tunnel configuration manager reconciling pushed lists through the real executor with the
// helper double under the real supervisor: what the helper is sent for each push.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>


#include <nlohmann/json.hpp>

#include "internal/app/frpc/client.h"
#include "base/mutex.h"
#include "internal/app/frpc/manager.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "pkg/log.h"
#include "saascliRpc/log.h"
#include "tests/support/eventually.h"

namespace pellora::frpc {
namespace {

using namespace vendral::testenv;
using nlohmann::json;
using ts::Eventually;

// What the "frpc-cli" logger writes while it lives, message by message.
class CliLines : public pkg::Writer {
 public:
  // The shared_ptr gets a deleter that does nothing, because this object lives on the test's stack
  // and must not be freed by the logger.
  CliLines() : old_(saascli::FrpcLogger().Output()) {
    saascli::FrpcLogger().SetOutput(std::shared_ptr<pkg::Writer>(this, [](pkg::Writer*) {}));
  }
  // Puts the previous output back before the members go; the logger's pointer does not keep this
  // object alive.
  ~CliLines() override { saascli::FrpcLogger().SetOutput(old_); }
  base::Result<size_t> Write(std::string_view b) override {
    // With exceptions off, bad JSON yields a discarded value, which is no object, so the line is
    // skipped while the full length is still reported as written.
    auto j = json::parse(b, nullptr, false);
    base::MutexLock lk(mu_);
    if (j.is_object()) lines_.push_back(j.value("message", ""));
    return b.size();
  }
  // Compares whole messages, so a line that merely contains the text is not counted.
  int Count(const std::string& line) {
    base::MutexLock lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::shared_ptr<pkg::Writer> old_;
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

// A failed call or another status gives an empty array, which callers see as no requests.
json Requests() {
  base::HttpClient http({.timeout = std::chrono::seconds(5)});
  auto r = http.Get(base::Background(), "http://127.0.0.1:18081/admin/requests");
  return r && r->status == 200 ? json::parse(r->body) : json::array();
}

// The proxy is named after the ID unless the type is https: Tunnel(7) carries "p7", the name
// expected in the log lines below.
saascli::pb::FrpcConfig Tunnel(int64_t id, const std::string& addr = "tunnel.example", const std::string& type = "tcp") {
  saascli::pb::FrpcConfig c;
  c.set_tunnel_id(id);
  c.set_server_addr(addr);
  c.set_server_port(7000);
  auto* p = c.add_proxies();
  p->set_type(type);
  p->set_name(type == "https" ? "web" : "p" + std::to_string(id));
  p->set_local_ip("127.0.0.1");
  p->set_local_port(8000);
  p->set_remote_port(6000);
  return c;
}

TEST(FrpcTunnels, PushedListsReachTheHelper) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = ts::NetNs::Create("tn" + std::to_string(::getpid()) + "t");
  ASSERT_TRUE(ns);
  ts::TempDir dir;
  const std::string logs = dir / "logs";
  FrpcLogger().SetLogDir(logs);
  const std::string exe = Install(OSSELHOST_BIN, dir / "bin", "osselhost", true);
  // Certificate folders go below this test's own temporary folder.
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards old_tmp only
  // tells whether the variable was set.
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  CliLines lines;

  (*ns)->Do([&] {
    Manager m(exe, logs);
    ASSERT_TRUE(m.Start(0).has_value());
    saascli::FRPCManager mgr;
    // Without an executor a push is refused, so the helper's record is still empty when the steps
    // begin.
    EXPECT_EQ(mgr.Apply({Tunnel(1)}).error().What(), "frpc 执行器未注入，无法下发隧道配置");
    mgr.SetExecutor(std::make_shared<Executor>(std::make_shared<Client>(m)));

    // Index of the first request not yet returned by since(). It refers to the record of one
    // helper process and must go back to 0 when that process is replaced.
    size_t seen = 0;
    // The requests since the last call, as "METHOD path" (the body's serverAddr after PUTs).
    auto since = [&] {
      json all = Requests();
      std::vector<std::string> out;
      for (size_t i = seen; i < all.size(); i++) {
        std::string line = all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>();
        // The record keeps the body as a string, so it is parsed a second time to reach
        // serverAddr.
        if (all[i]["method"] == "PUT") line += " " + json::parse(all[i]["body"].get<std::string>())["serverAddr"].get<std::string>();
        out.push_back(line);
      }
      seen = all.size();
      return out;
    };
    using V = std::vector<std::string>;
    const V health = {"GET /api/v1/health"};

    // The steps share one manager and run in order, each starting from the tunnels the previous
    // one left. In the third, 5 and 9 are running: the later entry for 7 wins, 9 is unchanged, and
    // 5 is deleted after the PUT, which leaves two services. The last two fail before any request
    // and leave those two in place; a default config has ID 0, so it fails on the ID and not on
    // its proxies.
    struct Step {
      std::string what;
      std::vector<saascli::pb::FrpcConfig> push;
      std::string err;  // empty: success
      V sent;
      size_t services;
    } steps[] = {
        {"two new tunnels", {Tunnel(5), Tunnel(9)}, "", {"GET /api/v1/health", "PUT /api/v1/tunnels/5 tunnel.example",
                                                         "PUT /api/v1/tunnels/9 tunnel.example"}, 2},
        {"the same list again", {Tunnel(5), Tunnel(9)}, "", health, 2},
        {"7 twice, 5 dropped", {Tunnel(7, "a.example"), Tunnel(9), Tunnel(7, "b.example")}, "",
         {"GET /api/v1/health", "PUT /api/v1/tunnels/7 b.example", "DELETE /api/v1/tunnels/5"}, 2},
        {"tunnel id 0", {Tunnel(7, "b.example"), Tunnel(0)}, "invalid tunnel id", {}, 2},
        {"no proxies", {saascli::pb::FrpcConfig()}, "invalid tunnel id", {}, 2},
    };
    for (const auto& s : steps) {
      auto st = mgr.Apply(s.push);
      EXPECT_EQ(st ? "" : std::string(st.error().What()), s.err) << s.what;
      EXPECT_EQ(since(), s.sent) << s.what;
      EXPECT_EQ(mgr.ServiceCount(), s.services) << s.what;
    }
    // The counts cover all steps so far: 5 is unchanged only in the second, 9 in the second and
    // the third.
    EXPECT_EQ(lines.Count("frpc config unchanged, skip restart, tunnel_id=5"), 1);
    EXPECT_EQ(lines.Count("frpc config unchanged, skip restart, tunnel_id=9"), 2);
    EXPECT_EQ(lines.Count("apply frpc config: server: b.example:7000, proxy[p7]: tcp 127.0.0.1:8000 => remote 6000 bandwidth="), 1);
    // A valid ID gets this entry past the ID check, so the empty proxy list is what fails.
    auto noproxy = Tunnel(4);
    noproxy.clear_proxies();
    EXPECT_EQ(mgr.Apply({noproxy}).error().What(), "frpc proxies are empty");

    // The helper restarts without its tunnels: the same push applies them again.
    const pid_t first = m.ChildPid();
    ASSERT_TRUE(SignalOne(first, SIGKILL));
    // Between two children the PID may not be positive, and a new PID alone does not mean the port
    // is open, hence the dial.
    ASSERT_TRUE(Eventually([&] { return m.ChildPid() != first && m.ChildPid() > 0 && Requests().is_array() &&
                                        base::DialTCP(base::Background(), "127.0.0.1:18081", std::chrono::seconds(1)); },
                           std::chrono::seconds(60)));
    // The new helper's record starts empty. The steps above sent 3 + 1 + 3 = 7 requests; with that
    // index kept, the three expected next would be passed over.
    seen = 0;
    ASSERT_TRUE(mgr.Apply({Tunnel(7, "b.example"), Tunnel(9)}));
    // Both configurations are unchanged, yet both are sent: the health reply no longer names them,
    // so the manager cannot skip them.
    EXPECT_EQ(since(), (V{"GET /api/v1/health", "PUT /api/v1/tunnels/7 b.example", "PUT /api/v1/tunnels/9 tunnel.example"}));

    // One failing entry (its certificate cannot be fetched) keeps neither the later one down
    // nor a withdrawn one running; its failure is returned.
    auto bad = Tunnel(2, "tunnel.example", "https");
    bad.mutable_proxies(0)->set_cert_file("http://127.0.0.1:1/site.crt");
    // The type is unsupported only in the wording of the log line; the tunnel is still sent to the
    // helper.
    auto udp = Tunnel(3, "tunnel.example", "udp");
    auto st = mgr.Apply({bad, udp});
    ASSERT_FALSE(st);
    EXPECT_TRUE(std::string(st.error().What()).starts_with("prepare cert file for proxy web: ")) << st.error().What();
    // No PUT for 2, whose certificate failed, while 7 and 9 are deleted because the push no longer
    // lists them. Only 3 is left as a service.
    EXPECT_EQ(since(), (V{"GET /api/v1/health", "PUT /api/v1/tunnels/3 tunnel.example", "DELETE /api/v1/tunnels/7",
                          "DELETE /api/v1/tunnels/9"}));
    EXPECT_EQ(lines.Count("apply frpc config: server: tunnel.example:7000, proxy[p3]: unsupported type udp"), 1);
    EXPECT_EQ(mgr.ServiceCount(), 1u);

    // An empty list stops everything.
    ASSERT_TRUE(mgr.Apply({}));
    // A single bulk DELETE, with no health check before it.
    EXPECT_EQ(since(), (V{"DELETE /api/v1/tunnels"}));
    EXPECT_EQ(mgr.ServiceCount(), 0u);
    (void)m.Stop();
  });
  // A failed ASSERT above returns from the lambda only, so the variable is restored in that case
  // too.
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace pellora::frpc
