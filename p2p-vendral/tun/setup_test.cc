/*
 * Runs the TUN set-up code against a real adapter and a real routing trie, with switches that make
 * single route calls fail. Each namespace case builds a Node, starts it and then compares what the
 * trie, the kernel and the list of added routes say, since these may differ after a refused call.
 * The cases sit in a table that feeds one parameterised test, which needs root and gives each case
 * its own network namespace. The arithmetic on prefixes and metrics is tested apart at the end and
 * needs neither.
 */
#include "p2p-vendral/tun/setup.h"


#include <gtest/gtest.h>

#include "base/mutex.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/routing/router.h"
#include "p2p-vendral/tun/native_tun.h"
#include "p2p-vendral/tun/netns_test_util.h"
#include "tests/support/log_capture.h"

namespace vendral::tun {
namespace {

using testing::HasRoute;
using testing::P;

// Keeps the events emitted to it.
class RecordingEmitter : public types::Emitter {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Emit(types::Event ev) override {
    base::MutexLock lk(mu_);
    events_.push_back(std::move(ev));
    return base::Ok();
  }
  // Hands out a copy made under the lock, so a test can index the result without holding it.
  std::vector<types::Event> Events() {
    base::MutexLock lk(mu_);
    return events_;
  }

 private:
  base::Mutex mu_;
  std::vector<types::Event> events_;
};

// The real adapter, with route calls that a test can make fail and whose deletions it can
// see in order.
class Adapter : public types::TUNManager {
 public:
  NativeTUN real;
  bool fail_add_route = false;
  bool fail_del_route = false;
  // Prefixes in the order their deletion was asked for, refused ones included.
  std::vector<std::string> deleted;

  base::Status AddAddress(const base::IPPrefix& p) override { return real.AddAddress(p); }
  base::Status AddRoute(const base::IPPrefix& p, uint32_t metric) override {
    // Refuses before the kernel is reached, so no route exists afterwards; the text turns up again
    // in the log lines the cases expect.
    if (fail_add_route) return base::Fail("route refused");
    return real.AddRoute(p, metric);
  }
  std::vector<base::IPPrefix> Addresses() override { return real.Addresses(); }
  base::Status Close() override { return real.Close(); }
  base::Status Create(const config::TUNConfig& cfg) override { return real.Create(cfg); }
  base::Status DelAddress(const base::IPPrefix& p) override { return real.DelAddress(p); }
  base::Status DelRoute(const base::IPPrefix& p, uint32_t metric) override {
    // Recorded ahead of the refusal, because the clean-up case checks the order of deletions while
    // all of them fail.
    deleted.push_back(p.String());
    if (fail_del_route) return base::Fail("route busy");
    return real.DelRoute(p, metric);
  }
  base::Status Down() override { return real.Down(); }
  int MTU() override { return real.MTU(); }
  std::string Name() override { return real.Name(); }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return real.Read(b); }
  base::Status Up() override { return real.Up(); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return real.Write(b); }
};

// The name and MTU are valid ones, so a start that fails does so because of the field a case
// spoils.
config::TUNConfig CfgWithAddress(std::string address, std::string name = "vt0") {
  config::TUNConfig c;
  c.Name = std::move(name);
  c.MTU = 1400;
  c.Address = std::move(address);
  return c;
}

// One node's set-up code with its collaborators. The order of the members matters: setup takes
// pointers to tun, router and clock and copies emitter, so it must come after them; it is then
// also destroyed first.
struct Node {
  Adapter tun;
  routing::Router router;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  base::FakeClock clock;
  TUNSetup setup{{&tun, &router, emitter, logger::NewLogger("controller"), &clock}};

  // Prefixes only, as written and in order of addition, duplicates kept; the metric is dropped.
  std::vector<std::string> Added() {
    std::vector<std::string> out;
    for (const auto& r : *setup.AddedRoutes()) out.push_back(r.prefix.String());
    return out;
  }
  // Started with 10.26.0.5/24; every route call works.
  void Start(std::string name = "vt0") { ASSERT_TRUE(setup.StartTUN(CfgWithAddress("10.26.0.5/24", std::move(name)))); }
};

using Strings = std::vector<std::string>;

void CaseStartAddressFamilies() {
  struct Row {
    const char* address;
    std::optional<std::string> broadcast;
  } rows[] = {
      {"10.26.0.5/24", "10.26.0.255"},
      {"10.26.0.5/16", "10.26.255.255"},
      {"172.16.0.1/32", std::nullopt},
      {"fd00:26::5/64", std::nullopt},
  };
  for (const auto& r : rows) {
    Node n;
    ASSERT_TRUE(n.setup.StartTUN(CfgWithAddress(r.address))) << r.address;
    auto b = n.setup.BroadcastAddr();
    EXPECT_EQ(b ? std::optional(b->String()) : std::nullopt, r.broadcast) << r.address;
    if (b) {
      EXPECT_TRUE(n.setup.IsBroadcast(b->Bytes()));
    }
    // In the /32 and IPv6 rows nothing is published, so this also checks that the unset state
    // matches no address.
    EXPECT_FALSE(n.setup.IsBroadcast(base::IP::V4(10, 26, 0, 5).Bytes()));
    auto addrs = testing::LinkAddrs("vt0");
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), r.address), addrs.end()) << r.address;
    EXPECT_NE(testing::Link("vt0")["flags"].dump().find("\"UP\""), std::string::npos);
    auto events = n.emitter->Events();
    // Stops the case here if the count is wrong, since events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    auto ev = std::any_cast<event::EvtTUNAddressChanged>(events[0]);
    EXPECT_EQ(ev.Address, r.address);
    // The set-up code was given this fake clock, so the time can be compared exactly.
    EXPECT_EQ(ev.Time, n.clock.WallNow());
    // The next row creates vt0 again in the same namespace, so the name has to be free by then.
    ASSERT_TRUE(n.tun.Close());
  }
}

void CaseStartFailures() {
  {
    Node n;
    auto st = n.setup.StartTUN(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "TUN config not found");
  }
  {
    Node n;
    // An IPv4 prefix has at most 32 bits, so /33 does not parse; the start fails and no event goes
    // out.
    auto st = n.setup.StartTUN(CfgWithAddress("10.26.0.5/33"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with("invalid TUN address 10.26.0.5/33: ")) << st.error().What();
    EXPECT_TRUE(n.emitter->Events().empty());
  }
  {
    Node n;
    auto cfg = CfgWithAddress("10.26.0.5/24");
    cfg.MTU = 0;
    auto st = n.setup.StartTUN(cfg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with("failed to create TUN interface: failed to set MTU: ")) << st.error().What();
  }
  {
    // No address: created and up, nothing published.
    Node n;
    ASSERT_TRUE(n.setup.StartTUN(CfgWithAddress("")));
    EXPECT_FALSE(n.setup.BroadcastAddr());
    EXPECT_TRUE(n.emitter->Events().empty());
    EXPECT_NE(testing::Link("vt0")["flags"].dump().find("\"UP\""), std::string::npos);
    // With no address configured there is nothing to restore, and the check succeeds.
    EXPECT_TRUE(n.setup.VerifyAndFixTUNAddress(CfgWithAddress("")));
  }
}

void CaseVerifyAndFix() {
  testsupport::LogCapture logs;
  Node n;
  n.Start();
  // The configured prefix is there beside another: nothing changes.
  ASSERT_TRUE(n.tun.AddAddress(P("10.40.0.1/24")));
  ASSERT_TRUE(n.setup.VerifyAndFixTUNAddress(CfgWithAddress("10.26.0.5/24")));
  auto kept = testing::LinkAddrs("vt0");
  // The kernel may give the link an fe80: address by itself, so those are left out of the exact
  // comparison.
  std::erase_if(kept, [](const std::string& a) { return a.starts_with("fe80:"); });
  EXPECT_EQ(kept, (Strings{"10.26.0.5/24", "10.40.0.1/24"}));

  // Lost: every address goes, the configured one comes back, the broadcast is re-published.
  ASSERT_TRUE(n.tun.DelAddress(P("10.26.0.5/24")));
  // Put on with the ip tool and not through the adapter, yet the repair has to list it as present
  // and take it away.
  ASSERT_TRUE(testing::Exec({"ip", "addr", "add", "10.41.0.1/16", "dev", "vt0"}));
  ASSERT_TRUE(n.setup.VerifyAndFixTUNAddress(CfgWithAddress("10.26.0.5/24")));
  auto addrs = testing::LinkAddrs("vt0");
  std::erase_if(addrs, [](const std::string& a) { return a.starts_with("fe80:"); });
  EXPECT_EQ(addrs, Strings{"10.26.0.5/24"});
  EXPECT_EQ(n.setup.BroadcastAddr()->String(), "10.26.0.255");
  EXPECT_EQ(n.emitter->Events().size(), 1u);  // only the start emitted
  // The expected text ends before the closing bracket, which leaves room for a link-local address
  // after these two.
  EXPECT_TRUE(logs.Has("TUN address mismatch after route setup, fixing...: expected=10.26.0.5/24, "
                       "actual=[10.40.0.1/24 10.41.0.1/16"));
  EXPECT_TRUE(logs.Has("TUN address restored: address=10.26.0.5/24"));

  auto st = n.setup.VerifyAndFixTUNAddress(CfgWithAddress("nonsense"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("invalid expected address: ")) << st.error().What();
}

void CaseSetupRoutes() {
  testsupport::LogCapture logs;
  Node n;
  n.Start();
  // An entry from before the call, used below to show that the trie is emptied first.
  ASSERT_TRUE(n.router.AddRoute(P("10.77.0.0/16"), "stale"));
  std::vector<ConfiguredRoute> routes = {
      {"10.1.2.3/16", "peerA", 0},
      {"10.2.0.0/16", "peerB", 5},
      {"not-a-cidr", "peerC", 0},
      {"10.3.0.0/16", "peerD", 0},
  };
  // The call stops at the first prefix that does not parse: the third row fails it, the two before
  // stay installed and the fourth is not reached.
  auto st = n.setup.SetupRoutes(routes);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("invalid CIDR not-a-cidr: ")) << st.error().What();
  // The first two are in place: the trie by network, the system by prefix as written.
  EXPECT_EQ(*n.router.FindRoute(base::IP::V4(10, 1, 9, 9)), "peerA");
  EXPECT_EQ(*n.router.FindRoute(base::IP::V4(10, 2, 9, 9)), "peerB");
  EXPECT_FALSE(n.router.FindRoute(base::IP::V4(10, 3, 9, 9)));
  EXPECT_FALSE(n.router.FindRoute(base::IP::V4(10, 77, 0, 1))) << "the trie was cleared first";
  EXPECT_TRUE(HasRoute("10.1.0.0/16", "vt0", 100));
  EXPECT_TRUE(HasRoute("10.2.0.0/16", "vt0", 5));
  EXPECT_EQ(n.Added(), (Strings{"10.1.2.3/16", "10.2.0.0/16"}));
  EXPECT_TRUE(logs.Has("Setting up routes: count=4"));
  EXPECT_TRUE(logs.Has("Invalid CIDR: cidr=not-a-cidr, error="));

  // A refused system route leaves the trie entry and stays out of the list.
  Node m;
  // The first node still holds vt0 in this namespace, so the second needs another name.
  m.Start("vt1");
  m.tun.fail_add_route = true;
  ASSERT_TRUE(m.setup.SetupRoutes({{"10.5.0.0/16", "peerE", 0}}));
  EXPECT_TRUE(logs.Has("Failed to add system route: cidr=10.5.0.0/16, metric=100, error=route refused"));
  EXPECT_EQ(*m.router.FindRoute(base::IP::V4(10, 5, 0, 1)), "peerE");
  EXPECT_TRUE(m.Added().empty());
}

void CaseSystemRouteBookkeeping() {
  testsupport::LogCapture logs;
  Node n;
  n.Start();
  // The same route is added twice on purpose: the list takes an entry for each successful call and
  // does not merge them.
  for (auto p : {"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16", "10.3.0.0/16"}) n.setup.AddSystemRoute(P(p), 100);
  EXPECT_EQ(n.Added(), (Strings{"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16", "10.3.0.0/16"}));
  n.tun.fail_add_route = true;
  n.setup.AddSystemRoute(P("10.4.0.0/16"), 100);
  EXPECT_EQ(n.Added().size(), 4u);
  n.tun.fail_add_route = false;

  // A removal that fails keeps the route listed, so the stop still deletes it.
  n.tun.fail_del_route = true;
  n.setup.RemoveSystemRoute(P("10.3.0.0/16"), 100);
  EXPECT_EQ(n.Added().back(), "10.3.0.0/16");
  EXPECT_TRUE(logs.Has("Failed to delete system route: cidr=10.3.0.0/16, error=route busy"));
  n.tun.fail_del_route = false;
  n.setup.RemoveSystemRoute(P("10.1.0.0/16"), 100);  // drops the first of the two
  EXPECT_EQ(n.Added(), (Strings{"10.2.0.0/16", "10.1.0.0/16", "10.3.0.0/16"}));

  // The stop deletes last-added first and empties the list even when deletions fail.
  auto before = n.setup.AddedRoutes();
  // Forgets the two deletions asked for above, so that only those of the clean-up are compared.
  n.tun.deleted.clear();
  n.tun.fail_del_route = true;
  n.setup.CleanupRoutes();
  // The exact reverse of the list as it stood, with each entry tried although the one before it
  // failed.
  EXPECT_EQ(n.tun.deleted, (Strings{"10.3.0.0/16", "10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_TRUE(n.Added().empty());
  EXPECT_EQ(before->size(), 3u) << "a reader's snapshot never changes under it";

  // After the adapter closed, the stop's deletions find nothing and succeed.
  Node m;
  m.Start("vt1");
  m.setup.AddSystemRoute(P("10.9.0.0/16"), 100);
  ASSERT_TRUE(m.tun.Close());
  m.setup.CleanupRoutes();
  EXPECT_TRUE(m.Added().empty());
  EXPECT_FALSE(testing::RouteToDst("10.9.0.0/16"));
}

void CaseAddAndRemoveRoute() {
  Node n;
  n.Start();
  // A default-constructed prefix is invalid and is refused, as is an empty peer ID.
  EXPECT_EQ(n.setup.AddRoute(base::IPPrefix(), "peerA", 0).error().What(), "CIDR cannot be nil");
  EXPECT_EQ(n.setup.AddRoute(P("10.6.0.0/16"), "", 0).error().What(), "peer ID cannot be empty");
  EXPECT_EQ(n.setup.RemoveRoute(base::IPPrefix()).error().What(), "CIDR cannot be nil");

  ASSERT_TRUE(n.setup.AddRoute(P("10.6.0.0/16"), "peerA", 0));
  ASSERT_TRUE(n.setup.AddRoute(P("10.7.0.0/16"), "peerB", 7));
  // Makes a second list entry for a route that AddRoute has already listed, to show below that
  // RemoveRoute takes both.
  n.setup.AddSystemRoute(P("10.6.0.0/16"), 100);
  EXPECT_TRUE(HasRoute("10.6.0.0/16", "vt0", 100));
  EXPECT_TRUE(HasRoute("10.7.0.0/16", "vt0", 7));
  EXPECT_EQ(*n.router.FindRoute(base::IP::V4(10, 6, 1, 1)), "peerA");
  EXPECT_EQ(n.Added(), (Strings{"10.6.0.0/16", "10.7.0.0/16", "10.6.0.0/16"}));

  // A failed system deletion keeps the route listed; a successful one drops every entry.
  n.tun.fail_del_route = true;
  // Succeeds although the kernel deletion was refused: the trie entry goes, while all three list
  // entries stay for a later attempt.
  ASSERT_TRUE(n.setup.RemoveRoute(P("10.6.0.0/16")));
  EXPECT_FALSE(n.router.FindRoute(base::IP::V4(10, 6, 1, 1)));
  EXPECT_EQ(n.Added().size(), 3u);
  n.tun.fail_del_route = false;
  ASSERT_TRUE(n.setup.RemoveRoute(P("10.6.0.0/16")));  // already gone from the trie: logged only
  EXPECT_EQ(n.Added(), Strings{"10.7.0.0/16"});
  EXPECT_FALSE(HasRoute("10.6.0.0/16", "vt0", 100));

  // A refused system route still leaves the trie entry; the call succeeds.
  n.tun.fail_add_route = true;
  ASSERT_TRUE(n.setup.AddRoute(P("10.8.0.0/16"), "peerC", 0));
  EXPECT_EQ(*n.router.FindRoute(base::IP::V4(10, 8, 0, 1)), "peerC");
  EXPECT_EQ(n.Added(), Strings{"10.7.0.0/16"});
}

// The names become test name suffixes, for which googletest accepts only letters, digits and
// underscores.
const testing::NetnsCase kSetupCases[] = {
    {"StartAddressFamilies", CaseStartAddressFamilies},
    {"StartFailures", CaseStartFailures},
    {"VerifyAndFix", CaseVerifyAndFix},
    {"SetupRoutes", CaseSetupRoutes},
    {"SystemRouteBookkeeping", CaseSystemRouteBookkeeping},
    {"AddAndRemoveRoute", CaseAddAndRemoveRoute},
};

class TUNSetupNetns : public ::testing::TestWithParam<testing::NetnsCase> {};

TEST_P(TUNSetupNetns, Run) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  // Each case creates an adapter named vt0 and changes routes, so they must not share a namespace
  // with each other or the host.
  testing::RunInFreshNetns(GetParam().run);
}

INSTANTIATE_TEST_SUITE_P(Setup, TUNSetupNetns, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectedBroadcast, Prefixes) {
  struct Row {
    const char* prefix;
    const char* want;  // "" for none
  } rows[] = {
      {"10.26.0.5/24", "10.26.0.255"}, {"10.26.0.5/31", "10.26.0.5"},   {"192.168.7.9/20", "192.168.15.255"},
      {"0.0.0.0/0", "255.255.255.255"}, {"172.16.0.1/32", ""},         {"fd00::1/64", ""},
  };
  for (const auto& r : rows) {
    auto b = DirectedBroadcast(P(r.prefix));
    EXPECT_EQ(b ? b->String() : "", r.want) << r.prefix;
  }
  EXPECT_EQ(SystemRouteMetric(0), 100u);
  EXPECT_EQ(SystemRouteMetric(5), 5u);
}

}  // namespace
}  // namespace vendral::tun
