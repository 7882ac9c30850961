// Hole punching: the message handlers between two real managers, the timing on a test clock,
// the connection phase's limits, and a whole punch over a loopback relay that ends on a direct
// KCP session.
#include "p2p-vendral/connection/holepunch/holepunch.h"
#include "base/mutex.h"
#include "p2p-vendral/connection/manager.h"

#include <gtest/gtest.h>

#include "p2p-vendral/connection/wire/holepunch_msg.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "p2p-vendral/connection/relay_test_util.h"
#include "p2p-vendral/relay/server.h"

namespace vendral::connection {
namespace {

using namespace testing;
using testing::Relay;

uint64_t UnixNs(base::WallTime t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A fake clock that remembers the sleeps it was asked for.
class RecordingSyncedClock : public SyncedFakeClock {
 public:
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    {
      base::MutexLock lk(mu_);
      sleeps_.push_back(d);
    }
    return FakeClock::Sleep(ctx, d);
  }
  bool Slept(base::Duration d) {
    base::MutexLock lk(mu_);
    return std::find(sleeps_.begin(), sleeps_.end(), d) != sleeps_.end();
  }

 private:
  base::Mutex mu_;
  std::vector<base::Duration> sleeps_;
};

// `b` (the node under test, on `clock` when given) dials a TCP session to `a`. `a` writes
// raw hole-punch messages on a control stream of that session and catches what `b` answers;
// its own hole punching is out of the way.
struct HandlerFixture {
  explicit HandlerFixture(base::Clock* clock = nullptr) : p("tcp", clock) {
    for (uint8_t t : {kMsgHolePunchInit, kMsgHolePunchReply, kMsgHolePunchStart}) {
      p.a.m->setControlHandler(t, [this](const StreamContextPtr&, std::span<const uint8_t> m) {
        (void)answers.TrySend(std::vector<uint8_t>(m.begin(), m.end()));
      });
    }
    p.a.m->setControlHandler(kMsgPong, [this](const StreamContextPtr&, std::span<const uint8_t> m) {
      (void)pongs.TrySend(std::vector<uint8_t>(m.begin(), m.end()));
    });
    // What `b` offers in its answers (its listener is on the loopback, never offered).
    p.b.m->AddExternalAddress("kcp", "198.51.100.20:4000");
    EXPECT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
    EXPECT_TRUE(Eventually([&] { return p.a.m->IsConnected(p.b.id.id); }));
    auto ctl = p.a.m->streamManager()->GetOrCreateStream(p.b.id.id, p.a.m->primarySession(p.b.id.id),
                                                         StreamKindControl);
    EXPECT_TRUE(ctl);
    if (ctl) stream = *ctl;
  }
  // Through the stream's writer, like every control message (a write beside it would
  // interleave with the manager's own pings).
  void Send(const std::vector<uint8_t>& msg) {
    auto buf = stream->BufPool().Get(msg.size());
    std::copy(msg.begin(), msg.end(), buf.data());
    ASSERT_TRUE(stream->Write(buf));
  }
  std::optional<std::vector<uint8_t>> Answer(base::Duration within = kBound) {
    std::optional<std::vector<uint8_t>> got;
    if (answers.RecvFor(got, within) != base::ChanStatus::kOk) return std::nullopt;
    return got;
  }
  const std::string& peer() const { return p.a.id.id; }
  HolePunch& hp() { return p.b.m->holePunch(); }
  // An attempt of `b` as active side that has sent its Init with `initTs`.
  HolePunchStatePtr ActiveState(uint64_t initTs) {
    auto s = hp().newHolePunchState(peer());
    {
      base::MutexLock lk(s->mu);
      s->phase = holePunchPhase::initSent;
      s->initTimestamp = initTs;
    }
    hp().replaceHolePunchState(peer(), s);
    return s;
  }
  // `b` handles the messages of one control stream in order: once it answered a ping sent on
  // the same stream, it has handled everything sent before.
  void Settle() {
    std::vector<uint8_t> ping(9, 0);
    ping[0] = kMsgPing;
    ping[8] = ++pingSeq;
    Send(ping);
    std::optional<std::vector<uint8_t>> pong;
    do {
      ASSERT_EQ(pongs.RecvFor(pong, kBound), base::ChanStatus::kOk);
      // The manager's own pings answer here too, with clock stamps: only the whole echo of
      // this ping (zero but for its last byte) tells its pong apart.
    } while (pong->size() != ping.size() || !std::equal(ping.begin() + 1, ping.end(), pong->begin() + 1));
  }

  // Before the managers, so that they end (and their handlers with them) first.
  base::Chan<std::vector<uint8_t>> answers{16};
  base::Chan<std::vector<uint8_t>> pongs{16};
  PeerPair p;
  uint8_t pingSeq = 0;
  StreamContextPtr stream;
};

TEST(HolePunchMessages, PassiveSideAnswersOnlyUsableOffers) {
  const std::string good = "kcp://203.0.113.9:4000";
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool answered;
  };
  std::vector<std::string> tooMany(kMaxHolePunchAddresses + 1, good);
  const std::vector<Case> cases = {
      {"no addresses", serializeHolePunchInit(1, {}), false},
      {"only loopback and unspecified", serializeHolePunchInit(2, {"kcp://127.0.0.1:1", "tcp://0.0.0.0:2"}), false},
      {"more addresses than an offer may carry", serializeHolePunchInit(3, tooMany), false},
      {"truncated", std::vector<uint8_t>{kMsgHolePunchInit, 0, 0}, false},
      {"usable, with duplicates", serializeHolePunchInit(4, {good, good, "kcp://127.0.0.1:1"}), true},
  };
  HandlerFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.Send(c.msg);
    f.Settle();
    auto ans = f.Answer(c.answered ? kBound : base::Duration(0));
    ASSERT_EQ(ans.has_value(), c.answered);
    auto st = f.hp().currentState(f.peer());
    if (!c.answered) {
      EXPECT_EQ(st, nullptr);
      continue;
    }
    auto reply = deserializeHolePunchReply(*ans);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*ans)[0], kMsgHolePunchReply);
    EXPECT_EQ(reply->initTimestamp, 4u);
    EXPECT_FALSE(reply->addresses.empty());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Phase(), holePunchPhase::replySent);
    EXPECT_EQ(st->PeerAddresses(), std::vector<std::string>{good});
    EXPECT_TRUE(f.p.b.m->holePunch().isHolePunchActive(f.peer()));
  }

  // A second offer replaces the first attempt and ends it.
  auto first = f.hp().currentState(f.peer());
  f.Send(serializeHolePunchInit(5, {good}));
  ASSERT_TRUE(f.Answer());
  EXPECT_NE(f.hp().currentState(f.peer()), first);
  EXPECT_TRUE(first->ctx.Done());
}

TEST(HolePunchMessages, OffersInsideConfiguredRoutesAreRefused) {
  HandlerFixture f;
  config::PeerConfig peer = f.p.ConfigOfA();
  peer.Routes = {{"203.0.113.0/24", 0}};
  f.p.b.Configure(peer);
  f.Send(serializeHolePunchInit(1, {"kcp://203.0.113.9:4000"}));
  f.Settle();
  EXPECT_FALSE(f.Answer(base::Duration(0)));
  EXPECT_EQ(f.hp().currentState(f.peer()), nullptr);
  // Outside the routes the same offer is answered, with the routed entry dropped.
  f.Send(serializeHolePunchInit(2, {"kcp://203.0.113.9:4000", "kcp://198.51.100.9:4000"}));
  ASSERT_TRUE(f.Answer());
  EXPECT_EQ(f.hp().currentState(f.peer())->PeerAddresses(), std::vector<std::string>{"kcp://198.51.100.9:4000"});
}

TEST(HolePunchMessages, RepliesAndStartsWithoutAMatchingStateAreDropped) {
  HandlerFixture f;
  const std::string peer = f.peer();
  const auto reply = serializeHolePunchReply(7, 8, {"kcp://203.0.113.9:4000"});

  // No attempt at all: neither a Reply nor a Start does anything.
  f.Send(reply);
  f.Send(serializeHolePunchStart(1, 2));
  f.Settle();
  EXPECT_EQ(f.hp().currentState(peer), nullptr);

  // An attempt whose Init carried another stamp: the Reply is dropped, the attempt stays.
  auto st = f.ActiveState(99);
  f.Send(reply);
  f.Settle();
  EXPECT_FALSE(f.Answer(base::Duration(0)));
  EXPECT_EQ(st->Phase(), holePunchPhase::initSent);
  EXPECT_EQ(f.hp().currentState(peer), st);

  // A Start reaching the active side of its own attempt finds no peer addresses: the attempt
  // moves to punching and nothing is started.
  f.Send(serializeHolePunchStart(1, 2));
  f.Settle();
  EXPECT_EQ(st->Phase(), holePunchPhase::punching);
  EXPECT_TRUE(st->PeerAddresses().empty());
  EXPECT_FALSE(st->ctx.Done());

  // A Reply whose addresses are all unusable aborts the attempt.
  st = f.ActiveState(7);
  f.Send(serializeHolePunchReply(7, 8, {"kcp://127.0.0.1:4000"}));
  f.Settle();
  EXPECT_TRUE(st->ctx.Done());
  EXPECT_EQ(f.hp().currentState(peer), nullptr);
}

TEST(HolePunchTiming, StartFollowsTheRoundTripEstimateAndThePassiveSideWaitsItsLead) {
  RecordingSyncedClock clock;
  HandlerFixture f(&clock);
  const uint64_t now = UnixNs(clock.WallNow());  // the test clock's wall time stands still
  const std::vector<std::string> addrs = {"kcp://203.0.113.9:4000"};
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* name;
    ns elapsed;     // from the Init stamp to the Reply's arrival
    ns replyAfter;  // the Reply stamp after the Init stamp (the peer's clock)
    ns lead;
  };
  const std::vector<Case> cases = {
      {"reply stamp close to the init stamp", 40ms, 10ms, 217500us},
      {"reply stamp not under half the elapsed time", 40ms, 30ms, 220ms},
      {"reply stamp at the init stamp", 40ms, 0ms, 220ms},
      {"reply stamp before the init stamp", 40ms, -5ms, 220ms},
      {"local clock stepped back", -10ms, 0ms, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t initTs = now - static_cast<uint64_t>(c.elapsed.count());
    auto st = f.ActiveState(initTs);
    f.Send(serializeHolePunchReply(initTs, initTs + static_cast<uint64_t>(c.replyAfter.count()), addrs));
    auto ans = f.Answer();
    ASSERT_TRUE(ans);
    ASSERT_EQ((*ans)[0], kMsgHolePunchStart);
    auto start = deserializeHolePunchStart(*ans);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->sendTime, now);
    EXPECT_EQ(ns(start->startTime - start->sendTime), c.lead);
    EXPECT_EQ(st->Phase(), holePunchPhase::punching);
    EXPECT_EQ(st->PeerAddresses(), addrs);
    // The attempt waits for its start on the clock.
    EXPECT_TRUE(Eventually([&] { return clock.Slept(c.lead); }));
  }

  // Passive side: its wait is the lead the two stamps of the Start carry, although its own
  // clock is an hour away from the sender's.
  const uint64_t sender = now + 3600ull * 1'000'000'000ull;
  f.Send(serializeHolePunchInit(1, addrs));
  ASSERT_TRUE(f.Answer());
  f.Send(serializeHolePunchStart(sender, sender + 300'000'000));
  EXPECT_TRUE(Eventually([&] { return clock.Slept(300ms); }));
  EXPECT_EQ(f.hp().currentState(f.peer())->Phase(), holePunchPhase::punching);
  EXPECT_FALSE(clock.Slept(kPunchBeforeDial));

  // A start already 150 ms past begins at once: straight to the pause before the dials.
  f.Send(serializeHolePunchInit(2, addrs));
  ASSERT_TRUE(f.Answer());
  f.Send(serializeHolePunchStart(sender, sender - 150'000'000));
  EXPECT_TRUE(Eventually([&] { return clock.Slept(kPunchBeforeDial); }));
}

// A member repeating the Start of one attempt gets one connection phase: each Start used to
// start a task of its own, waiting for the lead the member's stamps name (an hour here).
TEST(HolePunchMessages, RepeatedStartsOfOneAttemptStartOnePhase) {
  RecordingSyncedClock clock;
  HandlerFixture f(&clock);
  const uint64_t sender = UnixNs(clock.WallNow());
  f.Send(serializeHolePunchInit(1, {"kcp://203.0.113.9:4000"}));
  ASSERT_TRUE(f.Answer());
  f.Settle();
  const int before = clock.Sleepers();
  const auto hour = 3600ull * 1'000'000'000ull;
  f.Send(serializeHolePunchStart(sender, sender + hour));
  ASSERT_TRUE(Eventually([&] { return clock.Slept(std::chrono::hours(1)); }));
  for (int i = 0; i < 100; ++i) f.Send(serializeHolePunchStart(sender, sender + hour));
  f.Settle();
  EXPECT_LE(clock.Sleepers(), before + 1);
  EXPECT_EQ(f.hp().currentState(f.peer())->Phase(), holePunchPhase::punching);
}

TEST(HolePunchMigration, RunningAttemptsDeferRoundsAndTheirPeersAreLeftAlone) {
  SyncedFakeClock clock;
  PeerPair p("tcp", &clock);
  p.b.Configure(p.ConfigOfA());
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, {}));
  auto primary = p.b.m->primarySession(p.a.id.id);
  auto& hp = p.b.m->holePunch();
  auto st = hp.newHolePunchState(p.a.id.id);
  {
    base::MutexLock lk(st->mu);
    st->phase = holePunchPhase::replySent;
  }
  hp.replaceHolePunchState(p.a.id.id, st);

  // A plain round is deferred as a whole: it records nothing.
  ASSERT_TRUE(p.b.m->MigrateAll());
  EXPECT_EQ(p.b.m->LastMigrationStart(), base::WallTime{});
  // A forced round runs but leaves the peer with the running attempt alone.
  ASSERT_TRUE(p.b.m->ForceMigrateAll());
  EXPECT_NE(p.b.m->LastMigrationStart(), base::WallTime{});
  EXPECT_FALSE(Eventually([&] { return !primary->IsActive(); }, 1s));

  // An attempt older than 30 s no longer counts: the next forced round migrates the peer.
  clock.Advance(kHolePunchTimeout + 1s);
  EXPECT_FALSE(p.b.m->holePunch().isHolePunchActive(p.a.id.id));
  ASSERT_TRUE(p.b.m->ForceMigrateAll());
  EXPECT_TRUE(Eventually([&] { return !primary->IsActive(); }));
}

// `b` runs the connection phase toward `a`, which listens on every transport on all addresses
// (loopback addresses are never candidates).
struct PhaseFixture {
  PhaseFixture() {
    a.id.Trust(b.id);
    b.id.Trust(a.id);
    for (const char* proto : {"tcp", "ws", "kcp"}) EXPECT_TRUE(a.m->ListenWithOptions(proto, "0.0.0.0:0", {}));
    EXPECT_TRUE(b.m->ListenWithOptions("kcp", "0.0.0.0:0", {}));
    // IPv4 only: the listeners are bound to 0.0.0.0, and a KCP dial toward an IPv6 address
    // would only end with its handshake's time limit.
    for (auto& c : a.m->GetListenAddresses())
      if (c.find('[') == std::string::npos) candidates.push_back(c);
  }
  // Runs one attempt to its end on this thread.
  HolePunchStatePtr Attempt() {
    auto& hp = b.m->holePunch();
    auto st = hp.newHolePunchState(a.id.id);
    {
      base::MutexLock lk(st->mu);
      st->phase = holePunchPhase::punching;
    }
    hp.replaceHolePunchState(a.id.id, st);
    hp.tryDirectConnect(st->ctx, a.id.id, candidates, st);
    return st;
  }
  size_t ActiveDirect() {
    size_t n = 0;
    for (const auto& s : b.m->directSessions(a.id.id)) n += s->IsActive() ? 1 : 0;
    return n;
  }
  PeerNode a, b;
  std::vector<std::string> candidates;
};

TEST(HolePunchPhase, KeepsAtMostThreeSessionsPromotesTheFirstAndSkipsWhenFull) {
  PhaseFixture f;
  if (f.candidates.size() < 3) GTEST_SKIP() << "needs a non-loopback address on this host";

  // Every candidate refused by the route filter: nothing dialled, the attempt removed.
  f.b.m->SetAddressFilterFunc([](const std::string&) { return false; });
  auto st = f.Attempt();
  EXPECT_TRUE(st->ctx.Done());
  EXPECT_EQ(st->Phase(), holePunchPhase::punching);
  EXPECT_EQ(f.b.m->holePunch().currentState(f.a.id.id), nullptr);
  EXPECT_EQ(f.ActiveDirect(), 0u);

  f.b.m->SetAddressFilterFunc(nullptr);
  st = f.Attempt();
  EXPECT_EQ(st->Phase(), holePunchPhase::succeeded);
  EXPECT_TRUE(st->ctx.Done());
  EXPECT_EQ(f.b.m->holePunch().currentState(f.a.id.id), nullptr);
  EXPECT_EQ(f.ActiveDirect(), kMaxDirectSessions);
  // The warm-up's ping gives the first session its sample and makes it the primary. On a
  // loaded machine its answer can come back later than a sample may (and is dropped); pings
  // of our own then stand in for the health loop's next round.
  auto lastPing = base::SteadyClock::now();
  ASSERT_TRUE(Eventually([&] {
    auto p = f.b.m->primarySession(f.a.id.id);
    const bool ready =
        p && p->IsActive() && p->Protocol() != "relay" && p->GetAvgRTT() > std::chrono::nanoseconds(0);
    if (!ready && base::SteadyClock::now() - lastPing > 1s) {
      f.b.m->PingStreams();
      lastPing = base::SteadyClock::now();
    }
    return ready;
  }));
  EXPECT_TRUE(DeliversEventually(f.b, f.a, "\x45 direct"));

  // Full: the next attempt dials nothing.
  const auto before = f.b.m->directSessions(f.a.id.id);
  st = f.Attempt();
  EXPECT_TRUE(st->ctx.Done());
  EXPECT_EQ(st->Phase(), holePunchPhase::punching);
  EXPECT_EQ(f.b.m->directSessions(f.a.id.id), before);
}

// Two managers that reach each other only through a relay server on the loopback.
TEST(HolePunchRelay, RelayedPeersPunchThroughToADirectKCPSession) {
  Relay r;
  const std::string relayAddr = r.Start();
  PeerNode a, b;
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  for (auto* n : {&a, &b}) {
    config::PeerConfig other;
    other.ID = n == &a ? b.id.id : a.id.id;
    other.RelayAddrs = {relayAddr};
    n->Configure(other);
    ASSERT_TRUE(n->m->ListenWithOptions("kcp", "0.0.0.0:0", {}));
    ASSERT_TRUE(n->m->UpdateRelayConnections({relayAddr}));
  }
  if (a.m->GetListenAddresses().empty()) GTEST_SKIP() << "needs a non-loopback address on this host";
  ASSERT_TRUE(Eventually([&] { return r.svc->registeredSession(b.id.id) && r.svc->registeredSession(a.id.id); }));
  auto tunnel = a.m->relayLinks().dialPeerViaRelay(base::Background(), b.id.id, relayAddr);
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  ASSERT_TRUE(Eventually([&] { return b.m->relaySession(a.id.id) != nullptr; }));
  ASSERT_EQ(a.m->GetPeerStatus(b.id.id)->Status, "Relay");
  // Relay-only counts for the node that dialled the tunnel, never for the one that accepted it.
  EXPECT_TRUE(a.m->IsRelayOnly(b.id.id));
  EXPECT_FALSE(b.m->IsRelayOnly(a.id.id));

  // The node that accepted the tunnel does not start.
  ASSERT_TRUE(b.m->StartHolePunch(a.id.id));
  EXPECT_EQ(b.m->holePunch().currentState(a.id.id), nullptr);

  ASSERT_TRUE(a.m->StartHolePunch(b.id.id));
  auto again = a.m->StartHolePunch(b.id.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "hole punch already in progress for peer " + b.id.id);

  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_TRUE(Eventually([&] {
      auto p = from->m->primarySession(to->id.id);
      auto st = from->m->GetPeerStatus(to->id.id);
      return p && p->Protocol() == "kcp" && st && st->Status == "P2P";
    })) << from->m->describePeerSessionState(to->id.id);
    EXPECT_TRUE(DeliversEventually(*from, *to, "\x45 punched"));
  }
  // The relay session stays as standby.
  EXPECT_TRUE((*tunnel)->IsActive());
  EXPECT_FALSE(a.m->IsRelayOnly(b.id.id));
}

}  // namespace
}  // namespace vendral::connection
