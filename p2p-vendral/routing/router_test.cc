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

// Where prefixes end inside a level of the trie rather than on its edges, and where a region
// grows past what a small list holds and shrinks back: each step changes the table and then
// checks the answers (empty text: no route).
TEST(RouterTest, PrefixesAcrossLevels) {
  struct Step {
    const char* add;     // prefix to add (peer: the prefix itself), or
    const char* remove;  // prefix to remove
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Step steps[] = {
      {"10.0.0.0/7", nullptr, {{"10.200.0.1", "10.0.0.0/7"}, {"11.0.0.1", "10.0.0.0/7"}, {"12.0.0.1", ""}, {"9.255.255.255", ""}}},
      {"10.1.2.0/23", nullptr, {{"10.1.2.9", "10.1.2.0/23"}, {"10.1.3.255", "10.1.2.0/23"}, {"10.1.4.0", "10.0.0.0/7"}, {"10.1.1.255", "10.0.0.0/7"}}},
      {"10.1.3.128/25", nullptr, {{"10.1.3.200", "10.1.3.128/25"}, {"10.1.3.127", "10.1.2.0/23"}}},
      {"10.1.3.200/32", nullptr, {{"10.1.3.200", "10.1.3.200/32"}, {"10.1.3.201", "10.1.3.128/25"}, {"10.1.3.199", "10.1.3.128/25"}}},
      // More routes in one region than a small list takes, some ending exactly on a level.
      {"10.1.3.0/24", nullptr, {{"10.1.3.5", "10.1.3.0/24"}, {"10.1.2.5", "10.1.2.0/23"}, {"10.1.3.200", "10.1.3.200/32"}}},
      {"10.1.3.64/26", nullptr, {{"10.1.3.100", "10.1.3.64/26"}, {"10.1.3.63", "10.1.3.0/24"}}},
      {"10.1.3.201/32", nullptr, {{"10.1.3.201", "10.1.3.201/32"}, {"10.1.3.202", "10.1.3.128/25"}}},
      {"10.1.0.0/16", nullptr, {{"10.1.200.1", "10.1.0.0/16"}, {"10.1.3.201", "10.1.3.201/32"}, {"10.2.0.1", "10.0.0.0/7"}}},
      // Removals give the addresses back to the next shorter prefix.
      {nullptr, "10.1.3.200/32", {{"10.1.3.200", "10.1.3.128/25"}, {"10.1.3.201", "10.1.3.201/32"}}},
      {nullptr, "10.1.3.128/25", {{"10.1.3.200", "10.1.3.0/24"}, {"10.1.3.201", "10.1.3.201/32"}}},
      {nullptr, "10.1.3.0/24", {{"10.1.3.200", "10.1.2.0/23"}, {"10.1.3.100", "10.1.3.64/26"}}},
      {nullptr, "10.1.2.0/23", {{"10.1.3.200", "10.1.0.0/16"}, {"10.1.2.1", "10.1.0.0/16"}}},
      {nullptr, "10.1.0.0/16", {{"10.1.3.200", "10.0.0.0/7"}, {"10.1.3.100", "10.1.3.64/26"}}},
      {nullptr, "10.0.0.0/7", {{"10.1.3.200", ""}, {"10.1.3.201", "10.1.3.201/32"}, {"11.0.0.1", ""}}},
      // The default route of a family reaches below every other route of it.
      {"0.0.0.0/0", nullptr, {{"10.1.3.200", "0.0.0.0/0"}, {"10.1.3.201", "10.1.3.201/32"}, {"2001:db8::1", ""}}},
      // IPv6 side by side, the same shapes at 128 bits.
      {"2001:db8::/31", nullptr, {{"2001:db9:ffff::1", "2001:db8::/31"}, {"2001:dba::", ""}, {"10.9.9.9", "0.0.0.0/0"}}},
      {"2001:db8:0:1::/64", nullptr, {{"2001:db8:0:1:ffff::1", "2001:db8:0:1::/64"}, {"2001:db8:0:2::1", "2001:db8::/31"}}},
      {"2001:db8:0:1::ff/127", nullptr, {{"2001:db8:0:1::fe", "2001:db8:0:1::ff/127"}, {"2001:db8:0:1::ff", "2001:db8:0:1::ff/127"}, {"2001:db8:0:1::100", "2001:db8:0:1::/64"}}},
      {"2001:db8:0:1::ff/128", nullptr, {{"2001:db8:0:1::ff", "2001:db8:0:1::ff/128"}, {"2001:db8:0:1::fe", "2001:db8:0:1::ff/127"}}},
      {"::/0", nullptr, {{"2001:dba::", "::/0"}, {"2001:db8:0:1::fe", "2001:db8:0:1::ff/127"}, {"10.9.9.9", "0.0.0.0/0"}}},
      {nullptr, "2001:db8:0:1::ff/127", {{"2001:db8:0:1::fe", "2001:db8:0:1::/64"}, {"2001:db8:0:1::ff", "2001:db8:0:1::ff/128"}}},
      {nullptr, "2001:db8::/31", {{"2001:db8:0:2::1", "::/0"}, {"2001:db8:0:1::1", "2001:db8:0:1::/64"}}},
      // An IPv6 route covering the mapped branch answers IPv4 addresses that no IPv4 route
      // covers; one inside it is an IPv4 route written the other way.
      {nullptr, "0.0.0.0/0", {{"10.9.9.9", "::/0"}, {"10.1.3.201", "10.1.3.201/32"}}},
      {"::ff00:0:0/88", nullptr, {{"10.9.9.9", "::ff00:0:0/88"}, {"::ff01:0:1", "::ff00:0:0/88"}, {"::fe00:0:0", "::/0"}}},
      {"::ffff:10.9.0.0/112", nullptr, {{"10.9.9.9", "::ffff:10.9.0.0/112"}, {"::ffff:10.9.0.1", "::ffff:10.9.0.0/112"}, {"10.8.0.1", "::ff00:0:0/88"}}},
      {nullptr, "10.9.0.0/16", {{"10.9.9.9", "::ff00:0:0/88"}}},
      {nullptr, "::ff00:0:0/88", {{"10.9.9.9", "::/0"}}},
  };
  Router r;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.add ? std::string("add ") + st.add : std::string("remove ") + st.remove);
    if (st.add) {
      ASSERT_TRUE(r.AddRoute(P(st.add), st.add));
    } else {
      ASSERT_TRUE(r.RemoveRoute(P(st.remove)));
    }
    ExpectRoutes(r, st.want);
  }
}

// A route over one 128-bit space, IPv4 at ::ffff:0:0/96, for the reference below.
struct Wide {
  unsigned __int128 key;
  int depth;
  auto operator<=>(const Wide&) const = default;
};

Wide WideOf(const base::IP& ip, int bits) {
  uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto src = ip.Bytes();
  std::copy(src.begin(), src.end(), b + 16 - src.size());
  unsigned __int128 key = 0;
  for (uint8_t x : b) key = key << 8 | x;
  const int depth = bits + (ip.Is4() ? 96 : 0);
  const unsigned __int128 mask = depth == 0 ? 0 : ~static_cast<unsigned __int128>(0) << (128 - depth);
  return {key & mask, depth};
}

// Random tables checked against a linear longest-prefix scan over the same routes. Each pool
// draws addresses and lengths so that prefixes overlap often somewhere different.
TEST(RouterTest, MatchesLinearScanOnRandomTables) {
  struct Pool {
    const char* name;
    int rounds;
    // Fills the address; the family is chosen by the caller.
    std::function<void(std::mt19937&, bool v4, uint8_t*)> address;
    std::function<int(std::mt19937&, bool v4)> bits;
  };
  const Pool pools[] = {
      {"wide",
       2000,
       [](std::mt19937& rng, bool v4, uint8_t* b) {
         for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(rng());
         b[0] = v4 ? static_cast<uint8_t>(10 + rng() % 2) : 0xfd;
       },
       [](std::mt19937& rng, bool v4) { return static_cast<int>(rng() % (v4 ? 33 : 129)); }},
      // Few distinct bits: many routes share each node, regions cross the small-list size both
      // ways, and lengths cluster around the level edges.
      {"dense",
       3000,
       [](std::mt19937& rng, bool v4, uint8_t* b) {
         std::fill(b, b + 16, 0);
         b[0] = v4 ? 10 : 0xfd;
         const int at = v4 ? 2 : static_cast<int>(rng() % 2) * 7 + 1;  // vary a byte or two in the middle
         b[at] = static_cast<uint8_t>(rng() % 4);
         b[at + 1] = static_cast<uint8_t>((rng() % 4) << 6 | rng() % 4);
       },
       [](std::mt19937& rng, bool v4) {
         const int edge = static_cast<int>(8 * (1 + rng() % (v4 ? 4 : 16)));
         return std::clamp(edge + static_cast<int>(rng() % 5) - 2, 0, v4 ? 32 : 128);
       }},
      // IPv6 prefixes around and inside the IPv4-mapped branch next to IPv4 ones.
      {"mapped",
       2000,
       [](std::mt19937& rng, bool v4, uint8_t* b) {
         std::fill(b, b + 16, 0);
         uint8_t* at = v4 ? b : b + 12;
         if (!v4) b[10] = b[11] = rng() % 4 ? 0xff : static_cast<uint8_t>(rng());
         at[0] = static_cast<uint8_t>(10 + rng() % 2);
         at[1] = static_cast<uint8_t>(rng() % 4);
         at[2] = static_cast<uint8_t>(rng());
         at[3] = static_cast<uint8_t>(rng());
       },
       [](std::mt19937& rng, bool v4) {
         return v4 ? static_cast<int>(rng() % 33) : 64 + static_cast<int>(rng() % 65);
       }},
  };
  for (const auto& pool : pools) {
    SCOPED_TRACE(pool.name);
    std::mt19937 rng(12345);
    auto rand_ip = [&](bool v4) {
      uint8_t b[16];
      pool.address(rng, v4, b);
      return base::IP::FromBytes({b, v4 ? 4u : 16u});
    };
    Router r;
    // Keyed by the route's place in the one address space, so an IPv4 prefix and the same
    // prefix written as mapped IPv6 are one route, as in the router.
    std::map<Wide, std::pair<base::IPPrefix, std::string>> table;
    for (int round = 0; round < pool.rounds; ++round) {
      const bool v4 = rng() % 2;
      base::IPPrefix p(rand_ip(v4), pool.bits(rng, v4));
      if (rng() % 3 == 0 && !table.empty()) {
        auto it = std::next(table.begin(), static_cast<long>(rng() % table.size()));
        ASSERT_TRUE(r.RemoveRoute(it->second.first));
        table.erase(it);
      } else {
        std::string peer = "peer-" + std::to_string(round);
        ASSERT_TRUE(r.AddRoute(p, peer));
        table[WideOf(p.Addr(), p.Bits())] = {p, peer};
      }
      for (int q = 0; q < 8; ++q) {
        base::IP ip = rand_ip(rng() % 2);
        const Wide addr = WideOf(ip, ip.BitLen());
        const std::string* want = nullptr;
        int best = -1;
        for (const auto& [w, route] : table) {
          const unsigned __int128 mask = w.depth == 0 ? 0 : ~static_cast<unsigned __int128>(0) << (128 - w.depth);
          if ((addr.key & mask) == w.key && w.depth > best) best = w.depth, want = &route.second;
        }
        auto got = r.FindRoute(ip);
        ASSERT_EQ(got.has_value(), want != nullptr) << ip.String();
        if (want) {
          ASSERT_EQ(*got, *want) << ip.String();
        }
      }
    }
    auto listed = r.ListRoutes();
    ASSERT_EQ(listed.size(), table.size());
    for (size_t i = 1; i < listed.size(); ++i) EXPECT_GE(listed[i - 1].CIDR->Bits(), listed[i].CIDR->Bits());
    for (const auto& e : listed) {
      auto it = table.find(WideOf(e.CIDR->Addr(), e.CIDR->Bits()));
      ASSERT_NE(it, table.end()) << e.CIDR->String();
      EXPECT_EQ(e.PeerID, it->second.second);
      EXPECT_EQ(*e.CIDR, it->second.first);
    }
  }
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
