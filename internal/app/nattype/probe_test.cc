// The parallel probe with detectors the tests script: when it answers, and what it leaves
// running.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/app/nattype/nattype.h"
#include "base/mutex.h"
#include "tests/support/eventually.h"

namespace pellora::nattype {
namespace {

namespace ts = ::vendral::testsupport;

NatTestResult Named(const std::string& nat) {
  NatTestResult r;
  r.nat = nat;
  return r;
}

TEST(Probe, FirstUsableAnswerEndsTheTestAndCancelsTheRest) {
  std::atomic<int> cancelled{0};
  base::Mutex mu;
  std::set<uint16_t> ports;
  std::set<std::string> seen;
  const std::vector<std::string> servers = {"slow-a:1", "fast:2", "slow-b:3"};
  auto r = Probe(servers, std::chrono::minutes(5),
                 [&](const base::Context& ctx, base::UDPConn& conn, size_t pos,
                     const std::string& server) -> base::Result<NatTestResult> {
                   {
                     base::MutexLock lk(mu);
                     ports.insert(conn.LocalPort());
                     seen.insert(std::to_string(pos) + " " + server);
                   }
                   if (server == "fast:2") return Named("Full cone NAT");
                   ctx.Wait();  // a server that never answers
                   cancelled++;
                   return base::Fail("cancelled");
                 });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->nat, "Full cone NAT");
  // The probes still waiting are told to stop, each on its own socket and place in the list.
  EXPECT_TRUE(ts::Eventually([&] { return cancelled.load() == 2; }));
  base::MutexLock lk(mu);
  EXPECT_EQ(ports.size(), 3u);
  EXPECT_EQ(seen, (std::set<std::string>{"0 slow-a:1", "1 fast:2", "2 slow-b:3"}));
}

TEST(Probe, AllFailingRepliesTheFailureOnlyAfterEveryProbeEnded) {
  std::atomic<int> ended{0};
  auto r =
      Probe({"a:1", "b:2", "c:3"}, std::chrono::minutes(5),
            [&](const base::Context&, base::UDPConn&, size_t pos, const std::string&) -> base::Result<NatTestResult> {
              // The later probes end only after the first one did.
              if (pos > 0) ts::Eventually([&] { return ended.load() >= 1; });
              ended++;
              return base::Fail("UDP is blocked");
            });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kAllFailed);
  EXPECT_EQ(ended.load(), 3);
}

TEST(Probe, DeadlineEndsAProbeThatNeverAnswers) {
  std::atomic<bool> cancelled{false};
  auto r =
      Probe({"silent:1"}, std::chrono::milliseconds(100),
            [&](const base::Context& ctx, base::UDPConn&, size_t, const std::string&) -> base::Result<NatTestResult> {
              ctx.Wait();
              cancelled = true;
              return base::Fail("cancelled");
            });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kAllFailed);
  EXPECT_TRUE(ts::Eventually([&] { return cancelled.load(); }));
}

TEST(Probe, EmptyListFails) {
  auto r = Probe({}, std::chrono::seconds(1), [](const base::Context&, base::UDPConn&, size_t, const std::string&) {
    return base::Result<NatTestResult>(Named("x"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kAllFailed);
}

TEST(Detector, RejectsServersWithoutADecimalPort) {
  auto conn = base::ListenUDP(":0");
  ASSERT_TRUE(conn);
  for (const char* server : {"stun.example", "stun.example:", "stun.example:34x8", "stun.example:70000"}) {
    auto r = DetectOne(base::Background(), **conn, server, {});
    EXPECT_FALSE(r) << server;
  }
}

TEST(NatTypeNames, NumbersWithoutANameShowUnknown) {
  EXPECT_EQ(NatTypeName(0), "Test failed");
  EXPECT_EQ(NatTypeName(7), "Port restricted NAT");
  EXPECT_EQ(NatTypeName(8), "Symmetric UDP firewall");
  EXPECT_EQ(NatTypeName(9), "Unknown");
  EXPECT_EQ(NatTypeName(-1), "Unknown");
}

TEST(NatTestResult, JsonCarriesTheAddressOnlyWhenOneWasSeen) {
  NatTestResult r{.ip_family = 1, .ip = "203.0.113.9", .port = 40000, .nat = "Symmetric NAT"};
  EXPECT_EQ(r.ToJson().dump(), R"({"ipFamily":1,"ip":"203.0.113.9","port":40000,"nat":"Symmetric NAT"})");
  NatTestResult firewall;
  firewall.nat = "Symmetric UDP firewall";
  EXPECT_EQ(firewall.ToJson().dump(), R"({"nat":"Symmetric UDP firewall"})");
}

}  // namespace
}  // namespace pellora::nattype
