/*
 * Checks the address filters with fixed inputs and exact expected lists, which pins both the
 * selection and its order. Interface lists for usableIPsOf are built by hand; one case asks the
 * real system through getUsableIPs and so tests just a property that does not depend on the
 * machine. The route cases first turn texts into networks with parseVPNCIDRs and then match
 * addresses against them.
 */
#include "p2p-vendral/connection/filter/filter.h"

#include <gtest/gtest.h>

namespace vendral::connection {
namespace {

// Dereferences the parse result unchecked, so it must be given valid IP literals.
base::IP ip(const char* s) { return *base::IP::Parse(s); }

std::vector<std::string> texts(const std::vector<base::IP>& ips) {
  std::vector<std::string> out;
  for (const auto& i : ips) out.push_back(i.String());
  return out;
}

TEST(AddressFilter, InterfaceNames) {
  struct Case {
    const char* name;
    bool skip;
  };
  const Case cases[] = {{"br-lan0", false}, {"BR-LAN", false},       {"br-1a2b", true},
                        {"Docker0", true},  {"tap-windows", true},   {"vEthernet (Default Switch)", true},
                        {"Ethernet", false}, {"tun0", true},         {"utun3", true},
                        {"eth0", false},    {"wlan0", false}};
  for (const auto& c : cases) EXPECT_EQ(shouldSkipInterfaceName(c.name), c.skip) << c.name;
}

TEST(AddressFilter, UsableIPs) {
  const std::vector<InterfaceAddrs> ifaces = {
      {"lo", true, true, {ip("127.0.0.1"), ip("::1")}},
      {"eth0", true, false, {ip("192.168.1.10"), ip("fe80::1"), ip("fd00::5"), ip("169.254.3.4"), ip("ff02::1")}},
      {"eth1", false, false, {ip("10.9.9.9")}},                 // down
      {"docker0", true, false, {ip("172.17.0.1")}},             // skipped by name
      {"vpn0", true, false, {ip("10.66.0.2")}},                 // the TUN adapter, excluded by name
      {"vpn0backup", true, false, {ip("10.77.0.2")}},           // shares the adapter's prefix
      {"wlan0", true, false, {ip("10.66.0.2"), ip("::ffff:10.1.1.1"), ip("2001:db8::7")}},
  };
  auto got = usableIPsOf(ifaces, {"vpn0"}, {"10.66.0.2"});
  EXPECT_EQ(texts(got), (std::vector<std::string>{"192.168.1.10", "fd00::5", "169.254.3.4", "10.1.1.1", "2001:db8::7"}));
}

TEST(AddressFilter, SystemInterfacesCanBeListed) {
  auto got = getUsableIPs({}, {});
  ASSERT_TRUE(got) << got.error().Message();
  // The list may be empty on a machine without a network; the loop then passes without checking
  // anything.
  for (const auto& i : *got) EXPECT_FALSE(i.IsLoopback()) << i.String();
}

TEST(AddressFilter, SanitizeAdvertisableAddresses) {
  EXPECT_TRUE(SanitizeAdvertisableAddresses({}).empty());
  const std::vector<std::string> in = {
      "kcp://0.0.0.0:7001",  "tcp://127.0.0.1:7000", "tcp://[fe80::1]:7000", "tcp://224.0.0.1:7000",
      "tcp://10.0.0.5:7000", "tcp://10.0.0.5:7000",  "ws://10.0.0.5:7002/ws",
      "",                    "10.0.0.6:7000",        "tcp://10.0.0.7",       "://10.0.0.8:1",
      "tcp://",              "tcp://peer.example:7000"};
  EXPECT_EQ(SanitizeAdvertisableAddresses(in),
            (std::vector<std::string>{"tcp://10.0.0.5:7000", "ws://10.0.0.5:7002/ws", "tcp://peer.example:7000"}));
}

TEST(AddressFilter, RouteNetworks) {
  auto nets = parseVPNCIDRs({"192.168.10.0/24", "10.1.2.3", "not-an-address", "", "fd00::/8", "10.0.0.1/33"});
  // Six texts give three networks: the word, the empty text and the /33, too long for IPv4, are
  // dropped without an error.
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].String(), "192.168.10.0/24");
  EXPECT_EQ(nets[1].String(), "10.1.2.3/32");
  EXPECT_EQ(nets[2].String(), "fd00::/8");
  auto masked = parseCIDROrIP("192.168.10.77/24");
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->String(), "192.168.10.0/24");
  auto v6 = parseCIDROrIP("fd00::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Bits(), 128);

  struct Case {
    const char* addr;
    bool inside;
  };
  const Case cases[] = {{"192.168.10.9:5000", true}, {"10.1.2.3:1", true},   {"10.1.2.4:1", false},
                        {"[fd00::9]:80", true},      {"192.168.10.9", true}, {"host.example:80", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(addrInCIDRs(c.addr, nets), c.inside) << c.addr;
  EXPECT_FALSE(addrInCIDRs("192.168.10.9:5000", {}));
}

TEST(AddressFilter, FullAddressesByRoutes) {
  auto nets = parseVPNCIDRs({"192.168.10.0/24", "10.1.2.3"});
  const std::vector<std::string> in = {"tcp://192.168.10.7:7000", "kcp://10.1.2.3:7001", "kcp://10.1.2.4:7001",
                                       "tcp://peer.example:7000", "10.9.9.9:7000", "tcp://10.9.9.9"};
  EXPECT_EQ(filterFullAddrsByCIDRs(in, nets),
            (std::vector<std::string>{"kcp://10.1.2.4:7001", "tcp://peer.example:7000"}));
  EXPECT_EQ(filterFullAddrsByCIDRs(in, {}), in);
  EXPECT_EQ(extractHostFromFullAddr("ws://[fd00::1]:80/x"), std::optional<std::string>("fd00::1"));
  EXPECT_EQ(extractHostFromFullAddr("fd00::1"), std::nullopt);
}

TEST(AddressFilter, ParseAddress) {
  // The second "://" belongs to the rest, since the split is made at the first one.
  auto p = parseAddress("relay://h:1://x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "relay");
  EXPECT_EQ(p->second, "h:1://x");
  auto bad = parseAddress("h:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid address format: h:1");
}

}  // namespace
}  // namespace vendral::connection
