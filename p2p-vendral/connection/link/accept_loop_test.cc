#include "p2p-vendral/connection/link/accept_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "p2p-vendral/connection/link/stream_test_util.h"
#include "tests/support/threads.h"

namespace vendral::connection {
namespace {

using namespace testing;

// The connection manager's session tables as plain maps; the manager itself is built elsewhere.
struct Tables : SessionTables {
  base::Mutex mu;
  std::map<std::string, SessionPtr> primary, relay;
  SessionPtr another;  // what pickAnotherDirect finds
  bool planned = false;
  std::vector<std::string> calls;
  std::atomic<int> healthChecks{0};
  std::atomic<int> disconnects{0};

  void Note(std::string c) {
    base::MutexLock lk(mu);
    calls.push_back(std::move(c));
  }
  SessionPtr primarySession(const std::string& p) override {
    base::MutexLock lk(mu);
    return primary.count(p) ? primary[p] : nullptr;
  }
  bool deletePrimaryIf(const std::string& p, const SessionPtr& s) override {
    base::MutexLock lk(mu);
    if (!primary.count(p) || primary[p] != s) return false;
    primary.erase(p);
    return true;
  }
  SessionPtr relaySession(const std::string& p) override {
    base::MutexLock lk(mu);
    return relay.count(p) ? relay[p] : nullptr;
  }
  bool deleteRelayIf(const std::string& p, const SessionPtr& s) override {
    base::MutexLock lk(mu);
    if (!relay.count(p) || relay[p] != s) return false;
    relay.erase(p);
    return true;
  }
  SessionPtr pickAnotherDirect(const std::string&, const SessionPtr&) override { return another; }
  void setActiveSession(const std::string& p, const SessionPtr& s) override {
    Note("setActiveSession");
    base::MutexLock lk(mu);
    primary[p] = s;
  }
  void registerRelaySession(const std::string& p, const SessionPtr& s) override {
    Note("registerRelaySession");
    base::MutexLock lk(mu);
    primary[p] = s;
  }
  void removeDirectSession(const std::string&, const SessionPtr&) override { Note("removeDirectSession"); }
  bool consumePlannedRelayClose(const SessionPtr&) override {
    base::MutexLock lk(mu);  // sessions end on several threads at once
    return std::exchange(planned, false);
  }
  std::string describePeerSessionState(const std::string&) override { return "state"; }
  void acceleratedHealthCheck(const std::string&) override { healthChecks++; }
  void emitPeerDisconnected(const std::string&, base::WallTime) override { disconnects++; }
};

struct LoopNode {
  Tables tables;
  base::Mutex mu;
  std::vector<std::vector<uint8_t>> control, data;
  std::shared_ptr<buffer::WaitPool> pool = buffer::WaitPool::NewWaitPool(64);
  StreamManagerPtr sm = StreamManager::NewStreamManager(
      base::Background(), nullptr, pool,
      [this](const StreamContextPtr&, bytepool::Buffer& m) {
        base::MutexLock lk(mu);
        control.emplace_back(m.data(), m.data() + m.size());
        return false;
      },
      [this](const std::string&, types::PacketBuffer b) {
        base::MutexLock lk(mu);
        data.emplace_back(b.data + types::kPacketOffset, b.data + b.len);
        pool->Put(b);
        return true;
      });
  SessionAcceptor acceptor{base::Background(), tables, sm, nullptr};
  ~LoopNode() {
    sm->Close();
    acceptor.Wait();
  }
  size_t Received() {
    base::MutexLock lk(mu);
    return control.size() + data.size();
  }
};

TEST(AcceptLoop, AcceptedStreamsAreRegisteredByTheirKindByte) {
  auto pair = MakeSessionPair("tcp");  // client is this node's view of peer-a, server of peer-b
  LoopNode a, b;
  a.acceptor.runAcceptStreamLoop("peer-b", pair.server);
  b.acceptor.runAcceptStreamLoop("peer-a", pair.client);

  // b opens both kinds; a registers them and both directions carry traffic.
  auto ctl = b.sm->GetOrCreateStream("peer-a", pair.client, StreamKindControl);
  auto dat = b.sm->GetOrCreateStream("peer-a", pair.client, StreamKindData);
  ASSERT_TRUE(ctl && dat);
  EXPECT_EQ(*b.sm->GetOrCreateStream("peer-a", pair.client, StreamKindData), *dat);  // reused
  std::vector<uint8_t> ping{0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  auto msg = bytepool::Pool::Default().Get(ping.size());
  std::memcpy(msg.data(), ping.data(), ping.size());
  ASSERT_TRUE((*ctl)->Write(msg));
  std::vector<uint8_t> pkt(1200, 0x45);
  ASSERT_TRUE((*dat)->WriteDirectData(pkt));
  ASSERT_TRUE(Eventually([&] { return a.Received() == 2; }));
  {
    base::MutexLock lk(a.mu);
    EXPECT_EQ(a.control[0], ping);
    EXPECT_EQ(a.data[0], pkt);
  }
  auto back = a.sm->getActiveStream("peer-b", StreamKindData, pair.server);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StreamID(), (*dat)->StreamID());
  ASSERT_TRUE(back->WriteDirectData(pkt));
  ASSERT_TRUE(Eventually([&] { return b.Received() == 1; }));

  // The session's end takes its streams along on both nodes.
  (void)pair.client->Close();
  ASSERT_TRUE(Eventually([&] { return !a.sm->getActiveStream("peer-b", StreamKindControl, nullptr); }));
  // b's own stream ends when b's loop sees the session's end, which it does on its own thread.
  EXPECT_TRUE(Eventually([&] { return !(*ctl)->IsActive(); }));
  (void)pair.server->Close();
}

// A hub serves many sessions, each with a control and a data stream, without a thread per
// session or per stream: only the multiplexer's own tasks (named "mux-...") still come per
// session. Messages flow both ways on every session, and closing the sessions ends every
// stream and runs every session's clean-up.
TEST(AcceptLoop, ThreadsStayFlatWhileSessionsAndStreamsGrow) {
  LoopNode hub, peers;
  std::vector<SessionPair> pairs;
  auto peerName = [](size_t i) { return fmt::format("peer-{}", i); };
  // The peers are one node here, but each sees the hub as a peer of its own (one node serves
  // only a few sessions of one peer).
  auto hubName = [](size_t i) { return fmt::format("hub-{}", i); };
  const std::vector<uint8_t> ping{0x01, 1, 2, 3, 4, 5, 6, 7, 8}, pkt(1200, 0x45);
  auto addSessions = [&](size_t n) {
    const size_t first = pairs.size();
    for (size_t i = first; i < first + n; ++i) {
      auto p = MakeSessionPair("tcp", "hub", peerName(i), /*tcp=*/true);
      hub.acceptor.runAcceptStreamLoop(peerName(i), p.server);
      peers.acceptor.runAcceptStreamLoop(hubName(i), p.client);
      auto ctl = peers.sm->GetOrCreateStream(hubName(i), p.client, StreamKindControl);
      auto dat = peers.sm->GetOrCreateStream(hubName(i), p.client, StreamKindData);
      ASSERT_TRUE(ctl && dat);
      auto msg = bytepool::Pool::Default().Get(ping.size());
      std::memcpy(msg.data(), ping.data(), ping.size());
      ASSERT_TRUE((*ctl)->Write(msg));
      ASSERT_TRUE((*dat)->WriteDirectData(pkt));
      pairs.push_back(std::move(p));
    }
    ASSERT_TRUE(Eventually([&] { return hub.Received() == 2 * pairs.size(); })) << hub.Received();
    for (size_t i = first; i < pairs.size(); ++i) {
      auto back = hub.sm->getActiveStream(peerName(i), StreamKindData, pairs[i].server);
      ASSERT_TRUE(back);
      ASSERT_TRUE(back->WriteDirectData(pkt));
    }
    ASSERT_TRUE(Eventually([&] { return peers.Received() == pairs.size(); })) << peers.Received();
  };
  // Threads other than the multiplexer's and the shared pool's, which is a fixed set sized by
  // the cores (it starts them as concurrent jobs ask, data writes among them).
  auto others = [] {
    return testsupport::CountThreads([](std::string_view n) { return !n.starts_with("mux-") && n != "conn-pool"; });
  };
  addSessions(8);  // the shared threads have started now
  const int before = others();
  const std::string namesBefore = testsupport::ThreadNames();
  addSessions(40);
  // Waited for: a thread the multiplexer's pool has just started carries its creator's name
  // until the creator names it, so an instant can count a few more.
  EXPECT_TRUE(Eventually([&] {
    return others() <= before + 4 && SerialPool::Shared().Threads() <= SerialPool::Shared().Size();
  })) << "threads other than the pools': " << before << " with 8 sessions (" << namesBefore << "), " << others()
      << " with 48 (" << testsupport::ThreadNames() << ")";
  {
    base::MutexLock lk(hub.mu);
    for (const auto& m : hub.control) EXPECT_EQ(m, ping);
    for (const auto& d : hub.data) EXPECT_EQ(d, pkt);
  }

  for (auto& p : pairs) (void)p.client->Close();
  hub.acceptor.Wait();
  peers.acceptor.Wait();
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(peerName(i));
    EXPECT_FALSE(pairs[i].server->IsActive());
    EXPECT_EQ(hub.sm->getActiveStream(peerName(i), StreamKindControl, nullptr), nullptr);
    EXPECT_EQ(hub.sm->getActiveStream(peerName(i), StreamKindData, nullptr), nullptr);
  }
  EXPECT_EQ(hub.tables.disconnects.load(), 0);  // none was a primary here
  for (size_t i = 0; i < pairs.size(); ++i)
    EXPECT_EQ(peers.sm->getActiveStream(hubName(i), StreamKindControl, nullptr), nullptr);
}

// A member that opens data stream after data stream on one session gets each given up for the
// first one; draining them costs no thread, and only a few of one session are drained at once
// (the rest are closed at once), however many it opens.
TEST(AcceptLoop, DuplicateDataStreamsTakeNoThreads) {
  LogCapture logs;
  LoopNode hub;
  auto pair = MakeSessionPair("tcp", "hub", "member", /*tcp=*/true);
  hub.acceptor.runAcceptStreamLoop("member", pair.server);
  const uint8_t kData = StreamKindData;
  auto first = pair.client->OpenStream();
  ASSERT_TRUE(first && (*first)->Write({&kData, 1}));
  ASSERT_TRUE(Eventually([&] { return hub.sm->getActiveStream("member", StreamKindData, pair.server) != nullptr; }));
  const int before = testsupport::ThreadCount();

  constexpr int kDuplicates = 1000;
  std::vector<transport::mux::StreamPtr> dups;
  const std::vector<uint8_t> pkt = {0, 0, 0, 4, 0x45, 0, 0, 4};
  for (int i = 0; i < kDuplicates; ++i) {
    auto st = pair.client->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Write({&kData, 1}));
    ASSERT_TRUE((*st)->Write(pkt));
    dups.push_back(*st);
  }
  ASSERT_TRUE(Eventually([&] { return logs.Matching("Rejecting duplicate data stream: peer=member").size() >= kDuplicates; }));
  EXPECT_LE(testsupport::ThreadCount(), before + 32) << testsupport::ThreadNames();
  EXPECT_LE(hub.sm->Draining(), StreamManager::kMaxDrainingPerSession);
  // What came on a drained duplicate still reached the data handler.
  EXPECT_TRUE(Eventually([&] { return hub.Received() >= 1; }));
  // The kept stream still carries the member's packets.
  ASSERT_TRUE((*first)->Write(pkt));
  EXPECT_TRUE(Eventually([&] { return hub.Received() >= 2; }));
  (void)pair.client->Close();
  hub.acceptor.Wait();
}

// A member that keeps opening sessions gets no more than kMaxSessionsPerPeer served at once:
// one beyond is closed and cleaned up like any ended session; once one of its sessions has
// ended, a new one is served again. Other peers are not affected.
TEST(AcceptLoop, SessionsBeyondThePeersBoundAreRefused) {
  LoopNode hub;
  std::vector<SessionPair> pairs;
  auto open = [&](const std::string& peer) {
    pairs.push_back(MakeSessionPair("tcp", "hub", peer, /*tcp=*/true));
    hub.acceptor.runAcceptStreamLoop(peer, pairs.back().server);
    return pairs.back().server;
  };
  std::vector<SessionPtr> kept;
  for (size_t i = 0; i < kMaxSessionsPerPeer; ++i) kept.push_back(open("member"));
  auto refused = open("member");
  EXPECT_TRUE(Eventually([&] { return !refused->IsActive(); })) << "a session beyond the bound was served";
  for (const auto& s : kept) EXPECT_TRUE(s->IsActive());
  EXPECT_TRUE(open("other")->IsActive());

  (void)kept.front()->Close();
  SessionPtr again;
  ASSERT_TRUE(Eventually([&] {
    // The ended session's place comes free with its clean-up.
    if (again && again->IsActive()) return true;
    again = open("member");
    return again->IsActive();
  }));
  for (auto& p : pairs) (void)p.client->Close();
  hub.acceptor.Wait();
}

TEST(AcceptLoop, BadStreamsCostOnlyThemselves) {
  LogCapture logs;
  auto pair = MakeSessionPair("tcp");
  LoopNode a;
  a.acceptor.runAcceptStreamLoop("peer-a", pair.server);
  struct Case {
    const char* name;
    std::vector<uint8_t> first;  // what the opener writes before closing its side
    const char* error;
  } cases[] = {
      {"unknown kind", {3}, "error=unknown stream kind: 3"},
      {"ends before its kind byte", {}, "error=failed to read stream kind: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = pair.client->OpenStream();
    ASSERT_TRUE(st);
    if (!c.first.empty()) {
      ASSERT_TRUE((*st)->Write(c.first));
    } else {
      ASSERT_TRUE((*st)->Close());
    }
    ASSERT_TRUE(logs.WaitForPart(fmt::format("Stream handler error: peer_id=peer-a, stream_id={}, {}", (*st)->StreamID(),
                                         c.error)));
    if (!c.first.empty()) {
      uint8_t byte;
      EXPECT_FALSE((*st)->Read({&byte, 1}));  // closed by the acceptor
    }
  }
  EXPECT_TRUE(pair.server->IsActive());
  (void)pair.client->Close();
}

TEST(AcceptLoop, HandlerRefusesStreamsOfMissingOrEndedSessions) {
  LoopNode a;
  auto pair = MakeSessionPair("tcp");
  auto sp = base::SocketPair();
  ASSERT_TRUE(sp);
  auto st = a.acceptor.handleStreamWithSession("peer-b", nullptr, sp->first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session is nil for peer peer-b");
  (void)pair.server->Close();
  st = a.acceptor.handleStreamWithSession("peer-b", pair.server, sp->second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session is not active for peer peer-b");
  uint8_t byte;
  EXPECT_FALSE(sp->first->Read({&byte, 1}));  // both streams were closed
}

TEST(AcceptLoop, CleanUpWhenTheSessionEnds) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* peer;
    bool primary, relayStandby, anotherDirect, activeRelay, directPrimary, planned;
    std::vector<std::string> calls;
    int disconnects, healthChecks;
    const char* log;
  } cases[] = {
      {"primary direct: switch to another direct session", "tcp", "peer-b", true, false, true, false, false, false,
       {"setActiveSession", "removeDirectSession"}, 0, 0,
       "Active session closed (tcp), switching to another direct session (kcp): peer_id=peer-b"},
      {"primary direct: fall back to the relay session", "tcp", "peer-b", true, false, false, true, false, false,
       {"registerRelaySession", "removeDirectSession"}, 0, 0,
       "Active session closed (tcp), falling back to relay session: peer_id=peer-b"},
      {"the only session: peer disconnected", "tcp", "peer-b", true, false, false, false, false, false,
       {"removeDirectSession"}, 1, 0, "Peer disconnected: peer_id=peer-b, protocol=tcp, reason=session_closed"},
      {"relay standby: health check", "relay", "peer-b", false, true, false, false, true, false, {}, 0, 1,
       "Relay session closed, verifying other connections: peer_id=peer-b"},
      {"relay standby closed on purpose: no health check", "relay", "peer-b", false, true, false, false, true, true, {},
       0, 0, "Peer session closed: peer_id=peer-b, reason=session_closed"},
      {"relay link: closed, nothing else", "tcp", "", false, false, false, false, false, false, {}, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    LoopNode a;
    auto pair = MakeSessionPair(c.protocol);
    auto other = MakeSessionPair("kcp");
    auto relay = MakeSessionPair("relay");
    const SessionPtr s = pair.server;
    if (c.primary) a.tables.primary[c.peer] = s;
    if (c.relayStandby) a.tables.relay[c.peer] = s;
    if (c.anotherDirect) a.tables.another = other.server;
    if (c.activeRelay) a.tables.relay[c.peer] = relay.server;
    if (c.directPrimary) a.tables.primary[c.peer] = other.server;
    a.tables.planned = c.planned;

    a.acceptor.runAcceptStreamLoop(c.peer, s);
    a.acceptor.runAcceptStreamLoop(c.peer, s);  // a second loop for the same session does nothing
    // A control stream from the peer, registered before the session ends.
    auto st = pair.client->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Write(std::vector<uint8_t>{StreamKindControl}));
    if (*c.peer) {
      ASSERT_TRUE(Eventually([&] { return a.sm->getActiveStream(c.peer, StreamKindControl, s) != nullptr; }));
    }

    (void)pair.client->Close();
    a.acceptor.Wait();  // the clean-up of the session's end
    EXPECT_FALSE(s->IsActive());
    // The stream's own end is handled on the shared pool, beside the session's clean-up.
    EXPECT_TRUE(Eventually([&] { return a.sm->getActiveStream(c.peer, StreamKindControl, nullptr) == nullptr; }));
    EXPECT_EQ(a.tables.calls, c.calls);
    EXPECT_EQ(a.tables.disconnects.load(), c.disconnects);
    EXPECT_EQ(a.tables.healthChecks.load(), c.healthChecks);
    EXPECT_NE(a.tables.primarySession(c.peer), s);
    EXPECT_NE(a.tables.relaySession(c.peer), s);
    EXPECT_EQ(logs.Matching("Session accept loop ended").size(), *c.peer ? 1u : 0u);
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log));
    }
    for (auto* p : {&other, &relay}) {
      (void)p->client->Close();
      (void)p->server->Close();
    }
  }
}

TEST(AcceptLoop, DelayedCloseOfAFailedSession) {
  struct Case {
    const char* name;
    std::chrono::seconds delay;
    bool clearDrainingAfter10s;
    bool closed;
  } cases[] = {
      {"still draining when the delay is up", std::chrono::seconds(30), false, true},
      {"healthy again before the delay is up", std::chrono::seconds(30), true, false},
      {"no delay", std::chrono::seconds(0), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Tables tables;
    base::FakeClock clock;
    auto sm = StreamManager::NewStreamManager(base::Background(), nullptr, nullptr, nullptr, nullptr, &clock);
    SessionAcceptor acceptor(base::Background(), tables, sm, nullptr, &clock);
    auto pair = MakeSessionPair("tcp");
    ASSERT_TRUE(pair.server->MarkDraining());
    std::thread t([&] { acceptor.closeFailedSessionAfterDelay("peer-b", pair.server, "ping_failure", c.delay); });
    if (c.delay.count() > 0) {
      ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
      clock.Advance(std::chrono::seconds(10));
      if (c.clearDrainingAfter10s) pair.server->ClearDraining();
      ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
      clock.Advance(std::chrono::seconds(20));
    }
    t.join();
    EXPECT_EQ(pair.server->IsActive(), !c.closed);
    if (c.closed) {
      EXPECT_TRUE(logs.Contains("Closing failed session: peer_id=peer-b, reason=ping_failure"));
    }
    EXPECT_EQ(logs.Contains("Delayed session close firing: peer_id=peer-b, protocol=tcp, reason=ping_failure, delay=30s"),
              c.closed && c.delay.count() > 0);
    (void)pair.client->Close();
    (void)pair.server->Close();
    sm->Close();
  }
}

}  // namespace
}  // namespace vendral::connection
