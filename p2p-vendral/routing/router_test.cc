#include "p2p-vendral/routing/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace vendral::routing {
namespace {

base::IPPrefix P(std::string_view s) {
  auto p = base::IPPrefix::Parse(s);
  EXPECT_TRUE(p.has_value()) << s;
  return *p;
}

base::IP A(std::string_view s) {
  auto ip = base::IP::Parse(s);
  EXPECT_TRUE(ip.has_value()) << s;
  return *ip;
}

// Empty text: the lookup must fail with "no route found for <ip>".
void ExpectRoutes(Router& r, const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [ip, want] : cases) {
    SCOPED_TRACE(ip);
    auto got = r.FindRoute(A(ip));
    if (want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), "no route found for " + A(ip).String());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(RouterTest, LongestPrefixWins) {
  Router r;
  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
  ASSERT_TRUE(r.AddRoute(P("10.1.0.0/16"), "B"));
  ASSERT_TRUE(r.AddRoute(P("fd00::/64"), "D"));
  ASSERT_TRUE(r.AddRoute(P("fd00::1/128"), "E"));
  ASSERT_TRUE(r.AddRoute(P("10.1.2.3/32"), "H"));
  ExpectRoutes(r, {
                      {"10.1.2.4", "B"},
                      {"10.1.2.3", "H"},
                      {"::ffff:10.1.2.3", "H"},  // the mapped form finds the IPv4 routes
                      {"::ffff:10.2.0.1", "A"},
                      {"10.2.0.1", "A"},
                      {"11.0.0.1", ""},
                      {"fd00::2", "D"},
                      {"fd00::1", "E"},
                      {"fd00:0:0:1::1", ""},
                      {"::a01:203", ""},  // 10.1.2.3 in the old IPv4-compatible form is not IPv4
                  });
}

TEST(RouterTest, DefaultRoutesOfEachFamily) {
  Router r;
  ASSERT_TRUE(r.AddRoute(P("0.0.0.0/0"), "A"));
  ExpectRoutes(r, {{"1.2.3.4", "A"}, {"255.255.255.255", "A"}, {"2001:db8::1", ""}, {"::", ""}});
  // ::/0 sits above the IPv4 branch and catches what has no longer match, IPv4 included.
  ASSERT_TRUE(r.AddRoute(P("::/0"), "C"));
  ExpectRoutes(r, {{"1.2.3.4", "A"}, {"2001:db8::1", "C"}, {"::", "C"}});
  ASSERT_TRUE(r.RemoveRoute(P("0.0.0.0/0")));
  ExpectRoutes(r, {{"1.2.3.4", "C"}, {"2001:db8::1", "C"}});
}

TEST(RouterTest, AddingAPrefixAgainReplacesItsPeer) {
  Router r;
  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "B"));
  auto routes = r.ListRoutes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].PeerID, "B");
  EXPECT_EQ(routes[0].Metric, 0);
  ExpectRoutes(r, {{"10.9.9.9", "B"}});
}

TEST(RouterTest, RemoveRoute) {
  Router r;
  auto missing = r.RemoveRoute(P("10.0.0.0/8"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "route not found: 10.0.0.0/8");

  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
  missing = r.RemoveRoute(P("10.1.0.0/16"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "route not found: 10.1.0.0/16");
  ExpectRoutes(r, {{"10.1.0.1", "A"}});

  // Removing an inner route keeps the longer one below it, and the other way round.
  ASSERT_TRUE(r.AddRoute(P("10.1.0.0/16"), "B"));
  ASSERT_TRUE(r.RemoveRoute(P("10.0.0.0/8")));
  ExpectRoutes(r, {{"10.1.0.1", "B"}, {"10.2.0.1", ""}});
  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
  ASSERT_TRUE(r.RemoveRoute(P("10.1.0.0/16")));
  ExpectRoutes(r, {{"10.1.0.1", "A"}});

  // The last route gone, the table is empty; a second removal fails.
  ASSERT_TRUE(r.RemoveRoute(P("10.0.0.0/8")));
  ExpectRoutes(r, {{"10.1.0.1", ""}, {"10.0.0.1", ""}});
  EXPECT_TRUE(r.ListRoutes().empty());
  EXPECT_FALSE(r.RemoveRoute(P("10.0.0.0/8")).has_value());
  // The table is still usable.
  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
  ExpectRoutes(r, {{"10.1.0.1", "A"}});
}

TEST(RouterTest, ListRoutesLongestFirstWithPrefixesAsGiven) {
  Router r;
  ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
  ASSERT_TRUE(r.AddRoute(P("fd00::/64"), "C"));
  ASSERT_TRUE(r.AddRoute(P("10.1.2.3/16"), "B"));  // host bits are kept as written
  auto routes = r.ListRoutes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].CIDR->String(), "fd00::/64");
  EXPECT_EQ(routes[1].CIDR->String(), "10.1.2.3/16");
  EXPECT_EQ(routes[1].PeerID, "B");
  EXPECT_EQ(routes[2].CIDR->String(), "10.0.0.0/8");
  ExpectRoutes(r, {{"10.1.9.9", "B"}});

  r.ClearRoutes();
  EXPECT_TRUE(r.ListRoutes().empty());
  ExpectRoutes(r, {{"10.1.9.9", ""}, {"fd00::1", ""}});
}

TEST(RouterTest, RefusesAbsentOrInvalidInput) {
  Router r;
  struct Case {
    const char* name;
    base::Status st;
    std::string want;
  };
  const Case cases[] = {
      {"add absent prefix", r.AddRoute(base::IPPrefix(), "A"), "CIDR cannot be nil"},
      {"add empty peer", r.AddRoute(P("10.0.0.0/8"), ""), "peer ID cannot be empty"},
      {"add too long", r.AddRoute(base::IPPrefix(base::IP::V4(10, 0, 0, 0), 33), "A"), "invalid CIDR: 10.0.0.0/33"},
      {"add negative", r.AddRoute(base::IPPrefix(base::IP::V4(10, 0, 0, 0), -1), "A"), "invalid CIDR: 10.0.0.0/-1"},
      {"remove absent prefix", r.RemoveRoute(base::IPPrefix()), "CIDR cannot be nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st.has_value());
    EXPECT_EQ(c.st.error().Message(), c.want);
  }
  auto nil = r.FindRoute(base::IP());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "destination IP cannot be nil");
  EXPECT_TRUE(r.ListRoutes().empty());
}

// Random tables checked against a linear scan over the same routes.
TEST(RouterTest, MatchesLinearScanOnRandomTables) {
  std::mt19937 rng(12345);
  auto rand_ip = [&](bool v4) {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Keep addresses close together so that prefixes overlap often.
    b[0] = v4 ? static_cast<uint8_t>(10 + rng() % 2) : 0xfd;
    return base::IP::FromBytes({b, v4 ? 4u : 16u});
  };
  auto covers = [](const base::IPPrefix& p, const base::IP& ip) {
    auto ip4 = ip.Unmap();
    if (p.Addr().Is4() != ip4.Is4()) return p.Addr().Is6() && p.Bits() == 0;
    return p.Contains(ip4);
  };
  Router r;
  std::map<base::IPPrefix, std::string> table;  // keyed by the masked prefix
  for (int round = 0; round < 2000; ++round) {
    const bool v4 = rng() % 2;
    const int bits = static_cast<int>(rng() % (v4 ? 33 : 129));
    base::IPPrefix p(rand_ip(v4), bits);
    if (rng() % 3 == 0 && !table.empty()) {
      auto it = std::next(table.begin(), static_cast<long>(rng() % table.size()));
      ASSERT_TRUE(r.RemoveRoute(it->first));
      table.erase(it);
    } else {
      std::string peer = "peer-" + std::to_string(round);
      ASSERT_TRUE(r.AddRoute(p, peer));
      table[p.Masked()] = peer;
    }
    for (int q = 0; q < 8; ++q) {
      base::IP ip = rand_ip(rng() % 2);
      const std::string* want = nullptr;
      int best = -1;
      for (const auto& [pfx, peer] : table) {
        int depth = pfx.Bits() + (pfx.Addr().Is4() ? 96 : 0);
        if (covers(pfx, ip) && depth > best) best = depth, want = &peer;
      }
      auto got = r.FindRoute(ip);
      ASSERT_EQ(got.has_value(), want != nullptr) << ip.String();
      if (want) {
        ASSERT_EQ(*got, *want) << ip.String();
      }
    }
  }
  EXPECT_EQ(r.ListRoutes().size(), table.size());
}

// Readers racing a writer see the table before or after each change, never a torn one; the
// sanitizers catch a reader walking a node that was freed under it.
TEST(RouterTest, LookupsDuringChangesSeeWholeVersions) {
  struct Phase {
    const char* name;
    std::function<void(Router&)> change;  // run many times by the writer
    // The acceptable answers (empty text: no route) for each address looked up.
    std::vector<std::pair<base::IP, std::vector<std::string>>> lookups;
  };
  const Phase phases[] = {
      {"add and remove an inner route",
       [](Router& r) {
         ASSERT_TRUE(r.AddRoute(P("10.1.0.0/16"), "B"));
         ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));  // replaces the entry in place
         ASSERT_TRUE(r.RemoveRoute(P("10.1.0.0/16")));
       },
       {{A("10.1.2.3"), {"A", "B"}}, {A("10.2.0.1"), {"A"}}, {A("11.0.0.1"), {""}}}},
      {"clear and refill",
       [](Router& r) {
         r.ClearRoutes();
         ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
         ASSERT_TRUE(r.AddRoute(P("fd00::/64"), "C"));
       },
       {{A("10.1.2.3"), {"A", ""}}, {A("fd00::1"), {"C", ""}}, {A("11.0.0.1"), {""}}}},
  };
  for (const auto& ph : phases) {
    SCOPED_TRACE(ph.name);
    Router r;
    ASSERT_TRUE(r.AddRoute(P("10.0.0.0/8"), "A"));
    ASSERT_TRUE(r.AddRoute(P("fd00::/64"), "C"));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        std::string peer;
        while (!done.load()) {
          for (const auto& [ip, ok] : ph.lookups) {
            if (!r.FindRouteInto(ip, peer)) peer.clear();
            if (std::find(ok.begin(), ok.end(), peer) == ok.end()) bad++;
          }
          for (const auto& e : r.ListRoutes())
            if (e.PeerID.empty() || !e.CIDR) bad++;
        }
      });
    }
    for (int i = 0; i < 2000; ++i) ph.change(r);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
}  // namespace vendral::routing
