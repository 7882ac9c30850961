#include "p2p-vendral/transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "p2p-vendral/transport/kcp/fec.h"

namespace vendral::transport::kcp {
namespace {

using Bytes = std::vector<uint8_t>;

void Tune(KCP& k) {
  k.SetNoDelay(1, 10, 2, 1);
  k.SetWndSize(1024, 1024);
  k.SetMtu(1342);
  k.SetStream(true);
}

Bytes Seg(uint32_t conv, uint8_t cmd, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una, Bytes payload = {}) {
  Bytes b(24);
  PutLe32(b.data(), conv);
  b[4] = cmd;
  b[5] = 0;
  PutLe16(b.data() + 6, wnd);
  PutLe32(b.data() + 8, ts);
  PutLe32(b.data() + 12, sn);
  PutLe32(b.data() + 16, una);
  PutLe32(b.data() + 20, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(KCPEngine, PushPacketByteForByte) {
  std::vector<Bytes> out;
  KCP k(0x01020304, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(k);
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  k.Send(hello);
  k.Flush(false, 1000);
  ASSERT_EQ(out.size(), 1u);
  const Bytes want = {0x04, 0x03, 0x02, 0x01, 81, 0, 0x00, 0x04, 0xE8, 0x03, 0, 0, 0, 0, 0, 0,
                      0,    0,    0,    0,    5,  0, 0,    0,    'h',  'e',  'l', 'l', 'o'};
  EXPECT_EQ(out[0], want);
}

TEST(KCPEngine, StreamModeFillsSegmentsAndPacksPackets) {
  std::vector<Bytes> out;
  KCP k(9, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(k);
  EXPECT_EQ(k.Mss(), 1318u);
  Bytes a(1000, 'a'), b(1000, 'b');
  k.Send(a);
  k.Send(b);  // tops up the first segment to 1318, the rest (682) is a second one
  EXPECT_EQ(k.WaitSnd(), 2u);
  k.Flush(false, 5);
  ASSERT_EQ(out.size(), 2u);  // 24 + 1318 = 1342 fills one packet
  EXPECT_EQ(out[0].size(), 1342u);
  EXPECT_EQ(Le32(out[0].data() + 20), 1318u);
  EXPECT_EQ(out[1].size(), 24u + 682u);
  EXPECT_EQ(Le32(out[1].data() + 12), 1u);
}

TEST(KCPEngine, AcksRaiseFastAckCountsAndTriggerFastRetransmit) {
  std::vector<Bytes> out;
  const uint32_t conv = 77;
  KCP k(conv, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(k);
  k.SetMtu(100);  // one segment of 10 bytes per packet, easy to count
  for (int i = 0; i < 9; i++) {
    Bytes ten(10, static_cast<uint8_t>(i));
    k.Send(ten);
    k.Flush(false, 100 + i);  // segment i sent at 100 + i
    out.clear();
  }
  ASSERT_EQ(k.InFlight(), 9u);
  // The peer holds 0..4 (una 5) and acknowledges 7, stamped with 7's send time.
  auto r = k.Input(Seg(conv, kCmdAck, 1024, 107, 7, 5), true, true, 150);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(k.FastAck(5), 1);
  EXPECT_EQ(k.FastAck(6), 1);
  EXPECT_EQ(k.FastAck(8), 0);
  EXPECT_EQ(k.FastAck(7), -1);
  // A second acknowledgement, of 8, makes 5 and 6 due for fast retransmission.
  r = k.Input(Seg(conv, kCmdAck, 1024, 108, 8, 5), true, true, 151);
  EXPECT_TRUE(r.flush);
  k.Flush(false, 152);
  ASSERT_EQ(out.size(), 1u);  // both segments share one packet
  ASSERT_EQ(out[0].size(), 2 * (24u + 10u));
  EXPECT_EQ(Le32(out[0].data() + 12), 5u);
  EXPECT_EQ(Le32(out[0].data() + 34 + 12), 6u);
  // Marked after the fast retransmission: later acknowledgements do not count again.
  k.Input(Seg(conv, kCmdAck, 1024, 108, 8, 5), true, true, 153);
  EXPECT_EQ(k.FastAck(5), 0);
}

// Reordering, not loss: a segment fast-retransmitted because later ones overtook it, whose first
// copy then arrives, was sent twice for nothing. Counted as loss, 25 % of packets held 10 ms
// longer made kcp look as lossy as a link losing a quarter of its packets. The acknowledgement
// echoes the stamp of the copy it answers; `una` alone tells nothing, there the clock decides.
TEST(KCPEngine, RetransmissionsThePeerHadAlreadyAreCountedSpurious) {
  const uint32_t conv = 78;
  struct Case {
    const char* name;
    Bytes answer;  // what arrives after 5 and 6 were fast-retransmitted at 152
    uint32_t at;
    uint64_t spurious;
  };
  const std::vector<Case> cases = {
      {"5 acknowledged with its first copy's stamp", Seg(conv, kCmdAck, 1024, 105, 5, 5), 160, 1},
      {"5 acknowledged with its retransmission's stamp", Seg(conv, kCmdAck, 1024, 152, 5, 5), 200, 0},
      {"una past both, sooner than a round trip after the retransmission", Seg(conv, kCmdAck, 1024, 108, 8, 9), 160, 2},
      {"una past both, a round trip after it", Seg(conv, kCmdAck, 1024, 152, 8, 9), 200, 0},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> out;
    KCP k(conv, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
    Tune(k);
    k.SetMtu(100);
    for (int i = 0; i < 9; i++) {
      k.Send(Bytes(10, static_cast<uint8_t>(i)));
      k.Flush(false, 100 + i);
    }
    // 7 and 8 overtook 5 and 6 (round trips of 43 ms): 5 and 6 go again.
    k.Input(Seg(conv, kCmdAck, 1024, 107, 7, 5), true, true, 150);
    k.Input(Seg(conv, kCmdAck, 1024, 108, 8, 5), true, true, 151);
    k.Flush(false, 152);
    ASSERT_EQ(k.Retransmits(), 2u) << c.name;
    k.Input(c.answer, true, true, c.at);
    EXPECT_EQ(k.Spurious(), c.spurious) << c.name;
  }
}

TEST(KCPEngine, RoundTripEstimateAndTimeOut) {
  std::vector<Bytes> out;
  const uint32_t conv = 5;
  KCP k(conv, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(k);
  EXPECT_EQ(k.Rto(), 200u);
  Bytes x(10, 1);
  k.Send(x);
  k.Flush(false, 1000);
  k.Send(x);
  k.Flush(false, 1000);
  // First sample 100 ms: srtt 100, rttvar 50, rto = 100 + max(10, 200) = 300.
  k.Input(Seg(conv, kCmdAck, 1024, 1000, 0, 0), true, true, 1100);
  EXPECT_EQ(k.SRtt(), 100);
  EXPECT_EQ(k.Rto(), 300u);
  // A rebuilt packet does not feed the estimate.
  k.Input(Seg(conv, kCmdAck, 1024, 1000, 1, 0), false, true, 1900);
  EXPECT_EQ(k.SRtt(), 100);
  // Not acknowledged in time: sent again once its time-out (200 ms when it left) passes.
  out.clear();
  KCP k2(6, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(k2);
  k2.Send(x);
  k2.Flush(false, 0);
  out.clear();
  k2.Flush(false, 199);
  EXPECT_TRUE(out.empty());
  k2.Flush(false, 200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(k2.Retransmits(), 1u);
  // No-delay back-off: the segment's own time-out grew by half (200 + 100).
  out.clear();
  k2.Flush(false, 499);
  EXPECT_TRUE(out.empty());
  k2.Flush(false, 500);
  EXPECT_EQ(out.size(), 1u);
}

// An engine whose peer acknowledged its first segment (10 bytes) after a 10 ms round trip and
// may fall silent after: `sentAt` holds the time of each datagram it sent, `now` the time of
// the next call.
struct AnsweredOnce {
  explicit AnsweredOnce(uint32_t c, uint32_t rtt = 10)
      : conv(c), k(c, [this](const uint8_t*, size_t) { sentAt.push_back(now); }) {
    Tune(k);
    k.Send(Bytes(10, 1));
    k.Flush(false, now);
    k.Input(Seg(conv, kCmdAck, 1024, now, 0, 1), true, true, now + rtt);
    now += rtt;
  }
  uint32_t now = 1000;
  const uint32_t conv;
  std::vector<uint32_t> sentAt;
  KCP k;
};

// A peer that answers nothing: its segment's retransmissions thin out to one every 5 s once it
// has been silent for 2 s (they kept coming several times a second, for as long as the session
// lived), the wait for its acknowledgement is a dead link after the given time, and a packet
// from the peer ends both.
TEST(KCPEngine, SilentPeerBacksRetransmissionsOffAndIsADeadLink) {
  AnsweredOnce p(9);
  auto& [now, conv, sentAt, k] = p;
  // A 10 ms round trip: the time-out falls to its floor (30 ms).
  ASSERT_EQ(k.Rto(), kRtoNoDelayMin);
  Bytes x(10, 1);
  k.Send(x);
  sentAt.clear();
  const uint32_t start = now;
  for (; now - start < 60000; now += 10) {
    k.Flush(false, now);
    EXPECT_EQ(k.DeadLink(now, 45000), now - start >= 45000) << now - start;
  }
  EXPECT_LE(sentAt.size(), 40u) << "datagrams to a silent peer in a minute";
  for (size_t i = 1; i < sentAt.size(); ++i) EXPECT_LE(sentAt[i] - sentAt[i - 1], kSilentRtoMax + 10);
  ASSERT_GE(sentAt.size(), 2u);
  EXPECT_GE(sentAt.back() - sentAt[sentAt.size() - 2], kSilentRtoMax - 10);
  // The peer speaks (a window probe): not dead, though the segment still waits.
  k.Input(Seg(conv, kCmdWask, 1024, now, 0, 1), true, true, now);
  EXPECT_FALSE(k.DeadLink(now + 1000, 45000));
  EXPECT_EQ(k.InFlight(), 1u);
}

// A window of segments in flight when the peer went, and the tunnel's pings still queued: the
// silent peer hears the oldest segment alone, and its answer brings the rest at once.
TEST(KCPEngine, ASilentPeerIsSentOneSegmentAtATime) {
  AnsweredOnce p(11);
  auto& [now, conv, sentAt, k] = p;
  // 50 segments of a datagram each.
  for (int i = 0; i < 50; ++i) k.Send(Bytes(1300, 2));
  const uint32_t start = now;
  for (; now - start < 60000; now += 10) {
    if ((now - start) % 1000 == 0) k.Send(Bytes(100, 3));
    k.Flush(false, now);
  }
  // Once the peer counts as silent (kSilentAfter, and a time-out of the segments in flight).
  const auto later = std::count_if(sentAt.begin(), sentAt.end(), [&](uint32_t t) { return t - start > 3000; });
  EXPECT_LE(later, 15) << "datagrams to a silent peer in 57 s";
  const size_t waiting = k.InFlight();
  ASSERT_GT(waiting, 1u);
  // The peer acknowledges the oldest segment: the others go out at the next flush.
  sentAt.clear();
  k.Input(Seg(conv, kCmdAck, 1024, now, 1, 2), true, true, now);
  k.Flush(false, now + 10);
  EXPECT_GE(sentAt.size(), waiting - 1);
}

// How soon the peer counts as silent follows its round trip. On a short one the pings that
// kept coming after the peer had gone went out over a dozen times each in the 2 s a fixed bound
// waited (about 100 datagrams in the bench's gone case); on a long one the same quiet is only
// the wait for an answer, and new segments still join the flight.
TEST(KCPEngine, SilenceIsJudgedByTheRoundTrip) {
  {
    AnsweredOnce p(12, 10);
    auto& [now, conv, sentAt, k] = p;
    sentAt.clear();
    const uint32_t start = now;
    for (; now - start < 2000; now += 10) {
      if ((now - start) % 250 == 0) k.Send(Bytes(47, 4));
      k.Flush(false, now);
    }
    EXPECT_LE(sentAt.size(), 20u) << "datagrams in the first 2 s to a peer on a 10 ms round trip";
  }
  {
    AnsweredOnce p(13, 600);
    auto& [now, conv, sentAt, k] = p;
    k.Send(Bytes(47, 4));
    const uint32_t start = now;
    for (; now - start < 1500; now += 10) k.Flush(false, now);
    k.Send(Bytes(47, 5));
    k.Flush(false, now);
    EXPECT_EQ(k.InFlight(), 2u) << "a 600 ms round trip is not silence after 1.5 s";
  }
}

TEST(KCPEngine, MalformedSegmentsEndProcessing) {
  const uint32_t conv = 3;
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
    size_t readable;
  };
  Bytes good = Seg(conv, kCmdPush, 1024, 1, 0, 0, {'x', 'y'});
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes badlen = Seg(conv, kCmdPush, 1024, 1, 1, 0, {'z'});
  PutLe32(badlen.data() + 20, 50);
  const std::vector<Case> cases = {
      {"short", Bytes(23, 0), false, 0},
      {"other conv", Seg(conv + 1, kCmdPush, 1024, 1, 0, 0, {'x'}), false, 0},
      {"unknown command", Seg(conv, 99, 1024, 1, 0, 0), false, 0},
      {"good then bad length", cat(good, badlen), false, 2},
      {"good then other conv", cat(good, Seg(conv + 1, kCmdPush, 1, 1, 1, 0, {'q'})), false, 2},
      {"two good", cat(good, Seg(conv, kCmdPush, 1024, 1, 1, 0, {'z'})), true, 3},
  };
  for (const auto& tc : cases) {
    KCP k(conv, [](const uint8_t*, size_t) {});
    Tune(k);
    auto r = k.Input(tc.packet, true, true, 10);
    EXPECT_EQ(r.ok, tc.ok) << tc.name;
    EXPECT_EQ(k.Readable(), tc.readable) << tc.name;
  }
}

TEST(KCPEngine, ClosedWindowIsProbed) {
  std::vector<Bytes> out;
  const uint32_t conv = 8;
  KCP k(conv, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(k);
  k.Input(Seg(conv, kCmdAck, 0, 0, 0, 0), true, true, 0);  // peer window 0
  EXPECT_EQ(k.RmtWnd(), 0u);
  Bytes x(10, 1);
  k.Send(x);
  k.Flush(false, 0);
  EXPECT_TRUE(out.empty());  // nothing may fly into a closed window
  k.Flush(false, 499);
  EXPECT_TRUE(out.empty());
  k.Flush(false, 500);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][4], kCmdWask);
  // The peer answers the probe with its window.
  out.clear();
  KCP peer(conv, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
  Tune(peer);
  peer.Input(Seg(conv, kCmdWask, 1024, 0, 0, 0), true, true, 0);
  peer.Flush(false, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][4], kCmdWins);
}

// Two engines joined by a pipe that drops packets by a fixed pattern, on a virtual clock.
TEST(KCPEngine, TransfersInOrderThroughLoss) {
  for (int drop_every : {0, 3, 7}) {
    std::deque<Bytes> to_b, to_a;
    int count = 0;
    auto lossy = [&](std::deque<Bytes>& q) {
      return [&q, &count, drop_every](const uint8_t* d, size_t n) {
        if (drop_every > 0 && ++count % drop_every == 0) return;
        q.emplace_back(d, d + n);
      };
    };
    KCP a(42, lossy(to_b)), b(42, lossy(to_a));
    Tune(a);
    Tune(b);
    std::mt19937 rng(drop_every);
    Bytes sent(300000);
    for (auto& c : sent) c = static_cast<uint8_t>(rng());
    Bytes got;
    size_t off = 0;
    uint8_t buf[4096];
    uint32_t now = 0;
    for (int step = 0; step < 20000 && got.size() < sent.size(); step++) {
      if (off < sent.size() && a.WaitSnd() < 1024) {
        size_t n = std::min<size_t>(5000, sent.size() - off);
        a.Send(std::span<const uint8_t>(sent.data() + off, n));
        off += n;
      }
      now += 10;
      a.Flush(false, now);
      b.Flush(false, now);
      for (int round = 0; round < 2; round++) {
        while (!to_b.empty()) {
          b.Input(to_b.front(), true, true, now);
          to_b.pop_front();
        }
        b.Flush(true, now);
        while (!to_a.empty()) {
          a.Input(to_a.front(), true, true, now);
          to_a.pop_front();
        }
      }
      while (size_t n = b.Recv(buf)) got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, sent) << "drop every " << drop_every;
  }
}

}  // namespace
}  // namespace vendral::transport::kcp
