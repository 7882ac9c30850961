// The network-change monitor inside a namespace: address changes on an adapter named like a
// physical one (a veth end called eth0, as in a container) reach the callback once after the
// debounce; changes on a host-side veth, a TUN and a TAP device never do.
//
//   <p>host eth0 198.51.100.2/24 ---- eth0 198.51.100.1/24 <p>peer
//           vethnm0 (veth pair), wan9 (tun), lan7 (tap)
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "p2p-vendral/pkg/netmon/netmon.h"
#include "p2p-vendral/pkg/netmon/netmon_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/eventually.h"

namespace vendral::netmon {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

class NetMonNetns : public ::testing::Test, protected testing::MonitorOnFakeClock {};

TEST_F(NetMonNetns, PhysicalAddressChangesFireOnceVirtualAdaptersNever) {
  if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs host("nmh"), peer("nmp");
  ASSERT_TRUE(host.ok() && peer.ok());
  ASSERT_TRUE(testsupport::Link(host, "eth0", "198.51.100.2/24", peer, "eth0", "198.51.100.1/24"));
  ASSERT_TRUE(host.Ip({"link", "add", "vethnm0", "type", "veth", "peer", "name", "vethnm1"}));
  ASSERT_TRUE(host.Ip({"tuntap", "add", "dev", "wan9", "mode", "tun"}));
  ASSERT_TRUE(host.Ip({"tuntap", "add", "dev", "lan7", "mode", "tap"}));
  for (const char* dev : {"vethnm0", "vethnm1", "wan9", "lan7"}) ASSERT_TRUE(host.Ip({"link", "set", dev, "up"}));

  // The monitor runs in the namespace and reads a sysfs of that namespace (as `ip netns exec`
  // arranges it), in a mount namespace of its own that ends with its threads.
  std::optional<std::map<std::string, std::vector<std::string>>> seen;
  bool mounted = false;
  host.Do([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      return;
    mounted = true;
    if (auto m = getNonLoopbackIPsWithInterfaces()) seen = *m;
    NetworkMonitor::Options o;
    o.clock = &clock_;
    o.onChange = [this] { calls_.fetch_add(1); };
    mon_ = NetworkMonitor::NewNetworkMonitor(o);
    (void)mon_->Start(base::Background());
  });
  ASSERT_TRUE(mounted) << "could not mount a sysfs for the namespace";
  ASSERT_TRUE(seen);
  const std::map<std::string, std::vector<std::string>> onlyEth0 = {{"eth0", {"198.51.100.2"}}};
  EXPECT_EQ(*seen, onlyEth0);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));

  Poll();
  Poll();  // baseline ready

  // Virtual adapters come and go without a notification.
  const std::vector<std::pair<std::string, std::string>> virtuals = {
      {"vethnm0", "10.50.0.1/24"}, {"wan9", "10.60.0.1/24"}, {"lan7", "10.70.0.1/24"}};
  for (const auto& [dev, cidr] : virtuals) ASSERT_TRUE(host.Ip({"addr", "add", cidr, "dev", dev}));
  Poll();
  Poll();
  for (const auto& [dev, cidr] : virtuals) ASSERT_TRUE(host.Ip({"addr", "del", cidr, "dev", dev}));
  Poll();
  Poll();
  Advance(NetworkMonitor::kDownDebounce, 0);  // no notification is pending
  EXPECT_EQ(calls_.load(), 0);

  // A second address on eth0: up at the next poll, one call after the settle delay.
  ASSERT_TRUE(host.Ip({"addr", "add", "198.51.100.3/24", "dev", "eth0"}));
  Poll();
  Advance(NetworkMonitor::kUpSettle, 1);
  ASSERT_TRUE(WaitCalls(1));
  Poll();
  Poll();
  EXPECT_EQ(calls_.load(), 1);

  // It goes again: confirmed by two polls, one call after the debounce.
  ASSERT_TRUE(host.Ip({"addr", "del", "198.51.100.3/24", "dev", "eth0"}));
  Poll();
  Poll();
  Advance(NetworkMonitor::kDownDebounce, 1);
  ASSERT_TRUE(WaitCalls(2));
  Poll();
  (void)mon_->Stop();
  EXPECT_EQ(calls_.load(), 2);
}

}  // namespace
}  // namespace vendral::netmon
