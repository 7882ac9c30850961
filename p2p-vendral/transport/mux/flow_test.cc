// Flow control: the send window, the frames of a large write, credit given back as data is read.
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

TEST(MuxFlow, SenderStopsAtTheWindowAndResumesOnCredit) {
  auto rp = WithRawPeer(true);
  auto st = rp.sess->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(rp.peer.Recv());  // SYN
  rp.peer.Send(FrameType::kWindowUpdate, kFlagACK, 1, 0);
  const auto data = Pattern(1 << 20, 7);
  std::atomic<size_t> written{0};
  std::thread w([&] {
    (void)(*st)->SetWriteDeadline(base::SteadyClock::now() + kBound);
    auto r = (*st)->Write(data);
    if (r) written = *r;
  });
  // Frames carry at most 65524 bytes and stop at exactly 256 KiB of credit.
  size_t got = 0;
  std::vector<uint32_t> sizes;
  while (got < 256 * 1024) {
    auto f = rp.peer.Recv(true);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h.type, static_cast<uint8_t>(FrameType::kData));
    EXPECT_TRUE(std::equal(f->body.begin(), f->body.end(), data.begin() + static_cast<long>(got)));
    sizes.push_back(f->h.length);
    got += f->h.length;
  }
  EXPECT_EQ(got, 256u * 1024);
  EXPECT_EQ(sizes.front(), 65524u);
  // More credit releases exactly that much more.
  rp.peer.Send(FrameType::kWindowUpdate, 0, 1, 1000);
  auto f = rp.peer.Recv(true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.length, 1000u);
  rp.peer.Send(FrameType::kWindowUpdate, 0, 1, 1 << 20);
  while (got + 1000 < data.size()) {
    auto g = rp.peer.Recv(true);
    ASSERT_TRUE(g);
    got += g->h.length;
  }
  w.join();
  EXPECT_EQ(written.load(), data.size());
}

// A frame with its header stays within 64 KiB on every path, since peers may hold it to that:
// a 64 KiB write is two frames, whether it goes out from the caller's memory (plain socket) or
// through the staging buffer.
TEST(MuxFlow, FramesOfA64KiBWrite) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped connection" : "plain socket");
    auto rp = wrapped ? WithTappedRawPeer(TestConfig()) : WithRawPeer(true);
    auto st = rp.sess->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE(rp.peer.Recv());
    const auto data = Pattern(65536, 8);
    ASSERT_TRUE((*st)->Write(data));
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
      auto f = rp.peer.Recv(true);
      ASSERT_TRUE(f);
      sizes.push_back(f->h.length);
      got.insert(got.end(), f->body.begin(), f->body.end());
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{65524, 12}));
    EXPECT_TRUE(got == data);
  }
}

TEST(MuxFlow, ReceiverGivesCreditBackAfterHalfTheWindowIsRead) {
  auto rp = WithRawPeer(false);
  const auto data = Pattern(256 * 1024, 9);
  rp.peer.Send(FrameType::kData, kFlagSYN, 1, static_cast<uint32_t>(data.size()), data);
  auto st = rp.sess->AcceptStream();
  ASSERT_TRUE(st);
  auto ack = rp.peer.Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.flags, kFlagACK);
  std::vector<uint8_t> half(128 * 1024);
  ASSERT_TRUE(ReadExactly(**st, half));
  // The round-trip time is unknown (pings go unanswered), so the window does not grow.
  auto wu = rp.peer.Recv();
  ASSERT_TRUE(wu);
  EXPECT_EQ(wu->h.type, static_cast<uint8_t>(FrameType::kWindowUpdate));
  EXPECT_EQ(wu->h.stream_id, 1u);
  EXPECT_EQ(wu->h.length, 128u * 1024);
  // The peer may now send 128 KiB more, and not a byte beyond.
  rp.peer.Send(FrameType::kData, 0, 1, 128 * 1024, std::span(data).first(128 * 1024));
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxFlow, SlowReaderGetsEverythingInOrder) {
  auto p = MakePair(Link::kSocketPair);
  const auto data = Pattern(4 << 20, 10);
  std::thread w([&] {
    auto st = p.client->OpenStream();
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)->Write(data));
  });
  auto st = p.server->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(777);  // small reads lag far behind the writer
  while (got.size() < data.size()) {
    auto r = (*st)->Read(buf);
    ASSERT_TRUE(r);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  w.join();
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace vendral::transport::mux
