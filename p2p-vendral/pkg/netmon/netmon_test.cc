#include "p2p-vendral/pkg/netmon/netmon.h"
#include "base/mutex.h"
#include "p2p-vendral/pkg/netmon/netmon_test_util.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vendral::netmon {
namespace {

using namespace std::chrono_literals;

base::IP IPOf(const std::string& s) { return *base::IP::Parse(s); }

NetInterface Iface(std::string name, std::vector<std::string> ips, std::vector<uint8_t> mac = {0x52, 0x54, 0, 1, 2, 3},
                   unsigned flags = IFF_UP | IFF_RUNNING) {
  NetInterface i;
  i.index = 1;
  i.mtu = 1500;
  i.name = std::move(name);
  i.hardwareAddr = std::move(mac);
  i.flags = flags;
  for (const auto& ip : ips) i.addrs.push_back(IPOf(ip));
  return i;
}

TEST(NetMonPhysical, NameAndMacRules) {
  struct Case {
    std::string name;
    std::vector<uint8_t> mac;
    bool physical;
  };
  const std::vector<Case> cases = {
      {"eth0", {0x52, 0x54, 0, 1, 2, 3}, true},
      {"Ethernet 2", {0xA4, 0xBB, 0x6D, 1, 2, 3}, true},
      {"vEthernet (WSL)", {0x52, 0x54, 0, 1, 2, 3}, false},
      {"VMware Network Adapter VMnet8", {0x52, 0x54, 0, 1, 2, 3}, false},
      {"Bluetooth Network Connection", {0x52, 0x54, 0, 1, 2, 3}, false},
      {"wg0", {}, false},
      {"docker0", {0x02, 0x42, 0xAC, 1, 2, 3}, false},
      {"veth9a1b", {0x52, 0x54, 0, 1, 2, 3}, false},
      {"eth1", {0x00, 0x15, 0x5D, 1, 2, 3}, false},  // Hyper-V
      {"eth2", {0x08, 0x00, 0x27, 1, 2, 3}, false},  // VirtualBox
      {"eth3", {0x00, 0x00, 0x00, 1, 2, 3}, false},
      {"eth4", {0x00, 0x00}, true},                  // too short for the MAC rule
      {"vmware1", {0x52, 0x54, 0, 1, 2, 3}, true},   // prefixes are case-sensitive
      {"Tun0", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPhysicalInterface(Iface(c.name, {}, c.mac)), c.physical);
  }
}

// A fake /sys/class/net: one folder per device with the files the kernel would show.
class SysClassNet : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("netmon-sys-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Device(const std::string& name, std::optional<int> type, bool tunFlags, bool device) {
    auto dir = root_ / name;
    std::filesystem::create_directories(dir);
    if (type) std::ofstream(dir / "type") << *type << "\n";
    if (tunFlags) std::ofstream(dir / "tun_flags") << "0x1002\n";
    if (device) std::filesystem::create_directories(dir / "device");
  }
  std::filesystem::path root_;
};

TEST_F(SysClassNet, KernelViewDecides) {
  struct Case {
    std::string name;
    std::optional<int> type;
    bool tunFlags, device, physical;
  };
  const std::vector<Case> cases = {
      {"eth0", ARPHRD_ETHER, false, true, true},        // NIC on a bus
      {"lan0", ARPHRD_ETHER, false, false, true},       // namespace or container uplink
      {"wlan0", ARPHRD_ETHER, false, true, true},
      {"wan9", ARPHRD_NONE, true, false, false},        // TUN under a plain name
      {"lan7", ARPHRD_ETHER, true, false, false},       // TAP under a plain name
      {"gre1", ARPHRD_IPGRE, false, false, false},
      {"sit1", ARPHRD_SIT, false, false, false},
      {"uplink", ARPHRD_PPP, false, true, false},
      {"ib0", ARPHRD_INFINIBAND, false, true, true},
      {"ib1", ARPHRD_INFINIBAND, false, false, false},  // neither on a bus nor Ethernet
      {"gone0", std::nullopt, false, false, false},     // type unreadable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device(c.name, c.type, c.tunFlags, c.device);
    EXPECT_EQ(isPhysicalLinuxInterface(Iface(c.name, {}), root_.string()), c.physical);
  }
  // An alias label reads its device's folder; names never leave the folder.
  EXPECT_TRUE(isPhysicalLinuxInterface(Iface("eth0:1", {}), root_.string()));
  Device("x", ARPHRD_ETHER, false, true);
  EXPECT_FALSE(isPhysicalLinuxInterface(Iface("..", {}), root_.string()));
  // The name rules still come first.
  Device("veth0", ARPHRD_ETHER, false, true);
  EXPECT_FALSE(isPhysicalLinuxInterface(Iface("veth0", {}), root_.string()));
}

TEST(NetMonAddresses, KeepsUsableAddressesOfPhysicalAdaptersThatAreUp) {
  const std::vector<NetInterface> table = {
      Iface("eth0", {"192.0.2.10", "fe80::1", "2001:db8::10", "169.254.3.4"}),
      Iface("lo", {"127.0.0.1", "::1"}, {}, IFF_UP | IFF_LOOPBACK),
      Iface("eth1", {"198.51.100.7"}, {0x52, 0x54, 0, 1, 2, 4}, 0),  // down
      Iface("docker0", {"172.17.0.1"}),
      Iface("eth2", {"fe80::2", "169.254.9.9"}),  // only link-local: left out
      Iface("wlan0", {"10.1.2.3"}),
  };
  auto generic = [](const NetInterface& i) { return isPhysicalInterface(i); };
  auto m = getNonLoopbackIPsWithInterfaces([&] { return base::Result<std::vector<NetInterface>>(table); }, generic);
  ASSERT_TRUE(m) << m.error().Message();
  const std::map<std::string, std::vector<std::string>> want = {{"eth0", {"192.0.2.10", "2001:db8::10"}},
                                                                {"wlan0", {"10.1.2.3"}}};
  EXPECT_EQ(*m, want);
  auto all = getNonLoopbackIPs([&] { return base::Result<std::vector<NetInterface>>(table); }, generic);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::set<std::string>(all->begin(), all->end()),
            (std::set<std::string>{"192.0.2.10", "2001:db8::10", "10.1.2.3"}));

  auto failed = getNonLoopbackIPs([] { return base::Result<std::vector<NetInterface>>(base::Fail("no netlink")); },
                                  generic);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no netlink");
}

TEST(NetMonAddresses, ReadsTheSystemsInterfaces) {
  auto ifaces = listNetInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Message();
  auto lo = std::ranges::find(*ifaces, std::string("lo"), &NetInterface::name);
  ASSERT_NE(lo, ifaces->end());
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  EXPECT_GT(lo->index, 0);
  EXPECT_GT(lo->mtu, 0);
  EXPECT_NE(std::ranges::find(lo->addrs, IPOf("127.0.0.1")), lo->addrs.end());
}

// A monitor on a fake clock over an address table the test edits.
class Monitor : public ::testing::Test, protected testing::MonitorOnFakeClock {
 protected:
  void TearDown() override {
    if (mon_) (void)mon_->Stop();
  }

  void Set(std::vector<NetInterface> t) {
    base::MutexLock lk(mu_);
    table_ = std::move(t);
  }
  void Fail(bool f) {
    base::MutexLock lk(mu_);
    failing_ = f;
  }
  // The final count once every notification that is due has run.
  int FinalCalls() {
    (void)mon_->Stop();
    return calls_.load();
  }
  // A new monitor started over `t` (an earlier one is stopped first).
  void Baseline(std::vector<NetInterface> t) {
    if (mon_) (void)mon_->Stop();
    calls_ = 0;
    Set(std::move(t));
    NetworkMonitor::Options o;
    o.clock = &clock_;
    o.onChange = [this] { calls_.fetch_add(1); };
    o.list = [this]() -> base::Result<std::vector<NetInterface>> {
      base::MutexLock lk(mu_);
      if (failing_) return base::Fail("enumeration failed");
      return table_;
    };
    o.isPhysical = [](const NetInterface& i) { return isPhysicalInterface(i); };
    mon_ = NetworkMonitor::NewNetworkMonitor(o);
    ASSERT_TRUE(mon_->Start(base::Background()));
    ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));  // the first tick is scheduled
  }

  base::Mutex mu_;
  std::vector<NetInterface> table_;
  bool failing_ = false;
};

// The addresses at the start are the reference: a change in the first polls (the daemon's
// sessions were made on the addresses before it) is one, not the starting point.
TEST_F(Monitor, TheAddressesAtTheStartAreTheReference) {
  const std::vector<NetInterface> start = {Iface("eth0", {"192.0.2.1"})};
  const std::vector<NetInterface> moved = {Iface("eth0", {"192.0.2.9"})};
  const std::vector<NetInterface> added = {Iface("eth0", {"192.0.2.1", "192.0.2.2"})};
  const struct {
    std::string name;
    bool failAtStart;
    std::vector<NetInterface> first, second;  // what the first two polls see
    int afterFirst, afterSecond;              // notifications each poll starts
  } cases[] = {
      {"unchanged", false, start, start, 0, 0},
      {"replaced before the first poll", false, moved, moved, 1, 0},
      {"added before the first poll", false, added, added, 1, 0},
      {"replaced between the first two polls", false, start, moved, 0, 1},
      {"unreadable at the start: the first poll is the reference", true, moved, moved, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fail(c.failAtStart);
    Baseline(start);
    Fail(false);
    Set(c.first);
    Poll();
    Advance(NetworkMonitor::kUpSettle, c.afterFirst);
    Set(c.second);
    Poll();
    Advance(NetworkMonitor::kUpSettle, c.afterSecond);
    EXPECT_EQ(FinalCalls(), c.afterFirst + c.afterSecond);
  }
}

// Added addresses, alone or in place of others, count at the first poll that sees them, after a
// short settle: an address in place of another needs no confirmation (the old one's sessions
// are dead, and a hub that waited two polls and a debounce kept every peer's traffic away that
// long). A removal alone is confirmed by a second poll and debounced.
TEST_F(Monitor, EachChangeCallsOnceAfterItsDelay) {
  const struct {
    std::string name;
    std::vector<NetInterface> before, after;
    int polls;
    base::Duration delay;
  } cases[] = {
      {"added", {Iface("eth0", {"192.0.2.2"})}, {Iface("eth0", {"192.0.2.2", "192.0.2.3"})}, 1, NetworkMonitor::kUpSettle},
      {"replaced", {Iface("eth0", {"192.0.2.1"})}, {Iface("eth0", {"192.0.2.9"})}, 1, NetworkMonitor::kUpSettle},
      {"one of two removed", {Iface("eth0", {"192.0.2.1"}), Iface("wlan0", {"10.0.0.5"})}, {Iface("eth0", {"192.0.2.1"})},
       2, NetworkMonitor::kDownDebounce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline(c.before);
    Poll();
    Set(c.after);
    for (int i = 0; i < c.polls; i++) Poll();
    Advance(c.delay - 1ms, 1);
    EXPECT_EQ(calls_.load(), 0);
    Advance(1ms, 1);
    ASSERT_TRUE(WaitCalls(1));
    Poll();  // the new set is the reference now
    Poll();
    EXPECT_EQ(FinalCalls(), 1);
  }
}

TEST_F(Monitor, AddressBackAtTheSecondPollIsNoChange) {
  const std::vector<NetInterface> both = {Iface("eth0", {"192.0.2.1", "192.0.2.2"})},
                                   one = {Iface("eth0", {"192.0.2.1"})};
  Baseline(both);
  Set(one);
  Poll();
  Set(both);
  Poll();  // back: the count returns to 0
  Set(one);
  Poll();  // a fresh suspicion, not a confirmation
  Advance(NetworkMonitor::kDownDebounce, 0);
  EXPECT_EQ(FinalCalls(), 0);
}

TEST_F(Monitor, AllAddressesGoneIsDown) {
  Baseline({Iface("eth0", {"192.0.2.1"}), Iface("wlan0", {"10.0.0.5"})});
  Set({});
  Poll();
  Poll();
  Advance(NetworkMonitor::kDownDebounce, 1);
  ASSERT_TRUE(WaitCalls(1));
  EXPECT_EQ(FinalCalls(), 1);
}

TEST_F(Monitor, UpReplacesAPendingDown) {
  Baseline({Iface("eth0", {"192.0.2.1"})});
  Set({});
  Poll();
  Poll(0, NetworkMonitor::kPollPeriod + 1ms);  // down pending until 1 ms after the next tick
  Set({Iface("eth0", {"192.0.2.1"})});
  Poll(1, NetworkMonitor::kPollPeriod - 1ms);  // from nothing back to an address: up, the down is dropped
  Advance(NetworkMonitor::kUpSettle, 1);
  ASSERT_TRUE(WaitCalls(1));
  Advance(NetworkMonitor::kDownDebounce, 0);
  EXPECT_EQ(FinalCalls(), 1);
}

TEST_F(Monitor, VirtualAdaptersAndFailedPollsChangeNothing) {
  Baseline({Iface("eth0", {"192.0.2.1"})});
  Set({Iface("eth0", {"192.0.2.1"}), Iface("docker0", {"172.17.0.1"}), Iface("veth1", {"10.9.0.1"}),
       Iface("eth5", {"10.8.0.1"}, {0x00, 0x50, 0x56, 1, 2, 3})});
  Poll();
  Fail(true);
  Poll();
  Poll();
  Fail(false);
  Set({Iface("eth0", {"192.0.2.1"})});
  Poll();
  Advance(NetworkMonitor::kDownDebounce, 0);
  EXPECT_EQ(FinalCalls(), 0);
}

TEST_F(Monitor, OneAddressOnTwoAdaptersIsNotANewAddressEveryPoll) {
  Baseline({Iface("eth0", {"192.0.2.1"})});
  Set({Iface("eth0", {"192.0.2.1"}), Iface("eth1", {"192.0.2.1"}, {0x52, 0x54, 0, 9, 9, 9})});
  for (int i = 0; i < 4; i++) {
    Poll();
    Advance(NetworkMonitor::kUpSettle, 0);
  }
  EXPECT_EQ(FinalCalls(), 0);
}

}  // namespace
}  // namespace vendral::netmon
