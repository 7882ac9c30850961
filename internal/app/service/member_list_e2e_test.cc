// The member list over two real core daemons, each supervised as the client runs it, in
// namespaces joined through a router that delays each way by 20 ms:
//
//   a: eth0 198.51.100.1, tun0 10.77.0.1/24, the peer directory on :8000
//   b: eth0 203.0.113.1,  tun0 10.77.0.2/24
//
// The list is built for a: b is reached directly with the router's delay as its round trip; a
// member whose node id a's daemon does not know shows a failed connection, and its address
// (inside tun0's subnet, no one answers) shows no echo.
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "internal/app/service/member_list_service.h"
#include "internal/app/service/service_test_support.h"
#include "internal/app/vendral/adapter.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/manager_log.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "shared/keys/keys.h"
#include "pkg/rtt.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/peer_directory.h"

namespace pellora::service {
namespace {

namespace ts = ::vendral::testsupport;
using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

struct Key {
  std::string priv, id;
};
Key NewKey() {
  auto kp = ::vendral::crypto::GenerateKeyPair();
  EXPECT_TRUE(kp);
  return {::vendral::crypto::PrivateKeyToBase58(kp->private_key), ::vendral::crypto::NodeIDFromPublicKey(kp->public_key)};
}

// One supervised core daemon program in a namespace and the node it runs. Every control call
// is made from inside the namespace, where the program's port is.
struct Node {
  std::string ns;
  Key key;
  std::unique_ptr<vendral::Manager> manager;
  std::unique_ptr<vendral::Client> client;
  vendral::DaemonAdapter adapter;

  void In(const std::function<void()>& fn) const { ts::InNetns(ns, fn); }
};

// The attachment the cloud session reads, over the daemon adapter, reached in the namespace.
class NsDaemon : public saascli::Daemon {
 public:
  explicit NsDaemon(const Node& n) : n_(n) {}
  std::shared_ptr<saascli::DeviceInfo> Device() override { return nullptr; }
  std::string LocalID() override {
    std::string id;
    n_.In([&] { id = n_.adapter.LocalID(); });
    return id;
  }
  base::Result<saascli::PeerStatusResult> PeerStatus(const std::string& peerId) override {
    base::Result<vendral::PeerStatusResult> r = base::Fail("not asked");
    n_.In([&] { r = n_.adapter.PeerStatus(peerId); });
    if (!r) return std::unexpected(r.error());
    return saascli::PeerStatusResult{r->status, r->best_addr, r->active_addrs};
  }
  base::Result<std::vector<std::string>> Connections() override {
    base::Result<std::vector<std::string>> r = base::Fail("not asked");
    n_.In([&] { r = n_.adapter.Connections(); });
    return r;
  }

 private:
  const Node& n_;
};

class MemberListE2E : public CloudFixture {
 protected:
  void SetUp() override {
    if (!ts::CanUseTun()) GTEST_SKIP() << "needs root, ip netns and /dev/net/tun";
    CloudFixture::SetUp();
    auto lp = ts::LinkPath::Create({.prefix = fmt::format("mb{}", ::getpid()), .linkemu = LINKEMU_PATH, .delay_ms = 20});
    ASSERT_TRUE(lp) << lp.error().What();
    path_ = std::move(*lp);
    dir_ = std::make_unique<ts::PeerDirectory>(path_->A(), ts::LinkPath::kAddrA, 8000);
    ASSERT_TRUE(dir_->ok());
    vendral::CoreLogger().SetLogDir(tmp_ / "logs");
    a_.ns = path_->A();
    b_.ns = path_->B();
    ASSERT_NO_FATAL_FAILURE(Start(a_, "10.77.0.1/24"));
    ASSERT_NO_FATAL_FAILURE(Start(b_, "10.77.0.2/24"));
  }
  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (n->client) n->In([&] { n->client->Close(); });
      if (n->manager) (void)n->manager->Stop();
    }
    dir_.reset();
    path_.reset();
    CloudFixture::TearDown();
  }

  void Start(Node& n, const std::string& tun) {
    n.key = NewKey();
    n.In([&] {
      n.manager = std::make_unique<vendral::Manager>(VENDRAL_SUBPROCESS_BIN, tmp_ / "logs");
      ASSERT_TRUE(vendral::testenv::StartDaemon(*n.manager, 18080));
      n.client = vendral::Client::NewClient(*n.manager, tmp_ / "logs");
      auto h = n.client->CreateDaemon(json{
          {"private_key", n.key.priv},
          {"tun", {{"name", "tun0"}, {"mtu", 1400}, {"address", tun}}},
          {"relay", {{"enabled", false}, {"relay_servers", json::array()}}},
          {"nat", {{"enabled", false}}},
          {"upnp", {{"enabled", false}}},
          {"transports", {{"tcp", {{"enabled", true}, {"port", 51000}}}, {"kcp", {{"enabled", false}}},
                          {"websocket", {{"enabled", false}}}}},
          {"provider", {{"enabled", true}, {"base_url", fmt::format("http://{}:8000", ts::LinkPath::kAddrA)}}}});
      ASSERT_TRUE(h) << h.error().What();
      n.adapter.SetClient(n.client.get());
      n.adapter.SetHandle(*h);
    });
  }
  void Route(const Node& from, const Node& to, const std::string& addr) {
    from.In([&] {
      auto st = from.client->SetPeerRoutes(from.adapter.Handle(), to.key.id, {{addr, 0}});
      ASSERT_TRUE(st) << st.error().What();
    });
  }

  ts::TempDir tmp_;
  std::unique_ptr<ts::LinkPath> path_;
  std::unique_ptr<ts::PeerDirectory> dir_;
  Node a_, b_;
};

TEST_F(MemberListE2E, DirectPeerWithItsRoundTripAndAPeerTheDaemonDoesNotKnow) {
  Route(a_, b_, "10.77.0.2/32");
  Route(b_, a_, "10.77.0.1/32");
  auto attached = std::make_shared<NsDaemon>(a_);
  auto direct = [&] {
    auto st = attached->PeerStatus(b_.key.id);
    return st && st->Status == "P2P";
  };
  ASSERT_TRUE(ts::Eventually(direct, 90s)) << "a never reached b directly";

  auto cur = Join("10.77.0.1/32");
  cur->SetDaemon(attached);
  cpb::GetNetworkMapResponse map;
  const Key ghost = NewKey();
  (*map.mutable_members())["node-a"] = Online("a", "10.77.0.1/24", a_.key.id);
  (*map.mutable_members())["node-b"] = Online("b", "10.77.0.2/24", b_.key.id);
  (*map.mutable_members())["node-g"] = Online("ghost", "10.77.0.9/24", ghost.id);
  double_->SetReplyMessage("GetNetworkMap", map);

  NetListService s({.state = [] { return 2; },
                    .rtt = [&](const std::vector<std::string>& ips, const std::string& dev) {
                      std::vector<base::Result<std::string>> r;
                      a_.In([&] { r = pkg::GetRtts(ips, dev); });
                      return r;
                    },
                    .adapter_name = [] { return std::string("tun0"); }});
  // One echo with 300 ms to answer: on a loaded machine the mesh's two daemons can take longer,
  // and the row's rtt is empty until a later refresh's echo comes back in time.
  decltype(s.GetNetList()) r;
  ASSERT_TRUE(ts::Eventually([&] {
    r = s.GetNetList();
    return r.Code == 1 && r.Date.size() == 3u && !r.Date[1].value("rtt", "").empty();
  }, 60s)) << r.Msg << " " << r.Date.dump();
  EXPECT_TRUE(r.Date[0]["local"].get<bool>());
  EXPECT_EQ(r.Date[0]["rtt"], "");

  const auto& peer = r.Date[1];
  EXPECT_EQ(peer["ip"], "10.77.0.2/24");
  EXPECT_EQ(peer["mode"], "直连");
  EXPECT_TRUE(peer["linkStatus"].get<bool>());
  const int rtt = std::stoi(peer["rtt"].get<std::string>());
  EXPECT_GE(rtt, 40) << "the router delays 20 ms each way";
  EXPECT_LT(rtt, 300);

  const auto& g = r.Date[2];
  EXPECT_EQ(g["mode"], "连接失败");
  EXPECT_FALSE(g["linkStatus"].get<bool>());
  EXPECT_EQ(g["rtt"], "");  // the echo goes into tun0 and nothing answers
}

// A list taken before a's daemon has a session to b (as right after a reconnect or a restart of
// the daemon): b's card reads 连接失败 then, and 直连 at the first list after the daemon has the
// session, with no time passing on the list's clock (the hold of the link modes plays no part).
TEST_F(MemberListE2E, ACardTurnsDirectAtTheFirstListAfterTheSessionIsUp) {
  auto attached = std::make_shared<NsDaemon>(a_);
  auto cur = Join("10.77.0.1/32");
  cur->SetDaemon(attached);
  cpb::GetNetworkMapResponse map;
  (*map.mutable_members())["node-a"] = Online("a", "10.77.0.1/24", a_.key.id);
  (*map.mutable_members())["node-b"] = Online("b", "10.77.0.2/24", b_.key.id);
  double_->SetReplyMessage("GetNetworkMap", map);

  // The echo is not what this case is about: answered at once, so each list is quick.
  NetListService s({.state = [] { return 2; }, .clock = &clock_,
                    .rtt = [](const std::vector<std::string>& ips, const std::string&) {
                      return std::vector<base::Result<std::string>>(ips.size(), std::string("1"));
                    },
                    .adapter_name = [] { return std::string("tun0"); }});
  auto modeOfB = [&] {
    auto r = s.GetNetList();
    if (r.Code != 1 || r.Date.size() != 2u) return r.Msg + " " + r.Date.dump();
    return r.Date[1]["mode"].get<std::string>();
  };
  ASSERT_EQ(modeOfB(), "连接失败");

  Route(a_, b_, "10.77.0.2/32");
  Route(b_, a_, "10.77.0.1/32");
  ASSERT_TRUE(ts::Eventually([&] {
    auto st = attached->PeerStatus(b_.key.id);
    return st && st->Status == "P2P";
  }, 90s)) << "a never reached b directly";
  EXPECT_EQ(modeOfB(), "直连");
}

}  // namespace
}  // namespace pellora::service
