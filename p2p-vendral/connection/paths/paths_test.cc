// Path selection with sessions made in the test: each session runs over a socket pair whose far
// end is a session of its own, so streams can be opened on it. RTT samples are stamped with the
// real wall clock; the manager judges their age on a FakeClock that starts at the same moment.
#include "p2p-vendral/connection/paths/paths.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/chan.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/connection/wire/testnode_test.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vendral::connection {
namespace {

using namespace std::chrono_literals;
using testing::kWait;
using testing::RecvWithin;
using testsupport::Eventually;

// A connection with a chosen remote address.
class AddrConn : public base::Conn {
 public:
  AddrConn(base::ConnPtr inner, std::string remote) : inner_(std::move(inner)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  base::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_; }
  std::string Network() const override { return "tcp"; }
  base::Status SetReadDeadline(base::TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  base::ConnPtr inner_;
  std::string remote_;
};

const std::string kPeer = "peer-node";

struct PathEnv {
  PathEnv() {
    m = Manager::NewManager(nullptr, nullptr, nullptr, nullptr, &clock);
    paths().setProbePinger([this](const StreamContextPtr& sc) {
      (void)probes.TrySend(sc->GetSession());
      return base::Ok();
    });
    m->setHolePunchStarter([this](const std::string& p) {
      (void)punches.TrySend(p);
      return base::Ok();
    });
  }
  PathTables& paths() { return m->paths(); }
  ~PathEnv() {
    m->Close();
    for (auto& s : farEnds) (void)s->Close();
  }

  // A session of `protocol` to the peer; `rtt` > 0 records one sample now.
  SessionPtr Make(const std::string& protocol, std::chrono::nanoseconds rtt = 0ns, bool client = true,
                  const std::string& remote = "198.51.100.20:7000") {
    auto p = base::SocketPair();
    EXPECT_TRUE(p);
    auto near = newSession(base::Background(), std::make_shared<AddrConn>(p->first, remote), kPeer, protocol, client);
    auto far = newSession(base::Background(), p->second, "local", protocol, !client);
    EXPECT_TRUE(near && far);
    farEnds.push_back(*far);
    if (rtt > 0ns) (*near)->UpdateRTT(rtt, clock.WallNow());  // aged only by the test's clock
    return *near;
  }

  base::FakeClock clock{base::Clock::Real().WallNow()};
  ManagerPtr m;
  base::Chan<SessionPtr> probes{16};
  base::Chan<std::string> punches{16};
  std::vector<SessionPtr> farEnds;
};

// The transitions of a peer's primary path, one row per event.
TEST(PathSelection, PrimaryTransitions) {
  struct Row {
    std::string name;
    // Builds the situation, runs the event and returns the session expected as primary.
    std::function<SessionPtr(PathEnv&)> run;
  };
  const std::vector<Row> rows = {
      {"no path, relay registers: relay",
       [](PathEnv& t) {
         auto r = t.Make("relay");
         t.m->setActiveSession(kPeer, r);
         EXPECT_EQ(t.m->relaySession(kPeer), r);
         return r;
       }},
      {"no path, unmeasured direct: direct, probe starts",
       [](PathEnv& t) {
         auto d = t.Make("tcp");
         t.m->setActiveSession(kPeer, d);
         auto probed = RecvWithin(t.probes);
         EXPECT_TRUE(probed && *probed == d);
         return d;
       }},
      {"relay, measured client-side direct: direct",
       [](PathEnv& t) {
         t.m->setActiveSession(kPeer, t.Make("relay"));
         auto d = t.Make("kcp", 20ms);
         t.m->setActiveSession(kPeer, d);
         return d;
       }},
      // The relay carrying the peer is none this node links to (the peer's own relay listener):
      // the peer's session dialled in from that host is direct. It was refused, and the relay
      // stayed primary until a dial of this node's own got through.
      {"relay, measured accepted direct from the host of a relay not linked here: direct",
       [](PathEnv& t) {
         t.m->setActiveSession(kPeer, t.Make("relay", 0ns, true, "203.0.113.9:443"));
         auto d = t.Make("tcp", 20ms, false, "203.0.113.9:50000");
         t.m->setActiveSession(kPeer, d);
         return d;
       }},
      {"relay, measured accepted direct from another host: direct",
       [](PathEnv& t) {
         t.m->setActiveSession(kPeer, t.Make("relay", 0ns, true, "203.0.113.9:443"));
         auto d = t.Make("tcp", 20ms, false, "198.51.100.30:50000");
         t.m->setActiveSession(kPeer, d);
         return d;
       }},
      {"verified direct, relay registers: standby only",
       [](PathEnv& t) {
         auto d = t.Make("tcp", 20ms);
         t.m->setActiveSession(kPeer, d);
         auto r = t.Make("relay");
         t.m->setActiveSession(kPeer, r);
         EXPECT_EQ(t.m->relaySession(kPeer), r);
         EXPECT_EQ(t.m->streamManager()->getActiveStream(kPeer, StreamKindData, r), nullptr);  // not pre-warmed
         return d;
       }},
      {"unverified direct, relay registers: relay replaces it",
       [](PathEnv& t) {
         t.m->setActiveSession(kPeer, t.Make("tcp"));
         auto r = t.Make("relay");
         t.m->setActiveSession(kPeer, r);
         EXPECT_NE(t.m->streamManager()->getActiveStream(kPeer, StreamKindData, r), nullptr);  // pre-warmed
         return r;
       }},
      {"draining direct, relay registers: relay",
       [](PathEnv& t) {
         auto d = t.Make("tcp", 20ms);
         t.m->setActiveSession(kPeer, d);
         EXPECT_TRUE(d->MarkDraining());
         auto r = t.Make("relay");
         t.m->setActiveSession(kPeer, r);
         return r;
       }},
      {"direct 40ms stays: ws at 40ms (strictly lower needed), clean kcp at 30ms (its window is fixed)",
       [](PathEnv& t) {
         auto d = t.Make("tcp", 40ms);
         t.m->setActiveSession(kPeer, d);
         t.m->setActiveSession(kPeer, t.Make("ws", 40ms));
         t.m->setActiveSession(kPeer, t.Make("kcp", 30ms));
         return d;
       }},
      {"direct 40ms, candidate 30ms for 3 s: promoted",
       [](PathEnv& t) {
         t.m->setActiveSession(kPeer, t.Make("tcp", 40ms));
         auto c = t.Make("ws", 30ms);
         t.m->setActiveSession(kPeer, c);
         t.clock.Advance(kRTTHold);
         EXPECT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, c, "control_pong"));
         return c;
       }},
      {"relay primary, maintenance sweep finds a verified direct: direct",
       [](PathEnv& t) {
         auto d = t.Make("tcp", 20ms);
         t.m->setActiveSession(kPeer, d);
         auto r = t.Make("relay");
         t.m->setActiveSession(kPeer, r);   // standby
         EXPECT_TRUE(d->MarkDraining());
         t.m->setActiveSession(kPeer, t.Make("relay"));  // a draining direct primary gives way
         EXPECT_TRUE(d->ClearDraining());
         EXPECT_EQ(t.m->primarySession(kPeer)->Protocol(), "relay");
         t.m->PromoteDirectSessions();
         return d;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PathEnv t;
    auto want = row.run(t);
    EXPECT_EQ(t.m->primarySession(kPeer), want);
  }
}

TEST(PathSelection, PromotionRule) {
  PathEnv t;
  const auto now = t.clock.WallNow();
  auto relay = t.Make("relay");
  auto fresh40 = t.Make("tcp", 40ms);
  auto draining = t.Make("tcp", 10ms);
  ASSERT_TRUE(draining->MarkDraining());
  auto unmeasured = t.Make("tcp");
  auto cand = t.Make("ws", 40ms);
  auto accepted = t.Make("tcp", 40ms, false);
  struct Row {
    std::string name;
    SessionPtr current, candidate;
    std::chrono::nanoseconds rtt;
    int64_t count;
    base::WallTime now;
    bool want;
  };
  const Row rows[] = {
      {"no current", nullptr, cand, 40ms, 1, now, true},
      {"relay candidate", nullptr, relay, 40ms, 1, now, false},
      {"draining current", draining, cand, 40ms, 1, now, true},
      {"relay current, client candidate with samples", relay, cand, 40ms, 1, now, true},
      {"relay current, no samples", relay, cand, 40ms, 0, now, false},
      // Dialled in by the peer, from the host of the relay that carries it (its own relay
      // listener), with no relay linked here.
      {"relay current, accepted candidate with samples", relay, accepted, 40ms, 1, now, true},
      {"equal RTT", fresh40, cand, 40ms, 1, now, false},
      {"1 ms lower RTT: not enough to move", fresh40, cand, 39ms, 1, now, false},
      {"a quarter lower RTT, once", fresh40, cand, 30ms, 1, now, false},
      {"current's sample 31 s old", fresh40, cand, 40ms, 1, now + 31s, true},
      {"current never measured", unmeasured, cand, 50ms, 1, now, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(t.paths().currentAllowsDirectPromotion(r.current, r.candidate, r.rtt, r.count, r.now), r.want) << r.name;
  }
  // A round trip takes the path once it has been quicker by enough on every comparison for
  // kRTTHold; one comparison that was not starts the wait again.
  auto rttVerdict = [&] { return t.paths().currentAllowsDirectPromotion(fresh40, cand, 30ms, 1, t.clock.WallNow()); };
  EXPECT_FALSE(rttVerdict());
  t.clock.Advance(kRTTHold);
  EXPECT_FALSE(t.paths().currentAllowsDirectPromotion(fresh40, cand, 39ms, 1, t.clock.WallNow()));
  EXPECT_FALSE(rttVerdict()) << "held again only from now";
  t.clock.Advance(kRTTHold);
  EXPECT_TRUE(rttVerdict()) << "held for " << kRTTHold.count() << " s";
}

TEST(PathSelection, ChoosingAmongDirectSessions) {
  PathEnv t;
  auto a = t.Make("tcp", 30ms);
  auto b = t.Make("ws", 30ms);  // equal RTT, higher ID
  auto c = t.Make("tcp", 50ms);
  for (const auto& s : {a, b, c}) t.m->addDirectSession(kPeer, s);
  ASSERT_GT(b->ID(), a->ID());
  EXPECT_EQ(t.paths().getActiveDirectSession(kPeer), b);
  EXPECT_EQ(t.m->pickAnotherDirect(kPeer, c), b);
  EXPECT_EQ(t.m->pickAnotherDirect(kPeer, b), a);

  // Once every sample is 31 s old nothing is verified, but the newest active direct session is
  // still the one to send on.
  t.clock.Advance(31s);
  EXPECT_EQ(t.paths().getActiveDirectSession(kPeer), nullptr);
  EXPECT_EQ(t.m->pickAnotherDirect(kPeer, nullptr), nullptr);
  auto [got, ok] = t.m->getOrCreateSession(kPeer);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, c);

  EXPECT_FALSE(t.m->hasDrainingDirectSession(kPeer));
  ASSERT_TRUE(a->MarkDraining());
  EXPECT_TRUE(t.m->hasDrainingDirectSession(kPeer));

  t.m->removeDirectSession(kPeer, a);
  t.m->removeDirectSession(kPeer, b);
  t.m->removeDirectSession(kPeer, c);
  EXPECT_TRUE(t.m->directSessions(kPeer).empty());
  t.m->addDirectSession(kPeer, a);  // the peer's set comes back after it was emptied
  EXPECT_EQ(t.m->directSessions(kPeer).size(), 1u);
}

// The status names the path the packets take. A direct primary carries them even where another
// session's stream measured faster once (a family that broke keeps its old RTT for a while);
// while the primary is relayed, a direct best stream carries them.
TEST(PathSelection, StatusNamesThePathThePacketsTake) {
  struct Row {
    const char* primary;
    const char* want;  // the remote address the status must name
    const char* status;
  } rows[] = {
      {"tcp", "198.51.100.20:7000", "P2P"},
      {"relay", "192.168.1.20:7000", "P2P"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.primary);
    PathEnv t;
    auto primary = t.Make(r.primary, 80ms);
    t.m->setActiveSession(kPeer, primary);
    auto faster = t.Make("kcp", 40ms, true, "192.168.1.20:7000");
    t.m->addDirectSession(kPeer, faster);
    ASSERT_TRUE(t.m->streamManager()->GetOrCreateStream(kPeer, primary, StreamKindData));
    ASSERT_TRUE(t.m->streamManager()->GetOrCreateStream(kPeer, faster, StreamKindData));
    ASSERT_EQ(t.m->primarySession(kPeer), primary);
    ASSERT_EQ(t.m->streamManager()->GetBestDataStream(kPeer)->GetSession(), faster);
    auto st = t.m->GetPeerStatus(kPeer);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, r.status);
    EXPECT_EQ(st->BestAddr, r.want);
  }
}

TEST(PathSelection, EvictionKeepsPrimaryBestDataAndFastest) {
  PathEnv t;
  auto A = t.Make("tcp", 80ms);
  t.m->setActiveSession(kPeer, A);  // primary
  auto B = t.Make("kcp", 70ms);
  t.m->addDirectSession(kPeer, B);
  ASSERT_TRUE(t.m->streamManager()->GetOrCreateStream(kPeer, B, StreamKindData));
  t.m->streamManager()->UpdateBestDataStream(kPeer);
  auto best = t.m->streamManager()->GetBestDataStream(kPeer);
  ASSERT_TRUE(best);
  ASSERT_EQ(best->GetSession(), B);
  auto C = t.Make("ws", 50ms);
  auto D = t.Make("tcp", 30ms, true, "192.168.1.20:7000");  // a shorter path of its own
  t.m->addDirectSession(kPeer, C);
  t.m->addDirectSession(kPeer, D);  // four: C, the slowest unprotected one, goes
  auto E = t.Make("tcp", 0ns, true, "192.168.1.21:7000");  // unmeasured: goes first
  t.m->addDirectSession(kPeer, E);
  auto left = t.m->directSessions(kPeer);
  EXPECT_EQ(left, (std::vector<SessionPtr>{A, B, D}));
  EXPECT_FALSE(C->IsActive());
  EXPECT_FALSE(E->IsActive());
  EXPECT_EQ(t.m->primarySession(kPeer), A);
}

// After a hole punch: the punch's kcp session carries the peer, a dialled kcp and tcp stand by,
// and ws arrives unmeasured. The second kcp goes, not the one ws: on a clean link the path
// choice may then hand the path from kcp to tcp or ws.
TEST(PathSelection, EvictionTakesASecondSessionOfATransportBeforeTheOnlyOneOfAnother) {
  PathEnv t;
  auto punched = t.Make("kcp", 20ms);
  t.m->setActiveSession(kPeer, punched);
  auto dialled = t.Make("kcp", 20ms);
  auto tcp = t.Make("tcp", 20ms);
  auto ws = t.Make("ws");
  for (const auto& s : {dialled, tcp, ws}) t.m->addDirectSession(kPeer, s);
  EXPECT_EQ(t.m->directSessions(kPeer), (std::vector<SessionPtr>{punched, tcp, ws}));
  EXPECT_FALSE(dialled->IsActive());
  EXPECT_TRUE(ws->IsActive());
}

// Only the primary is pinged between the maintenance rounds; a pong of the primary pings the
// standbys whose transport would carry more over the same path, so that their pongs bring the
// comparison. A kcp primary on a clean 40 ms link kept the path for a whole run, at 57 % of
// what tcp alone carried there. A standby that could not take the path is left alone.
TEST(PathSelection, APrimaryPongPingsTheStandbysThatMayCarryMore) {
  struct Row {
    const char* primary;
    const char* standby;
    bool pinged;
  } rows[] = {
      {"kcp", "tcp", true},
      {"kcp", "ws", true},
      {"tcp", "kcp", false},
      {"tcp", "ws", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.primary) + " primary, " + r.standby + " standby");
    PathEnv t;
    auto primary = t.Make(r.primary, 80ms);
    auto standby = t.Make(r.standby);
    t.m->addDirectSession(kPeer, primary);
    t.m->addDirectSession(kPeer, standby);
    ASSERT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, primary, "test"));
    t.m->probeStandbysIfLossy(kPeer, primary);
    std::optional<SessionPtr> got;
    if (r.pinged) {
      ASSERT_EQ(t.probes.RecvFor(got, kWait), base::ChanStatus::kOk);
      EXPECT_EQ(*got, standby);
    } else {
      EXPECT_NE(t.probes.TryRecv(got), base::ChanStatus::kOk) << "pinged " << (*got)->Protocol();
    }
  }
}

TEST(PathSelection, ProbeAnsweredInTimePromotes) {
  PathEnv t;
  auto d = t.Make("tcp");
  t.m->setActiveSession(kPeer, d);
  ASSERT_TRUE(RecvWithin(t.probes));
  for (auto waited = 0ms; waited < 4900ms; waited += kDirectProbeCheck) {
    ASSERT_TRUE(t.clock.WaitForSleepers(1, kWait));
    t.clock.Advance(kDirectProbeCheck);
  }
  d->UpdateRTT(15ms, t.clock.WallNow());  // the pong arrives at 4.9 s
  // The session's activation may promote it before the probe's next check: only a probe still
  // waiting needs that check.
  auto promoted = [&] { return t.m->streamManager()->getActiveStream(kPeer, StreamKindData, d) != nullptr; };
  ASSERT_TRUE(Eventually([&] { return t.clock.Sleepers() >= 1 || promoted(); }));
  if (!promoted()) t.clock.Advance(kDirectProbeCheck);
  ASSERT_TRUE(Eventually(promoted));
  EXPECT_EQ(t.m->primarySession(kPeer), d);
  EXPECT_EQ(t.paths().getActiveDirectSession(kPeer), d);
  EXPECT_FALSE(d->IsDraining());
}

// A primary replaced because its round trip was not fresh (both ends dialled at once, or its
// samples aged) was no comparison and starts no dwell, nor does a switch between two sessions of
// one transport: noted as swings, they held a lossy link's path on tcp through a transfer's first
// 15 s, kcp's pongs refused "the path switched lately".
TEST(PathSelection, OnlyASwitchBetweenTransportsStartsTheDwell) {
  PathEnv t;
  auto stale = t.Make("tcp", 40ms);
  ASSERT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, stale, "activation"));
  t.clock.Advance(31s);
  auto second = t.Make("tcp", 40ms);
  ASSERT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, second, "activation"));
  // A second tcp session taking over from the first by its round trip is no swing between
  // transports and starts no dwell either; a switch to another transport does.
  auto tcp3 = t.Make("tcp", 20ms);
  ASSERT_FALSE(t.m->promoteDirectSessionIfReady(kPeer, tcp3, "control_pong"));
  t.clock.Advance(kRTTHold);
  ASSERT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, tcp3, "control_pong"));
  auto quicker = t.Make("ws", 10ms);
  EXPECT_FALSE(t.m->promoteDirectSessionIfReady(kPeer, quicker, "control_pong")) << "not held yet";
  t.clock.Advance(kRTTHold);
  EXPECT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, quicker, "control_pong"));
  // That one was a comparison between transports: the next waits out the dwell.
  auto quickest = t.Make("tcp", 5ms);
  EXPECT_FALSE(t.m->promoteDirectSessionIfReady(kPeer, quickest, "control_pong"));
  t.clock.Advance(kRTTHold);
  EXPECT_FALSE(t.m->promoteDirectSessionIfReady(kPeer, quickest, "control_pong"));
  EXPECT_EQ(t.m->primarySession(kPeer), quicker);
}

// The pongs of the session that already carries a peer's data say nothing new: its data stream
// is said ready once, and again only for another session that takes over.
TEST(PathSelection, DataStreamReadyIsSaidOncePerSession) {
  PathEnv t;
  testsupport::LogCapture logs;
  auto d = t.Make("tcp", 20ms);
  auto k = t.Make("ws", 10ms);
  const std::string ready = "Direct data stream ready: peer=" + logger::FormatPeerID(kPeer);
  auto infoLines = [&] {
    int n = 0;
    for (const auto& r : logs.Records()) n += r.Level == logger::LevelName(logger::Level::Info) && r.Message.starts_with(ready);
    return n;
  };
  for (int pong = 0; pong < 5; ++pong) ASSERT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, d, "control_pong"));
  EXPECT_EQ(infoLines(), 1);
  // The shorter round trip takes the path once it held (kRTTHold), then each pong keeps it.
  EXPECT_FALSE(t.m->promoteDirectSessionIfReady(kPeer, k, "control_pong"));
  t.clock.Advance(kRTTHold);
  for (int pong = 0; pong < 5; ++pong) ASSERT_TRUE(t.m->promoteDirectSessionIfReady(kPeer, k, "control_pong"));
  EXPECT_EQ(infoLines(), 2);
  EXPECT_EQ(t.m->primarySession(kPeer), k);
}

// A session whose probe goes unanswered and that is the peer's only path (the far end gave up
// its handshake just as ours completed, as after an outage) no longer holds the peer connected
// through the 30 s drain: it leaves the primary at once and the disconnection is announced, which
// is what starts a reconnect.
TEST(PathSelection, ProbeTimeoutOfTheOnlyPathDropsItAndAnnouncesTheDisconnection) {
  PathEnv t;
  auto bus = eventbus::NewEventBus(base::Background(), 16);
  auto sub = eventbus::SubscribeTo<event::EvtPeerDisconnected>(*bus);
  ASSERT_TRUE(sub);
  t.m->SetEventBus(bus);
  auto d = t.Make("tcp");
  t.m->setActiveSession(kPeer, d);
  ASSERT_TRUE(RecvWithin(t.probes));
  ASSERT_TRUE(t.m->IsConnected(kPeer));
  for (auto waited = 0ms; waited < kDirectProbeTimeout + kDirectProbeCheck; waited += kDirectProbeCheck) {
    ASSERT_TRUE(t.clock.WaitForSleepers(1, kWait));
    t.clock.Advance(kDirectProbeCheck);
  }
  ASSERT_TRUE(Eventually([&] { return d->IsDraining(); }));
  EXPECT_EQ(t.m->primarySession(kPeer), nullptr);  // no relay to fall back to
  EXPECT_FALSE(t.m->IsConnected(kPeer));
  std::optional<types::Event> ev;
  ASSERT_EQ((*sub)->Out().RecvFor(ev, kWait), base::ChanStatus::kOk);
  EXPECT_EQ(std::any_cast<event::EvtPeerDisconnected>(*ev).PeerID, kPeer);
  EXPECT_TRUE(Eventually([&] { return t.m->paths().reprobeLoopRunning(kPeer); }));
  // The delayed close and the re-probe loop both wait 30 s.
  ASSERT_TRUE(t.clock.WaitForSleepers(2, kWait));
  t.clock.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return !d->IsActive(); }));
  // The peer has no path left to re-probe from: the reconnect the event starts takes over.
  EXPECT_TRUE(Eventually([&] { return !t.m->paths().reprobeLoopRunning(kPeer); }));
  std::optional<std::string> punched;
  EXPECT_NE(t.punches.TryRecv(punched), base::ChanStatus::kOk);
}

// A failed primary with no relay leaves the peer's standby direct sessions, which the health
// loop does not ping: each is probed, and one that answers takes over.
TEST(PathSelection, FailedPrimaryWithoutRelayHandsOverToAStandbyThatAnswers) {
  PathEnv t;
  auto primary = t.Make("tcp", 10ms);
  auto standby = t.Make("tcp", 20ms);
  t.m->setActiveSession(kPeer, primary);
  t.m->addDirectSession(kPeer, standby);
  ASSERT_EQ(t.m->primarySession(kPeer), primary);
  // Measured already, both are taken without a probe: no probe is waiting now.
  ASSERT_EQ(t.clock.Sleepers(), 0u);
  for (std::optional<SessionPtr> old; t.probes.TryRecv(old) == base::ChanStatus::kOk;) {
  }

  t.m->degradeUnhealthySession(kPeer, primary, "consecutive_ping_timeout");
  EXPECT_EQ(t.m->primarySession(kPeer), nullptr);
  auto probed = RecvWithin(t.probes);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, standby);
  // One check passes before the pong, so that the pong's sample is stamped after the one the
  // probe noted (the test's clock stands still otherwise).
  ASSERT_TRUE(t.clock.WaitForSleepers(1, kWait));
  t.clock.Advance(kDirectProbeCheck);
  ASSERT_TRUE(t.clock.WaitForSleepers(1, kWait));
  standby->UpdateRTT(15ms, t.clock.WallNow());  // its pong
  t.clock.Advance(kDirectProbeCheck);
  EXPECT_TRUE(Eventually([&] { return t.m->primarySession(kPeer) == standby; }));
  EXPECT_FALSE(standby->IsDraining());
}

TEST(PathSelection, RelayOnlyRecordAndReprobeLoop) {
  PathEnv t;
  auto r = t.Make("relay");
  t.m->setActiveSession(kPeer, r);
  t.paths().recordRelayOnlyStart(kPeer, "relay.example:443", "only_relay_connection_established");
  t.paths().recordRelayOnlyStart(kPeer, "other:1", "stale_pong");
  auto rec = t.m->paths().relayOnlySince(kPeer);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->reason, "only_relay_connection_established");
  EXPECT_EQ(rec->relay, "relay.example:443");
  ASSERT_TRUE(t.clock.WaitForSleepers(1, kWait));
  EXPECT_EQ(t.clock.Sleepers(), 1);  // one loop only
  t.clock.Advance(kRelayOnlyReprobeInterval);
  auto punched = RecvWithin(t.punches);
  ASSERT_TRUE(punched);

  // A direct session that answers but does not carry the peer keeps the loop at work: it
  // stopped then, and the relay stayed for good.
  auto standing = t.Make("tcp", 30ms);
  t.m->addDirectSession(kPeer, standing);
  ASSERT_EQ(t.m->primarySession(kPeer), r);
  ASSERT_TRUE(t.clock.WaitForSleepers(1, kWait));
  t.clock.Advance(kRelayOnlyReprobeInterval);
  ASSERT_TRUE(RecvWithin(t.punches));
  EXPECT_TRUE(t.m->paths().reprobeLoopRunning(kPeer));

  // A verified direct session ends the relay-only record and the loop.
  auto d = t.Make("tcp", 20ms);
  t.m->setActiveSession(kPeer, d);
  EXPECT_EQ(t.m->primarySession(kPeer), d);
  EXPECT_FALSE(t.m->paths().relayOnlySince(kPeer));
  ASSERT_TRUE(Eventually([&] { return !t.m->paths().reprobeLoopRunning(kPeer); }));
  EXPECT_EQ(t.m->relaySession(kPeer), r);  // kept as standby
}

TEST(PathSelection, Predicates) {
  PathEnv t;
  auto relay = t.Make("relay");
  auto direct = t.Make("tcp");
  EXPECT_FALSE(shouldSkipConnectResultWhenActive(nullptr, "tcp://x:1"));
  EXPECT_FALSE(shouldSkipConnectResultWhenActive(relay, "tcp://x:1"));
  EXPECT_TRUE(shouldSkipConnectResultWhenActive(direct, "tcp://x:1"));
  EXPECT_FALSE(shouldSkipConnectResultWhenActive(direct, "relay://x:1"));

  const base::Error shared = base::Wrap(base::Error("EOF"), "failed to send relay connect request");
  const base::Error other("dial tcp: refused");
  EXPECT_TRUE(isSharedRelaySessionFailure(&shared));
  EXPECT_FALSE(isSharedRelaySessionFailure(&other));
  EXPECT_FALSE(isSharedRelaySessionFailure(nullptr));

  const auto now = t.clock.WallNow();
  EXPECT_TRUE(t.m->shouldLogFallbackEvent("k:p", "a", now, 5s));
  EXPECT_FALSE(t.m->shouldLogFallbackEvent("k:p", "a", now + 1s, 5s));
  EXPECT_TRUE(t.m->shouldLogFallbackEvent("k:p", "b", now + 1s, 5s));
  EXPECT_TRUE(t.m->shouldLogFallbackEvent("k:p", "b", now + 7s, 5s));
  EXPECT_TRUE(t.m->shouldLogFallbackEvent("k:p", "b", now + 7s, 0s));

  EXPECT_EQ(normalizeAdvertisedAddrs({"tcp://1.2.3.4:5", "ws://1.2.3.4:5", "x", "tcp://", "ws://h:1/p"}),
            (std::vector<std::string>{"1.2.3.4:5", "h:1/p"}));

  t.paths().markPlannedRelayClose(direct);  // other protocols are ignored
  EXPECT_FALSE(t.m->consumePlannedRelayClose(direct));
  t.paths().markPlannedRelayClose(relay);
  EXPECT_TRUE(t.m->consumePlannedRelayClose(relay));
  EXPECT_FALSE(t.m->consumePlannedRelayClose(relay));
}

TEST(PathSelection, StaleClientSessionsClosedAfterAddressRefresh) {
  PathEnv t;
  auto kept = t.Make("tcp", 0ns, true, "198.51.100.1:7000");
  auto stale = t.Make("kcp", 0ns, true, "198.51.100.2:7001");
  auto accepted = t.Make("tcp", 0ns, false, "198.51.100.3:50000");
  for (const auto& s : {kept, stale, accepted}) t.m->addDirectSession(kPeer, s);
  t.paths().closeStaleClientDirectSessions(kPeer, {"not-an-address"});
  EXPECT_TRUE(stale->IsActive());
  t.paths().closeStaleClientDirectSessions(kPeer, {"tcp://198.51.100.1:7000", "kcp://198.51.100.9:7001"});
  EXPECT_TRUE(kept->IsActive());
  EXPECT_FALSE(stale->IsActive());
  EXPECT_TRUE(accepted->IsActive());
}

TEST(PathSelection, ConnectedThroughTheRelayStandby) {
  PathEnv t;
  auto d = t.Make("tcp", 20ms);
  t.m->setActiveSession(kPeer, d);
  auto r = t.Make("relay");
  t.m->setActiveSession(kPeer, r);  // standby
  EXPECT_EQ(t.m->ListConnections(), std::vector<std::string>{kPeer});
  ASSERT_TRUE(d->Close());
  EXPECT_TRUE(t.m->IsConnected(kPeer));
  EXPECT_TRUE(t.m->ListConnections().empty());

  auto live = t.Make("relay", 0ns, true, "203.0.113.1:443");
  auto gone = t.Make("relay", 0ns, true, "203.0.113.2:443");
  t.m->relayLinks().addLink(live, "kcp://203.0.113.1:443");
  t.m->relayLinks().addLink(gone, "kcp://203.0.113.2:443");
  ASSERT_TRUE(gone->Close());
  EXPECT_EQ(t.m->GetRelayAddresses(), std::vector<std::string>{"kcp://203.0.113.1:443"});
}

TEST(PathSelection, StopAllListenersEmptiesEveryTable) {
  PathEnv t;
  EXPECT_EQ(t.m->describePeerSessionState(kPeer),
            "active_sessions={primary:false relay:false direct:0/0}, primary={none}, relay={none}, direct=[], "
            "best_data={none}");
  auto d = t.Make("tcp", 20ms);
  t.m->setActiveSession(kPeer, d);  // primary and in the direct set
  auto r = t.Make("relay");
  t.m->setActiveSession(kPeer, r);
  const std::string state = t.m->describePeerSessionState(kPeer);
  EXPECT_TRUE(state.starts_with("active_sessions={primary:true relay:true direct:1/1}, primary={protocol=tcp, session_id="))
      << state;
  ASSERT_TRUE(t.m->StopAllListeners());
  EXPECT_FALSE(d->IsActive());
  EXPECT_FALSE(r->IsActive());
  EXPECT_EQ(t.m->primarySession(kPeer), nullptr);
  EXPECT_EQ(t.m->relaySession(kPeer), nullptr);
  EXPECT_TRUE(t.m->directSessions(kPeer).empty());
  EXPECT_FALSE(t.m->IsConnected(kPeer));
}

}  // namespace
}  // namespace vendral::connection
