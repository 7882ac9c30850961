/*
 * Exercises the daemon through New with a test node standing in for the controller. The fixture's
 * factory hands out one shared node, so a test fills cfg, builds the daemon, calls it, and then
 * reads the node's counters or the manager it was started with. cfg has to be filled before Build,
 * while the node's errors and canned answers can change between calls. The signal test makes two
 * nodes of its own.
 */
#include "p2p-vendral/v2adiza/daemon.h"

#include <gtest/gtest.h>

#include <csignal>

#include "p2p-vendral/v2adiza/signals.h"
#include "p2p-vendral/v2adiza/test_node.h"

namespace vendral::v2adiza {
namespace {

using testing::ScopedNodeFactory;
using testing::TestNode;

// Sets CanRelay and the relay address away from their defaults, so a route update that wiped them
// would show.
config::PeerConfig Peer(std::string id, std::vector<std::string> addrs, std::vector<config::RouteConfig> routes) {
  config::PeerConfig p;
  p.ID = std::move(id);
  p.Addresses = std::move(addrs);
  p.CanRelay = true;
  p.RelayAddrs = {"tcp://203.0.113.9:54003"};
  p.Routes = std::move(routes);
  return p;
}

// The literals must be valid prefixes, since the parse result is dereferenced directly; a prefix
// given twice keeps the last metric.
RouteTable Routes(std::initializer_list<std::pair<const char*, uint8_t>> in) {
  RouteTable t;
  for (auto [cidr, metric] : in) t[*base::IPPrefix::Parse(cidr)] = metric;
  return t;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<TestNode> node = std::make_shared<TestNode>();
  // Declared after node, so it is destroyed first. Repeated builds in one test share the node, and
  // its counters add up.
  ScopedNodeFactory factory{[this] { return node; }};
  config::Config cfg = config::NewConfig();

  std::shared_ptr<Daemon> Build() {
    auto d = New(&cfg);
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    return d ? *d : nullptr;
  }
  // Needs a built daemon: the manager reaches the node in Start. A missing peer fails the test and
  // yields an empty record.
  config::PeerConfig Stored(const std::string& id) {
    auto p = node->mgr->GetPeerConfig(id);
    EXPECT_TRUE(p) << id;
    return p ? **p : config::PeerConfig{};
  }
};

TEST_F(Fixture, ConstructionFailuresLeaveNoDaemon) {
  EXPECT_EQ(New(nullptr).error().Message(), "config cannot be nil");
  node->start_error = "listen tcp 0.0.0.0:54003: address already in use";
  auto d = New(&cfg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "failed to start controller: listen tcp 0.0.0.0:54003: address already in use");
  EXPECT_EQ(node->stops, 0) << "a controller whose start failed is not stopped again";

  // Replaces the fixture's factory for the rest of the test; a null node gives the fixed text
  // instead of a wrapped error.
  ScopedNodeFactory none{[] { return std::shared_ptr<Node>(); }};
  EXPECT_EQ(New(&cfg).error().Message(), "failed to start controller: controller not available");
  // No directory can be created under /proc, so the load fails even for root, and before any
  // factory is asked for a node.
  auto f = NewFromFile("/proc/no-such-dir/node.yaml");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("failed to load config from /proc/no-such-dir/node.yaml: "))
      << f.error().Message();
}

TEST_F(Fixture, CloseStopsOnceAndWaitReportsNoError) {
  // Close hands this error to its caller, while Wait further down succeeds, because Close
  // completes the daemon with no error.
  node->stop_error = "failed to close TUN";
  auto d = Build();
  ASSERT_TRUE(d);
  auto st = d->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to close TUN");
  EXPECT_TRUE(d->Close()) << "the second close succeeds at once";
  EXPECT_EQ(node->stops, 1);
  EXPECT_TRUE(d->Wait());
  EXPECT_EQ(d->Ping("peer", std::chrono::seconds(1)).error().Message(), "daemon is closed");
  EXPECT_EQ(d->MigrateAll().error().Message(), "daemon is closed");
  EXPECT_EQ(d->ForceMigrateAll().error().Message(), "daemon is closed");
}

TEST_F(Fixture, IdentityDeviceAndStatus) {
  cfg.TUN.Address = "10.7.0.1/24";
  auto d = Build();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->LocalID().empty());
  EXPECT_EQ(d->LocalID(), node->mgr->GetNodeID());
  auto dev = d->Device();
  EXPECT_EQ(dev.Name(), "tun0");
  ASSERT_EQ(dev.Addresses().size(), 1u);
  EXPECT_EQ(dev.Addresses()[0].String(), "10.7.0.1/24") << "host bits kept";

  node->known = {"Relay", "203.0.113.5:54003", {"203.0.113.5:54003"}, "relay-id", "addr", "tcp"};
  auto known = d->GetPeerStatus("known");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->Status, "Relay");
  EXPECT_EQ(known->BestAddr, "203.0.113.5:54003");
  EXPECT_EQ(known->ActiveAddrs, std::vector<std::string>{"203.0.113.5:54003"});
  auto unknown = d->GetPeerStatus("stranger");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Status, "Disconnected");
  EXPECT_TRUE(unknown->BestAddr.empty());
  EXPECT_TRUE(unknown->ActiveAddrs.empty());
  EXPECT_EQ(d->GetPeerStatus("").error().Message(), "peer ID cannot be empty");
  // GetPeerStatus refuses the empty ID, and PeerState turns that failure into the lower-case word;
  // an unknown peer would read "Disconnected".
  EXPECT_EQ(d->PeerState(""), "disconnected");
  EXPECT_EQ(d->PeerState("known"), "Relay");

  node->cm->connections = {"peer-a"};
  EXPECT_EQ(d->ListConnections(), std::vector<std::string>{"peer-a"});
  auto rtt = d->Ping("peer-a", std::chrono::seconds(1));
  ASSERT_TRUE(rtt);
  EXPECT_EQ(*rtt, std::chrono::milliseconds(12));
  EXPECT_EQ(d->Ping("unreachable", std::chrono::seconds(1)).error().Message(), "peer not connected: unreachable");
  EXPECT_TRUE(d->Close());
}

TEST_F(Fixture, DeviceWithoutUsableAddress) {
  for (const char* addr : {"", "10.7.0.1", "not-an-address"}) {
    cfg.TUN.Address = addr;
    auto d = Build();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Device().Addresses().empty()) << addr;
    EXPECT_TRUE(d->Close());
  }
}

TEST_F(Fixture, SetPeerRoutesReplacesOnlyRoutes) {
  cfg.Peers = {Peer("peer-a", {"tcp://198.51.100.2:54001"}, {{"10.1.0.0/16", 1}, {"10.2.0.0/16", 2}}),
               Peer("peer-b", {"tcp://198.51.100.3:54001"}, {{"10.3.0.0/16", 0}})};
  auto d = Build();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->SetPeerRoutes("peer-a", Routes({{"10.1.0.0/16", 5}})));
  auto a = Stored("peer-a");
  EXPECT_EQ(a.Routes, (std::vector<config::RouteConfig>{{"10.1.0.0/16", 5}}));
  EXPECT_EQ(a.Addresses, std::vector<std::string>{"tcp://198.51.100.2:54001"});
  EXPECT_TRUE(a.CanRelay);
  EXPECT_EQ(Stored("peer-b").Routes, (std::vector<config::RouteConfig>{{"10.3.0.0/16", 0}}));

  // A peer not stored yet: a new entry with only its ID and routes.
  ASSERT_TRUE(d->SetPeerRoutes("peer-new", Routes({{"fd00::/64", 255}})));
  auto n = Stored("peer-new");
  EXPECT_EQ(n.Routes, (std::vector<config::RouteConfig>{{"fd00::/64", 255}}));
  EXPECT_TRUE(n.Addresses.empty());
  EXPECT_FALSE(n.CanRelay);
  EXPECT_EQ(d->PeerRoutes().size(), 3u);

  // Earlier calls have already sent updates, so the count is compared with itself rather than with
  // zero.
  size_t before = node->updates.size();
  EXPECT_TRUE(d->SetPeerRoutes("", Routes({{"10.9.0.0/16", 1}})));
  EXPECT_TRUE(d->SetBatchPeerRoutes({}));
  EXPECT_EQ(node->updates.size(), before) << "empty peer ID and empty batch change nothing";

  node->update_error = "controller is not running";
  auto st = d->SetPeerRoutes("peer-a", Routes({{"10.1.0.0/16", 1}}));
  ASSERT_FALSE(st) << "a refused update is reported";
  EXPECT_EQ(st.error().Message(), "controller is not running");
  EXPECT_FALSE(d->SetBatchPeerRoutes({{"peer-a", Routes({{"10.1.0.0/16", 1}})}}));
  EXPECT_TRUE(d->Close());
}

TEST_F(Fixture, BatchRoutesKeepAddressesAndOtherPeers) {
  cfg.Peers = {Peer("peer-a", {"tcp://198.51.100.2:54001"}, {{"10.1.0.0/16", 1}}),
               Peer("peer-b", {"tcp://198.51.100.3:54001"}, {{"10.3.0.0/16", 0}})};
  auto d = Build();
  ASSERT_TRUE(d);
  // Covers a stored peer that is listed, a stored one that is not (peer-b) and a new one with no
  // routes (peer-c).
  ASSERT_TRUE(d->SetBatchPeerRoutes({{"peer-a", Routes({{"10.4.0.0/16", 3}})}, {"peer-c", Routes({})}}));
  auto a = Stored("peer-a");
  EXPECT_EQ(a.Routes, (std::vector<config::RouteConfig>{{"10.4.0.0/16", 3}}));
  EXPECT_EQ(a.Addresses, std::vector<std::string>{"tcp://198.51.100.2:54001"});
  EXPECT_EQ(a.RelayAddrs, std::vector<std::string>{"tcp://203.0.113.9:54003"});
  EXPECT_EQ(Stored("peer-b").Routes, (std::vector<config::RouteConfig>{{"10.3.0.0/16", 0}}));
  EXPECT_TRUE(Stored("peer-c").Routes.empty());

  d->DeletePeerRoutes("peer-b");
  // The deletion removes the whole record, not just its routes, so peer-a and peer-c remain below.
  EXPECT_FALSE(node->mgr->GetPeerConfig("peer-b"));
  d->DeletePeerRoutes("");
  EXPECT_EQ(d->PeerRoutes().size(), 2u);
  EXPECT_TRUE(d->Close());
}

TEST_F(Fixture, RelayListAndMigration) {
  auto d = Build();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->SetRelayList({"tcp://203.0.113.1:18080", "kcp://203.0.113.2:18081"}));
  auto relays = node->mgr->GetRelayConfig()->RelayServers;
  EXPECT_EQ(relays, (std::vector<config::RelayServerConfig>{{"tcp://203.0.113.1:18080", 0},
                                                            {"kcp://203.0.113.2:18081", 0}}));
  EXPECT_EQ(node->relay_updates.back(), relays);
  node->relay_error = "no relay reachable";
  EXPECT_EQ(d->SetRelayList({}).error().Message(), "no relay reachable");

  ASSERT_TRUE(d->ForceMigrateAll());
  EXPECT_EQ(node->kicks, 0) << "no migration pass began";
  // From here a migration changes the start time ForceMigrateAll compares, so the next call kicks
  // once.
  node->cm->migration_starts_pass = true;
  ASSERT_TRUE(d->ForceMigrateAll());
  EXPECT_EQ(node->kicks, 1);
  EXPECT_TRUE(d->MigrateAll());
  EXPECT_TRUE(d->Close());
}

// A signal cancels the process-wide signal context for good, so it runs in a child process.
TEST(DaemonSignal, InterruptStopsEveryDaemon) {
  // This style runs the child by starting the test binary afresh instead of continuing a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 10 to 14 tell which check failed in the child.
  auto body = [] {
    auto clean = std::make_shared<TestNode>();
    auto failing = std::make_shared<TestNode>();
    failing->stop_error = "failed to remove routes";
    std::vector<std::shared_ptr<TestNode>> nodes{clean, failing};
    size_t next = 0;
    ScopedNodeFactory f{[&] { return nodes[next++]; }};
    auto cfg = config::NewConfig();
    auto a = New(&cfg), b = New(&cfg);
    if (!a || !b || !StartSignalWatch()) std::exit(10);
    // The watch must be running by now, or the default action of SIGINT would end the child.
    std::raise(SIGINT);
    auto wa = (*a)->Wait(), wb = (*b)->Wait();
    // A clean stop reports the cancellation itself; a failed one reports the error of Stop
    // instead.
    if (wa || wa.error().Message() != "context canceled") std::exit(11);
    if (wb || wb.error().Message() != "failed to remove routes") std::exit(12);
    // The watch has set closed_, so Close succeeds without a second stop.
    if (!(*a)->Close() || clean->stops != 1 || failing->stops != 1) std::exit(13);
    if (ReceivedSignal() != SIGINT) std::exit(14);
    StopSignalWatch();
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vendral::v2adiza
