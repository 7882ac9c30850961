// A daemon on a real adapter in a network namespace of the test's own, its members' routes
// pushed the way the desktop client pushes them while their addresses keep changing. Asked of
// the kernel all the while, the address of a member that did not change must always leave by
// the adapter: a moment without its route sends its packets out by the default route,
// unencrypted.
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "p2p-vendral/core/controller_test_util.h"
#include "base/mutex.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/tun/netns_test_util.h"
#include "p2p-vendral/v2adiza/daemon.h"
#include "shared/rtnl/rtnl.h"
#include "tests/support/eventually.h"

namespace vendral::v2adiza {
namespace {

using core::testing::NewNodeID;
using tun::testing::Exec;
using tun::testing::HasRoute;
using tun::testing::P;

constexpr const char* kTun = "vchurn0";
constexpr int kMembers = 40;
constexpr int kRounds = 3;  // each member but the steady ones moves once a round

// Looks up each address in turn, as fast as the kernel answers, until stopped; counts the
// answers that leave by another link than the adapter, or by none.
class Watcher {
 public:
  Watcher(std::vector<base::IP> addrs, int ifindex) : addrs_(std::move(addrs)), ifindex_(ifindex) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& a : addrs_) {
          auto r = rtnl::Lookup(a);
          if (!r || r->oif != ifindex_) {
            base::MutexLock lk(mu_);
            if (offTun_++ == 0) first_ = fmt::format("{}: {}", a.String(), r ? "oif " + std::to_string(r->oif) : r.error().What());
          }
          ++lookups_;
        }
      }
    });
  }
  ~Watcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Lookups() const { return lookups_; }
  int64_t OffTun() {
    base::MutexLock lk(mu_);
    return offTun_;
  }
  std::string First() {
    base::MutexLock lk(mu_);
    return first_;
  }

 private:
  std::vector<base::IP> addrs_;
  int ifindex_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> lookups_{0};
  base::Mutex mu_;
  int64_t offTun_ = 0;
  std::string first_;
  std::thread thread_;
};

// Members 0 and 1 keep their address; member 1's route alternates between the client's two
// metrics (a route changed in place); member 2's network passes to member 3 and back; every
// other member gets a new address each round, pushed one member at a time.
TEST(RouteChurn, UnchangedMembersNeverLoseTheirTunnelRoute) {
  if (!tun::testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  tun::testing::RunInFreshNetns([] {
    // An underlay with a default route: a lookup that misses the adapter resolves there.
    ASSERT_TRUE(Exec({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lan0"}));
    ASSERT_TRUE(Exec({"ip", "addr", "add", "198.51.100.1/24", "dev", "eth0"}));
    ASSERT_TRUE(Exec({"ip", "link", "set", "eth0", "up"}));
    ASSERT_TRUE(Exec({"ip", "link", "set", "lan0", "up"}));
    ASSERT_TRUE(Exec({"ip", "route", "add", "default", "via", "198.51.100.254"}));

    auto cfg = core::testing::BareConfig(kTun, "10.77.0.1/16");
    auto made = New(&cfg);
    ASSERT_TRUE(made) << made.error().Message();
    auto d = *made;
    base::Mutex logMu;
    int infoLines = 0;
    logger::SetCallbackSink([&](const logger::CallbackRecord& r) {
      base::MutexLock lk(logMu);
      if (r.Level != "debug") ++infoLines;
    });
    const int ifindex = static_cast<int>(::if_nametoindex(kTun));
    ASSERT_NE(ifindex, 0);

    std::vector<std::string> ids;
    for (int i = 0; i < kMembers; ++i) ids.push_back(NewNodeID());
    auto addr = [](int member, int round) { return fmt::format("10.77.{}.{}/32", 1 + round, 10 + member); };
    BatchRoutes batch;
    for (int i = 0; i < kMembers; ++i) batch[ids[i]] = {{P(addr(i, 0)), 100}};
    batch[ids[2]][P("10.90.0.0/24")] = 200;
    ASSERT_TRUE(d->SetBatchPeerRoutes(batch));
    ASSERT_TRUE(HasRoute("10.77.1.10", kTun, 100));

    Watcher watch({*base::IP::Parse("10.77.1.10"), *base::IP::Parse("10.77.1.11"), *base::IP::Parse("10.90.0.7")},
                  ifindex);
    ASSERT_TRUE(testsupport::Eventually([&] { return watch.Lookups() > 0; }));
    int pushes = 0;
    int infoBefore = 0;
    {
      base::MutexLock lk(logMu);
      infoBefore = infoLines;
    }
    for (int round = 1; round <= kRounds; ++round) {
      ASSERT_TRUE(d->SetPeerRoutes(ids[1], {{P(addr(1, 0)), round % 2 ? 200 : 100}}));
      ASSERT_TRUE(d->SetPeerRoutes(ids[round % 2 ? 3 : 2], {{P(addr(round % 2 ? 3 : 2, 0)), 100}, {P("10.90.0.0/24"), 200}}));
      ASSERT_TRUE(d->SetPeerRoutes(ids[round % 2 ? 2 : 3], {{P(addr(round % 2 ? 2 : 3, 0)), 100}}));
      pushes += 3;
      for (int i = 4; i < kMembers; ++i, ++pushes) ASSERT_TRUE(d->SetPeerRoutes(ids[i], {{P(addr(i, round)), 100}}));
    }
    watch.Stop();
    EXPECT_EQ(watch.OffTun(), 0) << "of " << watch.Lookups() << " lookups over " << pushes
                                 << " pushes; the first: " << watch.First();
    {
      base::MutexLock lk(logMu);
      // One line per push (and room for the odd line of the node's own), none per route.
      EXPECT_LE(infoLines - infoBefore, pushes + 10);
    }

    // The kernel holds the routes of the last push and nothing of the ones before.
    std::set<std::string> onTun;
    for (const auto& r : tun::testing::MainRoutes()) {
      if (r.dev == kTun && r.dst.find(':') == std::string::npos) onTun.insert(fmt::format("{} {}", r.dst, r.metric));
    }
    std::set<std::string> want = {fmt::format("10.77.1.11 {}", kRounds % 2 ? 200 : 100), "10.77.1.10 100",
                                  "10.77.1.12 100", "10.77.1.13 100", "10.90.0.0/24 200", "10.77.0.0/16 0"};
    for (int i = 4; i < kMembers; ++i) want.insert(fmt::format("10.77.{}.{} 100", 1 + kRounds, 10 + i));
    EXPECT_EQ(onTun, want);
    // A member deleted takes its routes along; the others stay.
    d->DeletePeerRoutes(ids[5]);
    EXPECT_FALSE(tun::testing::RouteToDst(fmt::format("10.77.{}.{}", 1 + kRounds, 15)));
    EXPECT_TRUE(HasRoute("10.77.1.10", kTun, 100));
    EXPECT_EQ(d->PeerRoutes().size(), static_cast<size_t>(kMembers - 1));
    EXPECT_TRUE(d->Close());
    logger::ClearCallbackSink();
  });
}

}  // namespace
}  // namespace vendral::v2adiza
