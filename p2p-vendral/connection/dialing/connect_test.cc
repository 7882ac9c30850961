#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>

#include "p2p-vendral/connection/peer_test_util.h"
#include "base/mutex.h"
#include "p2p-vendral/connection/manager.h"
#include "tests/support/log_capture.h"

namespace vendral::connection {
namespace {

using namespace testing;

std::string ErrText(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(Connect, DialsEachTransportAndCarriesPacketsBothSingleAndBatched) {
  for (const std::string proto : {"tcp", "ws", "kcp"}) {
    SCOPED_TRACE(proto);
    PeerPair p(proto);
    ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA())) << proto;
    ASSERT_TRUE(p.b.m->IsConnected(p.a.id.id));
    ASSERT_TRUE(Eventually([&] { return p.a.m->IsConnected(p.b.id.id); }));
    // A second Connect finds the active session and dials nothing.
    auto first = p.b.m->primarySession(p.a.id.id);
    ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
    EXPECT_EQ(p.b.m->primarySession(p.a.id.id), first);

    // A window inside a larger buffer: only the window travels.
    const std::string buf = "xx\x45 single packetyy";
    ASSERT_TRUE(p.b.m->SendZeroCopy(p.a.id.id, Bytes(buf), 2, buf.size() - 4));
    std::optional<std::string> got;
    ASSERT_EQ(p.a.received.RecvFor(got, kBound), base::ChanStatus::kOk);
    EXPECT_EQ(*got, "\x45 single packet");

    const std::vector<std::string> pkts = {"\x45 one", "\x45 two!", "\x45 three"};
    std::vector<std::span<const uint8_t>> bufs;
    std::vector<size_t> offs, lens;
    for (const auto& s : pkts) {
      bufs.push_back(Bytes(s));
      offs.push_back(0);
      lens.push_back(s.size());
    }
    ASSERT_TRUE(p.b.m->SendBatch(p.a.id.id, bufs, offs, lens));
    for (const auto& want : pkts) {
      ASSERT_EQ(p.a.received.RecvFor(got, kBound), base::ChanStatus::kOk);
      EXPECT_EQ(*got, want);
    }

    // And back over the inbound session.
    EXPECT_TRUE(Delivers(p.a, p.b, "\x45 reply"));
  }
}

TEST(Connect, RefusesRunsWithoutUsableCandidates) {
  PeerPair p("tcp");
  auto self = p.b.m;
  config::PeerConfig unreachable;
  unreachable.ID = p.a.id.id;
  // A listener closed again: the port refuses connections.
  {
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    unreachable.Addresses = {"tcp://" + (*l)->Addr()};
    (void)(*l)->Close();
  }
  config::PeerConfig selfCfg;
  selfCfg.ID = p.b.id.id;
  selfCfg.Addresses = {p.addr};
  const struct {
    std::string name, peer;
    config::PeerConfig cfg;
    std::string want;
  } cases[] = {
      {"empty id", "", p.ConfigOfA(), "peer ID cannot be empty"},
      {"not configured", "unknown-peer", {}, "peer config cannot be nil: no config found for peer unknown-peer"},
      {"own id", p.b.id.id, selfCfg, "no addresses available for peer " + p.b.id.id + " after self filtering"},
      {"refused dial", p.a.id.id, unreachable, "all connection attempts failed for peer " + p.a.id.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = self->Connect(c.peer, c.cfg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(ErrText(st).starts_with(c.want)) << ErrText(st);
    EXPECT_FALSE(self->IsConnected(c.peer));
  }

  // Every direct candidate refused by the address filter, no relay: a routing conflict.
  self->SetAddressFilterFunc([](const std::string&) { return false; });
  auto st = self->Connect(p.a.id.id, p.ConfigOfA());
  EXPECT_EQ(ErrText(st), "no addresses available for peer " + p.a.id.id + " after filtering (routing conflict)");
}

TEST(Connect, RelayCandidatesAreTriedOneAfterAnotherBesideTheDirectDials) {
  // Declared before the nodes: the relay chain of the last run may still be calling after
  // Connect returned, until the nodes close.
  base::Mutex mu;
  std::vector<std::string> calls;
  int inside = 0, maxInside = 0;
  PeerPair p("tcp");
  p.b.m->connector().setRelayDialer([&](const base::Context&, const std::string& peer, const std::string& relay) {
    {
      base::MutexLock lk(mu);
      EXPECT_EQ(peer, p.a.id.id);
      calls.push_back(relay);
      maxInside = std::max(maxInside, ++inside);
    }
    std::this_thread::yield();
    base::MutexLock lk(mu);
    --inside;
    return base::Result<SessionPtr>(base::Fail("relay refused the tunnel"));
  });
  config::PeerConfig cfg;
  cfg.ID = p.a.id.id;
  cfg.RelayAddrs = {"tcp://198.51.100.1:7000", "", "tcp://198.51.100.2:7000", "tcp://198.51.100.1:7000"};
  auto st = p.b.m->Connect(p.a.id.id, cfg);
  EXPECT_EQ(ErrText(st), "all connection attempts failed for peer " + p.a.id.id);
  {
    base::MutexLock lk(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"tcp://198.51.100.1:7000", "tcp://198.51.100.2:7000"}));
    EXPECT_EQ(maxInside, 1);
  }

  // With a direct candidate as well, the direct session wins while the relays still fail.
  cfg.Addresses = {p.addr};
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, cfg));
  EXPECT_TRUE(p.b.m->IsConnected(p.a.id.id));
}

TEST(Connect, ClosingTheManagerCutsOffAHandshakeInProgress) {
  // A kcp peer address that takes datagrams and never answers: the handshake would wait its
  // full 30 s deadline for a reply.
  auto silent = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(silent);
  PeerPair p("kcp");
  config::PeerConfig cfg;
  cfg.ID = p.a.id.id;
  cfg.Addresses = {"kcp://" + (*silent)->LocalAddr()};
  std::atomic<bool> done{false};
  base::Status st;
  std::thread connect([&] {
    st = p.b.m->Connect(p.a.id.id, cfg);
    done = true;
  });
  // The first datagram shows the handshake under way.
  std::vector<uint8_t> dgram(2048);
  base::SockAddr from;
  (void)(*silent)->SetReadDeadline(base::SteadyClock::now() + kBound);
  ASSERT_TRUE((*silent)->ReadFrom(dgram, &from));

  std::thread closer([&] { p.b.m->Close(); });
  EXPECT_TRUE(Eventually([&] { return done.load(); }, kBound));
  closer.join();
  connect.join();
  EXPECT_FALSE(st);
}

// Both ends dial each other at the same moment, so each finds the other's session registered
// when its own result arrives. They must keep the same session: on kcp a session the other end
// dropped stays silent (no close travels), and packets would vanish until the health checks gave
// up on it.
TEST(Connect, BothEndsDialingAtOnceKeepOneLiveSession) {
  for (const std::string proto : {"kcp", "tcp"}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(proto + " round " + std::to_string(round));
      PeerPair p(proto);
      if (proto == "tcp") {
        ASSERT_TRUE(p.b.m->ListenWithOptions(proto, "127.0.0.1:0", {}));
      }
      config::PeerConfig cfgB;
      cfgB.ID = p.b.id.id;
      cfgB.Addresses = {proto + "://" + p.b.m->ListenerAddress(proto)};
      base::Status sa, sb;
      std::thread ta([&] { sa = p.a.m->Connect(p.b.id.id, cfgB); });
      std::thread tb([&] { sb = p.b.m->Connect(p.a.id.id, p.ConfigOfA()); });
      ta.join();
      tb.join();
      // A dial refused because the peer's own dial won is no failure: the peer is connected.
      ASSERT_TRUE(sa) << ErrText(sa);
      ASSERT_TRUE(sb) << ErrText(sb);
      const std::string pkt = "\x45 both ways";
      auto deliveredTo = [&](PeerNode& from, PeerNode& to) {
        return Eventually([&] {
          (void)from.m->SendZeroCopy(to.id.id, Bytes(pkt), 0, pkt.size());
          std::optional<std::string> got;
          return to.received.RecvFor(got, 200ms) == base::ChanStatus::kOk;
        }, 5s);
      };
      EXPECT_TRUE(deliveredTo(p.a, p.b));
      EXPECT_TRUE(deliveredTo(p.b, p.a));
    }
  }
}

// A connected peer that lists a transport none of its sessions runs on gets one dial of it;
// one the peer cannot be reached on, or one the filters take out, rests for a minute, while
// connects come every few seconds whenever sends fail.
TEST(Connect, MissingTransportOfAConnectedPeerIsDialledAndRestsAfterAFailure) {
  SyncedFakeClock clock;  // b's
  testsupport::LogCapture logs;
  PeerPair p("tcp", &clock);
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  // Verified before the clock moves on, so that the probe does not time the session out.
  auto tcp = p.b.m->primarySession(p.a.id.id);
  ASSERT_TRUE(tcp);
  tcp->UpdateRTT(5ms, clock.WallNow());  // the probe's pong
  auto verified = [&] { return p.b.m->streamManager()->getActiveStream(p.a.id.id, StreamKindData, tcp) != nullptr; };
  ASSERT_TRUE(Eventually([&] {
    if (!verified()) clock.Advance(kDirectProbeCheck);
    return verified();
  }));
  // A ws address with nothing behind it: its dial is refused at once.
  auto closed = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed);
  const std::string nowhere = "ws://" + (*closed)->Addr();
  (void)(*closed)->Close();
  config::PeerConfig cfg = p.ConfigOfA();
  cfg.Addresses.push_back(nowhere);
  // b's own probe of the session has answered: otherwise the minute the clock moves on below
  // times the probe out (a loaded machine delays its pong) and drops the session as unverified.
  const std::string probed = "Direct session probe succeeded: peer=" + logger::FormatPeerID(p.a.id.id);
  ASSERT_TRUE(Eventually([&] {
    if (logs.Has(probed)) return true;
    tcp->UpdateRTT(5ms, clock.WallNow());  // a pong after the probe went out, then its check
    clock.Advance(kDirectProbeCheck);
    return logs.Has(probed);
  }));
  auto dials = [&] {
    int n = 0;
    for (const auto& r : logs.Records()) n += r.Message.starts_with("Dialling transports the peer's direct sessions lack");
    return n;
  };
  auto failed = [&] {
    int n = 0;
    for (const auto& r : logs.Records()) n += r.Message.starts_with("Direct dial of a missing transport failed");
    return n;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(p.b.m->Connect(p.a.id.id, cfg));
    ASSERT_TRUE(Eventually([&] { return failed() == round; }));
    for (int again = 0; again < 3; ++again) ASSERT_TRUE(p.b.m->Connect(p.a.id.id, cfg));
    EXPECT_EQ(dials(), round);
    clock.Advance(61s);
  }
  // An address the filters take out: the connects succeed, and only the first looks at it.
  p.b.m->SetAddressFilterFunc([&](const std::string& a) { return a != nowhere; });
  const int runs = logs.Count("Attempting to connect to peer");
  for (int again = 0; again < 3; ++again) ASSERT_TRUE(p.b.m->Connect(p.a.id.id, cfg));
  EXPECT_EQ(logs.Count("Attempting to connect to peer"), runs + 1);
  EXPECT_EQ(dials(), 2);
  // The first session carries on. (The other end may add a session of its own meanwhile: on a
  // loaded machine a's real clock lets its checks time out and dial b, which is not b's doing.)
  const auto direct = p.b.m->directSessions(p.a.id.id);
  EXPECT_NE(std::find(direct.begin(), direct.end(), tcp), direct.end());
}

TEST(Send, FailsCleanlyOnBadInputAndWithoutASession) {
  PeerPair p("tcp");
  const std::string pkt = "\x45 packet";
  auto st = p.b.m->SendZeroCopy(p.a.id.id, Bytes(pkt), 0, pkt.size());
  EXPECT_EQ(ErrText(st), "no active session available for peer " + p.a.id.id);
  std::vector<std::span<const uint8_t>> one = {Bytes(pkt)};
  std::vector<size_t> zero = {0}, len = {pkt.size()}, none;
  EXPECT_EQ(ErrText(p.b.m->SendBatch(p.a.id.id, one, zero, len)), "no active session available for peer " + p.a.id.id);

  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  const struct {
    std::string name;
    size_t off, len;
    std::string want;  // empty: success
  } windows[] = {
      {"past the end", 3, pkt.size(), "failed to send data to stream: invalid buffer range"},
      {"offset beyond", pkt.size() + 1, 0, "failed to send data to stream: invalid buffer range"},
      {"empty window", 2, 0, ""},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(ErrText(p.b.m->SendZeroCopy(p.a.id.id, Bytes(pkt), w.off, w.len)), w.want);
  }
  EXPECT_TRUE(p.b.m->SendBatch(p.a.id.id, {}, {}, {}));
  EXPECT_EQ(ErrText(p.b.m->SendBatch(p.a.id.id, one, none, len)),
            "failed to send batch data to stream: invalid data batch: buffers=1, offsets=0, lengths=1");
  // Nothing of the refused windows reached the peer; a good packet still does.
  EXPECT_TRUE(Delivers(p.b, p.a, pkt));
}

TEST(Disconnect, ClosesEverySessionOfThePeerAndAllowsAFreshConnect) {
  PeerPair p("tcp");
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  auto s = p.b.m->primarySession(p.a.id.id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(p.b.m->Disconnect(p.a.id.id));
  EXPECT_FALSE(s->IsActive());
  EXPECT_FALSE(p.b.m->IsConnected(p.a.id.id));
  EXPECT_TRUE(p.b.m->directSessions(p.a.id.id).empty());
  ASSERT_TRUE(Eventually([&] { return !p.a.m->IsConnected(p.b.id.id); }));
  // A peer without a primary: no error.
  EXPECT_TRUE(p.b.m->Disconnect(p.a.id.id));
  EXPECT_TRUE(p.b.m->Disconnect("never-seen"));

  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  EXPECT_TRUE(p.b.m->IsConnected(p.a.id.id));
  EXPECT_NE(p.b.m->primarySession(p.a.id.id), s);
}

}  // namespace
}  // namespace vendral::connection
