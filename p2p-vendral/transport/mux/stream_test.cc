// One stream: close and reset as the other side sees them, deadlines, a write behind a busy
// connection.
#include "p2p-vendral/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/transport/mux/mux_test_util.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

TEST(MuxStream, CloseAndResetAsTheOtherSideSeesThem) {
  auto p = MakePair(Link::kSocketPair);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Write(Pattern(5, 1)));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());  // twice is fine
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(ReadExactly(**b, got));
  uint8_t one;
  auto eof = (*b)->Read({&one, 1});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(base::ErrEOF));
  auto ra = (*a)->Read({&one, 1});
  ASSERT_FALSE(ra);
  EXPECT_TRUE(ra.error().Is(ErrStreamClosed));
  EXPECT_FALSE((*a)->Write(got));

  auto c = p.server->OpenStream();
  ASSERT_TRUE(c);
  auto d = p.client->AcceptStream();
  ASSERT_TRUE(d);
  ASSERT_TRUE((*c)->Reset());
  auto rd = (*d)->Read({&one, 1});
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(ErrStreamReset));
  EXPECT_FALSE((*c)->Write(got));
}

TEST(MuxStream, DeadlinesTimeOutAndCanBeMovedOrCleared) {
  auto p = MakePair(Link::kSocketPair);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  uint8_t one;
  // Already passed: fails at once.
  ASSERT_TRUE((*a)->SetReadDeadline(base::SteadyClock::now() - 1ms));
  auto r = (*a)->Read({&one, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout));
  // A blocked read wakes when the deadline is moved into the past.
  ASSERT_TRUE((*a)->SetReadDeadline(base::kNoDeadline));
  std::thread t([&] {
    auto rr = (*a)->Read({&one, 1});
    ASSERT_FALSE(rr);
    EXPECT_TRUE(rr.error().Is(base::ErrTimeout));
  });
  while (p.server->NumStreams() == 0) std::this_thread::yield();
  ASSERT_TRUE((*a)->SetReadDeadline(base::SteadyClock::now()));
  t.join();
  // Cleared: the read works again.
  ASSERT_TRUE((*a)->SetReadDeadline(base::kNoDeadline));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Write({&one, 1}));
  EXPECT_TRUE((*a)->Read({&one, 1}));
  // Writes: a passed deadline fails before anything is sent.
  ASSERT_TRUE((*a)->SetWriteDeadline(base::SteadyClock::now() - 1ms));
  auto w = (*a)->Write({&one, 1});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrTimeout));
}

// A write that finds another one on the connection does not wait for it: its payload is copied
// and it returns, and the caller's buffer is never read after that. The write on the connection
// finishes even when its deadline passes meanwhile.
TEST(MuxStream, WriteBehindABusyConnectionReturnsAndArrivesIntact) {
  Config cfg = TestConfig();
  cfg.MeasureRTTInterval = 1h;
  auto rp = WithTappedRawPeer(cfg);
  auto& tap = rp.tap;
  auto& peer = rp.peer;
  auto a = rp.sess->OpenStream(), b = rp.sess->OpenStream();
  ASSERT_TRUE(a && b);
  // Both opens and the start-up ping are out before writes are held back.
  (void)peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  for (int seen = 0; seen < 3; ++seen) {
    uint8_t h[kHeaderSize];
    ASSERT_TRUE(base::ReadFull(*peer.c, h));
  }

  tap->Hold();
  const auto da = Pattern(100000, 21), want_b = Pattern(200000, 22);
  std::atomic<bool> a_ok{false};
  std::thread wa([&] {
    (void)(*a)->SetWriteDeadline(base::SteadyClock::now() + 50ms);
    a_ok = (*a)->Write(da).has_value();
  });
  ASSERT_TRUE(tap->WaitHeld());
  {
    auto db = std::make_unique<std::vector<uint8_t>>(want_b);
    ASSERT_TRUE((*b)->SetWriteDeadline(base::SteadyClock::now() + 50ms));
    EXPECT_TRUE((*b)->Write(*db));
  }  // freed: reading it later would be caught
  tap->Release();
  wa.join();
  EXPECT_TRUE(a_ok);

  std::map<uint32_t, std::vector<uint8_t>> got;
  for (size_t n = 0; n < da.size() + want_b.size();) {
    auto f = peer.Recv(true);
    ASSERT_TRUE(f);
    if (f->h.type != static_cast<uint8_t>(FrameType::kData)) continue;
    auto& v = got[f->h.stream_id];
    v.insert(v.end(), f->body.begin(), f->body.end());
    n += f->body.size();
  }
  EXPECT_TRUE(got[(*a)->StreamID()] == da);
  EXPECT_TRUE(got[(*b)->StreamID()] == want_b);
}

}  // namespace
}  // namespace vendral::transport::mux
