/*
 * Checks that a MAC is given only when an interface holds the address and has a real hardware
 * address. The first test gathers cases that must all give an empty string. The second links two
 * network namespaces, so that a real TCP probe has to find the interface it leaves by.
 */
#include "saascliRpc/mac.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/net.h"
#include "tests/support/netns.h"

namespace saascli {
namespace {

using vendral::testsupport::NetNs;

TEST(MacTest, LoopbackAndUnknownAddressesGiveNoMac) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  std::string open = (*ln)->Addr();
  (void)(*ln)->Close();
  struct Case {
    const char* what;
    std::string result;
  } cases[] = {
      {"address of no interface", HardwareAddrForIP("203.0.113.77")},
      {"not an address", HardwareAddrForIP("nonsense")},
      {"loopback (all-zero hardware address)", HardwareAddrForIP("127.0.0.1")},
      {"probe that cannot connect", MacForAddress(base::Background(), open)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, "") << c.what;
}

TEST(MacTest, ProbeNamesTheInterfaceItsConnectionLeavesBy) {
  if (!vendral::testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  std::string tag = std::to_string(getpid());
  NetNs client("cca" + tag), cloud("ccb" + tag);
  ASSERT_TRUE(client.ok() && cloud.ok());
  ASSERT_TRUE(vendral::testsupport::Link(client, "eth0", "198.51.100.2/24", cloud, "eth0", "198.51.100.1/24"));
  ASSERT_TRUE(client.Ip({"link", "set", "eth0", "address", "02:00:5e:10:20:3a"}));
  // Declared outside the block so the listener outlives it; its socket stays in the cloud
  // namespace where it was opened.
  std::shared_ptr<base::Listener> ln;
  cloud.Do([&] {
    auto l = base::ListenTCP("198.51.100.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    ln = *l;
  });
  ASSERT_TRUE(ln);
  std::string mac;
  client.Do([&] { mac = MacForAddress(base::Background(), ln->Addr()); });
  EXPECT_EQ(mac, "02:00:5e:10:20:3a");
  // Inside the namespace, an address no interface holds still gives none.
  client.Do([&] { mac = HardwareAddrForIP("198.51.100.9"); });
  EXPECT_EQ(mac, "");
  (void)ln->Close();
}

}  // namespace
}  // namespace saascli
