// KCP across namespaces: a router in between that delays every packet in user space and
// drops a share of them with nftables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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

// However a test ends, its transports close first (ending the server task's waits) and then the
// task is joined.
struct CloseThenJoin {
  std::shared_ptr<Transport>& client;
  std::shared_ptr<Transport>& server;
  std::thread& task;
  ~CloseThenJoin() {
    (void)client->Close();
    (void)server->Close();
    task.join();
  }
};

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
  CloseThenJoin finish{client, server, srv};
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

// A listener bound to every address of a host with two, reached at the one that is not its
// route back: the router of the path, dialled from A at its address on B's side. Answered from
// the address of its route back (198.51.100.254), every reply was taken by A for a stranger's
// and the handshake timed out, while TCP to the same address worked.
TEST(KCPNetns, ListenerOnEveryAddressAnswersFromTheAddressItWasReachedAt) {
  if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  testsupport::LinkPath::Options o;
  o.prefix = Prefix() + "w";
  auto path = testsupport::LinkPath::Create(o);
  ASSERT_TRUE(path) << path.error().Message();
  const std::string R = (*path)->Router(), A = (*path)->A();
  // The same two-address router in IPv6 (nodad: usable at once).
  for (const auto& [ns, step] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {R, {"ip", "addr", "add", "2001:db8:a::254/64", "dev", "a0", "nodad"}},
           {R, {"ip", "addr", "add", "2001:db8:b::254/64", "dev", "b0", "nodad"}},
           {A, {"ip", "addr", "add", "2001:db8:a::1/64", "dev", "eth0", "nodad"}},
           {A, {"ip", "route", "add", "2001:db8:b::/64", "via", "2001:db8:a::254"}},
       })
    ASSERT_TRUE(testsupport::ExecIn(ns, step));

  struct Case {
    const char* name;
    std::string listen;  // in R
    std::string bind;    // in A
    std::string dial;    // from A: R's address on B's side
  };
  const std::vector<Case> cases = {
      {"IPv4 sockets", "0.0.0.0:4100", "0.0.0.0:0", "203.0.113.254:4100"},
      {"dual-stack sockets, IPv4 peer", ":4101", ":0", "203.0.113.254:4101"},
      {"dual-stack sockets, IPv6 peer", ":4102", ":0", "[2001:db8:b::254]:4102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Transport> server, client;
    base::ListenerPtr listener;
    testsupport::InNetns(R, [&] {
      server = Transport::NewTransport(DefaultConfig());
      auto l = server->Listen(c.listen);
      ASSERT_TRUE(l) << l.error().Message();
      listener = *l;
    });
    ASSERT_NE(listener, nullptr);
    testsupport::InNetns(A, [&] {
      client = Transport::NewTransport(DefaultConfig());
      ASSERT_TRUE(client->Bind(c.bind));
    });
    // The accepted session outlives the echo: closed only after the client is done.
    base::ConnPtr accepted;
    std::thread echo([&] {
      auto conn = listener->Accept();
      if (!conn) return;
      accepted = *conn;
      EXPECT_TRUE(accepted->SetReadDeadline(base::SteadyClock::now() + 30s));
      uint8_t b[5];
      if (base::ReadFull(*accepted, b)) (void)accepted->Write(b);
    });
    CloseThenJoin finish{client, server, echo};
    testing::internal::CaptureStderr();
    auto conn = client->Dial(c.dial);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(conn) << conn.error().Message();
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE((*conn)->Write(hello));
    // Retransmissions get many round trips of this path; without an answer it is dead.
    EXPECT_TRUE((*conn)->SetReadDeadline(base::SteadyClock::now() + 10s));
    uint8_t back[5] = {};
    auto st = base::ReadFull(**conn, back);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) continue;
    EXPECT_EQ(std::memcmp(back, hello, sizeof hello), 0);
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace vendral::transport::kcp
