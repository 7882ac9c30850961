#include "pkg/rtt.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "tests/support/netns.h"

namespace pellora::pkg {
namespace {

namespace ts = ::vendral::testsupport;

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(GetRtt, AnsweringDroppedAndUnresolvableAddresses) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  ts::NetNs ns("cf-rtt");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
  ns.Do([&] {
    auto up = GetRtt("127.0.0.1");
    ASSERT_TRUE(up.has_value());
    EXPECT_TRUE(AllDigits(*up)) << *up;

    auto bad = GetRtt("cf-no-such-host.invalid");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message().rfind("lookup cf-no-such-host.invalid: ", 0), 0u);
  });
  // Replies dropped: no answer within 300 ms is no number at all.
  ASSERT_TRUE(ts::ExecIn(ns.name(), {"nft", "add", "table", "inet", "cfrtt"}).has_value());
  ASSERT_TRUE(ts::ExecIn(ns.name(), {"nft", "add", "chain", "inet", "cfrtt", "in",
                                     "{ type filter hook input priority 0; }"})
                  .has_value());
  ASSERT_TRUE(
      ts::ExecIn(ns.name(), {"nft", "add", "rule", "inet", "cfrtt", "in", "icmp", "type", "echo-reply", "drop"})
          .has_value());
  ns.Do([&] {
    auto start = std::chrono::steady_clock::now();
    auto dropped = GetRtt("127.0.0.1");
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(*dropped, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  });
}

// A member's echo bound to the tunnel's adapter never leaves by the default route, whether the
// adapter is there without a route of its own (its routes are down) or not there at all; with no
// device it goes wherever the routes say.
TEST(GetRtt, AnEchoBoundToAnAdapterNeverLeavesByTheDefaultRoute) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  ts::NetNs ns("cf-rttdev");
  ASSERT_TRUE(ns.ok());
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"},
           {"addr", "add", "198.51.100.2/24", "dev", "eth0"},
           {"link", "set", "eth0", "up"},
           {"link", "set", "eth0p", "up"},
           {"route", "add", "default", "via", "198.51.100.1"},
           {"link", "add", "tun0", "type", "veth", "peer", "name", "tun0p"},
           {"link", "set", "tun0", "up"},
           {"link", "set", "tun0p", "up"}}) {
    ASSERT_TRUE(ns.Ip(argv)) << argv[0] << " " << argv[1];
  }
  auto nft = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "nft");
    return ts::ExecIn(ns.name(), argv).has_value();
  };
  ASSERT_TRUE(nft({"add", "table", "inet", "cfrttdev"}));
  ASSERT_TRUE(nft({"add", "chain", "inet", "cfrttdev", "out", "{ type filter hook output priority 0; }"}));
  ASSERT_TRUE(nft({"add", "rule", "inet", "cfrttdev", "out", "oifname", "eth0", "icmp", "type", "echo-request", "counter"}));
  auto leftByDefault = [&] {
    const std::string out = ts::Output({"ip", "netns", "exec", ns.name(), "nft", "list", "chain", "inet", "cfrttdev", "out"});
    const auto at = out.find("counter packets ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 16);
  };
  struct Case {
    const char* device;
    int leftByDefault;  // echoes out of eth0 after the case
  };
  for (const Case c : {Case{"tun0", 0}, Case{"tun9", 0}, Case{"", 1}}) {
    SCOPED_TRACE(c.device);
    ns.Do([&] {
      auto r = GetRtt("10.77.0.2", c.device);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, "");  // nothing answers anywhere
    });
    EXPECT_EQ(leftByDefault(), c.leftByDefault);
  }
}

std::string Prefix(const char* tag) { return std::string("cf") + tag + std::to_string(::getpid() % 100000); }

TEST(GetRtt, AReplyAfterTheWaitCountsAsNone) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  if (std::string(LINKEMU_PATH).empty()) GTEST_SKIP() << "built without the link emulator";
  // 250 ms each way: the reply comes 500 ms after the request.
  auto path = ts::LinkPath::Create({Prefix("s"), LINKEMU_PATH, 250, 0});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  ts::InNetns((*path)->A(), [&] {
    auto slow = GetRtt(ts::LinkPath::kAddrB);
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(*slow, "");
  });
}

TEST(GetRtt, ParallelPingsToPeersOfDifferentDelaysEachGetTheirOwn) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  if (std::string(LINKEMU_PATH).empty()) GTEST_SKIP() << "built without the link emulator";
  // 50 ms each way to the far host; the router's near side answers at once.
  auto path = ts::LinkPath::Create({Prefix("p"), LINKEMU_PATH, 50, 0});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  ts::InNetns((*path)->A(), [&] {
    std::vector<std::string> got(20);
    {
      base::TaskGroup tasks;
      for (int i = 0; i < 20; i++) {
        tasks.Go([&, i] { got[i] = GetRtt(i % 2 ? ts::LinkPath::kAddrB : "198.51.100.254").value_or("fail"); });
      }
    }
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(AllDigits(got[i])) << i << ": " << got[i];
      int ms = std::stoi(got[i]);
      if (i % 2) {
        EXPECT_GE(ms, 100) << i;  // a near reply taken for a far one would be fast
        EXPECT_LT(ms, 300) << i;
      } else {
        EXPECT_LT(ms, 100) << i;  // a far reply taken for a near one would be slow
      }
    }
  });
}

// A list pings all its members at once: far and near hosts of both families, a silent address
// and one that cannot be resolved in one call, and each gets its own outcome in its place.
TEST(GetRtts, EachAddressOfOneCallGetsItsOwnOutcome) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  if (std::string(LINKEMU_PATH).empty()) GTEST_SKIP() << "built without the link emulator";
  // 50 ms each way to the far host; the router's near side answers at once.
  auto path = ts::LinkPath::Create({Prefix("m"), LINKEMU_PATH, 50, 0});
  ASSERT_TRUE(path.has_value()) << path.error().What();
  enum Want { kFar, kNear, kNone, kUnresolvable };
  struct Case {
    std::string address;
    Want want;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 3; i++) {
    cases.push_back({ts::LinkPath::kAddrB, kFar});
    cases.push_back({"198.51.100.254", kNear});
    cases.push_back({"::1", kNear});
    cases.push_back({"203.0.113.77", kNone});  // behind the router, nobody's
    cases.push_back({"cf-no-such-host.invalid", kUnresolvable});
  }
  std::vector<std::string> addresses;
  for (const auto& c : cases) addresses.push_back(c.address);
  ts::InNetns((*path)->A(), [&] {
    auto got = GetRtts(addresses);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
      SCOPED_TRACE(cases[i].address + " at " + std::to_string(i));
      if (cases[i].want == kUnresolvable) {
        ASSERT_FALSE(got[i].has_value());
        EXPECT_EQ(got[i].error().Message().rfind("lookup cf-no-such-host.invalid: ", 0), 0u);
        continue;
      }
      ASSERT_TRUE(got[i].has_value()) << got[i].error().Message();
      if (cases[i].want == kNone) {
        EXPECT_EQ(*got[i], "");
        continue;
      }
      ASSERT_TRUE(AllDigits(*got[i])) << *got[i];
      const int ms = std::stoi(*got[i]);
      if (cases[i].want == kFar) {
        EXPECT_GE(ms, 100);  // a near reply taken for a far one would be fast
        EXPECT_LT(ms, 300);
      } else {
        EXPECT_LT(ms, 100);  // a far reply taken for a near one would be slow
      }
    }
  });
}

}  // namespace
}  // namespace pellora::pkg
