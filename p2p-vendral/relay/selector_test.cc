/*
 * Checks how relays are ranked, how failed measurements are reported and which hosts are accepted.
 * Except in the loopback test, the selector gets a TableProbe, which answers from a fixed table of
 * latencies, so ranking and error texts can be compared exactly without a network. Control runs
 * from the selector through the probe function back into the table, often from several
 * measurements at once, with an atomic counter recording the calls. The loopback test sends real
 * echoes and is skipped where the system gives it no ICMP socket.
 */
#include "p2p-vendral/relay/selector.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vendral::relay {
namespace {

using config::RelayServerConfig;
using std::chrono::milliseconds;

// What each relay host answers: a latency, or a failure (negative), or silence until the
// measurement's time-out (zero).
class TableProbe {
 public:
  explicit TableProbe(std::map<std::string, int> ms) : ms_(std::move(ms)) {}
  RTTProbe Probe() {
    // The returned function keeps a pointer to this object, so the TableProbe must outlive the
    // selector using it; the tests declare it first for that reason.
    return [this](const base::Context& ctx, const std::string& host) -> base::Result<base::Duration> {
      // Servers are measured in parallel, so the counter has to be atomic.
      calls_.fetch_add(1);
      // at() throws for a host missing from the table, so a port or bracket left on the host
      // cannot pass unnoticed.
      const int v = ms_.at(host);
      if (v < 0) return base::Fail("no reply from " + host);
      if (v == 0) {
        // Blocks until the selector's time-out ends the context; Err() then supplies the "context
        // deadline exceeded" text that a case below expects.
        ctx.Wait();
        return base::Fail(*ctx.Err());
      }
      return base::Duration(milliseconds(v));
    };
  }
  int Calls() const { return calls_.load(); }

 private:
  std::map<std::string, int> ms_;
  std::atomic<int> calls_{0};
};

std::vector<std::string> Addrs(const std::vector<RelayServerConfig>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Addr);
  return out;
}

TEST(RelaySelector, RanksByLatencyThenPriority) {
  TableProbe probe({{"10.0.0.1", 40}, {"10.0.0.2", 5}, {"10.0.0.3", 40}, {"10.0.0.4", -1}, {"10.0.0.5", 0}});
  Selector sel(milliseconds(200), probe.Probe());
  // Priorities run against latencies on purpose: the fastest relay has 9 and the failing ones 0,
  // so ranking by priority alone would pick a relay that does not answer. Six servers keep even
  // count 5 below the list's length, which forces a measurement.
  const std::vector<RelayServerConfig> servers = {
      {"tcp://10.0.0.1:4000", 9}, {"kcp://10.0.0.2:4000", 9}, {"ws://10.0.0.3:80/relay", 1},
      {"tcp://10.0.0.4:4000", 0}, {"tcp://10.0.0.5:4000", 0}, {"::broken", 0},
  };
  struct Case {
    int count;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, {"kcp://10.0.0.2:4000"}},
      {1, {"kcp://10.0.0.2:4000"}},
      // Equal latencies: the lower priority first.
      {3, {"kcp://10.0.0.2:4000", "ws://10.0.0.3:80/relay", "tcp://10.0.0.1:4000"}},
      // A failure, a time-out and an unparseable address all rank as 10 s, then by priority.
      {5,
       {"kcp://10.0.0.2:4000", "ws://10.0.0.3:80/relay", "tcp://10.0.0.1:4000", "tcp://10.0.0.4:4000",
        "tcp://10.0.0.5:4000"}},
  };
  for (const auto& c : cases) {
    auto got = sel.SelectRelays(servers, c.count);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Addrs(*got), c.want) << "count " << c.count;
  }
}

TEST(RelaySelector, EnoughRoomKeepsTheConfiguredOrderWithoutMeasuring) {
  TableProbe probe({{"10.0.0.1", 40}, {"10.0.0.2", 5}, {"10.0.0.3", 1}});
  Selector sel(milliseconds(200), probe.Probe());
  const std::vector<RelayServerConfig> servers = {
      {"tcp://10.0.0.1:4000", 3}, {"tcp://10.0.0.2:4000", 2}, {"tcp://10.0.0.3:4000", 1}};
  // A count equal to the list's length and one above it: both must return the list as it stands,
  // although the latencies and priorities would reverse it.
  for (int count : {3, 5}) {
    auto got = sel.SelectRelays(servers, count);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, servers);
  }
  EXPECT_EQ(probe.Calls(), 0);
  auto none = sel.SelectRelays({}, 2);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(fmt::format("{}", none.error()), "no relay servers provided");
}

TEST(RelaySelector, MeasurementResultsAndTheirErrors) {
  TableProbe probe({{"10.0.0.1", 12}, {"10.0.0.4", -1}, {"10.0.0.5", 0}, {"fe80::1", 3}});
  Selector sel(milliseconds(100), probe.Probe());
  struct Case {
    std::string addr;
    base::Duration latency;
    std::string err;  // empty: none
  };
  // The last three addresses yield no host and are absent from the probe's table: they must fail
  // before the probe is called. The IPv6 case expects the host without brackets, as "fe80::1".
  const std::vector<Case> cases = {
      {"tcp://10.0.0.1:4000", milliseconds(12), ""},
      {"kcp://[fe80::1]:4000", milliseconds(3), ""},
      {"tcp://10.0.0.4:4000", kFailedLatency, "ping failed: no reply from 10.0.0.4"},
      {"tcp://10.0.0.5:4000", kFailedLatency, "ping failed: context deadline exceeded"},
      {"relay.example.org", base::Duration{0}, "empty host in relay URL: relay.example.org"},
      {"::broken", base::Duration{0}, "invalid relay URL: parse \"::broken\": missing protocol scheme"},
      {"tcp://[::1:4000", base::Duration{0}, "invalid relay URL: parse \"tcp://[::1:4000\": missing ']' in host"},
  };
  std::vector<RelayServerConfig> servers;
  for (const auto& c : cases) servers.push_back({c.addr, 0});
  auto results = sel.MeasureLatencies(servers);
  ASSERT_EQ(results.size(), cases.size());
  // Results are matched by index, which holds only if parallel measurements finishing at different
  // times still land in input order.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].addr);
    EXPECT_EQ(results[i].Server.Addr, cases[i].addr);
    EXPECT_EQ(results[i].Latency, cases[i].latency);
    if (cases[i].err.empty()) {
      EXPECT_FALSE(results[i].Error.has_value());
    } else {
      ASSERT_TRUE(results[i].Error.has_value());
      EXPECT_EQ(fmt::format("{}", *results[i].Error), cases[i].err);
    }
  }
}

TEST(RelaySelector, HostsMustBeAddressesOrNames) {
  for (const std::string ok : {"10.1.2.3", "::1", "fe80::1", "relay-1.example.org", "localhost", "a.b.c."})
    EXPECT_TRUE(validRelayHost(ok)) << ok;
  // The 64-letter label is one past the limit of 63.
  for (const std::string& bad : std::vector<std::string>{"", "-c", "--help", "host name", "a;rm -rf", "a..b", "-a.example", "a-.example", "a/b", "$(id)",
        std::string(64, 'a') + ".org"})
    EXPECT_FALSE(validRelayHost(bad)) << bad;
  // A host that could pass as an option never reaches a lookup.
  auto r = ICMPEchoRTT(base::Background(), "-c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{}", r.error()), "invalid host \"-c\"");
}

// A real echo on the loopback. Needs a ping socket or root.
TEST(RelaySelector, ICMPEchoMeasuresTheLoopback) {
  // A first echo decides whether the test can run: an error carrying an errno skips it, while a
  // failure without one goes on to fail in the loop below.
  auto probe = ICMPEchoRTT(base::Background(), "127.0.0.1");
  if (!probe.has_value() && probe.error().Errno() != 0) GTEST_SKIP() << "no ICMP socket: " << probe.error().What();
  for (const std::string host : {"127.0.0.1", "localhost", "::1"}) {
    auto rtt = ICMPEchoRTT(base::Background(), host);
    ASSERT_TRUE(rtt.has_value()) << host << ": " << rtt.error().What();
    EXPECT_GT(rtt->count(), 0) << host;
    EXPECT_LE(*rtt, std::chrono::seconds(1)) << host;  // each reply is awaited at most 1 s
  }
  // The default selector measures a real relay host and ranks a broken one behind it.
  Selector sel(std::chrono::seconds(5));
  // The '!' makes the first host invalid, so it ranks as 10 s and loses to the loopback despite
  // its better priority, 0 against 9.
  auto got = sel.SelectRelays({{"tcp://bad_host!:1", 0}, {"tcp://127.0.0.1:4000", 9}}, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Addrs(*got), std::vector<std::string>{"tcp://127.0.0.1:4000"});
}

}  // namespace
}  // namespace vendral::relay
