#include <gtest/gtest.h>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "tests/support/log_capture.h"

namespace vendral::connection {
namespace {

// The liveness part of a node's manager.
template <class Node>
Liveness& LivenessOf(Node& n) {
  return n.m->liveness();
}

using namespace testing;

std::vector<uint8_t> Pong(uint64_t stamp, size_t size = 9) {
  std::vector<uint8_t> m(size, 0);
  m[0] = kMsgPong;
  for (int i = 0; i < 8 && 1 + i < static_cast<int>(size); ++i) m[1 + i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
  return m;
}

struct QuietClocks {
  SyncedFakeClock clock;  // b's
  SyncedFakeClock quiet;  // a's, never moved: a runs no health loop and no timed checks
};

// `a` stays silent towards `b`: it answers no ping and sends none (no probe ping, no health
// loop), so nothing b receives resets b's failure counts or counts as recent data from a.
// The accelerated checks b starts stay unanswered (on its test clock until the manager closes).
struct QuietPair : QuietClocks, PeerPair {
  explicit QuietPair(const std::string& proto) : PeerPair(proto, &clock, &quiet) {
    a.m->setControlHandler(kMsgPing, [](const StreamContextPtr&, std::span<const uint8_t>) {});
    a.m->paths().setProbePinger([](const StreamContextPtr&) { return base::Status(base::Fail("silenced")); });
  }
};

TEST(Ping, MeasuresARoundTripOverEachTransport) {
  for (const std::string proto : {"tcp", "ws", "kcp"}) {
    SCOPED_TRACE(proto);
    PeerPair p(proto);
    ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
    auto rtt = p.b.m->Ping(p.a.id.id, kBound);
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(rtt->count(), 0);
    EXPECT_EQ(p.b.m->liveness().pingFailCount(p.a.id.id), 0);
    EXPECT_TRUE(LivenessOf(p.b).lastPingSuccessAt(p.a.id.id));
    // The pong also feeds the session's mean RTT (after the waiter got its answer).
    auto s = p.b.m->primarySession(p.a.id.id);
    EXPECT_TRUE(Eventually([&] { return s->GetAvgRTT().count() > 0; }));
  }
}

TEST(Ping, FailuresThatAreNotTheSessionsFaultAreNotCounted) {
  QuietPair p("tcp");
  auto st = p.b.m->Ping(p.a.id.id, kBound);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no active session for peer " + p.a.id.id);
  EXPECT_EQ(p.b.m->liveness().pingFailCount(p.a.id.id), 0);

  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  // A time-out of zero sends the ping but gives up at once, and that is counted.
  st = p.b.m->Ping(p.a.id.id, base::Duration::zero());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ping timeout after 0s");
  EXPECT_EQ(p.b.m->liveness().pingFailCount(p.a.id.id), 1);
}

// The consecutive-failure threshold follows the protocol of the session pinged: KCP tolerates
// six, the stream transports three. Without a relay the degraded primary leaves no path.
TEST(Ping, ConsecutiveFailuresDegradeTheSessionAtItsProtocolsThreshold) {
  const struct {
    std::string proto;
    int threshold;
  } cases[] = {{"tcp", 3}, {"ws", 3}, {"kcp", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto);
    QuietPair p(c.proto);  // its clock keeps the delayed close and the accelerated checks still
    ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
    auto s = p.b.m->primarySession(p.a.id.id);
    ASSERT_TRUE(s);
    for (int i = 1; i < c.threshold; ++i) {
      LivenessOf(p.b).recordPingFailure(p.a.id.id, s);
      EXPECT_EQ(p.b.m->liveness().pingFailCount(p.a.id.id), i);
      EXPECT_FALSE(s->IsDraining());
    }
    // (The count restarts here; the accelerated check may count its own failed send at once.)
    LivenessOf(p.b).recordPingFailure(p.a.id.id, s);
    EXPECT_TRUE(s->IsDraining());
    EXPECT_EQ(p.b.m->primarySession(p.a.id.id), nullptr);
    EXPECT_TRUE(p.b.m->directSessions(p.a.id.id).empty());
  }
}

TEST(Ping, RecentDataOnTheSessionPreservesItAtTheThreshold) {
  SyncedFakeClock clock;
  PeerPair p("tcp", &clock);
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  auto s = p.b.m->primarySession(p.a.id.id);
  // Data from a arrives on b's session.
  const std::string pkt = "\x45 data";
  ASSERT_TRUE(Eventually([&] { return p.a.m->IsConnected(p.b.id.id); }));
  ASSERT_TRUE(p.a.m->SendZeroCopy(p.b.id.id, Bytes(pkt), 0, pkt.size()));
  std::optional<std::string> got;
  ASSERT_EQ(p.b.received.RecvFor(got, kBound), base::ChanStatus::kOk);
  ASSERT_TRUE(Eventually([&] { return p.b.m->streamManager()->HasRecentDataReceive(p.a.id.id, s); }));
  for (int i = 0; i < 3; ++i) LivenessOf(p.b).recordPingFailure(p.a.id.id, s);
  EXPECT_FALSE(s->IsDraining());
  EXPECT_EQ(p.b.m->liveness().pingFailCount(p.a.id.id), 0);
  EXPECT_TRUE(LivenessOf(p.b).lastPingSuccessAt(p.a.id.id));
  EXPECT_EQ(p.b.m->primarySession(p.a.id.id), s);
}

// Pongs judged against the node's own monotonic clock: exactly 500 ms is a round trip, more is
// late and kept out of the mean. A late pong is still an answer: on a slow link under load the
// pongs wait behind seconds of queued data, and three of them in a row drained a session that
// carried the traffic well. Whatever their number it is not drained, and a pong of a session
// marked draining (after failed pings), late or not, clears the mark.
TEST(Pong, LatePongsNeverDrainTheSessionAndAnyAnswerClearsTheMark) {
  QuietPair p("tcp");
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  auto s = p.b.m->primarySession(p.a.id.id);
  auto ctl = p.b.m->streamManager()->GetOrCreateStream(p.a.id.id, s, StreamKindControl);
  ASSERT_TRUE(ctl);
  auto pong = [&](std::chrono::nanoseconds age) {
    auto m = Pong(LivenessOf(p.b).pingStamp() - static_cast<uint64_t>(age.count()));
    LivenessOf(p.b).handlePong(*ctl, m);
  };
  const auto fresh = std::chrono::nanoseconds(500ms);
  const auto late = fresh + 1ns;

  pong(fresh);
  EXPECT_EQ(s->GetAvgRTT(), fresh);
  for (auto age : {late, std::chrono::nanoseconds(3s), std::chrono::nanoseconds(7s), late, late, late}) pong(age);
  EXPECT_FALSE(s->IsDraining());
  EXPECT_EQ(s->GetAvgRTT(), fresh);  // late samples are not recorded
  EXPECT_EQ(p.b.m->primarySession(p.a.id.id), s);

  for (auto age : {late, std::chrono::nanoseconds(10ms)}) {
    ASSERT_TRUE(s->MarkDraining());
    pong(age);
    EXPECT_FALSE(s->IsDraining()) << base::DurationText(age);
  }

  // Too short: dropped. Longer than nine bytes: the rest is ignored and the 20 ms sample counts.
  // (Samples are stamped by the manager's clock, which stands still here: the mean tells.)
  const auto before = s->GetAvgRTT();
  auto shortMsg = Pong(LivenessOf(p.b).pingStamp(), 8);
  LivenessOf(p.b).handlePong(*ctl, shortMsg);
  EXPECT_EQ(s->GetAvgRTT(), before);
  auto longMsg = Pong(LivenessOf(p.b).pingStamp() - 20'000'000, 12);
  LivenessOf(p.b).handlePong(*ctl, longMsg);
  EXPECT_NE(s->GetAvgRTT(), before);
}

// A primary that sends and hears nothing is pinged beside its standbys. Once a standby has
// answered, the silent primary has its four round trips (at least half a second) to answer too,
// no longer the whole 1.5 s: with udp blocked under kcp the path moved 3.2 s after the block.
TEST(StallCheck, AStandbysAnswerShortensTheWaitForASilentPrimary) {
  QuietPair p("tcp");
  ASSERT_TRUE(p.a.m->ListenWithOptions("ws", "127.0.0.1:0", {}));
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  const SessionPtr primary = p.b.m->primarySession(p.a.id.id);
  ASSERT_TRUE(primary);
  auto standby = p.b.m->dialDirect(p.a.id.id, "ws://" + p.a.m->ListenerAddress("ws"));
  ASSERT_TRUE(standby) << standby.error().Message();
  // Round trips as the pongs give them: 1 ms on the primary, 10 ms on the standby.
  auto answer = [&](const SessionPtr& s, std::chrono::milliseconds rtt) {
    auto ctl = p.b.m->streamManager()->GetOrCreateStream(p.a.id.id, s, StreamKindControl);
    ASSERT_TRUE(ctl);
    auto m = Pong(LivenessOf(p.b).pingStamp() - static_cast<uint64_t>(std::chrono::nanoseconds(rtt).count()));
    LivenessOf(p.b).handlePong(*ctl, m);
  };
  answer(primary, 1ms);
  answer(*standby, 10ms);
  ASSERT_EQ(p.b.m->primarySession(p.a.id.id), primary);

  testsupport::LogCapture log;
  std::thread check([&] { LivenessOf(p.b).checkStalledPrimary(p.a.id.id, primary); });
  EXPECT_TRUE(Eventually([&] { return log.Has("Primary session sends without hearing back"); }));  // both asked
  p.clock.Advance(1ms);
  answer(*standby, 10ms);
  p.clock.Advance(600ms);
  EXPECT_TRUE(Eventually([&] { return p.b.m->primarySession(p.a.id.id) == *standby; }))
      << p.b.m->describePeerSessionState(p.a.id.id);
  EXPECT_TRUE(primary->IsDraining());
  p.clock.Advance(2s);  // whatever the check still waits for is over
  check.join();
}

TEST(HealthLoop, PingsPeersWithoutARecentSuccessEveryPeriod) {
  SyncedFakeClock clock;
  PeerPair p("tcp", &clock);
  // No probe of the new session: its checks would sleep on the same clock (and, with RTT
  // samples of 0 s on a still clock, never end), so the loop's wait is the only sleeper.
  p.b.m->paths().setProbePinger([](const StreamContextPtr&) { return base::Status(base::Fail("no probe")); });
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  // The pass runs at once: the peer has no recent success, so it is pinged; the ping waits on
  // the fake clock, which the answer ends.
  LivenessOf(p.b).startHealthCheck();
  ASSERT_TRUE(Eventually([&] { return LivenessOf(p.b).lastPingSuccessAt(p.a.id.id).has_value(); }));
  const auto first = *LivenessOf(p.b).lastPingSuccessAt(p.a.id.id);
  auto pingedAgain = [&] {
    auto t = LivenessOf(p.b).lastPingSuccessAt(p.a.id.id);
    return t && *t > first;
  };
  // The stall watch sleeps on the clock beside the loop, so two sleepers can be counted before
  // the loop has taken its 10 s wait (the first ping's waiter still leaving): a period that
  // passed before the loop slept is passed again once it sleeps. No ping is in flight then.
  bool again = false;
  for (int period = 0; period < 3 && !again; ++period) {
    ASSERT_TRUE(clock.WaitForSleepers(2, kBound));
    clock.Advance(10s);
    again = Eventually(pingedAgain);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vendral::connection
