// The reader: what a misbehaving peer's frames bring about, and payload delivered straight to
// waiting readers.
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

TEST(MuxProtocol, ViolationsEndTheSession) {
  const auto big = Pattern(256 * 1024 + 1, 3);
  struct Case {
    const char* name;
    bool client;  // role of our side
    std::function<void(RawPeer&)> send;
    const base::Error* want;
    std::optional<uint32_t> go_away;
  } cases[] = {
      {"even id at server", false, [](RawPeer& p) { p.Send(FrameType::kWindowUpdate, kFlagSYN, 2, 0); },
       &ErrInvalidStreamID, std::nullopt},
      {"odd id at client", true, [](RawPeer& p) { p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0); },
       &ErrInvalidStreamID, std::nullopt},
      {"duplicate id", false,
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
         p.Send(FrameType::kData, kFlagSYN, 1, 0);
       },
       &ErrDuplicateStream, kGoAwayProtoErr},
      {"credit exceeded", false,
       [&](RawPeer& p) { p.Send(FrameType::kData, kFlagSYN, 1, static_cast<uint32_t>(big.size()), big); },
       &ErrRecvWindowExceeded, kGoAwayProtoErr},
      {"credit exceeded over two frames", true,
       [&](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 2, 0);
         p.Send(FrameType::kData, 0, 2, 256 * 1024, std::span(big).first(256 * 1024));
         p.Send(FrameType::kData, 0, 2, 1, std::span(big).first(1));
       },
       &ErrRecvWindowExceeded, kGoAwayProtoErr},
      {"bad version", false, [](RawPeer& p) { p.Send(Header{1, 2, kFlagSYN, 0, 0}); }, &ErrInvalidVersion,
       std::nullopt},
      {"bad type", true, [](RawPeer& p) { p.Send(Header{0, 4, 0, 0, 0}); }, &ErrInvalidMsgType, std::nullopt},
      {"go-away received", true, [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, kGoAwayNormal); },
       &ErrRemoteGoAway, std::nullopt},
      {"go-away with error code", false, [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, kGoAwayInternalErr); },
       &ErrRemoteGoAway, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = WithRawPeer(c.client);
    c.send(rp.peer);
    ASSERT_TRUE(rp.sess->WaitClosed(kBound));
    auto why = rp.sess->CloseReason();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->Is(*c.want)) << why->Message();
    auto codes = rp.peer.DrainGoAways();
    if (c.go_away) {
      EXPECT_EQ(codes, std::vector<uint32_t>{*c.go_away});
    } else {
      EXPECT_TRUE(codes.empty());
    }
    EXPECT_FALSE(rp.sess->OpenStream());
    EXPECT_FALSE(rp.sess->AcceptStream());
  }
}

TEST(MuxProtocol, OversizedDataFrameWithinCreditIsAccepted) {
  auto rp = WithRawPeer(false);
  const auto data = Pattern(200000, 4);  // far above the largest frame a sender makes
  rp.peer.Send(FrameType::kData, kFlagSYN, 1, static_cast<uint32_t>(data.size()), data);
  auto st = rp.sess->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(ReadExactly(**st, got));
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxProtocol, UnknownStreamFramesAreSkipped) {
  auto rp = WithRawPeer(false);
  const auto junk = Pattern(1000, 5);
  rp.peer.Send(FrameType::kData, 0, 99, static_cast<uint32_t>(junk.size()), junk);
  rp.peer.Send(FrameType::kWindowUpdate, 0, 77, 5000);
  const auto data = Pattern(10, 6);
  rp.peer.Send(FrameType::kData, kFlagSYN, 1, 10, data);
  auto st = rp.sess->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got(10);
  ASSERT_TRUE(ReadExactly(**st, got));
  EXPECT_TRUE(got == data);
}

bool IsRunFrom(std::span<const uint8_t> piece, size_t pos) {
  for (size_t i = 0; i < piece.size(); ++i)
    if (piece[i] != At(pos + i)) return false;
  return true;
}

// A read that waits with nothing queued lends its buffer and payload lands in it directly.
// Each read here gets a fresh heap buffer that is freed as soon as it returns, so a fill that
// outlived its read is caught (AddressSanitizer, ThreadSanitizer). The raw peer sends only
// within the credit it was given and stops when it has none: a credit miscount shows up as a
// protocol error or as a sender stalled for good.
TEST(MuxDirect, PayloadLandsInOrderAndCreditStaysExact) {
  struct Case {
    const char* name;
    size_t buf;
    int readers;
    bool deadlines;  // short read deadlines that race the fills
  };
  const Case cases[] = {
      {"buffer smaller than the frames", 1000, 1, false},
      {"buffer larger than the frames", 300 * 1024, 1, false},
      {"reads with deadlines", 65536, 1, true},
      {"four readers on one stream", 65536, 4, false},
      {"four readers with deadlines", 65536, 4, true},
  };
  constexpr size_t kTotal = 3 << 20;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = At(i);
  const size_t frame_sizes[] = {1, 700, 32768, 65536, 70000, 200000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = WithRawPeer(false);
    rp.peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
    auto st = rp.sess->AcceptStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE(rp.peer.Recv());  // ACK
    base::Mutex mu;
    std::vector<std::pair<std::vector<uint8_t>, size_t>> pieces;  // bytes, order of return
    std::atomic<size_t> got{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r) {
      readers.emplace_back([&] {
        for (unsigned i = 0; got.load() < kTotal; ++i) {
          if (c.deadlines) (void)(*st)->SetReadDeadline(base::SteadyClock::now() + std::chrono::microseconds(20 * (i % 5)));
          auto buf = std::make_unique<uint8_t[]>(c.buf);
          auto n = (*st)->Read({buf.get(), c.buf});
          if (!n && n.error().Is(base::ErrTimeout)) continue;
          if (!n) return;  // closed below once everything arrived
          base::MutexLock lk(mu);
          pieces.emplace_back(std::vector<uint8_t>(buf.get(), buf.get() + *n), pieces.size());
          got += *n;
        }
      });
    }
    size_t sent = 0, credit = 256 * 1024;
    for (size_t k = 0; sent < kTotal;) {
      if (credit == 0) {
        auto f = rp.peer.Recv();  // pings go unanswered: the window keeps its size
        ASSERT_TRUE(f) << "sender stalled at " << sent;
        if (f->h.type == static_cast<uint8_t>(FrameType::kWindowUpdate)) credit += f->h.length;
        continue;
      }
      // Every other frame waits until the readers have everything, so it finds them waiting
      // with their buffers lent; the others queue up behind one another.
      if (k % 2 == 0) {
        ASSERT_TRUE(testsupport::Eventually([&] { return got.load() >= sent; }));
      }
      const size_t n = std::min({frame_sizes[k++ % std::size(frame_sizes)], credit, kTotal - sent});
      rp.peer.Send(FrameType::kData, 0, 1, static_cast<uint32_t>(n), std::span(data).subspan(sent, n));
      sent += n;
      credit -= n;
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return got.load() >= kTotal; }));
    EXPECT_FALSE(rp.sess->IsClosed());
    ASSERT_TRUE((*st)->Close());  // releases readers still waiting
    for (auto& t : readers) t.join();
    EXPECT_EQ(got.load(), kTotal);
    if (c.readers == 1) {
      std::vector<uint8_t> all;
      for (auto& [b, _] : pieces) all.insert(all.end(), b.begin(), b.end());
      EXPECT_TRUE(all == data);
    } else {
      // Readers race for the pieces, but each piece is a contiguous run of the stream.
      for (auto& [b, _] : pieces) EXPECT_TRUE(b.empty() || IsRunFrom(b, b[0]));
    }
  }
}

// One read of the connection that brings data for many streams wakes every reader waiting on
// them (the reader task collects its wake-ups per stream and runs them before it blocks).
TEST(MuxDirect, EveryWaitingReaderWakesWhenOneReadServesManyStreams) {
  constexpr uint32_t kStreams = 12;
  constexpr int kRounds = 50;
  auto rp = WithRawPeer(false);
  std::vector<StreamPtr> streams;
  for (uint32_t i = 0; i < kStreams; ++i) {
    rp.peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1 + 2 * i, 0);
    auto st = rp.sess->AcceptStream();
    ASSERT_TRUE(st);
    streams.push_back(*st);
  }
  std::atomic<int> rounds_done[kStreams] = {};
  std::vector<std::thread> readers;
  for (uint32_t i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      uint8_t b[64];
      while (true) {
        auto n = streams[i]->Read(b);
        if (!n) return;
        rounds_done[i] += static_cast<int>(*n);  // one byte per round
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    // Every reader has everything so far, so each is waiting (or about to) when the frames come.
    std::vector<uint8_t> burst;
    for (uint32_t i = 0; i < kStreams; ++i) {
      uint8_t h[kHeaderSize];
      Header{0, static_cast<uint8_t>(FrameType::kData), 0, 1 + 2 * i, 1}.Encode(h);
      burst.insert(burst.end(), h, h + kHeaderSize);
      burst.push_back(static_cast<uint8_t>(round));
    }
    ASSERT_TRUE(rp.peer.c->Write(burst));
    ASSERT_TRUE(testsupport::Eventually([&] {
      for (auto& r : rounds_done)
        if (r.load() < round) return false;
      return true;
    })) << "round " << round;
  }
  ASSERT_TRUE(rp.sess->Close());
  for (auto& t : readers) t.join();
}

// A read in progress when its stream or the session ends returns (data first, then the error)
// and nothing lands in its buffer afterwards; the bytes it did return are the stream in order.
TEST(MuxDirect, ReadsEndCleanlyWhenTheStreamOrSessionEnds) {
  enum class End { kClose, kReset, kSessionClose, kPeerGone };
  struct Case {
    const char* name;
    End end;
    const base::Error& err;
  };
  const Case cases[] = {
      {"stream closed here", End::kClose, ErrStreamClosed},
      {"stream reset here", End::kReset, ErrStreamReset},
      {"session closed here", End::kSessionClose, ErrSessionShutdown},
      {"peer's session gone", End::kPeerGone, ErrSessionShutdown},
  };
  std::vector<uint8_t> block(65536 * 251);  // a whole number of pattern periods
  for (size_t i = 0; i < block.size(); ++i) block[i] = At(i);
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      auto p = MakePair(Link::kSocketPair);
      auto out = p.client->OpenStream();
      ASSERT_TRUE(out);
      std::thread writer([&] {
        while ((*out)->Write(block)) {
        }
      });
      auto in = p.server->AcceptStream();
      ASSERT_TRUE(in);
      std::atomic<size_t> got{0};
      std::optional<base::Error> end;
      bool intact = true;
      std::thread reader([&] {
        for (;;) {
          auto buf = std::make_unique<uint8_t[]>(65536);
          auto n = (*in)->Read({buf.get(), 65536});
          if (!n) {
            end = n.error();
            return;
          }
          intact = intact && IsRunFrom({buf.get(), *n}, got.load());
          got += *n;
        }
      });
      ASSERT_TRUE(testsupport::Eventually([&] { return got.load() >= (1u << 20) * (round + 1); }));
      switch (c.end) {
        case End::kClose:
          ASSERT_TRUE((*in)->Close());
          break;
        case End::kReset:
          ASSERT_TRUE((*in)->Reset());
          break;
        case End::kSessionClose:
          ASSERT_TRUE(p.server->Close());
          break;
        case End::kPeerGone:
          ASSERT_TRUE(p.client->Close());
          break;
      }
      reader.join();
      ASSERT_TRUE(p.client->Close());
      writer.join();
      EXPECT_TRUE(intact);
      ASSERT_TRUE(end);
      EXPECT_TRUE(end->Is(c.err)) << end->Message();
    }
  }
}

}  // namespace
}  // namespace vendral::transport::mux
