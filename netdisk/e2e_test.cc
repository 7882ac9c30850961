// Remote callers for real: the disk in one namespace, curl in another, joined by a veth.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "netdisk/mount.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace netdisk {
namespace {

using nlohmann::json;
namespace ts = ::vendral::testsupport;

// Header names and values are held in lower case. Status stays 0 when the output has no newline to
// split at, and body is a discarded value when the reply isn't JSON.
struct CurlReply {
  int status = 0;
  std::string headers;
  json body;
};

// curl run inside `ns`; the reply's status, header block and JSON body.
CurlReply Curl(const std::string& ns, const std::string& method, const std::string& url,
               const std::vector<std::string>& extra = {}) {
  // "-D -" prints the headers ahead of the body on the same output, and -w adds a newline and the
  // status after it, so one string holds the whole reply.
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "curl", "-sS", "-D", "-", "-X", method,
                                   "-w", "\n%{http_code}", "--max-time", "10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // An empty POST carries Content-Length: 0, as browsers send it (the server needs a length).
  if (method == "POST" && extra.empty()) argv.insert(argv.end(), {"--data", ""});
  argv.push_back(url);
  std::string out = ts::Output(argv);
  CurlReply r;
  // The last newline is the one -w wrote, even if the body has newlines of its own: in
  // {"a":1}\n200 the part after it is 200 and the rest is the reply.
  size_t last = out.rfind('\n');
  if (last == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + last + 1);
  out.resize(last);
  size_t sep = out.find("\r\n\r\n");
  // Lowering the case lets tests search for a header however the server spells it. Values are
  // lowered too, so an expected origin must be in lower case to match.
  r.headers = base::ToLower(out.substr(0, sep));
  r.body = json::parse(sep == std::string::npos ? "" : out.substr(sep + 4), nullptr, false);
  return r;
}

// Each test gets its own pair of namespaces and data folder, then calls Serve to choose whether
// sharing is on before sending requests with Remote or Local.
class RemoteCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    // The process ID keeps test processes running side by side from sharing names: process 4242
    // gets nd4242s and nd4242c.
    const std::string tag = "nd" + std::to_string(getpid());
    // A failed creation becomes a null pointer, which the assertion below turns into a test
    // failure.
    server_ns = ts::NetNs::Create(tag + "s").value_or(nullptr);
    client_ns = ts::NetNs::Create(tag + "c").value_or(nullptr);
    ASSERT_TRUE(server_ns && client_ns);
    // Both ends sit in the same /24 network, so they reach each other with no route added.
    ASSERT_TRUE(ts::Link(*server_ns, "eth0", "10.77.0.1/24", *client_ns, "eth0", "10.77.0.2/24"));
  }
  void Serve(bool share) {
    // The old process is let go before a new one starts, because both would use the same port and
    // data folder.
    proc.reset();
    std::vector<std::string> argv = {"ip", "netns", "exec", server_ns->name(), NETDISK_SERVE, "--data", data.path(),
                                     "--port", "18090"};
    if (!share) argv.push_back("--share=off");
    auto p = ts::Process::Start(argv, "ready");
    ASSERT_TRUE(p) << p.error().Message();
    proc = std::move(*p);
  }
  // Runs in the client's namespace, so the server sees the caller as 10.77.0.2.
  CurlReply Remote(const std::string& method, const std::string& target, const std::vector<std::string>& extra = {}) {
    return Curl(client_ns->name(), method, "http://10.77.0.1:18090" + target, extra);
  }
  // Runs beside the server and calls a loopback address. An IPv6 host needs its brackets, as in
  // [::1], to be told apart from the port.
  CurlReply Local(const std::string& method, const std::string& target, const std::string& host = "127.0.0.1") {
    return Curl(server_ns->name(), method, "http://" + host + ":18090" + target);
  }

  ts::TempDir data;
  std::unique_ptr<ts::NetNs> server_ns, client_ns;
  // Declared last so that it is destroyed first, before the namespaces and the data folder it
  // uses.
  std::unique_ptr<ts::Process> proc;
};

TEST_F(RemoteCallers, ShareOffRefusesAllButPreflights) {
  Serve(false);
  const std::string page = std::string("Origin: ") + kPageOrigin;
  auto denied = Remote("GET", "/api/files", {"-H", page});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, json({{"error", "access denied"}}));
  // The refusal carries CORS headers as well, without which a browser would hide the 403 from the
  // page.
  EXPECT_NE(denied.headers.find("access-control-allow-private-network: true"), std::string::npos);
  auto pre = Remote("OPTIONS", "/api/files", {"-H", page});
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find(std::string("access-control-allow-origin: ") + kPageOrigin), std::string::npos);
  // The owner is served: loopback over IPv4 (an IPv4-mapped peer on the dual-stack socket) and IPv6.
  EXPECT_EQ(Local("GET", "/api/records").status, 200);
  EXPECT_EQ(Local("GET", "/api/trash", "[::1]").status, 200);
  EXPECT_EQ(Local("GET", "/api/permissions").body["shared"], false);
}

TEST_F(RemoteCallers, GuardsLocalOnlyAndCORS) {
  Serve(true);
  EXPECT_EQ(Remote("GET", "/api/files").status, 200);
  // These routes stay closed to remote callers even with sharing on, and the error text tells this
  // refusal from the one for a share that is off.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/records"}, {"DELETE", "/api/records"}, {"GET", "/api/trash"},
           {"POST", "/api/trash/restore"}, {"DELETE", "/api/trash"}}) {
    auto r = Remote(method, target);
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(r.body, json({{"error", "local only"}})) << method << " " << target;
  }
  auto mk = Remote("POST", "/api/mkdir?path=from-peer");
  EXPECT_EQ(mk.status, 200);
  // Read locally because records are closed to the peer. The data folder is new, so the one mkdir
  // above is the only record expected.
  auto recs = Local("GET", "/api/records?action=mkdir");
  ASSERT_EQ(recs.body["records"].size(), 1u);
  EXPECT_EQ(recs.body["records"][0]["ip"], "10.77.0.2");
  // CORS headers on error replies too; any page but the client's own, a member's or a LAN
  // page's included, is refused in the disk's JSON, without CORS headers, its preflight too.
  auto miss = Remote("GET", "/api/files?path=nope", {"-H", std::string("Origin: ") + kPageOrigin});
  EXPECT_EQ(miss.status, 404);
  EXPECT_NE(miss.headers.find(std::string("access-control-allow-origin: ") + kPageOrigin), std::string::npos);
  for (const char* origin : {"https://example.com", "http://10.77.0.2", "http://192.168.1.50"}) {
    for (const char* method : {"GET", "OPTIONS", "DELETE"}) {
      // No p.txt exists yet, so a 403 rather than a 404 shows that the origin is judged before the
      // file is looked up.
      auto r = Remote(method, "/api/file?path=p.txt", {"-H", std::string("Origin: ") + origin});
      EXPECT_EQ(r.status, 403) << origin << " " << method;
      EXPECT_EQ(r.body, json({{"error", "origin not allowed"}})) << origin << " " << method;
      // The shared prefix catches every allow header at once, not just the one for origins.
      EXPECT_EQ(r.headers.find("access-control-allow"), std::string::npos) << origin << " " << method;
    }
  }
  // A remote upload through the guards, its task visible without a guard.
  auto init = Remote("POST", "/api/upload/init", {"-H", "Content-Type: application/json", "--data", R"({"name":"p.txt","size":3})"});
  // Must stop here on failure, since the next line reads the task ID from this reply.
  ASSERT_EQ(init.status, 200);
  const std::string id = init.body["taskId"];
  EXPECT_EQ(Remote("POST", "/api/tasks/" + id + "/resume").status, 200);
  // Three bytes fit in chunk 0, so this one request carries the whole file.
  EXPECT_EQ(Remote("POST", "/api/upload/chunk?taskId=" + id + "&index=0", {"--data-binary", "abc"}).status, 200);
  EXPECT_EQ(Remote("POST", "/api/upload/complete?taskId=" + id).body, json({{"file", "p.txt"}}));
  EXPECT_EQ(ts::ReadAll(data.path() + "/files/p.txt"), "abc");
}

}  // namespace
}  // namespace netdisk
