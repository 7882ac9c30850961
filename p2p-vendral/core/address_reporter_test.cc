/*
 * Runs the address reporter on a fake clock and checks the exact times of its reports, then checks
 * the relay address helpers against tables of cases. ReportLog stands in for the directory: it
 * stores the fake time of each call and answers from a script. The reporter's tasks run on their
 * own, so a timing test first waits for them to reach a known state, and only then advances the
 * clock. Advancing earlier would move the recorded times. The relay tests need no clock or tasks,
 * since they compare plain function results.
 */
#include "p2p-vendral/core/address_reporter.h"

#include <gtest/gtest.h>


#include "base/mutex.h"
#include "p2p-vendral/core/relay_addrs.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;

// Records each report with the fake time it ran at, and answers from a script.
struct ReportLog {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<base::TimePoint> at;
  std::vector<bool> script;  // answer of call i (true when the script is shorter)

  // The index is taken before the push, so call i gets script[i], and the time is stored for
  // failed calls too. With {false, false, true} calls 0 and 1 fail and call 2 succeeds.
  base::Status Report(base::Clock& clock) {
    base::MutexLock g(mu);
    const size_t i = at.size();
    at.push_back(clock.Now());
    cv.notify_all();
    if (i < script.size() && !script[i]) return base::Fail("directory unavailable");
    return base::Ok();
  }
  // Returns as soon as n or more reports are in, so it can't show that there were no extra ones.
  // Tests that need an exact number check the size afterwards.
  bool WaitFor(size_t n) {
    base::MutexLock g(mu);
    return cv.WaitFor(mu, 10s, [&] { return at.size() >= n; });
  }
  size_t Count() {
    base::MutexLock g(mu);
    return at.size();
  }
};

// Polls with real 1 ms sleeps, at most 10000 of them, because the fake clock stands still while
// the tasks catch up. The last call to cond decides the result, so a condition met during the
// final sleep still counts.
bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

class ReporterTest : public ::testing::Test {
 protected:
  void Make() {
    bus = eventbus::NewEventBus(base::Background(), 100);
    emitter = *eventbus::EmitterFor<event::EvtSTUNAddressChanged>(*bus);
    // The report interval is 300 s and the debounce delay 3 s; the times expected below follow
    // from these two.
    rep = AddressReporter::NewAddressReporter(
        base::Background(), bus, [this] { return log.Report(clock); }, 300s, 3s, clock);
    ASSERT_TRUE(rep->Start());
    t0 = clock.Now();
  }
  void TearDown() override {
    if (rep) (void)rep->Stop();
  }

  base::FakeClock clock;
  ReportLog log;
  std::shared_ptr<eventbus::CompatBus> bus;
  std::shared_ptr<types::Emitter> emitter;
  // Declared after the clock and the log it uses, so it is destroyed before them.
  std::shared_ptr<AddressReporter> rep;
  base::TimePoint t0;
};

TEST_F(ReporterTest, OneDebouncedReportAfterABurst) {
  Make();
  ASSERT_TRUE(log.WaitFor(1)) << "the startup report runs without any event";
  // Ten events 200 ms apart, then a pause of 2.9 s and one more: the report waits for 3 s of quiet.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(emitter->Emit(event::EvtSTUNAddressChanged{{"198.51.100.1:4000"}, {}}));
    // Each event must be taken in before the clock moves, or its debounce deadline would count
    // from a later time.
    ASSERT_TRUE(WaitUntil([&] { return rep->EventsSeen() == static_cast<uint64_t>(i + 1); }));
    clock.Advance(200ms);
  }
  // The tenth event came at t0 + 1.8 s and the loop ended at t0 + 2.0 s, so this reaches t0 + 4.7
  // s, 100 ms before that event's deadline. The next event moves the deadline to t0 + 7.7 s.
  clock.Advance(2700ms);  // 2.9 s after the tenth event
  ASSERT_TRUE(emitter->Emit(event::EvtSTUNAddressChanged{{"198.51.100.1:4001"}, {}}));
  ASSERT_TRUE(WaitUntil([&] { return rep->EventsSeen() == 11; }));
  const auto last = clock.Now();
  // The timer sleeps for the new deadline before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return rep->ArmedDeadline() == last + 3s && clock.Sleepers() == 1; }));
  // Stops 1 ms short of the deadline first. A report sent too early would be logged with a time
  // other than last + 3 s.
  clock.Advance(2999ms);
  clock.Advance(1ms);
  ASSERT_TRUE(log.WaitFor(2));
  base::MutexLock g(log.mu);
  ASSERT_EQ(log.at.size(), 2u);
  EXPECT_EQ(log.at[0], t0);
  EXPECT_EQ(log.at[1], last + 3s) << "exactly one event report, 3 s after the last event";
}

TEST_F(ReporterTest, PeriodicReport) {
  Make();
  ASSERT_TRUE(log.WaitFor(1));
  // The timer task must already be asleep before the jump, so that its deadline counts from t0.
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(300s);
  ASSERT_TRUE(log.WaitFor(2));
  base::MutexLock g(log.mu);
  EXPECT_EQ(log.at[1], t0 + 300s);
}

TEST_F(ReporterTest, RetriesOnTheFixedDelays) {
  struct Case {
    std::vector<bool> script;
    std::vector<base::Duration> offsets;  // when each attempt runs, from the start
  };
  const Case cases[] = {
      {{false, false, true}, {0s, 1s, 4s}},
      {{false, false, false, false, true}, {0s, 1s, 4s, 14s}},  // gives up after four attempts
  };
  for (const auto& c : cases) {
    // Emptied before Make() starts the next reporter, so its first attempt is call 0 of the new
    // script.
    log.at.clear();
    log.script = c.script;
    Make();
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      ASSERT_TRUE(log.WaitFor(i + 1));
      if (i + 1 < c.offsets.size()) {
        // The worker sleeps for the retry delay (the timer task sleeps too).
        ASSERT_TRUE(clock.WaitForSleepers(2, 10s));
        // Advances by the gap between two attempts: from offset 1 s to 4 s that is 3 s, the second
        // retry delay.
        clock.Advance(c.offsets[i + 1] - c.offsets[i]);
      }
    }
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
    {
      base::MutexLock g(log.mu);
      // The second script has a fifth answer that would succeed; a size of four shows that no
      // fifth attempt asked for it.
      ASSERT_EQ(log.at.size(), c.offsets.size());
      // Make() sets t0 again for each case, so the offsets hold although the clock runs on from
      // the case before.
      for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(log.at[i] - t0, c.offsets[i]) << "attempt " << i + 1;
    }
    (void)rep->Stop();
    rep.reset();
  }
}

TEST(RelayAddrs, AdvertisableIPs) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.7", true}, {"2001:db8::1", true},  {"0.0.0.0", false},     {"::", false},
      {"127.0.0.1", false},  {"::1", false},         {"169.254.1.1", false}, {"fe80::1", false},
      {"224.0.0.1", false},  {"ff02::1", false},     {"10.1.2.3", false},    {"172.16.0.1", false},
      {"192.168.1.1", false}, {"fd00::1", false},    {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAdvertisableRelayIP(*base::IP::Parse(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(isAdvertisableRelayIP(base::IP{}));
}

TEST(RelayAddrs, InterfaceClassification) {
  struct Case {
    const char* name;
    bool isVirtual;
    bool excluded;
  };
  // The empty entry must match nothing, or eth0 would be excluded. "WLAN" has to match wlan1, so
  // case is ignored and part of a name is enough.
  const std::vector<std::string> excluded = {"", "WLAN"};
  const Case cases[] = {
      {"eth0", false, false},          {"vEthernet (WSL)", true, false}, {"Local Area Connection", true, false},
      {"docker0", true, false},        {"wg0", true, false},             {"lan0", false, false},
      {"Tun0", true, true},            {"wlan1", false, true},           {"enp3s0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVirtualRelayInterface(c.name), c.isVirtual) << c.name;
    EXPECT_EQ(isExcludedRelayInterface(c.name, "tun0", excluded), c.excluded) << c.name;
  }
  // With no TUN name and no list nothing is excluded, even a name that looks virtual: the two
  // checks are independent.
  EXPECT_FALSE(isExcludedRelayInterface("tun0", "", {}));
}

TEST(RelayAddrs, MergeKeepsPublicAndNamesOnceInOrder) {
  // The private IPv4 address, the empty string and the fd00::/8 address are dropped, and the
  // repeated public one is kept at its first place. Host names pass unresolved.
  auto merged = mergeRelayAddrs({{"tcp://192.168.1.5:54003", "tcp://203.0.113.5:54003", ""},
                                 {"tcp://203.0.113.5:54003", "tcp://relay.example.net:54003", "kcp://[fd00::1]:5"}});
  EXPECT_EQ(merged, (std::vector<std::string>{"tcp://203.0.113.5:54003", "tcp://relay.example.net:54003"}));
  EXPECT_TRUE(isAdvertisableRelayAddr("not an address"));
}

TEST(RelayAddrs, ListenerCandidates) {
  RelayListenerFacts lan;  // a host with private addresses only: nothing from the interfaces
  EXPECT_TRUE(relayCandidatesForListener("tcp", "0.0.0.0:54003", lan).empty());

  RelayListenerFacts facts;
  facts.interface_ips = {*base::IP::Parse("203.0.113.9"), *base::IP::Parse("2001:db8::9")};
  facts.upnp_external = "198.51.100.4:54003";
  facts.stun_addrs = {"198.51.100.8:61000"};
  // A wildcard listener is offered once per interface address with its own port 55004, while the
  // UPnP and STUN entries keep their external ports. IPv6 hosts get brackets.
  EXPECT_EQ(relayCandidatesForListener("kcp", "0.0.0.0:55004", facts),
            (std::vector<std::string>{"kcp://203.0.113.9:55004", "kcp://[2001:db8::9]:55004",
                                      "kcp://198.51.100.4:54003", "kcp://198.51.100.8:61000"}));
  // STUN addresses belong to KCP only; a private UPnP answer is not offered.
  facts.upnp_external = "10.0.0.1:54003";
  EXPECT_EQ(relayCandidatesForListener("tcp", "203.0.113.1:54003", facts),
            std::vector<std::string>{"tcp://203.0.113.1:54003"});
  EXPECT_EQ(relayCandidatesForListener("tcp", "relay.example.net:54003", {}),
            std::vector<std::string>{"tcp://relay.example.net:54003"});
  // Port 0, a port above 65535, a missing port and a private host each give nothing, although
  // facts still holds public interface addresses.
  for (const char* bad : {"0.0.0.0:0", "0.0.0.0:70000", "0.0.0.0", "192.168.1.1:54003"}) {
    EXPECT_TRUE(relayCandidatesForListener("tcp", bad, facts).empty()) << bad;
  }
}

// A network's relay list names every member's relay: the entry that is this node's own is known
// by its protocol and port on an address that reaches this host.
TEST(RelayAddrs, OwnRelayAmongTheListed) {
  const std::vector<base::IP> own = {*base::IP::Parse("192.168.7.2"), *base::IP::Parse("2001:db8::2")};
  struct Case {
    const char* relay;
    const char* listen;
    bool own;
  } cases[] = {
      {"tcp://127.0.0.1:54003", "tcp://0.0.0.0:54003", true},
      {"TCP://localhost:54003", "tcp://0.0.0.0:54003", true},
      {"tcp://192.168.7.2:54003", "tcp://0.0.0.0:54003", true},
      {"tcp://[2001:db8::2]:54003", "tcp://[::]:54003", true},
      {"tcp://relay.example.net:54003", "tcp://relay.example.net:54003", true},
      {"ws://127.0.0.1:8080/relay", "ws://0.0.0.0:8080", true},
      {"tcp://192.168.7.3:54003", "tcp://0.0.0.0:54003", false},  // another member on the same port
      {"tcp://127.0.0.1:54004", "tcp://0.0.0.0:54003", false},
      {"kcp://127.0.0.1:54003", "tcp://0.0.0.0:54003", false},
      {"tcp://relay.example.net:54003", "tcp://0.0.0.0:54003", false},
      {"127.0.0.1:54003", "tcp://0.0.0.0:54003", false},
      {"tcp://127.0.0.1:54003", "not an address", false},
  };
  // Scheme case and a path after the port don't matter. A host name matches only the same name in
  // the listen address, so relay.example.net isn't taken as own when listening on 0.0.0.0.
  for (const auto& c : cases) EXPECT_EQ(isOwnRelayAddr(c.relay, c.listen, own), c.own) << c.relay << " / " << c.listen;
}

}  // namespace
}  // namespace vendral::core
