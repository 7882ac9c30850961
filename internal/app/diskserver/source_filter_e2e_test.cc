// The source filter against real caller addresses: the disk server in one namespace, curl in
// another over a veth. The server holds the own address 10.1.2.3 and a LAN address; the caller
// side holds a member (10.1.2.9), a stranger (10.1.2.10) and a LAN address. IPv4 callers reach
// the dual-stack socket as ::ffff:a.b.c.d, so every IPv4 case also covers the mapped form.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/app/diskserver/disk_server.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace pellora::diskserver {
namespace {

namespace ts = ::vendral::testsupport;

constexpr int kPort = 18090;  // each test has namespaces of its own

class SourceFilterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    const std::string tag = "ds" + std::to_string(getpid());
    server = ts::NetNs::Create(tag + "s").value_or(nullptr);
    caller = ts::NetNs::Create(tag + "c").value_or(nullptr);
    ASSERT_TRUE(server && caller);
    ASSERT_TRUE(ts::Link(*server, "eth0", "10.1.2.3/24", *caller, "eth0", "10.1.2.9/24"));
    ASSERT_TRUE(caller->Ip({"addr", "add", "10.1.2.10/24", "dev", "eth0"}));
    ASSERT_TRUE(server->Ip({"addr", "add", "192.168.77.1/24", "dev", "eth0"}));
    ASSERT_TRUE(caller->Ip({"addr", "add", "192.168.77.2/24", "dev", "eth0"}));
    netdisk::SetDataDir(data.path());
    ds = std::make_unique<DiskServer>(DiskServer::Options{.shareEnabled = [] { return true; }});
    // The listening socket belongs to the namespace it is made in.
    server->Do([&] { ds->StartWebServer(kPort); });
    ASSERT_TRUE(ds->Serving());
  }
  void TearDown() override { ds.reset(); }

  // Status of GET /api/health from `from` (a source address, or "" for the default) in `ns`.
  static std::string Get(const ts::NetNs& ns, const std::string& from, const std::string& host, bool body = false) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name(), "curl", "-sS", "--max-time", "10", "-w",
                                     body ? " %{http_code}" : "%{http_code}"};
    if (!body) argv.insert(argv.end(), {"-o", "/dev/null"});
    if (!from.empty()) argv.insert(argv.end(), {"--interface", from});
    argv.push_back("http://" + host + ":" + std::to_string(kPort) + "/api/health");
    return ts::Output(argv);
  }

  struct Case {
    const char* who;
    bool fromCaller;  // else from the server's own namespace
    const char* from;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"member", true, "10.1.2.9", "10.1.2.3"},       {"stranger", true, "10.1.2.10", "10.1.2.3"},
      {"LAN", true, "192.168.77.2", "192.168.77.1"},  {"own address", false, "10.1.2.3", "10.1.2.3"},
      {"loopback", false, "", "127.0.0.1"},           {"loopback v6", false, "", "[::1]"},
  };
  void Expect(const std::map<std::string, std::string>& want, const char* phase) {
    for (const auto& c : cases) {
      EXPECT_EQ(Get(c.fromCaller ? *caller : *server, c.from, c.host), want.at(c.who)) << phase << ": " << c.who;
    }
  }

  ts::TempDir data;
  std::unique_ptr<ts::NetNs> server, caller;
  std::unique_ptr<DiskServer> ds;
};

TEST_F(SourceFilterE2E, AdmissionFollowsTheNetworkWithoutARestart) {
  Expect({{"member", "403"}, {"stranger", "403"}, {"LAN", "403"}, {"own address", "403"}, {"loopback", "200"},
          {"loopback v6", "200"}},
         "idle");
  EXPECT_EQ(Get(*caller, "192.168.77.2", "192.168.77.1", true), "Forbidden 403");

  ds->Sources().SetNetwork("10.1.2.3/32", {" 10.1.2.9/32 ", "not an address"});
  Expect({{"member", "200"}, {"stranger", "403"}, {"LAN", "403"}, {"own address", "200"}, {"loopback", "200"},
          {"loopback v6", "200"}},
         "joined");

  // A new member list pushed by the cloud: the former member is out, the newcomer in.
  ds->Sources().SetNetwork("10.1.2.3/32", {"10.1.2.10/32"});
  Expect({{"member", "403"}, {"stranger", "200"}, {"LAN", "403"}, {"own address", "200"}, {"loopback", "200"},
          {"loopback v6", "200"}},
         "new list");

  ds->Sources().ClearNetwork();
  Expect({{"member", "403"}, {"stranger", "403"}, {"LAN", "403"}, {"own address", "403"}, {"loopback", "200"},
          {"loopback v6", "200"}},
         "left");
}

}  // namespace
}  // namespace pellora::diskserver
