#include "p2p-vendral/core/packet_path.h"

#include <gtest/gtest.h>

#include <cstring>

#include "p2p-vendral/core/test_conn_mgr.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;
using testing::RecordingConnMgr;
using testsupport::Eventually;

std::vector<uint8_t> v4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t len = 28, uint8_t tag = 0) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  p[9] = 17;
  if (len >= 20) {
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
  }
  if (len > 20) p[len - 1] = tag;
  return p;
}

std::vector<uint8_t> v6(uint8_t firstDst, size_t len = 48) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x60;
  p[6] = 17;
  p[8] = 0xfd;
  p[23] = 1;
  if (len >= 40) {
    p[24] = firstDst;
    p[39] = 9;
  }
  return p;
}

class PacketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = routing::Router::NewRouter();
    cm = std::make_shared<RecordingConnMgr>();
    pool = buffer::WaitPool::NewWaitPool(kTunWriteQueue + 64);
    ASSERT_TRUE(router->AddRoute(*base::IPPrefix::Parse("10.8.1.0/24"), "peerA"));
    ASSERT_TRUE(router->AddRoute(*base::IPPrefix::Parse("10.8.2.0/24"), "peerB"));
    ASSERT_TRUE(router->AddRoute(*base::IPPrefix::Parse("fd00::/64"), "peerV6"));
    PacketPathDeps d;
    d.router = router;
    d.connMgr = cm;
    d.pool = pool;
    d.backoff = &backoff;
    d.isDirectedBroadcast = [](std::span<const uint8_t> a) { return a[0] == 10 && a[1] == 8 && a[2] == 0 && a[3] == 255; };
    d.reconnect = [this](const std::string& p) { reconnects.push_back(p); };
    d.probe = [this](const std::string& p) { probes.emplace_back(p, clock.Now()); };
    d.clock = &clock;
    d.log = logger::NewLogger("controller");
    path = std::make_unique<PacketPath>(std::move(d));
  }

  // Puts each packet at offset 17 of a pool buffer; an empty packet is a zero-size slot.
  void Route(const std::vector<std::vector<uint8_t>>& pkts, int extraSlots = 0) {
    std::vector<types::PacketBuffer> slots;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < pkts.size() + static_cast<size_t>(extraSlots); ++i) {
      auto b = pool->Get();
      ASSERT_TRUE(b);
      if (i < pkts.size() && !pkts[i].empty()) std::memcpy(b->data + kOutboundOffset, pkts[i].data(), pkts[i].size());
      slots.push_back(*b);
      sizes.push_back(i < pkts.size() ? pkts[i].size() : 0);
    }
    path->routeBatch(slots, sizes, static_cast<int>(pkts.size()));
    EXPECT_EQ(pool->Outstanding(), 0u) << "every slot's buffer goes back to the pool";
  }

  // A pool buffer holding `pkt` as an inbound packet (at the inbound offset).
  types::PacketBuffer Inbound(const std::vector<uint8_t>& pkt) {
    auto b = pool->Get();
    EXPECT_TRUE(b);
    std::memcpy(b->data + kInboundOffset, pkt.data(), pkt.size());
    b->len = kInboundOffset + pkt.size();
    return *b;
  }

  std::vector<std::pair<std::string, size_t>> Calls() {
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto& b : cm->Batches()) out.emplace_back(b.peer, b.packets.size());
    return out;
  }

  base::FakeClock clock;
  std::shared_ptr<routing::Router> router;
  std::shared_ptr<RecordingConnMgr> cm;
  std::shared_ptr<buffer::WaitPool> pool;
  ReconnectBackoff backoff;
  std::vector<std::string> reconnects;
  std::vector<std::pair<std::string, base::TimePoint>> probes;
  std::unique_ptr<PacketPath> path;
};

TEST_F(PacketPathTest, ResolvesDestinations) {
  path->SetBroadcastMode(BroadcastMode::kOff);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    DestKind kind;
    const char* peer;
    const char* err;
  };
  auto badVersion = v4({10, 8, 1, 1}, {10, 8, 1, 2}, 20);
  badVersion[0] = 0x50;
  const Case cases[] = {
      {"ipv4 routed", v4({10, 0, 0, 1}, {10, 8, 1, 7}), DestKind::kPeer, "peerA", nullptr},
      {"ipv4 other prefix", v4({10, 0, 0, 1}, {10, 8, 2, 7}), DestKind::kPeer, "peerB", nullptr},
      {"ipv6 routed", v6(0xfd), DestKind::kPeer, "peerV6", nullptr},
      {"no route", v4({10, 0, 0, 1}, {192, 0, 2, 1}), DestKind::kNoRoute, "", "no route found for 192.0.2.1"},
      {"19 bytes", v4({10, 0, 0, 1}, {10, 8, 1, 7}, 19), DestKind::kTooShort, "", "packet too short"},
      {"ipv6 of 39 bytes", v6(0xfd, 39), DestKind::kIPv6TooShort, "", "ipv6 packet too short"},
      {"version 5", badVersion, DestKind::kBadVersion, "", "unsupported protocol version: 5"},
      {"limited broadcast, off", v4({10, 0, 0, 1}, {255, 255, 255, 255}), DestKind::kBroadcastDisabled, "",
       "broadcast forwarding disabled"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 16> scratch{};
    std::string peer;
    auto k = path->resolveDestPeer(c.pkt, 0, c.pkt.size(), scratch, peer);
    EXPECT_EQ(k, c.kind) << c.name;
    if (c.kind == DestKind::kPeer) {
      EXPECT_EQ(peer, c.peer) << c.name;
    }
    if (c.err) {
      EXPECT_EQ(PacketPath::resolveError(k, c.pkt, scratch).Message(), c.err) << c.name;
    }
  }
}

TEST_F(PacketPathTest, BroadcastAndMulticast) {
  const std::vector<std::vector<uint8_t>> pkts = {
      v4({10, 0, 0, 1}, {255, 255, 255, 255}), v4({10, 0, 0, 1}, {224, 0, 0, 251}),
      v4({10, 0, 0, 1}, {10, 8, 0, 255}),  // the adapter network's directed broadcast
      v6(0xff)};
  for (auto mode : {BroadcastMode::kOn, BroadcastMode::kOff}) {
    path->SetBroadcastMode(mode);
    for (const auto& p : pkts) {
      std::array<uint8_t, 16> scratch{};
      std::string peer;
      auto k = path->resolveDestPeer(p, 0, p.size(), scratch, peer);
      if (mode == BroadcastMode::kOn) {
        EXPECT_EQ(k, DestKind::kBroadcastAll);
        EXPECT_EQ(peer, kBroadcastAll);
      } else {
        EXPECT_EQ(k, DestKind::kBroadcastDisabled);
      }
    }
  }
  // With broadcast on, one group goes to every connected peer; with none connected nothing is sent.
  path->SetBroadcastMode(BroadcastMode::kOn);
  Route({pkts[0], pkts[1]});
  EXPECT_TRUE(cm->Batches().empty());
  cm->connected = {"peerA", "peerB"};
  Route({pkts[0], pkts[1]});
  EXPECT_EQ(Calls(), (std::vector<std::pair<std::string, size_t>>{{"peerA", 2}, {"peerB", 2}}));
  // Switched off: dropped without a send.
  cm->batches.clear();
  path->SetBroadcastMode(BroadcastMode::kOff);
  Route({pkts[0], pkts[3]});
  EXPECT_TRUE(cm->Batches().empty());
}

TEST_F(PacketPathTest, GroupsConsecutivePacketsPerPeer) {
  auto A = [](uint8_t tag) { return v4({10, 0, 0, 1}, {10, 8, 1, 5}, 28, tag); };
  auto B = [](uint8_t tag) { return v4({10, 0, 0, 1}, {10, 8, 2, 5}, 28, tag); };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<std::pair<std::string, size_t>> want;
  };
  const Case cases[] = {
      {"A A A B A", {A(1), A(2), A(3), B(4), A(5)}, {{"peerA", 3}, {"peerB", 1}, {"peerA", 1}}},
      {"zero-size slot splits a run", {A(1), {}, A(2), A(3)}, {{"peerA", 1}, {"peerA", 2}}},
      {"unroutable packet splits a run and is dropped",
       {A(1), v4({10, 0, 0, 1}, {192, 0, 2, 1}), A(2)},
       {{"peerA", 1}, {"peerA", 1}}},
      {"short packet dropped", {v4({10, 0, 0, 1}, {10, 8, 1, 5}, 19), B(1)}, {{"peerB", 1}}},
  };
  for (const auto& c : cases) {
    cm->batches.clear();
    Route(c.pkts, /*extraSlots=*/3);
    EXPECT_EQ(Calls(), c.want) << c.name;
  }
  // The packets travel unchanged and in order: the window starts at offset 17.
  cm->batches.clear();
  Route({A(1), A(2), A(3), B(4), A(5)});
  auto batches = cm->Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].packets[2], A(3));
  EXPECT_EQ(batches[1].packets[0], B(4));
  EXPECT_EQ(batches[2].packets[0], A(5));
}

TEST_F(PacketPathTest, SendFailureReconnectsUnderBackoffAndSuccessClearsIt) {
  auto A = v4({10, 0, 0, 1}, {10, 8, 1, 5});
  cm->sendResult = base::Fail("no active session available for peer peerA");
  Route({A});
  Route({A});  // within the 5 s wait: suppressed
  EXPECT_EQ(reconnects, std::vector<std::string>{"peerA"});
  cm->sendResult = base::Ok();
  Route({A});
  EXPECT_FALSE(backoff.Get("peerA"));
  cm->sendResult = base::Fail("failed to send batch data to stream: broken pipe");
  Route({A});  // the record was cleared, so the next failure reconnects at once
  EXPECT_EQ(reconnects, (std::vector<std::string>{"peerA", "peerA"}));
}

// Packets that keep failing through a short outage: the back-off grows, yet a waiting packet
// still reconnects within 5 s of the last attempt (the controller's own periodic checks keep the
// long back-off). A peer not reached for half a minute is taken for gone: its rounds back off to
// a minute, with a liveness probe every 5 s between them (12 a minute at most, so the gone peer's
// budget holds); a sign of life (here the network change's clearing of the records) starts them
// again at once.
TEST_F(PacketPathTest, WaitingPacketsReconnectEveryFiveSecondsThroughAnOutageThenBackOff) {
  auto A = v4({10, 0, 0, 1}, {10, 8, 1, 5});
  cm->sendResult = base::Fail("no active session available for peer peerA");
  auto routeFor = [&](int seconds) {
    for (int s = 0; s < seconds; ++s) {
      Route({A});
      clock.Advance(std::chrono::seconds(1));
    }
  };
  const int window = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kTrafficReconnectWindow).count());
  routeFor(window);
  // One attempt at once, then one every 5 s.
  EXPECT_EQ(reconnects.size(), static_cast<size_t>(window / 5));
  EXPECT_GE(backoff.Get("peerA")->attemptCount, window / 5);
  EXPECT_FALSE(backoff.shouldReconnect("peerA", clock.Now()));  // the periodic check's 60 s
  EXPECT_TRUE(probes.empty()) << "the window's rounds need no probes";
  // Gone: one round a minute, not twelve, and a probe in each 5 s without a round.
  reconnects.clear();
  const auto goneAt = clock.Now();
  routeFor(180);
  EXPECT_LE(reconnects.size(), 3u);
  EXPECT_GE(reconnects.size(), 2u);
  EXPECT_GE(probes.size() + reconnects.size(), 180u / 5 - 1);
  EXPECT_LE(probes.size() + reconnects.size(), 180u / 5 + 1);
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].first, "peerA");
    const auto prev = i == 0 ? goneAt : probes[i - 1].second;
    EXPECT_GE(probes[i].second - prev, i == 0 ? base::Duration::zero() : kLivenessProbeInterval) << "probe " << i;
  }
  backoff.Clear();
  reconnects.clear();
  Route({A});
  EXPECT_EQ(reconnects.size(), 1u);
}

TEST(ReconnectBackoffTest, Timeline) {
  using std::chrono::seconds;
  ReconnectBackoff b;
  const base::TimePoint t0{};
  struct Step {
    int at;
    bool allowed;
    int count;
  };
  // 5 s, 10 s, 20 s, 40 s, then 60 s each time.
  const Step steps[] = {{0, true, 1},    {4, false, 1},   {5, true, 2},    {14, false, 2},  {15, true, 3},
                        {34, false, 3},  {35, true, 4},   {74, false, 4},  {75, true, 5},   {134, false, 5},
                        {135, true, 6},  {195, true, 7},  {254, false, 7}, {255, true, 8}};
  for (const auto& s : steps) {
    EXPECT_EQ(b.shouldReconnect("p", t0 + seconds(s.at)), s.allowed) << "at " << s.at << " s";
    EXPECT_EQ(b.Get("p")->attemptCount, s.count) << "at " << s.at << " s";
  }
  EXPECT_EQ(reconnectWait(100), seconds(60));
  b.Forget("p");
  EXPECT_TRUE(b.shouldReconnect("p", t0 + seconds(256)));
}

TEST_F(PacketPathTest, InboundQueueAndGateway) {
  path->setContext(base::Background());
  auto pkt = v4({10, 8, 1, 9}, {10, 0, 0, 1});
  auto fill = [&] { return Inbound(pkt); };
  for (size_t i = 0; i < kTunWriteQueue; ++i) ASSERT_TRUE(path->handleInboundPacketZeroCopy(fill()));
  auto extra = fill();
  EXPECT_FALSE(path->handleInboundPacketZeroCopy(extra)) << "a full queue drops at once";
  pool->Put(extra);
  auto c = path->SwapCounters();
  EXPECT_EQ(c.inboundPackets, kTunWriteQueue + 1);
  EXPECT_EQ(c.inboundBytes, (kTunWriteQueue + 1) * (kInboundOffset + pkt.size()));
  path->drainWriteQueue();
  EXPECT_EQ(pool->Outstanding(), 0u);

  // A cancelled controller context refuses the packet; the caller keeps the buffer.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  path->setContext(ctx);
  cancel();
  auto b = fill();
  EXPECT_FALSE(path->handleInboundPacketZeroCopy(b));
  pool->Put(b);
}

// Under overload nearly every inbound packet finds the adapter's queue full. Each is counted,
// but the log says so at most once a second, with the number dropped since its last line.
TEST_F(PacketPathTest, QueueFullDropsCountedExactlyLoggedOncePerSecond) {
  testsupport::LogCapture logs;
  path->setContext(base::Background());
  auto pkt = v4({10, 8, 1, 9}, {10, 0, 0, 1});
  auto offer = [&] {
    auto b = Inbound(pkt);
    const bool taken = path->handleInboundPacketZeroCopy(b);
    if (!taken) pool->Put(b);
    return taken;
  };
  for (size_t i = 0; i < kTunWriteQueue; ++i) ASSERT_TRUE(offer());
  const std::string line = "Inbound data packet dropped before TUN: ";
  auto drops = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines(line)) out.push_back(l.substr(l.rfind(", drops=") + 2));
    return out;
  };
  struct Step {
    base::Duration advance;
    int packets;
    std::vector<std::string> lines;  // the "drops=" of every line so far
  } steps[] = {
      {{}, 5, {"drops=1"}},                                       // the first at once, then quiet
      {std::chrono::milliseconds(999), 3, {"drops=1"}},           // still within the second
      {std::chrono::milliseconds(1), 2, {"drops=1", "drops=8"}},  // the seven since, and this one
      {std::chrono::seconds(5), 1, {"drops=1", "drops=8", "drops=2"}},
  };
  uint64_t total = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    for (int i = 0; i < s.packets; ++i) EXPECT_FALSE(offer());
    total += static_cast<uint64_t>(s.packets);
    EXPECT_EQ(drops(), s.lines);
    EXPECT_EQ(path->QueueFullDropped(), total);
  }
  EXPECT_EQ(path->SwapCounters().inboundPackets, kTunWriteQueue + total);
  path->drainWriteQueue();
}

// A packet after a quiet spell is written to the adapter by the thread that delivers it, with no
// hand-off to the writer; in a burst, and while anything is queued, packets go through the
// write loop, so a later packet never overtakes an earlier one.
TEST_F(PacketPathTest, InboundWrittenInlineWhenQuietQueuedInBursts) {
  testsupport::LogCapture logs;
  path->setContext(base::Background());
  RecordingAdapter tun;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread writer([&, ctx = ctx] { path->packetWriteLoop(ctx, tun); });
  ASSERT_TRUE(Eventually([&] { return logs.Has("Starting packet write loop"); }));

  auto deliver = [&](uint8_t tag) {
    auto pkt = v4({10, 8, 1, 9}, {10, 0, 0, 1}, 28, tag);
    auto b = pool->Get();
    EXPECT_TRUE(b);
    std::memcpy(b->data + kInboundOffset, pkt.data(), pkt.size());
    b->len = kInboundOffset + pkt.size();
    const bool took = path->handleInboundPacketZeroCopy(*b);
    if (!took) pool->Put(*b);
    return took;
  };
  const auto self = std::this_thread::get_id();
  clock.Advance(1s);
  ASSERT_TRUE(deliver(1));
  ASSERT_EQ(tun.Writes().size(), 1u) << "written before the call returned";

  tun.Hold(true);
  clock.Advance(10us);
  ASSERT_TRUE(deliver(2));  // a burst: queued, and held in the adapter
  clock.Advance(1s);
  ASSERT_TRUE(deliver(3));  // quiet, but packet 2 is not written yet: queued behind it
  tun.Hold(false);
  ASSERT_TRUE(Eventually([&] { return tun.Writes().size() == 3 && path->QueuedForWriter() == 0; }));
  clock.Advance(1s);
  ASSERT_TRUE(deliver(4));

  const auto w = tun.Writes();
  ASSERT_EQ(w.size(), 4u);
  const std::thread::id none;
  const std::pair<uint8_t, bool> want[] = {{1, true}, {2, false}, {3, false}, {4, true}};  // tag, inline
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(w[i].packet.back(), want[i].first) << i;
    EXPECT_EQ(w[i].thread == self, want[i].second) << i;
    EXPECT_NE(w[i].thread, none);
  }

  // An adapter that refuses the packet: dropped at once, with a warning; the caller keeps it.
  tun.SetWriteResult(base::Fail(base::FromErrno(EIO)));
  clock.Advance(1s);
  EXPECT_FALSE(deliver(5));
  EXPECT_TRUE(logs.Has("Error writing to TUN: "));
  cancel();
  writer.join();
  EXPECT_EQ(pool->Outstanding(), 0u);
}

TEST_F(PacketPathTest, InboundSourceMustRouteToTheSender) {
  path->setContext(base::Background());
  struct Case {
    const char* name;
    std::string sender;
    std::array<uint8_t, 4> src;
    bool accepted;
  };
  const Case cases[] = {
      {"own address", "peerA", {10, 8, 1, 9}, true},
      {"another member's address", "peerB", {10, 8, 1, 9}, false},
      {"unrouted address", "peerA", {192, 0, 2, 9}, false},
  };
  for (const auto& c : cases) {
    auto pkt = v4(c.src, {10, 0, 0, 1});
    auto b = pool->Get();
    ASSERT_TRUE(b);
    std::memcpy(b->data + kInboundOffset, pkt.data(), pkt.size());
    b->len = kInboundOffset + pkt.size();
    const bool took = path->handleInboundFromPeer(c.sender, *b);
    EXPECT_EQ(took, c.accepted) << c.name;
    if (!took) pool->Put(*b);
  }
  EXPECT_EQ(path->tunWriteCh().Len(), 1u);
  EXPECT_EQ(path->SourceRejected(), 2u);
  EXPECT_EQ(path->SwapCounters().inboundPackets, 3u) << "refused packets count as received";
  path->drainWriteQueue();
  EXPECT_EQ(pool->Outstanding(), 0u);
}

}  // namespace
}  // namespace vendral::core
