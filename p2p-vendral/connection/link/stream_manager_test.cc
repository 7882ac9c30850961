#include "p2p-vendral/connection/link/stream_manager.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <thread>

#include <fmt/ranges.h>

#include "base/mutex.h"
#include "p2p-vendral/connection/link/stream_test_util.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"

namespace vendral::connection {
namespace {

using namespace testing;
const std::string kStreamPeer = "peer-x";

// A stream manager on a fake clock whose wall time starts at the real one, so that RTT samples
// (stamped with the real clock) are fresh until the test moves the clock on.
struct Fixture {
  base::FakeClock clock{base::Clock::Real().WallNow()};
  StreamManagerPtr sm = StreamManager::NewStreamManager(base::Background(), nullptr, nullptr, nullptr, nullptr, &clock);
  std::vector<SessionPair> pairs;

  // A data stream on a new session. `extra` streams are opened first so that this one gets a
  // higher stream id; `server` takes the accepting end of the session.
  StreamContextPtr Add(const std::string& protocol, bool server = false, int extra = 0) {
    pairs.push_back(MakeSessionPair(protocol));
    SessionPtr s = server ? pairs.back().server : pairs.back().client;
    for (int i = 0; i < extra; i++) EXPECT_TRUE(s->OpenStream());
    auto st = s->OpenStream();
    EXPECT_TRUE(st);
    auto [sc, stored] = sm->CreateStreamContext(kStreamPeer, s, *st, StreamKindData);
    EXPECT_TRUE(stored);
    return sc;
  }
  ~Fixture() {
    sm->Close();
    for (auto& p : pairs) {
      (void)p.client->Close();
      (void)p.server->Close();
    }
  }
};

TEST(BestDataStream, ChoiceByEvidence) {
  struct Cand {
    const char* protocol;
    int rttMs = 0;       // 0: no sample
    int recvAgoS = -1;   // -1: nothing received
    bool server = false;
    int extra = 0;
    bool draining = false;
  };
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    int retained;  // the stream that is best before the others get their evidence; -1: none
    int want;
    const char* log;  // a line expected after the choice, nullptr: none checked
    const char* absent = nullptr;
    bool relayHomed = false;
  } cases[] = {
      {"a 5% lower rtt leaves the direct best in place", {{"tcp", 100}, {"tcp", 95}}, 0, 0, nullptr,
       "Best data stream updated"},
      {"a 10% lower rtt replaces the direct best", {{"tcp", 100}, {"tcp", 90}}, 0, 1,
       "reason=prefer_lower_recent_rtt(90ms<100ms)"},
      {"a slower direct stream does not displace the relay best", {{"relay", 40}, {"tcp", 60}}, 0, 0,
       "reason=rtt_not_better(candidate=60ms,best=40ms)"},
      {"any lower rtt replaces a relay best", {{"relay", 50}, {"tcp", 48}}, 0, 1,
       "Peer data path switched from relay to direct"},
      {"a relay stream never displaces a direct best", {{"tcp", 50}, {"relay", 5}}, 0, 0, nullptr,
       "Direct data stream candidates not selected"},
      {"the later receive wins", {{"tcp", 0, 20}, {"tcp", 0, 3}}, -1, 1, nullptr},
      {"equal receive times: the lower stream id", {{"tcp", 0, 5, false, 1}, {"tcp", 0, 5}}, -1, 1,
       "reason=prefer_lower_stream_id(1<3)"},
      {"an rtt beats a receive", {{"tcp", 0, 1}, {"tcp", 30}}, -1, 1, nullptr},
      {"a relay-homed direct session the peer dialled is not taken", {{"relay", 50}, {"tcp", 10, -1, true}}, 0, 0,
       "reason=relay_homed_guard", nullptr, true},
      {"a draining session is passed over", {{"tcp", 10, -1, false, 0, true}, {"tcp", 50}}, -1, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Fixture f;
    if (c.relayHomed) f.sm->SetRelayHomedDirectCheck([](const SessionPtr&) { return true; });
    std::vector<StreamContextPtr> streams;
    for (const auto& cand : c.cands) streams.push_back(f.Add(cand.protocol, cand.server, cand.extra));
    auto give = [&](size_t i) {
      const auto& cand = c.cands[i];
      auto s = streams[i]->GetSession();
      if (cand.rttMs) s->UpdateRTT(std::chrono::milliseconds(cand.rttMs));
      if (cand.recvAgoS >= 0) streams[i]->markDataReceived(f.clock.WallNow() - std::chrono::seconds(cand.recvAgoS));
      if (cand.draining) s->MarkDraining();
    };
    if (c.retained >= 0) {
      give(static_cast<size_t>(c.retained));
      ASSERT_EQ(f.sm->GetBestDataStream(kStreamPeer), streams[static_cast<size_t>(c.retained)]);
    }
    const size_t absentBefore = c.absent ? logs.Matching(c.absent).size() : 0;
    for (size_t i = 0; i < streams.size(); i++)
      if (static_cast<int>(i) != c.retained) give(i);
    f.sm->UpdateBestDataStream(kStreamPeer);
    EXPECT_EQ(f.sm->GetBestDataStream(kStreamPeer), streams[static_cast<size_t>(c.want)]);
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log));
    }
    if (c.absent) {
      EXPECT_EQ(logs.Matching(c.absent).size(), absentBefore);
    }
  }
}

TEST(BestDataStream, PathSwitchDurationAndClearing) {
  LogCapture logs;
  Fixture f;
  auto relay = f.Add("relay");
  auto direct = f.Add("tcp");
  EXPECT_EQ(f.sm->GetBestDataStream(kStreamPeer), nullptr);

  relay->GetSession()->UpdateRTT(std::chrono::milliseconds(40));
  ASSERT_EQ(f.sm->GetBestDataStream(kStreamPeer), relay);
  EXPECT_TRUE(logs.Contains("Peer data path switched to relay: peer=peer-x, reason=first_evidenced_candidate"));

  // 42 s later the relay's sample is stale and the direct stream has just received.
  f.clock.Advance(std::chrono::seconds(42));
  direct->markDataReceived(f.clock.WallNow());
  ASSERT_EQ(f.sm->GetBestDataStream(kStreamPeer), direct);
  EXPECT_TRUE(logs.Contains("Peer data path switched from relay to direct: peer=peer-x, from=relay, to=tcp, "
                       "relay_duration=42s, reason=first_evidenced_candidate, relay_standby_retained=true"));

  f.clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(f.sm->GetBestDataStream(kStreamPeer), nullptr);
  EXPECT_TRUE(logs.Contains("Best data stream cleared: peer=peer-x, reason=no_evidenced_streams"));
}

struct EventLog {
  std::shared_ptr<eventbus::CompatBus> bus = eventbus::NewEventBus(base::Background(), 0);
  std::shared_ptr<types::Subscription> sub = *eventbus::SubscribeTo<event::EvtStreamDisconnected>(*bus);
  // The next event, or a record with kind 0 when none came in time.
  event::EvtStreamDisconnected Next() {
    std::optional<types::Event> ev;
    if (sub->Out().RecvFor(ev, kBound) != base::ChanStatus::kOk) return {};
    return std::any_cast<event::EvtStreamDisconnected>(*ev);
  }
  bool Empty() { return sub->Out().Len() == 0; }
};

TEST(StreamManager, OneActiveDataStreamPerSession) {
  LogCapture logs;
  Fixture f;
  EventLog events;
  f.sm->SetEventBus(events.bus);
  auto first = f.Add("tcp");
  auto s = first->GetSession();

  auto dup = s->OpenStream();
  ASSERT_TRUE(dup);
  auto [kept, stored] = f.sm->CreateStreamContext(kStreamPeer, s, *dup, StreamKindData);
  EXPECT_FALSE(stored);
  EXPECT_EQ(kept, first);
  EXPECT_TRUE(logs.Contains("Rejecting duplicate data stream: peer=peer-x"));
  auto ev = events.Next();
  EXPECT_EQ(ev.PeerID, kStreamPeer);
  EXPECT_EQ(ev.StreamID, (*dup)->StreamID());
  EXPECT_EQ(ev.Kind, StreamKindData);

  // An inactive stream of the session gives way to the new one.
  (void)first->Close();
  auto next = s->OpenStream();
  ASSERT_TRUE(next);
  auto [fresh, stored2] = f.sm->CreateStreamContext(kStreamPeer, s, *next, StreamKindData);
  EXPECT_TRUE(stored2);
  EXPECT_NE(fresh, first);
  EXPECT_TRUE(logs.Contains("Replacing inactive duplicate data stream: peer=peer-x"));
  EXPECT_EQ(events.Next().StreamID, first->StreamID());
  EXPECT_EQ(f.sm->getActiveStream(kStreamPeer, StreamKindData, s), fresh);
}

// Both ends of a session must keep the same one of its data streams, whatever order they
// register them in: the streams the dialling side opened (odd ids) first, then the lowest id.
TEST(StreamManager, DuplicateDataStreamsResolveAlikeInAnyOrder) {
  const struct {
    std::vector<uint32_t> order;
    uint32_t kept;
  } cases[] = {{{1, 3}, 1}, {{3, 1}, 1}, {{2, 1}, 1}, {{1, 2}, 1}, {{2, 3, 1}, 1}, {{3, 2}, 3}, {{2, 3}, 3}};
  for (const auto& [order, want] : cases) {
    SCOPED_TRACE(fmt::format("order {}", fmt::join(order, ",")));
    Fixture f;
    f.pairs.push_back(MakeSessionPair("tcp"));
    const SessionPtr c = f.pairs.back().client;
    std::map<uint32_t, base::ConnPtr> byID;
    for (int i = 0; i < 2; i++) {
      auto st = c->OpenStream();
      ASSERT_TRUE(st);
      byID[(*st)->StreamID()] = *st;
    }
    ASSERT_TRUE(f.pairs.back().server->OpenStream());
    auto accepted = c->AcceptStream();
    ASSERT_TRUE(accepted);
    byID[(*accepted)->StreamID()] = *accepted;
    for (uint32_t id : order) (void)f.sm->CreateStreamContext(kStreamPeer, c, byID.at(id), StreamKindData);
    auto kept = f.sm->getActiveStream(kStreamPeer, StreamKindData, c);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->StreamID(), want);
  }
}

// Both ends of a new session open a data stream at once, and the far end sends on its own before
// it learns that both keep the dialler's. What it sent on the stream given up here still arrives,
// until it closes that stream or the grace ends.
TEST(StreamManager, PacketsOnAGivenUpTwinStillArrive) {
  for (bool farCloses : {true, false}) {
    SCOPED_TRACE(farCloses ? "the far end closes its twin" : "the grace ends");
    base::FakeClock clock{base::Clock::Real().WallNow()};
    auto pool = buffer::WaitPool::NewWaitPool(16);
    base::Mutex mu;
    std::vector<uint8_t> got;  // the last byte of each packet
    auto sm = StreamManager::NewStreamManager(
        base::Background(), nullptr, pool, nullptr,
        [&](const std::string&, types::PacketBuffer b) {
          base::MutexLock lk(mu);
          got.push_back(b.data[b.len - 1]);
          pool->Put(b);
          return true;
        },
        &clock);
    auto pair = MakeSessionPair("tcp");
    auto own = pair.client->OpenStream();
    auto theirs = pair.server->OpenStream();
    ASSERT_TRUE(own && theirs);
    auto arrived = pair.client->AcceptStream();
    ASSERT_TRUE(arrived);
    auto far = StreamContext::New(base::Background(), *theirs, nullptr, kStreamPeer, StreamKindData, nullptr,
                                  {nullptr, pool, nullptr});
    far->StartTasks();
    ASSERT_TRUE(far->WriteDirectData(std::vector<uint8_t>(60, 1)));

    ASSERT_TRUE(sm->CreateStreamContext(kStreamPeer, pair.client, *own, StreamKindData).second);
    EXPECT_FALSE(sm->CreateStreamContext(kStreamPeer, pair.client, *arrived, StreamKindData).second);
    ASSERT_TRUE(far->WriteDirectData(std::vector<uint8_t>(60, 2)));
    EXPECT_TRUE(Eventually([&] {
      base::MutexLock lk(mu);
      return got == std::vector<uint8_t>{1, 2};
    }));
    EXPECT_EQ(sm->getActiveStream(kStreamPeer, StreamKindData, pair.client)->StreamID(), (*own)->StreamID());

    EXPECT_EQ(sm->Draining(), 1u);
    if (farCloses) {
      (void)far->Close();
      EXPECT_TRUE(Eventually([&] { return sm->Draining() == 0; })) << "the drain outlived the far end's close";
    } else {
      // The grace is timed by the readiness loop, in real time.
      EXPECT_TRUE(Eventually([&] { return !far->IsActive(); })) << "the twin was not closed after the grace";
      EXPECT_EQ(sm->Draining(), 0u);
    }
    (void)far->Close();
    sm->Close();
    (void)pair.client->Close();
    (void)pair.server->Close();
  }
}

// Callers that find no data stream at the same moment share one opened stream instead of each
// opening their own.
TEST(StreamManager, ConcurrentGetOrCreateOpensOneStream) {
  Fixture f;
  f.pairs.push_back(MakeSessionPair("tcp"));
  const SessionPtr c = f.pairs.back().client;
  constexpr int kCallers = 8;
  std::vector<StreamContextPtr> got(kCallers);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++)
      callers.emplace_back([&, i] {
        auto r = f.sm->GetOrCreateStream(kStreamPeer, c, StreamKindData);
        if (r) got[i] = *r;
      });
    for (auto& t : callers) t.join();
  }
  for (const auto& sc : got) EXPECT_EQ(sc, got[0]);
  // The next stream the session opens has the id after the one stream opened so far.
  auto next = c->OpenStream();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->StreamID(), got[0]->StreamID() + 2);
}

TEST(StreamManager, StreamsOfTwoSessionsWithEqualIdsStaySeparate) {
  Fixture f;
  EventLog events;
  f.sm->SetEventBus(events.bus);
  // Both sessions' first client stream has id 1: a relayed and a direct session of one peer.
  auto relay = f.Add("relay");
  auto direct = f.Add("tcp");
  ASSERT_EQ(relay->StreamID(), direct->StreamID());
  direct->GetSession()->UpdateRTT(std::chrono::milliseconds(20));
  ASSERT_EQ(f.sm->GetBestDataStream(kStreamPeer), direct);

  f.sm->RemoveStreamsForSession(kStreamPeer, relay->GetSession());
  EXPECT_FALSE(relay->IsActive());
  EXPECT_TRUE(direct->IsActive());
  EXPECT_EQ(f.sm->GetBestDataStream(kStreamPeer), direct);
  EXPECT_EQ(f.sm->getActiveStream(kStreamPeer, StreamKindData, direct->GetSession()), direct);
  EXPECT_EQ(events.Next().StreamID, relay->StreamID());

  // Removing the relay stream's record once more leaves the direct one in place.
  f.sm->RemoveStream(kStreamPeer, relay);
  EXPECT_EQ(f.sm->getActiveStream(kStreamPeer, StreamKindData, nullptr), direct);
  EXPECT_TRUE(events.Empty());

  f.sm->RemoveAllStreams(kStreamPeer);
  EXPECT_FALSE(direct->IsActive());
  EXPECT_EQ(events.Next().StreamID, direct->StreamID());
  EXPECT_EQ(f.sm->GetBestDataStream(kStreamPeer), nullptr);
}

TEST(StreamManager, RecentReceiveAndSend) {
  Fixture f;
  auto data = f.Add("tcp");
  auto s = data->GetSession();
  EXPECT_FALSE(f.sm->HasRecentDataReceive(kStreamPeer, nullptr));
  EXPECT_FALSE(f.sm->HasRecentDataReceive(kStreamPeer, s));
  EXPECT_FALSE(f.sm->HasRecentDataSend(kStreamPeer, s));

  // A pong on the session's control stream 5 s ago counts, though no data arrived.
  auto cs = s->OpenStream();
  ASSERT_TRUE(cs);
  auto [control, stored] = f.sm->CreateStreamContext(kStreamPeer, s, *cs, StreamKindControl);
  ASSERT_TRUE(stored);
  control->markDataReceived(f.clock.WallNow() - std::chrono::seconds(5));
  EXPECT_TRUE(f.sm->HasRecentDataReceive(kStreamPeer, s));
  f.clock.Advance(std::chrono::seconds(6));
  EXPECT_FALSE(f.sm->HasRecentDataReceive(kStreamPeer, s));

  data->markDataSent(f.clock.WallNow());
  EXPECT_TRUE(f.sm->HasRecentDataSend(kStreamPeer, s));
  f.clock.Advance(std::chrono::seconds(11));
  EXPECT_FALSE(f.sm->HasRecentDataSend(kStreamPeer, s));
}

}  // namespace
}  // namespace vendral::connection

namespace vendral::connection {
namespace {

using namespace testing;

TEST(StreamManager, OpeningStreamsFails) {
  Fixture f;
  auto pair = MakeSessionPair("tcp");
  struct Case {
    const char* name;
    SessionPtr session;
    StreamKind kind;
    const char* error;
  } cases[] = {
      {"unknown kind", pair.client, 3, "invalid stream kind: 3"},
      {"no session", nullptr, StreamKindData, "failed to open stream: session is closed"},
      {"ended session", pair.server, StreamKindControl, "failed to open stream: session is closed"},
  };
  (void)pair.server->Close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.sm->GetOrCreateStream(kStreamPeer, c.session, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(f.sm->getActiveStream(kStreamPeer, StreamKindData, nullptr), nullptr);
  (void)pair.client->Close();
}

}  // namespace
}  // namespace vendral::connection
