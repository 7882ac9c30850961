#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "tests/support/dial_from.h"
#include "tests/support/log_capture.h"
#include "tests/support/threads.h"

namespace vendral::connection {
namespace {

using namespace testing;

TEST(Migrate, MigratePeerReplacesThePrimaryThroughTheSameAddress) {
  PeerPair p("tcp");
  p.b.Configure(p.ConfigOfA());
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, {}));
  auto old = p.b.m->primarySession(p.a.id.id);
  ASSERT_TRUE(old);
  ASSERT_TRUE(p.b.m->MigratePeer(p.a.id.id));
  EXPECT_FALSE(old->IsActive());
  EXPECT_FALSE(p.b.m->IsPeerMigrating(p.a.id.id));
  ASSERT_TRUE(Eventually([&] {
    auto s = p.b.m->primarySession(p.a.id.id);
    return s && s != old && s->IsActive();
  }));
  EXPECT_TRUE(Delivers(p.b, p.a, "\x45 after migration"));
}

TEST(Migrate, APeerWithoutConfigurationIsLeftAlone) {
  PeerPair p("tcp");
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  auto s = p.b.m->primarySession(p.a.id.id);
  auto st = p.b.m->MigratePeer(p.a.id.id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("no config found for peer " + p.a.id.id + ": ")) << st.error().Message();
  EXPECT_TRUE(s->IsActive());
  EXPECT_EQ(p.b.m->MigratePeer("").error().Message(), "peer ID cannot be empty");
}

// Rounds on a test clock without peers: the minimum intervals, the unchanged-address skip and
// the in-progress flag, which each round's own timer clears only while no later round set it.
TEST(Migrate, RoundsKeepTheirIntervalsAndTheLatestRoundOwnsTheFlag) {
  base::FakeClock clock;
  PeerNode n(&clock);
  std::vector<std::string> ips = {"203.0.113.5"};
  n.m->migrator().setLocalIPsFunc([&]() -> base::Result<std::vector<std::string>> { return ips; });

  // A plain round starts at once: the network monitor that calls it has let the new addresses
  // settle, and a wait here is a wait of every peer's traffic.
  const auto t0 = clock.WallNow();
  std::atomic<bool> returned{false};
  std::thread first([&] {
    (void)n.m->MigrateAll();
    returned = true;
  });
  const bool atOnce = Eventually([&] { return returned.load(); });
  if (!atOnce) clock.Advance(2s);  // a round waiting on the clock: let it end
  first.join();
  ASSERT_TRUE(atOnce) << "the round waited on the clock";
  EXPECT_EQ(n.m->LastMigrationStart(), t0);
  ASSERT_TRUE(Eventually([&] { return n.m->IsMigrating(); }));
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));  // the first round's 60 s timer

  const struct {
    std::string name;
    base::Duration advance;
    bool force;
    bool runs;
  } steps[] = {
      {"forced right after it: too soon", 0s, true, false},
      {"forced 4 s later: runs", 4s, true, true},
      {"plain 10 s later: too soon", 10s, false, false},
  };
  auto last = t0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.advance);
    if (s.force) {
      (void)n.m->ForceMigrateAll();
    } else {
      (void)n.m->MigrateAll();
    }
    if (s.runs) {
      last = clock.WallNow();
      ASSERT_TRUE(clock.WaitForSleepers(2, kBound));  // its timer runs from now
    }
    EXPECT_EQ(n.m->LastMigrationStart(), last);
  }
  // The first round's timer fires at t0 + 60 s, but the later round (t0 + 4 s, timer until
  // t0 + 64 s) still owns the flag.
  clock.Advance(62s - 14s);
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
  EXPECT_TRUE(n.m->IsMigrating());
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return !n.m->IsMigrating(); }));

  // More than 30 s on, the addresses are the same as at the last recorded round: skipped
  // without touching the time.
  clock.Advance(31s);
  (void)n.m->MigrateAll();
  EXPECT_EQ(n.m->LastMigrationStart(), last);
}

// A plain round from other addresses than the last round's runs however soon it comes: a second
// address change within the 30 s interval was skipped, and the sessions stayed on the address
// that had gone until their health pings failed. Unchanged addresses keep the interval.
TEST(Migrate, APlainRoundFromOtherAddressesIsNeverTooSoon) {
  base::FakeClock clock;
  PeerNode n(&clock);
  std::vector<std::string> ips = {"203.0.113.5"};
  n.m->migrator().setLocalIPsFunc([&]() -> base::Result<std::vector<std::string>> { return ips; });
  ASSERT_TRUE(n.m->MigrateAll());
  auto last = clock.WallNow();
  ASSERT_EQ(n.m->LastMigrationStart(), last);
  const struct {
    std::string name;
    std::vector<std::string> ips;
    bool runs;
  } steps[] = {
      {"the same address 10 s later: too soon", {"203.0.113.5"}, false},
      {"another address 10 s later: runs", {"203.0.113.9"}, true},
      {"the first one back 10 s later: runs", {"203.0.113.5"}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(10s);
    ips = s.ips;
    (void)n.m->MigrateAll();
    if (s.runs) last = clock.WallNow();
    EXPECT_EQ(n.m->LastMigrationStart(), last);
  }
}

// An address change that comes while a round is still re-dialling is not lost: one more round
// follows the one in flight. It was skipped, and the sessions bound to the address that went away
// meanwhile stayed there until their health pings failed.
TEST(Migrate, AChangeDuringARoundRunsOneMoreRoundAfterIt) {
  SyncedFakeClock clock;
  PeerPair p("tcp", &clock);
  p.b.Configure(p.ConfigOfA());
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, {}));
  base::Mutex ipsMu;
  std::vector<std::string> ips = {"203.0.113.5"};
  p.b.m->migrator().setLocalIPsFunc([&]() -> base::Result<std::vector<std::string>> {
    base::MutexLock lk(ipsMu);
    return ips;
  });
  // The peer's address now answers a dial but never the handshake: the round's re-dial waits
  // there until the test closes it.
  const std::string hostPort = p.addr.substr(std::string("tcp://").size());
  ASSERT_TRUE(p.a.m->StopListen("tcp"));
  auto silent = base::ListenTCP(hostPort);
  ASSERT_TRUE(silent) << silent.error().Message();
  ASSERT_TRUE((*silent)->SetDeadline(base::SteadyClock::now() + kBound));

  ASSERT_TRUE(p.b.m->MigrateAll());
  const auto first = p.b.m->LastMigrationStart();
  auto held = (*silent)->Accept();
  ASSERT_TRUE(held) << held.error().Message();
  clock.Advance(5s);
  {
    base::MutexLock lk(ipsMu);
    ips = {"203.0.113.9"};
  }
  ASSERT_TRUE(p.b.m->MigrateAll());
  EXPECT_EQ(p.b.m->LastMigrationStart(), first) << "a second round beside the one in flight";

  ASSERT_TRUE((*held)->Close());  // the re-dial fails, the round ends
  ASSERT_TRUE((*silent)->Close());
  EXPECT_TRUE(Eventually([&] { return p.b.m->LastMigrationStart() == clock.WallNow(); }))
      << "the change during the round was dropped";
}

// The threads a forced round over `peers` connected peers holds while kMigrateConcurrency of them
// are re-dialling, each into a listener that takes the connection and never answers. The round
// is then let go on, and every peer's stale primary must be closed by its end.
int threadsOfARound(int peers) {
  PeerNode n;
  auto silent = base::ListenTCP("127.0.0.1:0");
  auto far = base::ListenTCP("127.0.0.1:0");
  if (!silent || !far) return -1;
  (void)(*silent)->SetDeadline(base::SteadyClock::now() + kBound);
  config::Config c = config::NewConfig();
  c.PrivateKey = crypto::PrivateKeyToBase58(n.id.keys.private_key);
  c.NodeID = n.id.id;
  c.NAT.Enabled = false;
  for (int i = 0; i < peers; ++i) {
    config::PeerConfig p;
    p.ID = "peer-" + std::to_string(i);
    p.Addresses = {"tcp://" + (*silent)->Addr()};
    c.Peers.push_back(p);
  }
  EXPECT_TRUE(n.id.cfg->LoadFromConfig(&c));
  // Each peer's primary is the near end of a session whose far end is never served.
  std::vector<SessionPtr> primaries, farEnds;
  for (int i = 0; i < peers; ++i) {
    auto near = base::DialTCP(base::Background(), (*far)->Addr(), kBound);
    auto farEnd = (*far)->Accept();
    if (!near || !farEnd) return -1;
    auto s = newSession(base::Background(), *near, "peer-" + std::to_string(i), "tcp", true);
    auto other = newSession(base::Background(), *farEnd, "node", "tcp", false);
    if (!s || !other) return -1;
    n.m->paths().storePrimary("peer-" + std::to_string(i), *s);
    primaries.push_back(*s);
    farEnds.push_back(*other);
  }
  const int before = testsupport::ThreadCount();
  EXPECT_TRUE(n.m->ForceMigrateAll());
  std::vector<base::ConnPtr> held;
  for (int i = 0; i < kMigrateConcurrency; ++i) {
    auto got = (*silent)->Accept();
    if (!got) return -1;
    held.push_back(*got);
  }
  const int during = testsupport::ThreadCount() - before;
  // Refused from here on: the rest of the round runs at once.
  for (auto& h : held) (void)h->Close();
  (void)(*silent)->Close();
  EXPECT_TRUE(Eventually([&] { return std::ranges::none_of(primaries, [](const SessionPtr& s) { return s->IsActive(); }); }))
      << "a peer of the round was never migrated";
  n.m->Close();
  for (const auto& s : farEnds) (void)s->Close();
  return during;
}

// A round ran a task per peer, each waiting for one of the kMigrateConcurrency slots: a hub with
// hundreds of peers held a thread for each of them for the whole round. Its threads no longer
// grow with its peers, and every peer is still re-dialled.
TEST(Migrate, ARoundHoldsTheSameThreadsForManyPeersAsForFew) {
  const int few = threadsOfARound(kMigrateConcurrency + 1);
  const int many = threadsOfARound(3 * kMigrateConcurrency);
  ASSERT_GT(few, 0);
  EXPECT_LE(many, few + 16) << "few peers: " << few << " threads, many: " << many;
}

// b's end of tcp sessions that `peer` dialled in from 127.0.0.x, their far ends never served (a
// kcp conversation dropped at its far end is as silent).
struct Inbound {
  Inbound() : ln(base::ListenTCP("127.0.0.1:0")) {}
  ~Inbound() {
    for (const auto& s : keep) (void)s->Close();
  }
  SessionPtr From(const std::string& ip, const std::string& peer) {
    if (!ln) return nullptr;
    auto c = testsupport::DialTCPFrom(ip, (*ln)->Addr());
    auto s = (*ln)->Accept();
    if (!c || !s) return nullptr;
    auto client = newSession(base::Background(), *c, "node", "tcp", true);
    auto server = newSession(base::Background(), *s, peer, "tcp", false);
    if (!client || !server) return nullptr;
    keep.push_back(*client);
    keep.push_back(*server);
    return *server;
  }
  base::Result<std::shared_ptr<base::TCPListener>> ln;
  std::vector<SessionPtr> keep;
};

// A peer whose old session stopped answering dials in from another host again and again: each
// new session asks the same question of the old one, and one check answers it, however many
// ask (each took a thread waiting a second for the old session's answer).
TEST(Migrate, SessionsFromAnotherHostAskOneCheckOfTheOldSession) {
  TestNode id;
  auto m = Manager::NewManager(nullptr, id.auth, nullptr, nullptr);
  Inbound in;
  const SessionPtr old = in.From("127.0.0.1", "peer");
  ASSERT_TRUE(old);
  std::vector<SessionPtr> fresh;
  for (int i = 0; i < 100; ++i) {
    fresh.push_back(in.From("127.0.0.2", "peer"));
    ASSERT_TRUE(fresh.back()) << i;
  }
  const int before = testsupport::ThreadCount();
  for (const auto& f : fresh) m->migrator().checkPrimaryAfterPeerMoved("peer", old, f);
  EXPECT_LE(testsupport::ThreadCount(), before + 16) << testsupport::ThreadNames();
  // The one check found the old session silent and gave it up.
  EXPECT_TRUE(Eventually([&] { return old->IsDraining() || !old->IsActive(); }));
  m->Close();
}

// The peer dials in from another host, and the session asked about at its old host is silent.
// Where the primary at that host still answers, it is a second path: nothing there is given up
// (the path was dropped with the host while it carried the traffic). Where nothing there
// answers, the primary goes to the newcomer even when the session asked about was another one.
TEST(Migrate, APeerHasLeftItsOldHostOnlyWhenNothingThereAnswers) {
  {
    SCOPED_TRACE("the primary at the old host answers");
    testsupport::LogCapture logs;
    PeerPair p("tcp");
    ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
    const SessionPtr primary = p.b.m->primarySession(p.a.id.id);
    ASSERT_TRUE(primary);
    Inbound in;
    const SessionPtr silent = in.From("127.0.0.1", p.a.id.id), fresh = in.From("127.0.0.2", p.a.id.id);
    ASSERT_TRUE(silent && fresh);
    p.b.m->migrator().checkPrimaryAfterPeerMoved(p.a.id.id, silent, fresh);
    ASSERT_TRUE(logs.WaitForPart("Peer dialled in from a new address"));
    EXPECT_TRUE(logs.Contains("while its old host still answers")) << logs.Matching("Peer dialled in")[0];
    EXPECT_EQ(p.b.m->primarySession(p.a.id.id), primary);
    EXPECT_FALSE(primary->IsDraining());
    EXPECT_TRUE(Delivers(p.b, p.a, "\x45 on the kept path"));
  }
  {
    SCOPED_TRACE("nothing at the old host answers");
    TestNode id;
    auto m = Manager::NewManager(nullptr, id.auth, nullptr, nullptr);
    Inbound in;
    const SessionPtr primary = in.From("127.0.0.1", "peer"), standby = in.From("127.0.0.1", "peer"),
                     fresh = in.From("127.0.0.2", "peer");
    ASSERT_TRUE(primary && standby && fresh);
    m->setActiveSession("peer", primary);
    m->addDirectSession("peer", standby);
    ASSERT_EQ(m->primarySession("peer"), primary);
    m->migrator().checkPrimaryAfterPeerMoved("peer", standby, fresh);
    EXPECT_TRUE(Eventually([&] { return m->primarySession("peer") == fresh; }))
        << "the path stayed at the host the peer left";
    EXPECT_TRUE(Eventually([&] { return primary->IsDraining() || !primary->IsActive(); }));
    m->Close();
  }
}

// What a disconnect takes out of the tables is released once the manager has closed, at the
// latest: the lock-free tables reclaim replaced values late, and would otherwise keep the
// session and its streams (with their finished, unjoined threads) for an unbounded time.
TEST(Disconnect, DroppedSessionAndStreamsAreReleasedByClose) {
  PeerPair p("tcp");
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  const std::string pkt = "\x45 packet";
  ASSERT_TRUE(p.b.m->SendZeroCopy(p.a.id.id, Bytes(pkt), 0, pkt.size()));
  // The send does not wait for the data stream it opens: the packet arriving shows it is there.
  std::optional<std::string> got;
  ASSERT_EQ(p.a.received.RecvFor(got, kBound), base::ChanStatus::kOk);
  auto primary = p.b.m->primarySession(p.a.id.id);
  std::weak_ptr<Session> session = primary;
  std::weak_ptr<StreamContext> stream = p.b.m->streamManager()->getActiveStream(p.a.id.id, StreamKindData, primary);
  primary.reset();
  ASSERT_FALSE(session.expired());
  ASSERT_FALSE(stream.expired());
  ASSERT_TRUE(p.b.m->Disconnect(p.a.id.id));
  p.a.m->Close();
  p.b.m->Close();
  EXPECT_TRUE(session.expired());
  EXPECT_TRUE(stream.expired());
}

}  // namespace
}  // namespace vendral::connection
