// The NAT test through a real router: a client host, an nftables router and a host running
// Debian's stund on two addresses. Each verdict is checked against Debian's stun client, an
// independent implementation of the same tests, run over the same path.
#include "internal/app/nattype/nattype.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace pellora::nattype {
namespace {

namespace ts = ::vendral::testsupport;

constexpr const char* kPrimary = "203.0.113.1";
constexpr const char* kSecondary = "203.0.113.2";

// What Debian's stun client prints for each verdict, in this system's names.
std::string OracleVerdict(const std::string& out) {
  const std::vector<std::pair<const char*, const char*>> kMap = {
      {"Primary: Open", "Not behind a NAT"},
      {"Independent Mapping, Independent Filter", "Full cone NAT"},
      {"Independent Mapping, Address Dependent Filter", "Restricted NAT"},
      {"Independent Mapping, Port Dependent Filter", "Port restricted NAT"},
      {"Dependent Mapping", "Symmetric NAT"},
      {"Firewall", "Symmetric UDP firewall"},
      {"Blocked or could not reach STUN server", kAllFailed},
  };
  for (const auto& [text, name] : kMap)
    if (out.find(text) != std::string::npos) return name;
  return "unrecognised: " + out;
}

class NatPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    prefix_ = "nt" + std::to_string(getpid());
    ts::LinkPath::Options o;
    o.prefix = prefix_;
    auto path = ts::LinkPath::Create(o);
    ASSERT_TRUE(path) << path.error().Message();
    path_ = std::move(*path);
    ASSERT_TRUE(ts::ExecIn(path_->B(), {"ip", "addr", "add", std::string(kSecondary) + "/24", "dev", "eth0"}));
    auto stund = ts::Process::Start({"ip", "netns", "exec", path_->B(), "stund", "-h", kPrimary, "-a", kSecondary});
    ASSERT_TRUE(stund) << stund.error().Message();
    stund_ = std::move(*stund);
    ASSERT_TRUE(ts::Eventually([&] {
      const std::string socks = ts::Output({"ip", "netns", "exec", path_->B(), "ss", "-Hnlu"});
      return socks.find(std::string(kSecondary) + ":3479") != std::string::npos;
    })) << "stund did not bind its sockets";
  }

  // Router rules: one nftables table of this run, gone with the router's namespace.
  void Router(const std::string& chain_def, const std::string& rule) {
    const std::string table = prefix_;
    ASSERT_TRUE(ts::ExecIn(path_->Router(), {"nft", "add", "table", "ip", table}));
    ASSERT_TRUE(ts::ExecIn(path_->Router(), {"nft", "add", "chain", "ip", table, "c", chain_def}));
    std::vector<std::string> add = {"nft", "add", "rule", "ip", table, "c"};
    for (size_t at = 0, next; at < rule.size(); at = next + 1) {
      next = rule.find(' ', at);
      if (next == std::string::npos) next = rule.size();
      add.push_back(rule.substr(at, next - at));
    }
    ASSERT_TRUE(ts::ExecIn(path_->Router(), add));
  }

  // Our verdict (the reply text: a NAT type name or the failure) and the oracle's.
  std::pair<std::string, std::string> Verdicts(NatTestResult* got = nullptr) {
    Options o;
    o.timeout = std::chrono::seconds(20);
    // Answers cross two veths in well under a millisecond; a second per test is plenty.
    o.timing.window = std::chrono::seconds(1);
    std::string ours;
    ts::InNetns(path_->A(), [&] {
      // A listed server that never answers must not hold the verdict up.
      auto r = DetectNatType({"192.0.2.77:3478", std::string(kPrimary) + ":3478"}, o);
      ours = r ? r->nat : r.error().Message();
      if (r && got) *got = *r;
    });
    const std::string oracle = OracleVerdict(ts::Output({"ip", "netns", "exec", path_->A(), "stun", kPrimary}));
    return {ours, oracle};
  }

  std::string prefix_;
  std::unique_ptr<ts::LinkPath> path_;
  std::unique_ptr<ts::Process> stund_;
};

TEST_F(NatPath, NoNatIsNotBehindANat) {
  NatTestResult r;
  auto [ours, oracle] = Verdicts(&r);
  EXPECT_EQ(ours, "Not behind a NAT");
  EXPECT_EQ(ours, oracle);
  EXPECT_EQ(r.ToJson()["ip"], ts::LinkPath::kAddrA);
  EXPECT_EQ(r.ToJson()["ipFamily"], 1);
  EXPECT_NE(r.port, 0);
}

TEST_F(NatPath, MasqueradeIsPortRestricted) {
  Router("{ type nat hook postrouting priority 100 ; }", "oifname b0 masquerade");
  NatTestResult r;
  auto [ours, oracle] = Verdicts(&r);
  EXPECT_EQ(ours, "Port restricted NAT");
  EXPECT_EQ(ours, oracle);
  EXPECT_EQ(r.ip, "203.0.113.254");  // the router's outer address
}

TEST_F(NatPath, RandomisedMasqueradeIsSymmetric) {
  Router("{ type nat hook postrouting priority 100 ; }", "oifname b0 masquerade random");
  auto [ours, oracle] = Verdicts();
  EXPECT_EQ(ours, "Symmetric NAT");
  EXPECT_EQ(ours, oracle);
}

TEST_F(NatPath, StatefulFilterWithoutNatIsASymmetricFirewall) {
  Router("{ type filter hook forward priority 0 ; }", "iifname b0 ct state new drop");
  NatTestResult r;
  auto [ours, oracle] = Verdicts(&r);
  EXPECT_EQ(ours, "Symmetric UDP firewall");
  EXPECT_EQ(ours, oracle);
  EXPECT_EQ(r.ip, ts::LinkPath::kAddrA);
}

TEST_F(NatPath, DroppedUdpFailsEveryServer) {
  Router("{ type filter hook forward priority 0 ; }", "meta l4proto udp drop");
  auto [ours, oracle] = Verdicts();
  EXPECT_EQ(ours, kAllFailed);
  EXPECT_EQ(ours, oracle);
}

}  // namespace
}  // namespace pellora::nattype
