/*
 * Checks the interface listing against a network namespace set up by the fixture, so the expected
 * records can be written out in full. SetUp creates the links and addresses, Walk turns the
 * records Entries keeps into short strings, and the fixture's tests compare order, filters and
 * grouping with literal lists. The listing calls run inside ns_->Do because they report the
 * namespace they run in. The last test only cuts strings, so it needs neither root nor a
 * namespace.
 */
#include "shared/netif/netif.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace vendral::netif {
namespace {

namespace ts = ::vendral::testsupport;

// A namespace with loopback up and three bridges (links without ports, no link-local IPv6 of
// their own): d0 up with an IPv4 address, a label with one of its own and an IPv6 address; d1
// down; m0 up and able to multicast.
class NetifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    // Created only after the skip check, so ns_ stays null in a skipped test; gtest does not run
    // the test body after a skip or a fatal failure here.
    ns_ = std::make_unique<ts::NetNs>("netif");
    ASSERT_TRUE(ns_->ok());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "d0", "address", "02:00:00:00:00:01", "type", "bridge"},
             {"link", "set", "d0", "addrgenmode", "none"},
             {"link", "set", "d0", "multicast", "off", "up"},
             {"addr", "add", "10.9.0.1/24", "dev", "d0"},
             {"addr", "add", "10.9.1.1/16", "dev", "d0", "label", "d0:1"},
             {"-6", "addr", "add", "fd00:9::1/64", "dev", "d0", "nodad"},
             {"link", "add", "d1", "type", "bridge"},
             {"link", "set", "d1", "multicast", "off"},
             {"addr", "add", "10.9.2.1/24", "dev", "d1"},
             {"link", "add", "m0", "type", "bridge"},
             {"link", "set", "m0", "addrgenmode", "none"},
             {"link", "set", "m0", "multicast", "on", "up"},
             {"addr", "add", "10.9.3.1/32", "dev", "m0"},
         }) {
      // The commands run in list order and build on each other: a link exists before it is
      // configured, and addrgenmode none comes before the link goes up, which is when the kernel
      // would add a link-local IPv6 address that the expected lists do not hold.
      ASSERT_TRUE(ns_->Ip(args)) << args[0] << " " << args[1] << " " << args[2];
    }
  }

  // name and address text of each record kept, in order ("d0 10.9.0.1/24", "d0 link").
  std::vector<std::string> Walk(const Options& opts) {
    std::vector<std::string> out;
    ns_->Do([&] {
      auto entries = Entries(opts);
      // A failed assertion leaves only the lambda, so Walk then returns an empty list and the
      // caller's comparison fails as well.
      ASSERT_TRUE(entries.has_value()) << entries.error().Message();
      for (const auto& e : *entries) {
        // Some kernels put devices of their own, such as sit0, into each new namespace; the
        // prefixes keep them out of the comparison.
        if (e.name.starts_with("lo") || e.name.starts_with("d") || e.name.starts_with("m")) {
          out.push_back(e.name + " " + (e.IsAddress() ? base::IPPrefix(e.ip, e.bits).String() : "link"));
        }
      }
    });
    return out;
  }

  std::unique_ptr<ts::NetNs> ns_;
};

TEST_F(NetifTest, OptionsChooseRecordsInTheSystemsOrder) {
  struct Case {
    const char* what;
    Options opts;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"every record: links first, then IPv4, then IPv6",
       {},
       {"lo link", "d0 link", "d1 link", "m0 link", "lo 127.0.0.1/8", "d0 10.9.0.1/24", "d0:1 10.9.1.1/16",
        "d1 10.9.2.1/24", "m0 10.9.3.1/32", "lo ::1/128", "d0 fd00:9::1/64"}},
      {"addresses of interfaces that are up, not loopback",
       {.upOnly = true, .skipLoopback = true, .family = Family::IP},
       {"d0 10.9.0.1/24", "d0:1 10.9.1.1/16", "m0 10.9.3.1/32", "d0 fd00:9::1/64"}},
      {"IPv4 of multicast interfaces", {.multicastOnly = true, .family = Family::IPv4}, {"m0 10.9.3.1/32"}},
      {"IPv6 only", {.family = Family::IPv6}, {"lo ::1/128", "d0 fd00:9::1/64"}},
      {"a caller's own test",
       {.family = Family::IPv4, .keep = [](const Entry& e) { return DeviceName(e.name) == "d0"; }},
       {"d0 10.9.0.1/24", "d0:1 10.9.1.1/16"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Walk(c.opts), c.want) << c.what;
  }
}

TEST_F(NetifTest, InterfacesGroupRecordsByName) {
  ns_->Do([&] {
    auto ifaces = Interfaces();
    ASSERT_TRUE(ifaces.has_value()) << ifaces.error().Message();
    auto find = [&](const std::string& name) -> const Interface* {
      auto it = std::find_if(ifaces->begin(), ifaces->end(), [&](const Interface& i) { return i.name == name; });
      return it == ifaces->end() ? nullptr : &*it;
    };
    std::vector<std::string> names;
    for (const auto& i : *ifaces) names.push_back(i.name);
    // d0:1 comes last because its first record is an IPv4 address, and those follow all link
    // records.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "d0", "d1", "m0", "d0:1"}));

    const Interface* d0 = find("d0");
    ASSERT_NE(d0, nullptr);
    EXPECT_TRUE(d0->Up());
    EXPECT_FALSE(d0->Loopback());
    EXPECT_EQ(d0->hardwareAddr, (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));
    ASSERT_EQ(d0->addrs.size(), 2u);
    EXPECT_EQ(d0->addrs[0].String(), "10.9.0.1/24");
    EXPECT_EQ(d0->addrs[1].String(), "fd00:9::1/64");

    // A label has no link record: no hardware address, the device's flags.
    const Interface* label = find("d0:1");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->hardwareAddr.empty());
    EXPECT_TRUE(label->Up());
    EXPECT_EQ(DeviceName(label->name), "d0");

    const Interface* d1 = find("d1");
    ASSERT_NE(d1, nullptr);
    EXPECT_FALSE(d1->Up());
    EXPECT_TRUE(find("lo")->Loopback());
  });
}

TEST(NetifDeviceName, LabelsBelongToTheirDevice) {
  // The name is cut at its first colon: "eth0:web:2" gives "eth0", not "eth0:web", and ":1" gives
  // an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"eth0", "eth0"}, {"eth0:1", "eth0"}, {"eth0:web:2", "eth0"}, {"", ""}, {":1", ""}};
  for (const auto& [name, want] : cases) EXPECT_EQ(DeviceName(name), want) << name;
}

}  // namespace
}  // namespace vendral::netif
