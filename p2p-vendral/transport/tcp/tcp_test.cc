#include "p2p-vendral/transport/tcp/tcp.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/sync.h"

namespace vendral::transport::tcp {
namespace {

int IntOpt(int fd, int level, int name) {
  int v = 0;
  socklen_t l = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &l), 0);
  return v;
}

// A loopback port where nobody listens.
uint16_t ClosedPort() {
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l);
  uint16_t p = (*l)->Port();
  (void)(*l)->Close();
  return p;
}

// A loopback listener that never accepts and whose queue is full, so further connection
// attempts get no answer at all.
struct SilentListener {
  int fd = -1;
  std::vector<int> fillers;
  uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 0), 0);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // Fill the accept queue; the connects that complete are the ones the kernel answered.
    for (int i = 0; i < 4; i++) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

TEST(TCPTransport, DialFailures) {
  SilentListener silent;
  uint16_t closed = ClosedPort();
  struct Case {
    std::string addr;
    base::Duration timeout;
    std::string want;
  } cases[] = {
      {"", kDefaultDialTimeout, "address cannot be empty"},
      {fmt::format("127.0.0.1:{}", closed), kDefaultDialTimeout,
       fmt::format("failed to dial TCP: dial tcp 127.0.0.1:{}: connect: connection refused", closed)},
      {"127.0.0.1", kDefaultDialTimeout,
       "failed to dial TCP: dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {fmt::format("127.0.0.1:{}", silent.port), std::chrono::milliseconds(300),
       fmt::format("failed to dial TCP: dial tcp 127.0.0.1:{}: i/o timeout", silent.port)},
  };
  for (const auto& c : cases) {
    Transport t(Dialer{c.timeout});
    auto r = t.Dial(c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  Transport t;
  auto timeout = Transport(Dialer{std::chrono::milliseconds(300)}).Dial(fmt::format("127.0.0.1:{}", silent.port));
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(timeout.error().Is(base::ErrTimeout));
  EXPECT_FALSE(t.CanPunch());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto p = t.Punch(ctx, {"tcp://127.0.0.1:1"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "tcp transport does not support hole punching");
}

TEST(TCPTransport, ListenFailures) {
  Transport t;
  auto e = t.Listen("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "address cannot be empty");
  auto l = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string taken = (*l)->Addr();
  auto again = t.Listen(taken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), fmt::format("failed to listen TCP: listen tcp {}: bind: address already in use", taken));
}

// Connects through the transport and returns (dialled, accepted).
std::pair<base::ConnPtr, base::ConnPtr> Connect(Transport& t, base::ListenerPtr l) {
  base::ConnPtr accepted;
  std::thread acc([&] {
    auto c = l->Accept();
    EXPECT_TRUE(c);
    if (c) accepted = *c;
  });
  auto d = t.Dial(l->Addr());
  acc.join();
  EXPECT_TRUE(d) << (d ? "" : d.error().Message());
  return {d ? *d : nullptr, accepted};
}

TEST(TCPTransport, SocketOptionsOnBothSides) {
  Transport t;
  auto l = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Accept loops set an accept deadline through the base listener type.
  auto* tl = dynamic_cast<base::TCPListener*>(l->get());
  ASSERT_NE(tl, nullptr);
  auto [d, a] = Connect(t, *l);
  ASSERT_TRUE(d && a);
  for (auto* c : {d.get(), a.get()}) {
    int fd = static_cast<base::SocketConn*>(c)->Poll().Fd();
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  }
  int dfd = static_cast<base::SocketConn*>(d.get())->Poll().Fd();
  // The kernel doubles the value asked for; it may cap it at the system maximum.
  int rmax = 0, wmax = 0;
  FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
  if (f != nullptr) {
    EXPECT_EQ(fscanf(f, "%d", &rmax), 1);
    fclose(f);
  }
  f = fopen("/proc/sys/net/core/wmem_max", "r");
  if (f != nullptr) {
    EXPECT_EQ(fscanf(f, "%d", &wmax), 1);
    fclose(f);
  }
  EXPECT_GE(IntOpt(dfd, SOL_SOCKET, SO_RCVBUF), std::min(kSocketBufferBytes, rmax) * 2);
  EXPECT_GE(IntOpt(dfd, SOL_SOCKET, SO_SNDBUF), std::min(kSocketBufferBytes, wmax) * 2);

  ASSERT_TRUE(tl->SetDeadline(base::SteadyClock::now() - std::chrono::seconds(1)));
  auto late = (*l)->Accept();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrTimeout));
}

// A peer link, dialled or accepted, keeps little of what it was given unsent in the kernel
// when its rate is low: what waits for a slow path waits in the tunnel's own queue, where late
// packets can be dropped, not in megabytes of socket buffer in front of every later one. A fast
// link keeps enough unsent to stay busy between two wake-ups of its writer. The rate is the
// socket's pacing rate, capped here for the slow case (loopback is fast); the other end reads
// nothing, so its window closes and everything past it stays unsent, and the write that finds
// no room is cut off by its deadline.
TEST(TCPTransport, APeerLinkKeepsUnsentInTheKernelToItsRate) {
  Transport t;
  auto l = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::vector<uint8_t> big(32 << 20, 0x5a);
  struct Case {
    const char* name;
    bool dialled;
    int maxPacing;  // bytes a second; 0: none
    bool little;
  };
  for (const auto& c : {Case{"dialled, 2 Mbit/s", true, 250'000, true}, Case{"accepted, 2 Mbit/s", false, 250'000, true},
                        Case{"dialled, loopback", true, 0, false}, Case{"accepted, loopback", false, 0, false}}) {
    SCOPED_TRACE(c.name);
    auto [d, a] = Connect(t, *l);
    ASSERT_TRUE(d && a);
    auto* w = static_cast<base::SocketConn*>((c.dialled ? d : a).get());
    const int fd = w->Poll().Fd();
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), kUnsentFloor);
    if (c.maxPacing > 0) ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &c.maxPacing, sizeof c.maxPacing), 0);
    ASSERT_TRUE(w->SetWriteDeadline(base::SteadyClock::now() + std::chrono::milliseconds(500)));
    auto n = w->Write(big);
    ASSERT_FALSE(n) << "the other end took 32 MiB unread";
    EXPECT_TRUE(n.error().Is(base::ErrTimeout)) << n.error().Message();
    int unsent = 0;
    ASSERT_EQ(ioctl(fd, SIOCOUTQNSD, &unsent), 0);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), w->UnsentMark());
    // The kernel may top up the segment it is filling past the mark (64 KiB at most).
    if (c.little) {
      EXPECT_EQ(w->UnsentMark(), kUnsentFloor);
      EXPECT_LE(unsent, kUnsentFloor + (64 << 10));
    } else {
      EXPECT_GT(w->UnsentMark(), 256 << 10);
      EXPECT_GT(unsent, 256 << 10);
    }
  }
}

TEST(TCPTransport, TransfersBothWaysAndClosesFromEitherSide) {
  Transport t;
  auto l = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  for (size_t size : {size_t{1}, size_t{1500}, size_t{3} << 20}) {
    for (bool dialerCloses : {true, false}) {
      auto [d, a] = Connect(t, *l);
      ASSERT_TRUE(d && a);
      std::vector<uint8_t> out(size);
      for (size_t i = 0; i < size; i++) out[i] = static_cast<uint8_t>(i * 7 + size);
      for (auto [w, r] : {std::pair{d, a}, std::pair{a, d}}) {
        std::vector<uint8_t> in(size);
        std::thread writer([&, w = w] { EXPECT_TRUE(w->Write(out)); });
        EXPECT_TRUE(base::ReadFull(*r, in));
        writer.join();
        EXPECT_EQ(in, out) << size;
      }
      auto& closer = dialerCloses ? d : a;
      auto& other = dialerCloses ? a : d;
      ASSERT_TRUE(closer->Close());
      uint8_t b[16];
      auto eof = other->Read(b);
      ASSERT_FALSE(eof);
      EXPECT_TRUE(eof.error().Is(base::ErrEOF));
      auto own = closer->Read(b);
      ASSERT_FALSE(own);
      EXPECT_TRUE(own.error().Is(base::ErrClosed));
      (void)other->Close();
    }
  }
}

TEST(TCPTransport, CloseEndsTheLastListener) {
  Transport t;
  EXPECT_TRUE(t.Close());
  auto first = t.Listen("127.0.0.1:0");
  auto second = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(first && second);
  // A blocked Accept on the last listener wakes up with an error.
  base::TaskGroup tasks;
  std::optional<base::Error> err;
  tasks.Go([&] {
    auto c = (*second)->Accept();
    if (!c) err = c.error();
  });
  ASSERT_TRUE(t.Close());
  tasks.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::ErrClosed));
  // Only the last one is the transport's; the first still serves.
  auto [d, a] = Connect(t, *first);
  EXPECT_TRUE(d && a);
  (void)(*first)->Close();
}

}  // namespace
}  // namespace vendral::transport::tcp
