// The service task: pings, round-trip measurement and keep-alive.
#include "p2p-vendral/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/mux/mux_test_util.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

TEST(MuxPing, AnswersAndMeasures) {
  auto p = MakePair(Link::kSocketPair);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = p.client->Ping();
      ASSERT_TRUE(r);
      EXPECT_GT(r->count(), 0);
    });
  }
  for (auto& t : ts) t.join();
  // The start-up measurement sets the round-trip time once answered.
  for (auto end = base::SteadyClock::now() + kBound; p.server->RTT() == 0ns && base::SteadyClock::now() < end;)
    std::this_thread::yield();
  EXPECT_GT(p.server->RTT(), 0ns);
}

TEST(MuxPing, RawPeerSeesIdsCountingUpAndGetsAnswers) {
  auto rp = WithRawPeer(true);
  // Our side answers a ping request with ACK and the same opaque id.
  rp.peer.Send(FrameType::kPing, kFlagSYN, 0, 0xabcdef01);
  uint8_t b[kHeaderSize];
  bool answered = false, saw_start_ping = false;
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (!(answered && saw_start_ping)) {
    ASSERT_TRUE(base::ReadFull(*rp.peer.c, b));
    Header h = Header::Decode(b);
    ASSERT_EQ(h.type, static_cast<uint8_t>(FrameType::kPing));
    EXPECT_EQ(h.stream_id, 0u);
    if (h.flags == kFlagACK) {
      EXPECT_EQ(h.length, 0xabcdef01u);
      answered = true;
    } else {
      EXPECT_EQ(h.flags, kFlagSYN);
      EXPECT_EQ(h.length, 0u);  // the start-up measurement is the first ping
      saw_start_ping = true;
    }
  }
}

// Under sustained writes from several streams the service task writes for them all and would
// never see a free moment: its own round-trip pings must still go out on time.
TEST(MuxPing, MeasurementGoesOnWhileBusyStreamsKeepTheWriterAtWork) {
  Config cfg = TestConfig();
  cfg.MeasureRTTInterval = 5ms;
  auto rp = WithRawPeer(true, cfg);
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 4; ++i) {
    auto s = rp.sess->OpenStream();
    ASSERT_TRUE(s);
    streams.push_back(*s);
    // Credit enough that only the connection holds the writers back.
    rp.peer.Send(FrameType::kWindowUpdate, kFlagACK, (*s)->StreamID(), 1u << 30);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (auto& s : streams) {
    writers.emplace_back([&stop, s] {
      const auto d = Pattern(64 * 1024, 5);
      while (!stop && s->Write(d)) {
      }
    });
  }
  // The peer counts the pings that come while data flows.
  int pings = 0;
  size_t bytes = 0;
  std::vector<uint8_t> body;
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (pings < 5) {
    uint8_t b[kHeaderSize];
    if (!base::ReadFull(*rp.peer.c, b)) break;
    const Header h = Header::Decode(b);
    if (h.type == static_cast<uint8_t>(FrameType::kData) && h.length > 0) {
      // Read in small pieces, so the connection rather than the writers sets the pace.
      body.resize(1024);
      size_t left = h.length;
      while (left > 0) {
        auto r = rp.peer.c->Read({body.data(), std::min(left, body.size())});
        if (!r) break;
        left -= *r;
      }
      if (left > 0) break;
      bytes += h.length;
    } else if (h.type == static_cast<uint8_t>(FrameType::kPing) && (h.flags & kFlagSYN) != 0) {
      rp.peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
      if (bytes > 0) ++pings;
    }
  }
  stop = true;
  (void)rp.sess->Close();
  for (auto& t : writers) t.join();
  EXPECT_EQ(pings, 5);
  EXPECT_GT(bytes, 0u);
}

TEST(MuxKeepAlive, SilenceBringsAPingAndNoAnswerEndsTheSession) {
  Config cfg = TestConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 50ms;
  cfg.MeasureRTTInterval = 1h;
  cfg.ConnectionWriteTimeout = 1s;  // bounds the unanswered keep-alive ping
  auto rp = WithRawPeer(true, cfg);
  // The start-up measurement ping (id 0) is answered; then, after a silence of one interval,
  // the keep-alive ping (id 1) goes unanswered and ends the session.
  std::vector<uint32_t> ids;
  uint8_t b[kHeaderSize];
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (base::ReadFull(*rp.peer.c, b)) {
    Header h = Header::Decode(b);
    if (h.type != static_cast<uint8_t>(FrameType::kPing)) continue;
    ids.push_back(h.length);
    if (h.length == 0) rp.peer.Send(FrameType::kPing, kFlagACK, 0, 0);
  }
  ASSERT_TRUE(rp.sess->WaitClosed(kBound));
  EXPECT_TRUE(rp.sess->CloseReason()->Is(ErrKeepAliveTimeout));
  EXPECT_EQ(ids, std::vector<uint32_t>({0, 1}));
}

// Every frame received puts the keep-alive off; the timer that finds it not yet due sets itself
// again on the shared loop. Frames coming more often than the interval keep it off the wire, and
// the silence after them brings it one interval after the last.
TEST(MuxKeepAlive, FramesArrivingPutItOffAndTheSilenceAfterThemBringsIt) {
  Config cfg = TestConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 1s;
  cfg.MeasureRTTInterval = 1h;
  cfg.ConnectionWriteTimeout = 5s;
  auto rp = WithRawPeer(true, cfg);
  base::Mutex mu;
  base::TimePoint last_sent{};
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    // Answers to no ping of the session's: read, and nothing more.
    for (int i = 0; i < 25 && !stop; ++i) {
      {
        base::MutexLock lk(mu);
        rp.peer.Send(FrameType::kPing, kFlagACK, 0, 1000 + i);
        last_sent = base::SteadyClock::now();
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::pair<uint32_t, base::TimePoint>> pings;
  uint8_t b[kHeaderSize];
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (pings.size() < 2 && base::ReadFull(*rp.peer.c, b)) {
    const Header h = Header::Decode(b);
    if (h.type != static_cast<uint8_t>(FrameType::kPing) || (h.flags & kFlagSYN) == 0) continue;
    pings.emplace_back(h.length, base::SteadyClock::now());
    base::MutexLock lk(mu);
    rp.peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
  }
  stop = true;
  traffic.join();
  // The start-up measurement, then the keep-alive only once the frames stopped.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1].first, 1u);
  EXPECT_GE(pings[1].second - last_sent, 900ms) << "sent while frames kept coming";
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxKeepAlive, AnsweredPingsKeepTheSessionUp) {
  Config cfg = TestConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 20ms;
  cfg.ConnectionWriteTimeout = 2s;
  auto rp = WithRawPeer(true, cfg);
  int pings = 0;
  uint8_t b[kHeaderSize];
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (pings < 5) {
    ASSERT_TRUE(base::ReadFull(*rp.peer.c, b));
    Header h = Header::Decode(b);
    ASSERT_EQ(h.type, static_cast<uint8_t>(FrameType::kPing));
    rp.peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
    ++pings;
  }
  EXPECT_FALSE(rp.sess->IsClosed());
}

}  // namespace
}  // namespace vendral::transport::mux
