// Virtual-address clashes with this PC's own interfaces, found at join and re-addressed by the
// cloud double.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "saascliRpc/client.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/session_test_support.h"
#include "tests/support/netns.h"

namespace saascli {
namespace {

namespace ts = ::vendral::testsupport;

// Builds a reply that carries only `msg`, the field the tests here use for both the scripted
// answers and the recorded requests.
cpb::StreamResponse Msg(std::string msg) {
  cpb::StreamResponse r;
  r.set_msg(std::move(msg));
  return r;
}

// Near misses sit beside the matches: "tap3" counts but "tapx" does not, and "tun_a" and "tun-x"
// count while "tunnel" does not. A blank name counts as an ordinary interface.
TEST(ConflictNames, TunLikeInterfaceNames) {
  struct Case {
    const char* name;
    bool tunLike;
  };
  for (const Case& c : {Case{"tun0", true}, Case{"utun3", true}, Case{"tun_a", true}, Case{"tun-x", true},
                        Case{"tap3", true}, Case{"tapx", false}, Case{"wintun0", true},
                        Case{"Wintun Userspace Tunnel", true}, Case{" TamselNet ", true}, Case{"eth0", false},
                        Case{"tunnel", false}, Case{"", false}, Case{"  ", false}}) {
    EXPECT_EQ(isVirtualTUNInterfaceName(c.name), c.tunLike) << c.name;
  }
}

// Interfaces given by the test, as the lister would give them.
networkInterface Iface(std::string name, unsigned flags, std::vector<std::string> cidrs) {
  networkInterface i{std::move(name), flags, {}};
  for (auto& c : cidrs) i.Addrs.push_back(*base::IPPrefix::Parse(c));
  return i;
}

class ConflictTest : public SessionTest {
 protected:
  // The lambda holds its own copy of the list, so the replaced lister stays usable after this call
  // returns. Call it before the join that should see these interfaces.
  void UseInterfaces(std::vector<networkInterface> list) {
    networkInterfacesFn() = [list] { return base::Result<std::vector<networkInterface>>(list); };
  }
  // Starts a join on its own thread (the retry pauses wait on the fake clock).
  std::thread Join(base::Status* out) {
    // Uses `client_` directly, so a test must have called `C()` first. `*out` is written on the
    // new thread and may be read only after that thread is joined.
    return std::thread([this, out] { *out = client_->JointNetwork("u-a"); });
  }
  // The double's record is cumulative over a test, so a caller that wants the requests of one step
  // compares with the count taken before it.
  std::vector<std::string> ConflictRequests() {
    std::vector<std::string> out;
    for (auto& r : double_->Calls("ResolveIPConflict")) out.push_back(r.Request<cpb::StreamResponse>().msg());
    return out;
  }
  // Takes effect only in a test that hands it to the client through `WithClock`.
  base::FakeClock clock_;
};

TEST_F(ConflictTest, ClashesWithTheRealInterfacesOfANamespace) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  // The process id keeps the namespaces of test runs going on at the same time apart.
  ts::NetNs ns("jn" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "jnpeer"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "192.168.1.10/24", "dev", "eth0"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "fd00:1::10/64", "dev", "eth0"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "eth0", "up"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "jnpeer", "up"}));
  const std::vector<std::pair<std::string, std::string>> virt = {
      {"tun0", "172.16.5.1/24"}, {"tap3", "172.16.6.1/24"}, {"wintun0", "172.16.7.1/24"}, {"jndown", "10.8.0.1/24"}};
  int peer = 0;
  for (const auto& [name, cidr] : virt) {
    // veth pairs: dummy links need a module that is not always there.
    ASSERT_TRUE(ns.Ip({"link", "add", name, "type", "veth", "peer", "name", "jnp" + std::to_string(++peer)}));
    ASSERT_TRUE(ns.Ip({"addr", "add", cidr, "dev", name}));
    if (name != "jndown") {
      ASSERT_TRUE(ns.Ip({"link", "set", name, "up"}));
    }
  }
  // Each listing runs inside the namespace; the client's connections stay outside.
  networkInterfacesFn() = [&ns] {
    base::Result<std::vector<networkInterface>> out;
    ns.Do([&] { out = defaultNetworkInterfaces(); });
    return out;
  };
  {
    auto listed = networkInterfacesFn()();
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    // Drops the far ends of the veth pairs: jnp1 to jnp4 and also jnpeer, which begins with the
    // same letters.
    for (auto& i : *listed)
      if (!i.Name.starts_with("jnp")) names.push_back(i.Name);
    // The system's order: by index, as the links were made.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "tun0", "tap3", "wintun0", "jndown"}));
    auto eth0 = std::find_if(listed->begin(), listed->end(), [](auto& i) { return i.Name == "eth0"; });
    EXPECT_TRUE(eth0->Flags & IFF_UP);
    ASSERT_FALSE(eth0->Addrs.empty());
    // The listed address keeps its host part. The "its own adapter" case below depends on that, as
    // it offers exactly this address and expects no clash.
    EXPECT_EQ(eth0->Addrs[0].String(), "192.168.1.10/24");
  }

  struct Case {
    const char* what;
    std::string offered;
    std::vector<std::string> newAddresses;  // the double's answers
    std::string wantIp;                     // "" when the join fails
    std::string error;
    // How many ResolveIPConflict calls this case alone may cause.
    size_t requests;
  };
  const std::string eth0 = "eth0(192.168.1.0/24)";
  std::vector<Case> cases = {
      {"other subnet", "10.8.0.5/24", {}, "10.8.0.5/32", "", 0},
      {"clash, new address fits", "192.168.1.77/24", {"10.9.0.3/24"}, "10.9.0.3/32", "", 1},
      {"clash again", "192.168.1.77/24", {"192.168.1.99/24"}, "",
       "组网子网与本机网卡 " + eth0 + " 网段重叠，换址无法解决，请在管理平台修改组网子网后重试（当前地址 192.168.1.99/24）", 1},
      {"tunnel-like links", "172.16.6.9/24", {}, "172.16.6.9/32", "", 0},
      {"its own adapter", "192.168.1.10/24", {}, "192.168.1.10/32", "", 0},
      {"IPv6 not checked", "fd00:1::77/64", {}, "fd00:1::77/32", "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& client = C();
    const size_t before = ConflictRequests().size();
    double_->SetConflictAddresses(c.newAddresses);
    double_->SetReplyMessage("JoinNetwork", Reply("online", c.offered));
    auto st = client.JointNetwork("u-a");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(client.Cur());
      EXPECT_EQ(client.Cur()->Ip, c.wantIp);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_FALSE(client.Cur());
    }
    auto reqs = ConflictRequests();
    ASSERT_EQ(reqs.size() - before, c.requests);
    if (c.requests > 0) {
      // The index `before` picks this case's first request. It must report the offered address
      // with its prefix length, in exactly this JSON text.
      EXPECT_EQ(reqs[before], R"({"conflict_ip":")" + c.offered + R"(","network_uid":"u-a"})");
    }
    (void)client.Close();
    // The next round must start with a fresh client, not with one that has been closed.
    client_.reset();
  }
}

TEST_F(ConflictTest, AnEmptyAnswerFailsAfterThreeAttemptsHalfASecondApart) {
  UseInterfaces({Iface("eth0", IFF_UP, {"192.168.1.10/24"})});
  C({WithClock(&clock_)});
  // Only spaces, which must be treated like an empty message.
  double_->SetReplyMessage("ResolveIPConflict", Msg("  "));
  double_->SetReplyMessage("JoinNetwork", Reply("online", "192.168.1.77/24"));
  base::Status st;
  std::thread t = Join(&st);
  for (int pause = 1; pause <= 2; ++pause) {
    // Waits until the join thread really sleeps on the fake clock; time advanced before that would
    // not count towards its pause.
    ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(20)));
    EXPECT_EQ(ConflictRequests().size(), static_cast<size_t>(pause));
    clock_.Advance(std::chrono::milliseconds(499));
    // Still asleep after 499 ms, and the one millisecond that follows ends the pause, which pins
    // it to 500 ms.
    EXPECT_EQ(clock_.Sleepers(), 1);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  // Nothing advances the clock any more, so this returns only if no pause follows the third
  // attempt.
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "组网地址 192.168.1.77/24 与本机网卡 eth0(192.168.1.0/24) 网段冲突，且自动更换失败: 服务端未返回新 IP");
  EXPECT_EQ(ConflictRequests().size(), 3u);
  EXPECT_FALSE(client_->Cur());
}

TEST_F(ConflictTest, ThreeReaddressingsThatStillClashGiveUp) {
  UseInterfaces({Iface("lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}),
                 Iface("eth0", IFF_UP, {"192.168.1.10/24"}), Iface("eth1", IFF_UP, {"192.168.2.10/24"}),
                 Iface("eth2", IFF_UP, {"192.168.3.10/24"}), Iface("eth3", IFF_UP, {"192.168.4.10/24"})});
  auto& client = C();
  double_->SetConflictAddresses({"192.168.2.5/24", "192.168.3.5/24", "192.168.4.5/24"});
  double_->SetReplyMessage("JoinNetwork", Reply("online", "192.168.1.77/24"));
  auto st = client.JointNetwork("u-a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "组网子网与本机网卡 eth3(192.168.4.0/24) 网段重叠，请在管理平台修改组网子网后重试（当前地址 192.168.4.5/24）");
  EXPECT_EQ(ConflictRequests().size(), 3u);
}

TEST_F(ConflictTest, AFailingListerNeverBlocksAJoin) {
  // Without a list there is nothing to compare with, so the join must succeed and send no conflict
  // request.
  networkInterfacesFn() = [] { return base::Result<std::vector<networkInterface>>(base::Fail("no netlink")); };
  ASSERT_TRUE(C().JointNetwork("u-a"));
  EXPECT_TRUE(ConflictRequests().empty());
}

TEST_F(ConflictTest, ResolveIPConflictReadsOnlyANewAddress) {
  auto& client = C();
  struct Case {
    const char* what;
    std::string msg;
    std::string want;  // the address, or the failure's start
    bool ok;
  };
  // The address comes back untrimmed, with its leading space. A missing key reads as "no new
  // address", whereas a key holding a number or null is a parse failure.
  for (const Case& c : {Case{"address", R"({"new_ip":" 10.9.0.3/24"})", " 10.9.0.3/24", true},
                        Case{"empty msg", "", "服务端未返回新 IP", false},
                        Case{"no key", "{}", "服务端未返回新 IP", false},
                        Case{"not JSON", "<html>", "解析新 IP 响应失败: 不是有效的 JSON", false},
                        // The JSON library's exception text went into the message.
                        Case{"new_ip a number", R"({"new_ip":7})", "解析新 IP 响应失败: new_ip 不是字符串", false},
                        Case{"new_ip null", R"({"new_ip":null})", "解析新 IP 响应失败: new_ip 不是字符串", false}}) {
    SCOPED_TRACE(c.what);
    double_->SetReplyMessage("ResolveIPConflict", Msg(c.msg));
    auto r = client.ResolveIPConflict("u-a", "192.168.1.77/24");
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  (void)client.Close();
  // `Close` leaves the object alive, so the call is still allowed and must fail with an error of
  // its own.
  auto r = client.ResolveIPConflict("u-a", "192.168.1.77/24");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "client not ready");
}

}  // namespace
}  // namespace saascli
