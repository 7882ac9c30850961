// KCP across namespaces: a router in between that delays every packet in user space and
// drops a share of them with nftables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "p2p-vendral/transport/kcp/transport.h"
#include "tests/support/netns.h"

namespace vendral::transport::kcp {
namespace {

using namespace std::chrono_literals;

// The byte at `off` of the test stream: cheap to produce and to check anywhere.
inline uint8_t StreamByte(uint64_t off) {
  uint64_t x = (off / 8 + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> ((off % 8) * 8));
}

std::string Prefix() { return "k5e" + std::to_string(getpid() % 100000); }

// A transport listening in B and one bound in A, both with the product's settings.
struct Ends {
  std::shared_ptr<Transport> server, client;
  base::ListenerPtr listener;

  void Open(const testsupport::LinkPath& path) {
    testsupport::InNetns(path.B(), [&] {
      server = Transport::NewTransport(DefaultConfig());
      auto l = server->Listen(std::string(testsupport::LinkPath::kAddrB) + ":4000");
      ASSERT_TRUE(l) << l.error().Message();
      listener = *l;
    });
    ASSERT_NE(listener, nullptr);
    testsupport::InNetns(path.A(), [&] {
      client = Transport::NewTransport(DefaultConfig());
      ASSERT_TRUE(client->Bind("0.0.0.0:0"));
    });
  }
};

TEST(KCPNetns, LargeTransferThroughLossAndDelayArrivesWholeAndInOrder) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  testsupport::LinkPath::Options o;
  o.prefix = Prefix();
  o.linkemu = LINKEMU_PATH;
  o.delay_ms = 20;
  o.loss_pct = 5;
  auto path = testsupport::LinkPath::Create(o);
  ASSERT_TRUE(path) << path.error().Message();

  Ends ends;
  ASSERT_NO_FATAL_FAILURE(ends.Open(**path));
  auto& [server, client, listener] = ends;

  constexpr uint64_t kTotal = 50ull << 20;
  std::atomic<uint64_t> good{0};
  std::atomic<bool> mismatch{false};
  std::thread srv([&] {
    auto c = listener->Accept();
    ASSERT_TRUE(c);
    EXPECT_TRUE((*c)->SetReadDeadline(base::SteadyClock::now() + 240s));
    std::vector<uint8_t> buf(65536);
    uint64_t off = 0;
    while (off < kTotal) {
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message() << " after " << off << " bytes";
      for (size_t i = 0; i < *n; i++)
        if (buf[i] != StreamByte(off + i)) {
          mismatch = true;
          FAIL() << "byte " << off + i << " differs";
        }
      off += *n;
      good = off;
    }
    const uint8_t done = 1;
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(&done, 1)));
    // The client has read the answer before it returns; only then may this side close.
    uint8_t end;
    (void)(*c)->Read(std::span<uint8_t>(&end, 1));
  });

  testing::internal::CaptureStderr();
  auto conn = client->Dial(std::string(testsupport::LinkPath::kAddrB) + ":4000");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn);
  // A stalled session fails the test instead of hanging it.
  EXPECT_TRUE((*conn)->SetWriteDeadline(base::SteadyClock::now() + 240s));
  std::vector<uint8_t> chunk(256 * 1024);
  for (uint64_t off = 0; off < kTotal; off += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = StreamByte(off + i);
    ASSERT_TRUE((*conn)->Write(chunk));
  }
  EXPECT_TRUE((*conn)->SetReadDeadline(base::SteadyClock::now() + 240s));
  uint8_t ack = 0;
  auto n = (*conn)->Read(std::span<uint8_t>(&ack, 1));
  ASSERT_TRUE(n) << n.error().Message() << " with " << good.load() << " bytes delivered";
  EXPECT_EQ(ack, 1);
  const uint8_t bye = 2;
  (void)(*conn)->Write(std::span<const uint8_t>(&bye, 1));
  srv.join();
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(good.load(), kTotal);
  (void)(*conn)->Close();
  (void)client->Close();
  (void)server->Close();
}

// A path whose narrowest link takes 1,280 bytes (the least IPv6 allows; tunnels and mobile
// links come close to it) and whose router tells nobody. Sent larger than the path, every
// full datagram vanished on every try, and the stream behind it with it.
TEST(KCPNetns, PacketsCrossAPathMTUOf1280) {
  if (!testsupport::CanUseTun()) GTEST_SKIP() << "needs root and network namespaces";
  testsupport::LinkPath::Options o;
  o.prefix = Prefix() + "m";
  o.linkemu = LINKEMU_PATH;
  o.delay_ms = 2;
  o.mtu = 1280;
  auto path = testsupport::LinkPath::Create(o);
  ASSERT_TRUE(path) << path.error().Message();

  Ends ends;
  ASSERT_NO_FATAL_FAILURE(ends.Open(**path));
  auto& [server, client, listener] = ends;
  constexpr size_t kPacket = 1400;  // one packet of a tunnel with the client's MTU
  constexpr int kRounds = 50;
  // Reads exactly `buf.size()` bytes.
  auto readFull = [](base::Conn& c, std::span<uint8_t> buf) -> base::Status {
    for (size_t got = 0; got < buf.size();) {
      auto n = c.Read(buf.subspan(got));
      if (!n) return base::Fail(n.error());
      got += *n;
    }
    return base::Ok();
  };
  std::thread srv([&] {
    auto c = listener->Accept();
    if (!c) return;
    EXPECT_TRUE((*c)->SetReadDeadline(base::SteadyClock::now() + 60s));
    std::vector<uint8_t> buf(kPacket);
    for (int i = 0; i < kRounds; i++) {
      if (!readFull(**c, buf) || !(*c)->Write(buf)) return;
    }
  });
  // Whatever fails below, the transports close first (ending the server's reads) and then the
  // server task is joined.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{[&] {
    (void)client->Close();
    (void)server->Close();
    srv.join();
  }};
  auto conn = client->Dial(std::string(testsupport::LinkPath::kAddrB) + ":4000");
  ASSERT_TRUE(conn);
  std::vector<uint8_t> out(kPacket), in(kPacket);
  int answered = 0;
  for (int i = 0; i < kRounds; i++) {
    for (size_t j = 0; j < kPacket; j++) out[j] = StreamByte(i * kPacket + j);
    // A few hundred round trips of this path: time for retransmissions, not for a dead stream.
    EXPECT_TRUE((*conn)->SetReadDeadline(base::SteadyClock::now() + 2s));
    ASSERT_TRUE((*conn)->Write(out));
    auto st = readFull(**conn, in);
    ASSERT_TRUE(st) << st.error().Message() << " after " << answered << " of " << kRounds << " packets";
    ASSERT_EQ(in, out);
    ++answered;
  }
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace vendral::transport::kcp
