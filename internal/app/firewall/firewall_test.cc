// The firewall in a network namespace of the test's own, beside a table of the test's that must
// come through byte for byte. Every state is read back with `nft -j` and, for the switches,
// with real traffic from two peers: one on a private range, one on a public documentation range.
#include "internal/app/firewall/firewall.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "pkg/cmd.h"
#include "tests/support/netns.h"

namespace pellora::firewall {
namespace {

namespace ts = ::vendral::testsupport;
using namespace std::chrono_literals;

// A table that is not ours, in the same hook, which nothing here may touch.
const char* kForeignTable =
    "table inet fwkeep {\n"
    "  chain c {\n"
    "    type filter hook input priority -10; policy accept;\n"
    "    ip saddr 203.0.113.0/24 accept comment \"tamselNetRule\"\n"
    "  }\n"
    "  chain o {\n"
    "    ip saddr { 192.168.0.0/16, 10.0.0.0/8 } drop comment \"Tamselicmpv4\"\n"
    "  }\n"
    "}\n";

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    host_ = std::make_unique<ts::NetNs>("fwh");
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(Nft({"-f", "-"}, kForeignTable));
    foreign_ = ts::Output({"ip", "netns", "exec", host_->name(), "nft", "list", "table", "inet", "fwkeep"});
    ASSERT_NE(foreign_.find("fwkeep"), std::string::npos) << foreign_;
  }
  void TearDown() override {
    if (!host_ || foreign_.empty()) return;
    EXPECT_EQ(ts::Output({"ip", "netns", "exec", host_->name(), "nft", "list", "table", "inet", "fwkeep"}), foreign_);
  }

  // nft with the given arguments (and input) inside the host namespace.
  bool Nft(const std::vector<std::string>& args, const std::string& input = "") {
    bool ok = false;
    host_->Do([&] {
      pkg::CmdOptions o;
      if (!input.empty()) o.stdinData = input;
      auto [out, success, st] = pkg::CmdHelper::RunHiddenCommandSuccess("nft", args, o);
      ok = success;
      if (!ok) ADD_FAILURE() << "nft: " << out;
    });
    return ok;
  }
  Table Read(const Options& o = {}) {
    Table t;
    host_->Do([&] {
      auto r = firewall::Nft(o).Read();
      ASSERT_TRUE(r) << r.error().Message();
      t = *r;
    });
    return t;
  }
  template <class F>
  auto In(F f) {
    decltype(f()) r{};
    host_->Do([&] { r = f(); });
    return r;
  }
  static size_t Count(const Table& t, const char* tag) { return t.Tagged(tag).size(); }
  static std::string Policy(const Table& t) {
    const Chain* c = t.FindChain(kChain);
    return c ? c->policy : "";
  }

  FirewallService fw_;
  InsideNetwork inside_;
  std::unique_ptr<ts::NetNs> host_;
  std::string foreign_;
};

TEST_F(FirewallTest, SwitchesReadBackAndLeaveOtherTablesAlone) {
  // Nothing there yet: the firewall reads off and removing the rules is no failure.
  EXPECT_FALSE(In([&] { return fw_.FireWallCheck(); }));
  EXPECT_TRUE(In([&] { return fw_.FireWallClose(); }));
  EXPECT_TRUE(In([&] { return inside_.SetInsideNetwork(false); }));
  EXPECT_FALSE(In([&] { return inside_.GetInsideNetwork(); }));
  EXPECT_FALSE(Read().exists);

  // On twice, and twice at once: one rule of each tag, in the input chain, which accepts.
  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(true); }));
  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(true); }));
  host_->Do([&] {
    std::thread a([&] { EXPECT_TRUE(inside_.SetInsideNetwork(true)); });
    std::thread b([&] { EXPECT_TRUE(inside_.SetInsideNetwork(true)); });
    a.join();
    b.join();
  });
  Table t = Read();
  EXPECT_EQ(Count(t, kAllowRule), 1u);
  EXPECT_EQ(Count(t, kIcmpRule), 1u);
  EXPECT_EQ(Policy(t), "accept");
  EXPECT_EQ(CheckAllowRule(t).failure, "");
  EXPECT_TRUE(In([&] { return inside_.GetInsideNetwork(); }));
  EXPECT_FALSE(In([&] { return fw_.FireWallCheck(); }));

  // The firewall on (twice) keeps the rules and its host accepts stay three; off removes them.
  ASSERT_TRUE(In([&] { return fw_.FireWallOpen(); }));
  ASSERT_TRUE(In([&] { return fw_.FireWallOpen(); }));
  EXPECT_TRUE(In([&] { return fw_.FireWallCheck(); }));
  t = Read();
  EXPECT_EQ(Policy(t), "drop");
  EXPECT_EQ(Count(t, kHostRule), 3u);
  EXPECT_EQ(Count(t, kAllowRule), 1u);
  // Switching the rules while the firewall drops keeps the policy.
  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(false); }));
  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(true); }));
  EXPECT_EQ(Policy(Read()), "drop");

  ASSERT_TRUE(In([&] { return fw_.FireWallClose(); }));
  EXPECT_FALSE(In([&] { return fw_.FireWallCheck(); }));
  t = Read();
  EXPECT_EQ(Policy(t), "accept");
  EXPECT_EQ(Count(t, kHostRule), 0u);
  EXPECT_EQ(Count(t, kIcmpRule), 1u);

  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(false); }));
  t = Read();
  EXPECT_EQ(Count(t, kAllowRule), 0u);
  EXPECT_EQ(Count(t, kIcmpRule), 0u);
  EXPECT_FALSE(In([&] { return inside_.GetInsideNetwork(); }));
}

TEST_F(FirewallTest, CommandFailuresCarryTheirTexts) {
  // nft missing: the firewall reads off, the rules cannot be added or removed.
  Options missing{.nft = "/nonexistent/fw-nft"};
  FirewallService fw(missing);
  InsideNetwork inside(missing);
  EXPECT_FALSE(In([&] { return fw.FireWallCheck(); }));
  EXPECT_FALSE(In([&] { return fw.FireWallOpen(); }));
  auto on = In([&] { return inside.SetInsideNetwork(true); });
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), "规则添加失败");
  auto off = In([&] { return inside.SetInsideNetwork(false); });
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "规则删除失败");
  EXPECT_FALSE(In([&] { return inside.GetInsideNetwork(); }));

  // An "input" chain someone made without a hook: nft refuses the batch, which changes nothing.
  ASSERT_TRUE(Nft({"add table inet tamsel; add chain inet tamsel input"}));
  on = In([&] { return inside_.SetInsideNetwork(true); });
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), "规则执行出错");
  EXPECT_TRUE(Read().rules.empty());
  EXPECT_FALSE(In([&] { return fw_.FireWallCheck(); }));
}

TEST_F(FirewallTest, TamperedAllowRuleFailsItsCheckAndBothRulesGo) {
  struct Case {
    const char* name;
    std::string rule;  // replaces the allow rule
    const char* failure;
  };
  const std::string ranges = "{ 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12 }";
  const std::string tag = " comment \"tamselNetRule\"";
  const Case cases[] = {
      {"verdict drop", "add rule inet tamsel input ip saddr " + ranges + " drop" + tag, "不允许放行的规则"},
      {"two ranges", "add rule inet tamsel input ip saddr { 192.168.0.0/16, 10.0.0.0/8 } accept" + tag, "重复规则"},
      {"another range", "add rule inet tamsel input ip saddr { 192.168.0.0/16, 10.0.0.0/8, 100.64.0.0/10 } accept" + tag,
       "异常规则"},
      {"a second tagged rule",
       "add rule inet tamsel input ip saddr " + ranges + " accept" + tag + "; add rule inet tamsel input ip saddr " + ranges +
           " accept" + tag,
       "重复规则"},
      {"a protocol added", "add rule inet tamsel input ip saddr " + ranges + " tcp dport 22 accept" + tag, "协议被限定"},
      {"outbound", "add chain inet tamsel out { type filter hook output priority 0; }; add rule inet tamsel out ip saddr " +
                       ranges + " accept" + tag,
       "规则方向异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(true); }));
    ASSERT_TRUE(In([&] { return inside_.DelRule(); }));
    ASSERT_TRUE(Nft({c.rule}));
    CheckResult r = CheckAllowRule(Read());
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_FALSE(In([&] { return inside_.GetInsideNetwork(); }));
    Table t = Read();
    EXPECT_EQ(Count(t, kAllowRule), 0u);
    EXPECT_EQ(Count(t, kIcmpRule), 0u);
    (void)Nft({"delete table inet tamsel"});
  }
}

// Two peers: 192.168.50.2 (a private range) and 198.51.100.2 (not one).
class FirewallTrafficTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    priv_ = std::make_unique<ts::NetNs>("fwa");
    pub_ = std::make_unique<ts::NetNs>("fwb");
    ASSERT_TRUE(priv_->ok() && pub_->ok());
    std::string id = std::to_string(::getpid());
    ASSERT_TRUE(ts::Link(*host_, "fwha" + id, "192.168.50.1/24", *priv_, "fwa" + id, "192.168.50.2/24"));
    ASSERT_TRUE(ts::Link(*host_, "fwhb" + id, "198.51.100.1/24", *pub_, "fwb" + id, "198.51.100.2/24"));
    host_->Do([&] {
      auto l = base::ListenTCP("0.0.0.0:7411");
      ASSERT_TRUE(l) << l.error().Message();
      listener_ = *l;
    });
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();
    FirewallTest::TearDown();
  }
  // Whether a ping and a TCP connection from `peer` to `addr` get through. A dropped packet
  // shows only as silence, so each try has a bound.
  std::pair<bool, bool> Reach(const ts::NetNs& peer, const std::string& addr) {
    bool ping = ts::Run({"ip", "netns", "exec", peer.name(), "ping", "-c", "1", "-W", "1", addr}) == 0;
    bool tcp = false;
    peer.Do([&] {
      auto c = base::DialTCP(base::Background(), addr + ":7411", 1s);
      tcp = c.has_value();
      if (c) (void)(*c)->Close();
    });
    return {ping, tcp};
  }
  std::unique_ptr<ts::NetNs> priv_, pub_;
  std::shared_ptr<base::TCPListener> listener_;
};

TEST_F(FirewallTrafficTest, OnlyPrivateRangesPassWhileBothAreOn) {
  using P = std::pair<bool, bool>;
  ASSERT_TRUE(In([&] { return fw_.FireWallOpen(); }));
  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(true); }));
  EXPECT_EQ(Reach(*priv_, "192.168.50.1"), P(true, true));
  EXPECT_EQ(Reach(*pub_, "198.51.100.1"), P(false, false));

  ASSERT_TRUE(In([&] { return inside_.SetInsideNetwork(false); }));
  EXPECT_EQ(Reach(*priv_, "192.168.50.1"), P(false, false));
  EXPECT_EQ(Reach(*pub_, "198.51.100.1"), P(false, false));

  ASSERT_TRUE(In([&] { return fw_.FireWallClose(); }));
  EXPECT_EQ(Reach(*priv_, "192.168.50.1"), P(true, true));
  EXPECT_EQ(Reach(*pub_, "198.51.100.1"), P(true, true));
}

}  // namespace
}  // namespace pellora::firewall
