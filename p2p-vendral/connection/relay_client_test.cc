// The relay client against the real relay server on the loopback: link admission and relay-list
// updates, the lost link with its back-off on the manager's clock and the restore, a tunnel
// between two managers carrying data, and the peer status of each path.
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <thread>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/relay_test_util.h"
#include "p2p-vendral/connection/wire/testnode_test.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/relay/server.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

namespace vendral::connection {
namespace {

using testing::kWait;
using testing::TestNode;
using namespace std::chrono_literals;
using testsupport::Eventually;

// A fake clock that remembers every sleep it was asked for, in order.
class RecordingClock : public base::FakeClock {
 public:
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    {
      base::MutexLock lk(mu_);
      sleeps_.push_back(d);
    }
    return FakeClock::Sleep(ctx, d);
  }
  std::vector<base::Duration> Sleeps() {
    base::MutexLock lk(mu_);
    return sleeps_;
  }

 private:
  base::Mutex mu_;
  std::vector<base::Duration> sleeps_;
};

using testing::RelayNode;
using testing::Relay;

TEST(RelayClient, LinkAdmissionAndRelayListUpdates) {
  Relay r;
  const std::string addr = r.Start();
  RelayNode a;
  a.Configure({}, "");

  ASSERT_TRUE(a.m->UpdateRelayConnections({addr}));
  EXPECT_EQ(a.NextEvent(), "established:" + addr);
  EXPECT_EQ(a.m->GetRelayAddresses(), std::vector<std::string>{addr});
  ASSERT_TRUE(Eventually([&] { return r.svc->registeredSession(a.id.id) != nullptr; }));
  auto first = r.svc->registeredSession(a.id.id);

  // A second connect to a live link reuses it: no dial, no second registration at the relay.
  ASSERT_TRUE(a.m->ConnectToRelay(addr));
  EXPECT_EQ(r.svc->registeredSession(a.id.id), first);

  // Dropped from the list: invisible, but the link stays open for the tunnels it carries.
  ASSERT_TRUE(a.m->UpdateRelayConnections({}));
  EXPECT_TRUE(a.m->GetRelayAddresses().empty());
  EXPECT_EQ(a.m->relayLinks().getActiveGlobalRelaySessionByAddr(addr), nullptr);
  EXPECT_TRUE(first->IsActive());

  // Added again: a fresh link with its own handshake, never one written into the old link.
  ASSERT_TRUE(a.m->UpdateRelayConnections({addr}));
  EXPECT_EQ(a.NextEvent(), "established:" + addr);
  EXPECT_EQ(a.m->GetRelayAddresses(), std::vector<std::string>{addr});
  ASSERT_TRUE(Eventually([&] {
    auto s = r.svc->registeredSession(a.id.id);
    return s != nullptr && s != first;
  }));

  // Errors of a connect that never reaches a transport.
  struct Case {
    std::string addr, want;
  };
  for (const Case& c : {Case{"", "relay address is empty"}, Case{"bogus", "failed to parse relay address bogus"}}) {
    auto st = a.m->relayLinks().connectToRelay(base::Background(), c.addr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
  }
}

TEST(RelayClient, LostRelayBacksOffOnTheClockAndIsRestored) {
  Relay r;
  const std::string addr = r.Start();
  RecordingClock clock;
  RelayNode a(&clock);
  a.Configure({}, "");
  ASSERT_TRUE(a.m->ConnectToRelay(addr));
  EXPECT_EQ(a.NextEvent(), "established:" + addr);

  // The relay goes away: the link's end runs the lost path at once.
  (void)r.svc->Stop();
  EXPECT_EQ(a.NextEvent(), "lost:" + addr);
  EXPECT_TRUE(a.m->GetRelayAddresses().empty());
  EXPECT_TRUE(Eventually([&] { return a.m->relayLinks().relayReconnectRunning(addr); }));  // scheduled after the event

  // Drive the clock through three failed reconnects: the reconnect delay doubles from 5 s (a
  // minute holds three reconnects of a relay that is gone, not six), and each dials once, its
  // own back-off being the retry (three dials 0.5 s and 1 s apart each sent a member that had
  // left up to fifteen connects a time).
  const std::vector<base::Duration> want = {5s, 10s, 20s, 40s};
  size_t seen = 0;
  while (seen < want.size()) {
    // The next sleep was asked for and its sleeper waits: only then may the clock move.
    ASSERT_TRUE(Eventually([&] { return clock.Sleeps().size() > seen && clock.Sleepers() >= 1; }));
    auto sleeps = clock.Sleeps();
    seen = sleeps.size();
    if (seen < want.size()) clock.Advance(sleeps.back());
  }
  auto sleeps = clock.Sleeps();
  sleeps.resize(want.size());
  EXPECT_EQ(sleeps, want);

  // The relay is back on the same address; the pending 40 s reconnect restores the link.
  Relay back;
  ASSERT_EQ(back.Start(addr), addr);
  clock.Advance(40s);
  EXPECT_EQ(a.NextEvent(), "established:" + addr);
  EXPECT_EQ(a.m->GetRelayAddresses(), std::vector<std::string>{addr});
  EXPECT_TRUE(Eventually([&] { return !a.m->relayLinks().relayReconnectRunning(addr); }));
}

// A relay taken off the list while its background reconnect waits is given up: it used to come
// back as a link once it answered again, a relay nobody listed carrying the node's tunnels.
TEST(RelayClient, RelayDroppedFromTheListIsNotReconnected) {
  Relay r;
  const std::string addr = r.Start();
  RecordingClock clock;
  RelayNode a(&clock);
  a.Configure({}, "");
  ASSERT_TRUE(a.m->UpdateRelayConnections({addr}));
  EXPECT_EQ(a.NextEvent(), "established:" + addr);
  (void)r.svc->Stop();
  EXPECT_EQ(a.NextEvent(), "lost:" + addr);
  auto& links = a.m->relayLinks();
  ASSERT_TRUE(Eventually([&] { return links.relayReconnectRunning(addr) && clock.Sleepers() >= 1; }));

  ASSERT_TRUE(a.m->UpdateRelayConnections({}));
  Relay back;
  ASSERT_EQ(back.Start(addr), addr);
  clock.Advance(clock.Sleeps().back());
  ASSERT_TRUE(Eventually([&] { return !links.relayReconnectRunning(addr); }));
  EXPECT_TRUE(a.m->GetRelayAddresses().empty());
  EXPECT_EQ(a.NextEvent(200ms), "none");
}

TEST(RelayClient, UnreachableRelayIsDialledThreeTimesThenReconnectedInTheBackground) {
  RecordingClock clock;
  RelayNode a(&clock);
  a.Configure({}, "");
  const std::string addr = "tcp://127.0.0.1:1";  // nothing listens on port 1
  auto done = std::async(std::launch::async, [&] { return a.m->ConnectToRelayContext(nullptr, addr); });
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(Eventually([&] { return clock.Sleeps().size() >= n && clock.Sleepers() >= 1; }));
    clock.Advance(clock.Sleeps().back());
  }
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to get transport connection to relay " + addr +
                                               " after 3 attempts: "))
      << st.error().Message();
  // Not a cancellation: the address is left to the background reconnect, which waits 5 s first.
  EXPECT_TRUE(a.m->relayLinks().relayReconnectRunning(addr));
  ASSERT_TRUE(Eventually([&] { return clock.Sleeps().size() >= 3; }));
  auto sleeps = clock.Sleeps();
  sleeps.resize(3);
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{500ms, 1s, 5s}));
}

// A relay address with port 0 names nothing to dial: refused at once, neither dialled nor retried.
TEST(RelayClient, PortZeroIsRefusedBeforeAnyDial) {
  for (const std::string addr : {"tcp://127.0.0.1:0", "kcp://[::1]:0", "ws://[fd00::1]:00/ws"}) {
    RecordingClock clock;
    RelayNode a(&clock);
    a.Configure({}, "");
    auto done = std::async(std::launch::async, [&] { return a.m->ConnectToRelayContext(nullptr, addr); });
    const bool atOnce = done.wait_for(5s) == std::future_status::ready;
    while (done.wait_for(10ms) != std::future_status::ready) clock.Advance(1s);  // a dial waits between attempts
    EXPECT_TRUE(atOnce) << addr << " was dialled";
    auto st = done.get();
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(st.error().Message(), "address not dialable: " + addr);
    EXPECT_TRUE(clock.Sleeps().empty()) << addr;
    EXPECT_FALSE(a.m->relayLinks().relayReconnectRunning(addr)) << addr;
  }
}

// A relay that accepts and never answers the link handshake: the read ends when the caller's
// context or the node itself is cancelled, not at the handshake's deadline (ten minutes here).
TEST(RelayClient, SilentRelayHandshakeEndsOnCancellation) {
  for (bool closeNode : {false, true}) {
    SCOPED_TRACE(closeNode ? "node closed" : "caller cancelled");
    auto ln = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    base::Chan<base::ConnPtr> accepted(4);
    std::thread acceptor([&] {
      for (;;) {
        auto c = (*ln)->Accept();
        if (!c) return;
        (void)accepted.TrySend(*c);
      }
    });
    RelayNode a;
    a.Configure({}, "");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10min);
    const std::string addr = "tcp://" + (*ln)->Addr();
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return a.m->ConnectToRelayContext(&ctx, addr); });
    std::optional<base::ConnPtr> held;
    ASSERT_EQ(accepted.RecvFor(held, kWait), base::ChanStatus::kOk);
    if (closeNode) {
      a.m->Close();
    } else {
      cancel();
    }
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    auto st = done.get();
    ASSERT_FALSE(st);
    // Whichever noticed first answers: the caller's own wait ("context canceled") or the
    // handshake it was waiting on ("relay handshake cancelled: context canceled").
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
    // The caller leaves at once either way; the node's close waits for the handshake's task,
    // which ends only because the cancellation woke its read.
    auto closed = std::async(std::launch::async, [&] { a.m->Close(); });
    EXPECT_EQ(closed.wait_for(kWait), std::future_status::ready);
    cancel();
    (void)(*ln)->Close();
    acceptor.join();
  }
}

// Both nodes linked to the relay at `addr`, and b registered there.
bool LinkBoth(Relay& r, RelayNode& a, RelayNode& b, const std::string& addr) {
  return a.m->UpdateRelayConnections({addr}) && b.m->UpdateRelayConnections({addr}) &&
         Eventually([&] { return r.svc->registeredSession(b.id.id) != nullptr; });
}

// Each node configured with the other, reached through the relay at `addr`; both linked.
bool KnowEachOtherOverRelay(Relay& r, RelayNode& a, RelayNode& b, const std::string& addr) {
  a.Configure({b.id.id}, addr);
  b.Configure({a.id.id}, addr);
  return LinkBoth(r, a, b, addr);
}

TEST(RelayClient, TunnelBetweenTwoManagersCarriesDataAndReportsRelay) {
  Relay r;
  const std::string addr = r.Start();
  RelayNode a, b;
  ASSERT_TRUE(KnowEachOtherOverRelay(r, a, b, addr));

  auto none = a.m->GetPeerStatus(b.id.id);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, "Disconnected");
  EXPECT_TRUE(none->BestAddr.empty());
  EXPECT_TRUE(none->ActiveAddrs.empty());
  EXPECT_TRUE(none->RelayID.empty());

  auto tunnel = a.m->relayLinks().dialPeerViaRelay(base::Background(), b.id.id, addr);
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  EXPECT_EQ((*tunnel)->Protocol(), "relay");
  EXPECT_TRUE((*tunnel)->IsClient());

  auto st = a.m->GetPeerStatus(b.id.id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "Relay");
  EXPECT_EQ(st->RelayID, b.id.id);
  EXPECT_EQ(st->RelayAddr, addr);
  EXPECT_EQ(st->RelayType, "peer");

  SessionPtr atB;
  ASSERT_TRUE(Eventually([&] {
    atB = b.m->relaySession(a.id.id);
    return atB != nullptr;
  }));
  EXPECT_FALSE(atB->IsClient());
  auto stB = b.m->GetPeerStatus(a.id.id);
  ASSERT_TRUE(stB);
  EXPECT_EQ(stB->Status, "Relay");
  EXPECT_EQ(stB->RelayID, a.id.id);
  EXPECT_TRUE(stB->RelayAddr.starts_with("tcp://127.0.0.1:")) << stB->RelayAddr;

  // Packets both ways on data streams inside the tunnel. Both ends open a data stream as the
  // tunnel registers and each keeps its own, so the first streams may die under the writer; a
  // write is repeated on a fresh stream until one arrives.
  auto deliver = [](RelayNode& from, RelayNode& to, const SessionPtr& s, const std::string& pkt) {
    return Eventually([&] {
      auto out = from.m->streamManager()->GetOrCreateStream(to.id.id, s, StreamKindData);
      if (!out || !(*out)->WriteDirectData({reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()})) return false;
      std::optional<std::string> got;
      return to.received.RecvFor(got, 500ms) == base::ChanStatus::kOk && got == pkt;
    });
  };
  EXPECT_TRUE(deliver(a, b, *tunnel, "\x45 through the relay"));
  EXPECT_TRUE(deliver(b, a, atB, "\x45 and back"));

  // The tunnel ends: both sides fall to "Disconnected" and forget the relay that carried it.
  (void)(*tunnel)->Close();
  EXPECT_TRUE(Eventually([&] { return a.m->GetPeerStatus(b.id.id)->Status == "Disconnected"; }));
  EXPECT_TRUE(Eventually([&] { return b.m->GetPeerStatus(a.id.id)->Status == "Disconnected"; }));
  // The relay's address is forgotten by the session's cleanup, which may run a little after
  // the status already reads "Disconnected".
  auto forgotten = [](RelayNode& at, RelayNode& peer) {
    return Eventually([&] {
      types::PeerConnectionStatus s;
      at.m->relayLinks().fillRelayStatus(peer.id.id, &s);
      return s.RelayAddr.empty();
    });
  };
  EXPECT_TRUE(forgotten(a, b));
  EXPECT_TRUE(forgotten(b, a));
}

// b carries a's traffic over the relay while a's session dialled in directly stands by (not
// given the path while the relay carries the peer: it comes from the relay's host). The relay's
// far end goes quiet, as when the peer's own link went down and its side of the tunnel with it:
// b sends and hears nothing back. Failed health pings of a relay are forgiven while it sends, and
// the stall check skipped relay primaries: after a second outage of a's link b sent into the dead
// relay for good while a, on its fresh direct session, read the peer as connected. A relay
// primary that sends without hearing back hands the path to a direct session that answers.
TEST(RelayClient, ASilentRelayPrimaryHandsThePathToADirectSessionThatAnswers) {
  Relay r;
  const std::string addr = r.Start();
  SyncedFakeClock quiet;  // a's, never moved: a runs no health or stall loop of its own
  RelayNode a(&quiet), b;
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  ASSERT_TRUE(KnowEachOtherOverRelay(r, a, b, addr));
  // a answers the pings of its direct sessions only: its side of the tunnel is gone.
  bytepool::Pool pongs;
  a.m->setControlHandler(kMsgPing, [&pongs](const StreamContextPtr& sc, std::span<const uint8_t> msg) {
    auto s = sc->GetSession();
    if (!s || s->Protocol() == "relay") return;
    auto pong = pongs.Get(msg.size());
    std::copy(msg.begin(), msg.end(), pong.data());
    pong[0] = kMsgPong;
    (void)sc->Write(pong);
  });
  ASSERT_TRUE(a.m->relayLinks().dialPeerViaRelay(base::Background(), b.id.id, addr));
  ASSERT_TRUE(Eventually([&] { return b.m->relaySession(a.id.id) != nullptr; }));
  const SessionPtr relayed = b.m->relaySession(a.id.id);
  // The relay carried a's packets to b before it went quiet.
  const std::string pkt = "\x45 from a";
  ASSERT_TRUE(Eventually([&] {
    std::optional<std::string> got;
    return a.m->SendZeroCopy(b.id.id, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}, 0, pkt.size()) &&
           b.received.RecvFor(got, 200ms) == base::ChanStatus::kOk;
  }));
  ASSERT_TRUE(b.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  auto direct = a.m->dialDirect(b.id.id, "tcp://" + b.m->ListenerAddress("tcp"));
  ASSERT_TRUE(direct) << direct.error().Message();
  SessionPtr standby;
  ASSERT_TRUE(Eventually([&] {
    auto ds = b.m->directSessions(a.id.id);
    standby = ds.empty() ? nullptr : ds.front();
    return standby && standby->GetAvgRTT().count() > 0;
  })) << b.m->describePeerSessionState(a.id.id);
  ASSERT_EQ(b.m->primarySession(a.id.id), relayed) << b.m->describePeerSessionState(a.id.id);

  std::atomic<bool> stop{false};
  std::thread sending([&] {
    while (!stop) {
      (void)b.m->SendZeroCopy(a.id.id, {reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()}, 0, pkt.size());
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(Eventually([&] { return b.m->primarySession(a.id.id) == standby; }, 10s))
      << b.m->describePeerSessionState(a.id.id);
  stop = true;
  sending.join();
}

TEST(RelayClient, RelayRefusesAnUnconfiguredPeerAndAnUnknownTarget) {
  Relay r;
  const std::string addr = r.Start();
  RelayNode a, b;
  a.Configure({b.id.id}, addr);
  b.Configure({}, "");  // b does not know a
  ASSERT_TRUE(LinkBoth(r, a, b, addr));

  for (const std::string& target : {b.id.id, TestNode().id}) {
    auto t = a.m->relayLinks().dialPeerViaRelay(base::Background(), target, addr);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "relay connection request rejected by peer " + target);
  }
  EXPECT_EQ(a.m->GetPeerStatus(b.id.id)->Status, "Disconnected");
  // A refusal by the far end is no fault of the link: it stays in use.
  EXPECT_EQ(a.m->GetRelayAddresses(), std::vector<std::string>{addr});
}

TEST(RelayClient, ConnectingClaimIsHeldOncePerPeerUntilReleasedOrStale) {
  base::FakeClock clock;
  RelayNode a(&clock);
  RelayLinks& links = a.m->relayLinks();
  EXPECT_FALSE(links.markRelayPeerConnecting(""));
  EXPECT_TRUE(links.markRelayPeerConnecting("peer-1"));
  EXPECT_FALSE(links.markRelayPeerConnecting("peer-1"));
  EXPECT_TRUE(links.markRelayPeerConnecting("peer-2"));  // claims are per peer
  links.clearRelayPeerConnecting("peer-2");
  EXPECT_TRUE(links.markRelayPeerConnecting("peer-2"));
  clock.Advance(4999ms);
  EXPECT_FALSE(links.markRelayPeerConnecting("peer-1"));
  clock.Advance(1ms);  // an unreleased claim stops blocking after 5 s
  EXPECT_TRUE(links.markRelayPeerConnecting("peer-1"));
  EXPECT_FALSE(links.markRelayPeerConnecting("peer-1"));
}

// A member with a direct session that opens relay tunnel after tunnel and ends each gives both
// ends cause to check its health at every end. A peer that does not answer holds one waiting
// check at each end, not one for every tunnel, and no tunnel, open or ended, holds a thread.
TEST(RelayClient, TunnelsAMemberOpensAndEndsHoldNoThread) {
  Relay r;
  const std::string addr = r.Start();
  RelayNode a, b;
  ASSERT_TRUE(KnowEachOtherOverRelay(r, a, b, addr));
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  ASSERT_TRUE(b.m->dialDirect(a.id.id, "tcp://" + a.m->ListenerAddress("tcp")));

  // The checks never end while the tunnels come and go, as with a peer that never answers.
  auto [hold, release] = base::WithCancel(base::Background());
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } released{release};
  auto checks = std::make_shared<std::atomic<int>>(0);  // the managers' last checks may outlive the test's body
  for (RelayNode* n : {&a, &b}) n->m->setHealthChecker([checks, hold](const std::string&) {
    ++*checks;
    hold.Wait();
  });
  const int before = testsupport::ThreadCount();
  constexpr int kTunnels = 60;
  for (int i = 0; i < kTunnels; ++i) {
    auto t = a.m->relayLinks().dialPeerViaRelay(base::Background(), b.id.id, addr);
    ASSERT_TRUE(t) << i << ": " << t.error().Message();
    ASSERT_TRUE(Eventually([&] { return b.m->relaySession(a.id.id) != nullptr; }));
    (void)(*t)->Close();
    // Its end is cleaned up at both ends before the next: the peer's bound on sessions stays clear.
    ASSERT_TRUE(Eventually([&] { return !b.m->relaySession(a.id.id) && !a.m->relaySession(b.id.id); }));
  }
  EXPECT_TRUE(Eventually([&] { return checks->load() >= 2; }));
  EXPECT_LE(testsupport::ThreadCount(), before + 24) << testsupport::ThreadNames();
  // The direct session carried on throughout.
  EXPECT_EQ(b.m->GetPeerStatus(a.id.id)->Status, "P2P");
}

TEST(PeerStatus, DirectSessionReportsP2PWithItsAddress) {
  RelayNode a, b;
  a.Configure({b.id.id}, "");
  b.Configure({a.id.id}, "");
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  const std::string listen = a.m->ListenerAddress("tcp");
  auto s = b.m->dialDirect(a.id.id, "tcp://" + listen);
  ASSERT_TRUE(s) << s.error().Message();
  auto st = b.m->GetPeerStatus(a.id.id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "P2P");
  EXPECT_EQ(st->BestAddr, listen);
  EXPECT_EQ(st->ActiveAddrs, std::vector<std::string>{listen});
  EXPECT_TRUE(st->RelayID.empty());
  EXPECT_TRUE(st->RelayType.empty());
}

}  // namespace
}  // namespace vendral::connection
