#include "p2p-vendral/connection/path_choice/path_choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendral::connection {
namespace {

using namespace std::chrono_literals;

std::string VerdictName(PathVerdict v) {
  switch (v) {
    case PathVerdict::kKeep:
      return "keep";
    case PathVerdict::kSwitch:
      return "switch";
    case PathVerdict::kTie:
      return "tie";
  }
  return "?";
}

// The cells of the measured grid and the clean cases: which way the choice must go. The RTTs
// are those of the tunnel's pings on each path (the emulator's delay each way, twice, plus the
// daemons' own fraction of a millisecond).
TEST(PathChoice, CompareDeliveryFollowsWhatEachTransportCarriesUnderLoss) {
  struct Case {
    const char* name;
    PathDelivery current, candidate;
    PathVerdict want;
  };
  const std::vector<Case> cases = {
      // Lossy links: kcp takes over from the TCP-based transports, which carried 3-27 % of it.
      {"0 ms, 1 %: ws gives way to kcp", {"ws", 400us, 0.01}, {"kcp", 500us, 0.012}, PathVerdict::kSwitch},
      {"10 ms, 1 %: tcp gives way to kcp", {"tcp", 20ms, 0.01}, {"kcp", 20ms, 0.011}, PathVerdict::kSwitch},
      {"10 ms, 5 %", {"tcp", 21ms, 0.05}, {"kcp", 21ms, 0.06}, PathVerdict::kSwitch},
      {"40 ms, 5 %", {"ws", 80ms, 0.05}, {"kcp", 81ms, 0.05}, PathVerdict::kSwitch},
      {"5 % one way only", {"tcp", 20ms, 0.05}, {"kcp", 20ms, 0.025}, PathVerdict::kSwitch},
      // ... and kcp keeps it however much lower their RTT is: no swinging back by a millisecond.
      {"kcp kept against a lossy tcp with a lower RTT", {"kcp", 21ms, 0.05}, {"tcp", 19ms, 0.05}, PathVerdict::kKeep},
      {"kcp kept against a lossy ws on a fast link", {"kcp", 600us, 0.01}, {"ws", 400us, 0.01}, PathVerdict::kKeep},
      // Clean links: a TCP flow's window grows to its buffers, kcp's is fixed and costs more
      // CPU per byte. The round-trip rule picked kcp at 10 and 40 ms, at 56-66 % of tcp's rate.
      {"clean, 10 ms: kcp gives way to tcp", {"kcp", 20ms, 0.0}, {"tcp", 21ms, 0.0}, PathVerdict::kSwitch},
      {"clean, 10 ms: tcp kept against a quicker kcp", {"tcp", 21ms, 0.0}, {"kcp", 19ms, 0.0}, PathVerdict::kKeep},
      {"clean, 40 ms: kcp gives way to ws", {"kcp", 80ms, 0.0}, {"ws", 81ms, 0.0}, PathVerdict::kSwitch},
      {"clean, 0 ms: tcp kept against a quicker kcp", {"tcp", 400us, 0.0}, {"kcp", 300us, 0.0}, PathVerdict::kKeep},
      {"nothing measured yet, 10 ms", {"kcp", 20ms, std::nullopt}, {"ws", 21ms, std::nullopt}, PathVerdict::kSwitch},
      {"stray retransmissions are no loss", {"tcp", 1ms, 0.00005}, {"kcp", 1ms, 0.0}, PathVerdict::kKeep},
      // Alike transports: the round-trip rule decides.
      {"tcp against ws, both lossy alike", {"tcp", 20ms, 0.01}, {"ws", 19ms, 0.01}, PathVerdict::kTie},
      {"tcp against ws, clean", {"tcp", 20ms, 0.0}, {"ws", 19ms, std::nullopt}, PathVerdict::kTie},
      // ... however far apart their round trips: a first pong right after connecting (ws 174 ms
      // against tcp 92 at 40 ms) is the round-trip rule's to weigh, with its hold.
      {"ws's first pong slow, nothing measured", {"ws", 174ms, std::nullopt}, {"tcp", 92ms, std::nullopt}, PathVerdict::kTie},
      {"tcp against ws, lossy, round trips apart", {"tcp", 80ms, 0.01}, {"ws", 40ms, 0.01}, PathVerdict::kTie},
      {"tcp lost more than ws", {"tcp", 20ms, 0.05}, {"ws", 21ms, 0.005}, PathVerdict::kSwitch},
      // Where only kcp lost a little and its fixed window is what limits, a clean TCP flow
      // carries more.
      {"40 ms, kcp lost a little, tcp nothing", {"kcp", 80ms, 0.001}, {"tcp", 80ms, 0.0}, PathVerdict::kSwitch},
      // A session not measured yet crosses the same path: it is taken to lose what the other lost.
      {"kcp measured, idle tcp not", {"kcp", 21ms, 0.05}, {"tcp", 19ms, std::nullopt}, PathVerdict::kKeep},
      {"tcp measured, idle kcp not", {"tcp", 19ms, 0.05}, {"kcp", 21ms, std::nullopt}, PathVerdict::kSwitch},
      // A TCP-based session stuck in a black hole (its segments time out again and again) has
      // shown no loss, having sent too little, and its last round trip is from before.
      {"tcp stuck, kcp not measured", {"tcp", 19ms, std::nullopt, true}, {"kcp", 21ms, std::nullopt}, PathVerdict::kSwitch},
      {"ws stuck, clean tcp", {"ws", 19ms, 0.0, true}, {"tcp", 21ms, 0.0}, PathVerdict::kSwitch},
      {"kcp kept against a stuck tcp", {"kcp", 21ms, 0.01}, {"tcp", 19ms, std::nullopt, true}, PathVerdict::kKeep},
      // What a flow carried while it had more to send than the path took bounds its estimate.
      // With a quarter of the packets overtaking (10 ms each way) no loss showed and tcp won by
      // its round trip, while it carried 8-10 Mbit/s and kcp 140-150.
      {"reordered: tcp quicker but carried a fifteenth", {"tcp", 22ms, 0.0, false, 1.2e6}, {"kcp", 27ms, 0.0},
       PathVerdict::kSwitch},
      {"reordered: idle ws over the path tcp measured", {"kcp", 27ms, 0.0}, {"ws", 21ms, std::nullopt, false, 1.2e6},
       PathVerdict::kKeep},
      {"a tcp flow that carried what a clean link takes", {"tcp", 21ms, 0.0, false, 150e6}, {"kcp", 19ms, 0.0},
       PathVerdict::kKeep},
      {"tcp and ws, one of them measured", {"tcp", 22ms, 0.0, false, 1.2e6}, {"ws", 21ms, std::nullopt},
       PathVerdict::kTie},
      // A kcp session that has to send most segments again cannot deliver: never chosen.
      {"kcp sending everything twice", {"tcp", 20ms, 0.01}, {"kcp", 20ms, 0.6}, PathVerdict::kKeep},
      {"kcp black hole against a clean ws", {"ws", 1ms, 0.0}, {"kcp", 1ms, 1.0}, PathVerdict::kKeep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerdictName(compareDelivery(c.current, c.candidate)), VerdictName(c.want)) << c.name;
    // No swinging: where the path moves, the session it left does not take it back, and where
    // the current one is kept, the candidate in its place would hand the path over.
    const PathVerdict back = compareDelivery(c.candidate, c.current);
    if (c.want == PathVerdict::kSwitch) EXPECT_EQ(VerdictName(back), "keep") << c.name << ", the other way";
    if (c.want == PathVerdict::kKeep) EXPECT_EQ(VerdictName(back), "switch") << c.name << ", the other way";
  }
}

// Where the estimates tie (tcp against ws), the round trip decides, but only a clearly shorter
// one: tcp and ws over the same path differ by a fraction of a millisecond, which the next pongs
// turn either way, and the path hopped between them during a run. A genuinely shorter path (a
// LAN address beside a public one) still takes over.
TEST(PathChoice, TheRoundTripTakesThePathOnlyWhenClearlyShorter) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds current, candidate;
    bool switches;
  };
  const std::vector<Case> cases = {
      {"0 ms link, a tenth of a millisecond shorter", 400us, 300us, false},
      {"0 ms link, half a millisecond shorter", 900us, 400us, false},
      {"10 ms link, 0.8 ms shorter", 21ms, 20200us, false},
      {"40 ms link, 5 ms shorter", 81ms, 76ms, false},
      {"equal", 20ms, 20ms, false},
      {"LAN beside a public address", 12ms, 500us, true},
      {"2 ms against 0.9 ms", 2ms, 900us, true},
      {"40 ms link, a quarter shorter", 80ms, 60ms, true},
      {"the current one never measured", 0ns, 30ms, true},
      {"the candidate never measured", 30ms, 0ns, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quickerByEnough(c.current, c.candidate), c.switches) << c.name;
    // The other way round the path never moves back: where it moved, the session it left is the
    // slower one, and where it stayed, the candidate in its place would keep it as well.
    if (c.current > 0ns && c.candidate > 0ns)
      EXPECT_FALSE(quickerByEnough(c.candidate, c.current)) << c.name << ", the other way";
  }
  // In a tie of the estimates this is the rule that decides.
  EXPECT_EQ(VerdictName(compareDelivery({"tcp", 400us, 0.0}, {"ws", 300us, 0.0})), "tie");
}

// Which standbys are worth a ping: those whose transport would take the path over the same path
// (the primary's round trip and loss). On clean links tcp and ws beside a kcp primary; on lossy
// ones kcp beside tcp or ws; alike transports never (the round trip decides those).
TEST(PathChoice, AStandbyIsWorthAPingWhereItsTransportWouldCarryMore) {
  struct Case {
    const char* name;
    PathDelivery primary;
    const char* standby;
    bool worth;
  };
  const std::vector<Case> cases = {
      {"clean 40 ms, kcp primary, tcp standby", {"kcp", 80ms, 0.0}, "tcp", true},
      {"clean 40 ms, kcp primary, ws standby", {"kcp", 80ms, std::nullopt}, "ws", true},
      {"clean 0 ms, kcp primary, tcp standby", {"kcp", 400us, 0.0}, "tcp", true},
      {"clean 40 ms, tcp primary, kcp standby", {"tcp", 80ms, 0.0}, "kcp", false},
      {"clean, tcp primary, ws standby", {"tcp", 20ms, 0.0}, "ws", false},
      {"1 %, tcp primary, kcp standby", {"tcp", 20ms, 0.01}, "kcp", true},
      {"1 %, kcp primary, tcp standby", {"kcp", 20ms, 0.01}, "tcp", false},
      {"stuck tcp primary, ws standby", {"tcp", 20ms, std::nullopt, true}, "ws", true},
      // The loss watch asks this every second of each primary: a settled path pings nothing.
      {"nothing measured yet, tcp primary, kcp standby", {"tcp", 20ms, std::nullopt}, "kcp", false},
      {"5 %, ws primary, kcp standby", {"ws", 80ms, 0.05}, "kcp", true},
      {"5 %, kcp primary, ws standby", {"kcp", 80ms, 0.05}, "ws", false},
      {"stray retransmissions, tcp primary, kcp standby", {"tcp", 1ms, 0.00005}, "kcp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mayTakeThePath(c.primary, c.standby), c.worth) << c.name;
}

TEST(PathChoice, LossMeterMeasuresWholeWindowsAndKeepsItsEstimateWhileIdle) {
  struct Step {
    DeliveryCounters counters;
    std::optional<double> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint64_t W = LossMeter::kLossWindow;
  const std::vector<Case> cases = {
      {"nothing before a whole window", {{{0, 0}, std::nullopt}, {{W - 1, 4}, std::nullopt}}},
      {"a short window once enough was sent again",
       {{{0, 0}, std::nullopt}, {{LossMeter::kQuickWindow - 1, 20}, std::nullopt},
        {{LossMeter::kQuickWindow, 20}, 0.1}}},
      // Five lost are as many as a window needs to count any: a 1 % link closes its first
      // window at about 500 segments, not at the 1,000 it took to lose ten.
      {"a short window once five were lost", {{{0, 0}, std::nullopt}, {{500, 5}, 0.01}}},
      {"four lost in a short window: still open", {{{0, 0}, std::nullopt}, {{500, 4}, std::nullopt}}},
      {"five lost, too few sent for a short window",
       {{{0, 0}, std::nullopt}, {{LossMeter::kQuickWindow - 1, 5}, std::nullopt}}},
      {"one window", {{{100, 0}, std::nullopt}, {{100 + W, W / 20}, 0.05}}},
      {"a few resends in a window are none", {{{0, 0}, std::nullopt}, {{W, 4}, 0.0}}},
      {"later windows are averaged in", {{{0, 0}, std::nullopt}, {{W, W / 10}, 0.1}, {{2 * W, W / 10}, 0.05}}},
      {"idle: the estimate stays", {{{0, 0}, std::nullopt}, {{W, W / 10}, 0.1}, {{W + 5, W / 10}, 0.1},
                                    {{W + 5, W / 10}, 0.1}}},
      {"counters that went back start a new window",
       {{{5 * W, W}, std::nullopt}, {{10, 0}, std::nullopt}, {{10 + W, 0}, 0.0}}},
      // Retransmissions the peer had already (reordering) are no loss.
      {"every resend spurious", {{{0, 0}, std::nullopt}, {{W, W / 10, 0, W / 10}, 0.0}}},
      {"half of them spurious", {{{0, 0}, std::nullopt}, {{W, W / 10, 0, W / 20}, 0.05}}},
      {"no quick window on spurious resends alone",
       {{{0, 0}, std::nullopt}, {{LossMeter::kQuickWindow, 20, 0, 20}, std::nullopt}}},
      // TCP's D-SACKs reach the sender for only a part of them (PAWS discards an overtaken
      // acknowledgement): one reported stands for one more the peer had. Measured on a
      // reordering path under load: 13 resends, every one received twice, 7 reported.
      {"a part of them reported",
       {{{0, 0}, std::nullopt}, {{500, 13, 0, 7, {}, {}, {}, true}, std::nullopt},
        {{W, 13, 0, 7, {}, {}, {}, true}, 0.0}}},
      {"where every report arrives (kcp), the unreported are lost", {{{0, 0}, std::nullopt}, {{500, 13, 0, 7}, 0.012}}},
      {"the ones inferred carry into no other window",
       {{{0, 0}, std::nullopt},
        {{W, 4, 0, 4, {}, {}, {}, true}, 0.0},
        {{2 * W, 4 + W / 50, 0, 4, {}, {}, {}, true}, 0.01}}},
      // Known a round trip late: what one window could not yet take off, the next one does.
      {"spurious ones known in the next window",
       {{{0, 0}, std::nullopt}, {{W, W / 50, 0, 0}, 0.02}, {{2 * W, W / 50, 0, W / 50}, 0.0}}},
      // Resends while a queue stood at a bottleneck are the flow's own excess.
      {"resends behind a standing queue", {{{0, 0}, std::nullopt}, {{W, W / 20, 0, 0, 70ms, 3ms, 20ms}, 0.0}}},
      {"a queue seen at the window's start", {{{0, 0, 0, 0, 70ms, 3ms, 20ms}, std::nullopt}, {{W, W / 20}, 0.0}}},
      {"loss once the queue has gone",
       {{{0, 0}, std::nullopt},
        {{W, W / 20, 0, 0, 70ms, 3ms, 20ms}, 0.0},
        {{2 * W, W / 20}, 0.0},
        {{3 * W, W / 20 + W / 10}, 0.05}}},
  };
  for (const auto& c : cases) {
    LossMeter m;
    const LossMeter::TimePoint t0{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Each step's counters, read again once settled (its spurious resends known by then).
      m.Observe(c.steps[i].counters, t0 + i * 1s);
      m.Observe(c.steps[i].counters, t0 + i * 1s + LossMeter::kSettle);
      const auto got = m.Loss();
      ASSERT_EQ(got.has_value(), c.steps[i].want.has_value()) << c.name << ", step " << i;
      if (got) EXPECT_NEAR(*got, *c.steps[i].want, 1e-9) << c.name << ", step " << i;
    }
  }
}

// A standing queue is a round trip grown well past its least, and steadily: a jittery path's
// round trips lie as far above their least, but scattered.
TEST(PathChoice, AQueueStandsWhereTheRoundTripGrewSteadily) {
  struct Case {
    const char* name;
    std::chrono::microseconds rtt, rttVar, minRtt;
    bool standing;
  };
  const std::vector<Case> cases = {
      {"the transport does not tell", 0ms, 0ms, 0ms, false},
      {"a clean 20 ms path", 21ms, 1ms, 20ms, false},
      {"a lossy 20 ms path, a small window", 23ms, 2ms, 20ms, false},
      {"a 50 ms queue at a bottleneck", 68ms, 4ms, 20ms, true},
      {"a queue of a quarter of the round trip", 25ms, 1ms, 20ms, false},
      {"20 +- 15 ms of jitter", 40ms, 11ms, 12ms, false},
      {"a busy machine on loopback", 1500us, 300us, 200us, false},
      {"a deep queue on loopback", 5ms, 500us, 200us, true},
  };
  for (const auto& c : cases) {
    DeliveryCounters d;
    d.rtt = c.rtt;
    d.rttVar = c.rttVar;
    d.minRtt = c.minRtt;
    EXPECT_EQ(queueStanding(d), c.standing) << c.name;
  }
}

// Whether the first window is under way: the loss watch reads a sending primary's counters
// again sooner while it is, since the window's end waits for a reading kSettle old.
TEST(PathChoice, LossMeterSaysWhileItsFirstWindowIsUnderWay) {
  struct Case {
    const char* name;
    std::vector<DeliveryCounters> readings;  // a second apart
    bool measuring;
  };
  const uint64_t W = LossMeter::kLossWindow;
  const std::vector<Case> cases = {
      {"never read", {}, false},
      {"one reading", {{50, 0}}, false},
      {"idle since the first reading", {{50, 0}, {50, 0}}, false},
      {"sending, no estimate yet", {{50, 0}, {300, 2}}, true},
      {"the first window closed", {{0, 0}, {W, 0}, {W, 0}}, false},
      {"sending after the first window", {{0, 0}, {W, 0}, {W, 0}, {W + 300, 3}}, false},
      {"counters of a new connection, sending", {{5 * W, 9}, {10, 0}, {300, 1}}, true},
  };
  for (const auto& c : cases) {
    LossMeter m;
    const LossMeter::TimePoint t0{};
    for (size_t i = 0; i < c.readings.size(); ++i) m.Observe(c.readings[i], t0 + i * 1s);
    EXPECT_EQ(m.Measuring(), c.measuring) << c.name;
  }
}

// A window ends at a reading kSettle old, and closes only after kMinWindowTime: the spurious
// resends of a window's last round trip are reported after it, and a 1,000-segment window of a
// fast flow lasts a few milliseconds. Closed at once, the window below read 5 % of loss from
// resends the peer then reported it had had.
TEST(PathChoice, LossMeterWindowsWaitForTheSpuriousResendsToBeKnown) {
  LossMeter m;
  const LossMeter::TimePoint t0{};
  const uint64_t W = LossMeter::kLossWindow;
  m.Observe({0, 0}, t0);
  m.Observe({W, 50}, t0 + 50ms);
  EXPECT_FALSE(m.Loss().has_value()) << "a window of 50 ms";
  m.Observe({W + 10, 50, 0, 20}, t0 + LossMeter::kMinWindowTime);
  EXPECT_FALSE(m.Loss().has_value()) << "not settled yet";
  m.Observe({W + 20, 50, 0, 50}, t0 + LossMeter::kMinWindowTime + LossMeter::kSettle);
  ASSERT_TRUE(m.Loss().has_value());
  EXPECT_EQ(*m.Loss(), 0.0);
}

// What a tcp flow carried is measured only over time it had more to send than the path took.
TEST(PathChoice, RateMeterMeasuresOnlyWhileThePathSetsThePace) {
  const RateMeter::TimePoint t0{std::chrono::hours(1)};
  // Readings 500 ms apart: bytes acknowledged and time limited by the path so far.
  struct Reading {
    uint64_t delivered;
    std::chrono::milliseconds limited;
    bool appLimited = false;
    std::chrono::microseconds rtt{0}, minRtt{0};
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::optional<double> want;  // bytes per second
  };
  const std::vector<Case> cases = {
      {"a transfer held back by the path: 1.2 MB/s", {{0, 0ms}, {600'000, 500ms}, {1'200'000, 1000ms}, {1'800'000, 1500ms}}, 1.2e6},
      {"not a whole window yet", {{0, 0ms}, {600'000, 500ms}, {1'200'000, 1000ms}}, std::nullopt},
      {"pings: data in flight a tenth of the time", {{0, 0ms}, {500, 50ms}, {1000, 100ms}, {1500, 150ms}, {2000, 200ms}},
       std::nullopt},
      {"the sender had too little to send", {{0, 0ms}, {6000, 500ms, true}, {12000, 1000ms, true}, {18000, 1500ms, true}},
       std::nullopt},
      {"a gap starts the window again", {{0, 0ms}, {600'000, 500ms}, {600'000, 500ms}, {1'200'000, 1000ms}, {1'800'000, 1500ms}},
       std::nullopt},
      {"a queue stands at a bottleneck",
       {{0, 0ms}, {6000000, 500ms, false, 60ms, 20ms}, {12000000, 1000ms, false, 60ms, 20ms}, {18000000, 1500ms, false, 60ms, 20ms}},
       std::nullopt},
      {"a new connection starts over", {{5'000'000, 9000ms}, {600'000, 500ms}, {1'200'000, 1000ms}, {1'800'000, 1500ms}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    RateMeter m;
    auto at = t0;
    for (const auto& r : c.readings) {
      m.Observe({.rtt = r.rtt, .minRtt = r.minRtt, .delivered = r.delivered, .pathLimited = r.limited,
                 .appLimited = r.appLimited},
                at);
      at += 500ms;
    }
    ASSERT_EQ(m.Rate().has_value(), c.want.has_value()) << c.name;
    if (c.want) EXPECT_NEAR(*m.Rate(), *c.want, 1) << c.name;
  }
}

// After a switch by comparison the path stays kMinDwell, and goes back to the session it left
// only after kReturnDwell.
TEST(PathChoice, ASwitchHoldsThePathForAWhile) {
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  const PathSwitch last{t0, 7};
  // Right after connecting, before any session had a loss estimate: the first pongs' round trips
  // (ws 174 ms against tcp 92 on a 40 ms link) handed the path from ws to tcp.
  const PathSwitch blind{t0, 7, false};
  struct Case {
    const char* name;
    std::optional<PathSwitch> last;
    uint64_t candidate;
    std::chrono::seconds after;
    std::chrono::nanoseconds currentRTT, candidateRTT;
    bool currentShown;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no switch yet", std::nullopt, 7, 0s, 40ms, 30ms, false, true},
      {"a third session, at once", last, 9, 1s, 40ms, 30ms, false, false},
      {"a third session, after the dwell", last, 9, kMinDwell, 40ms, 30ms, false, true},
      {"back to the session left, after the dwell", last, 7, kMinDwell, 40ms, 30ms, false, false},
      {"back to the session left, much later", last, 7, kReturnDwell, 40ms, 30ms, false, true},
      {"a jittery mean at half the current's", last, 9, 1s, 80ms, 40ms, false, false},
      {"another path: a LAN address beside a public one", last, 7, 1s, 12ms, 500us, false, true},
      {"a switch on loss after one made on loss", last, 9, 1s, 80ms, 81ms, true, false},
      {"after a switch made on nothing measured, the primary lost", blind, 9, 1s, 80ms, 81ms, true, true},
      {"after a switch made on nothing measured, no loss shown", blind, 9, 1s, 80ms, 81ms, false, false},
      {"after a switch made on nothing measured, back to the session left", blind, 7, 1s, 80ms, 81ms, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dwellAllows(c.last, c.candidate, t0 + c.after, c.currentRTT, c.candidateRTT, c.currentShown),
              c.allowed)
        << c.name;
}

}  // namespace
}  // namespace vendral::connection
