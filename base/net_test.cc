#include "base/net.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "tests/support/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using vendral::testsupport::Eventually;

std::pair<ConnPtr, ConnPtr> TcpPair() {
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  ConnPtr server;
  std::thread t([&] {
    auto c = (*ln)->Accept();
    EXPECT_TRUE(c.has_value());
    server = *c;
  });
  auto client = DialTCP(Background(), (*ln)->Addr(), 5s);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  t.join();
  return {*client, server};
}

// Both kinds of stream socket must behave the same to the layers above.
std::vector<std::pair<std::string, std::function<std::pair<ConnPtr, ConnPtr>()>>> Pairs() {
  return {{"tcp", TcpPair}, {"unix", [] {
             auto p = SocketPair();
             return std::pair<ConnPtr, ConnPtr>(p->first, p->second);
           }}};
}

TEST(Net, DeadlineWakesABlockedRead) {
  for (auto& [name, make] : Pairs()) {
    auto [a, b] = make();
    uint8_t buf[16];
    Result<size_t> r = 0;
    std::thread t([&] { r = a->Read(buf); });
    std::this_thread::sleep_for(10ms);  // let the reader block first; the result holds either way
    ASSERT_TRUE(a->SetReadDeadline(SteadyClock::now() + 20ms));
    t.join();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
    // A passed deadline fails at once even with data waiting; clearing it lets data through.
    ASSERT_TRUE(b->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)));
    EXPECT_FALSE(a->Read(buf).has_value());
    ASSERT_TRUE(a->SetReadDeadline(kNoDeadline));
    auto n = a->Read(buf);
    ASSERT_TRUE(n.has_value()) << name;
    EXPECT_EQ(*n, 2u);
  }
}

TEST(Net, CloseWakesBlockedReadAndWrite) {
  for (auto& [name, make] : Pairs()) {
    auto [a, b] = make();
    Result<size_t> rr = 0, wr = 0;
    std::thread reader([&] {
      uint8_t buf[16];
      rr = a->Read(buf);
    });
    std::thread writer([&] {
      // Larger than any socket buffer: the write blocks since nobody reads at b.
      std::vector<uint8_t> big(64 << 20);
      wr = a->Write(big);
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(a->Close());
    reader.join();
    writer.join();
    ASSERT_FALSE(rr.has_value()) << name;
    ASSERT_FALSE(wr.has_value()) << name;
    EXPECT_TRUE(rr.error().Is(ErrClosed)) << rr.error().Message();
    EXPECT_TRUE(wr.error().Is(ErrClosed)) << wr.error().Message();
    EXPECT_FALSE(a->Close().has_value());
    // The peer sees the end of the stream.
    uint8_t buf[1 << 16];
    Result<size_t> n;
    do n = b->Read(buf);
    while (n.has_value());
    EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A connection costs its socket alone until a call waits on it: the relay and the listeners hold
// a thousand links that are read by readiness, and each would cost three descriptors otherwise.
TEST(Net, AConnectionHoldsAWakeUpOnlyOnceACallWaits) {
  constexpr int kPairs = 32;
  const int before = OpenDescriptors();
  std::vector<std::pair<ConnPtr, ConnPtr>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto p = SocketPair();
    ASSERT_TRUE(p);
    pairs.emplace_back(p->first, p->second);
  }
  EXPECT_EQ(OpenDescriptors() - before, 2 * kPairs);
  // A look before parking makes none either.
  auto* r = AsReadReadiness(*pairs[0].first);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->AwaitReadable(5ms));
  EXPECT_EQ(OpenDescriptors() - before, 2 * kPairs);
  // A read that waits makes the readers' one.
  ASSERT_TRUE(pairs[0].first->SetReadDeadline(SteadyClock::now() + 5ms));
  uint8_t buf[4];
  EXPECT_FALSE(pairs[0].first->Read(buf).has_value());
  EXPECT_EQ(OpenDescriptors() - before, 2 * kPairs + 1);
  pairs.clear();
  EXPECT_EQ(OpenDescriptors(), before);
}

// Makes every later eventfd of the calling thread fail as a process without descriptors left
// sees it (EMFILE). The rest of the process is untouched: running out for real would also take
// the pipes that the sanitizers' own checks make, and they would report a fault of their own.
bool ThisThreadCannotMakeEventFds() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A read on a thread of its own that can make no wake-up, let go when the test says.
class ReadWithoutWakeUps {
 public:
  explicit ReadWithoutWakeUps(Conn& c)
      : thread_([this, &c] {
          filtered_ = ThisThreadCannotMakeEventFds();
          started_.count_down();
          go_.wait();
          if (filtered_) result_ = c.Read(buf_);
        }) {
    started_.wait();
  }
  ~ReadWithoutWakeUps() {
    Go();  // a case that ended early still lets its thread finish
    if (thread_.joinable()) thread_.join();
  }
  bool Filtered() const { return filtered_; }
  void Go() {
    if (let_go_) return;  // a latch counted down past zero is undefined
    let_go_ = true;
    go_.count_down();
  }
  Result<size_t> Join() {
    thread_.join();
    return result_;
  }

 private:
  std::latch started_{1}, go_{1};
  bool filtered_ = false;
  bool let_go_ = false;  // the test's thread only
  uint8_t buf_[16]{};
  Result<size_t> result_ = 0;
  std::thread thread_;
};

// Out of descriptors, a waiter gets no wake-up of its own; the close and a moved deadline still
// reach it, a little later.
TEST(Net, AWaiterWithoutAWakeUpStillSeesTheCloseAndItsDeadline) {
  for (auto& [name, make] : Pairs()) {
    SCOPED_TRACE(name);
    auto [a, b] = make();
    ReadWithoutWakeUps timed(*a), closed(*a);
    if (!timed.Filtered() || !closed.Filtered()) GTEST_SKIP() << "no system call filter here";
    timed.Go();
    std::this_thread::sleep_for(20ms);  // let it block first; the result holds either way
    ASSERT_TRUE(a->SetReadDeadline(SteadyClock::now() + 10ms));
    auto timed_out = timed.Join();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().Is(ErrTimeout)) << timed_out.error().Message();
    ASSERT_TRUE(a->SetReadDeadline(kNoDeadline));
    closed.Go();
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(a->Close());
    auto ended = closed.Join();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().Is(ErrClosed)) << ended.error().Message();
  }
}

TEST(Net, CloseWriteLetsThePeerReadEndWhileReadingGoesOn) {
  auto [a, b] = TcpPair();
  auto* sa = dynamic_cast<SocketConn*>(a.get());
  ASSERT_TRUE(sa->CloseWrite());
  uint8_t buf[4];
  auto r = b->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEOF));
  ASSERT_TRUE(b->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ok"), 2)));
  ASSERT_TRUE(ReadFull(*a, std::span<uint8_t>(buf, 2)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ok");
}

TEST(Net, DialFailuresReadLikeTheSystem) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  ASSERT_TRUE((*ln)->Close());
  auto r = DialTCP(Background(), addr, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(r.error().Errno(), ECONNREFUSED);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto c = DialTCP(ctx, "127.0.0.1:1", 2s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrCanceled));

  auto bad = DialTCP(Background(), "127.0.0.1", 2s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  auto busy = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  auto again = ListenTCP((*busy)->Addr());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp " + (*busy)->Addr() + ": bind: address already in use");
}

TEST(Net, ListenerCloseWakesAccept) {
  auto ln = ListenTCP(":0");
  ASSERT_TRUE(ln);
  EXPECT_NE((*ln)->Port(), 0);
  Result<ConnPtr> r;
  std::thread t([&] { r = (*ln)->Accept(); });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*ln)->Close());
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST(Net, UdpRoundTripAndReadDeadline) {
  auto a = ListenUDP("127.0.0.1:0");
  auto b = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  auto to = SockAddr::Parse((*b)->LocalAddr());
  ASSERT_TRUE(to);
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE((*a)->WriteTo(msg, *to));
  uint8_t buf[64];
  SockAddr from;
  auto n = (*b)->ReadFrom(buf, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from.String(), (*a)->LocalAddr());
  ASSERT_TRUE((*b)->SetReadDeadline(SteadyClock::now() + 10ms));
  auto t = (*b)->ReadFrom(buf, &from);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrTimeout));
}

// The IPv6 wildcard listens for both families on one socket; an IPv4 sender reads as the IPv4
// address it wrote from, equal to that address parsed, and is answered through it.
TEST(Net, WildcardListenersTakeBothFamilies) {
  for (const char* any : {"[::]:0", ":0"}) {
    auto srv = ListenUDP(any);
    ASSERT_TRUE(srv) << srv.error().Message();
    const uint16_t port = (*srv)->LocalPort();
    for (const char* host : {"127.0.0.1", "::1"}) {
      auto cli = ListenUDP(JoinHostPort(host, "0"));
      ASSERT_TRUE(cli) << host;
      const uint8_t msg[] = {7};
      ASSERT_TRUE((*cli)->WriteTo(msg, *SockAddr::FromIP(host, port))) << any << " " << host;
      uint8_t buf[8];
      SockAddr from;
      ASSERT_TRUE((*srv)->ReadFrom(buf, &from)) << any << " " << host;
      auto sent = SockAddr::Parse((*cli)->LocalAddr());
      ASSERT_TRUE(sent);
      EXPECT_TRUE(from == *sent) << any << ": " << from.String() << " family " << from.Family();
      ASSERT_TRUE((*srv)->WriteTo(msg, from));
      ASSERT_TRUE((*cli)->ReadFrom(buf, nullptr));
    }
    auto tcp = ListenTCP(any);
    ASSERT_TRUE(tcp);
    for (const char* host : {"127.0.0.1", "::1"}) {
      auto c = DialTCP(Background(), JoinHostPort(host, std::to_string((*tcp)->Port())), 2s);
      ASSERT_TRUE(c) << any << " " << host << ": " << c.error().Message();
      auto in = (*tcp)->Accept();
      ASSERT_TRUE(in);
      EXPECT_EQ((*in)->RemoteAddr(), (*c)->LocalAddr());
    }
  }
}

TEST(Net, SockAddrParsesAndCompares) {
  auto v4 = SockAddr::Parse("10.0.0.1:53");
  auto v6 = SockAddr::Parse("[fe80::1]:53");
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(v4->String(), "10.0.0.1:53");
  EXPECT_EQ(v6->String(), "[fe80::1]:53");
  EXPECT_TRUE(*v4 == *SockAddr::Parse("10.0.0.1:53"));
  EXPECT_FALSE(*v4 == *SockAddr::Parse("10.0.0.1:54"));
  EXPECT_EQ(v4->Hash(), SockAddr::Parse("10.0.0.1:53")->Hash());
  EXPECT_FALSE(SockAddr::Parse("host:53").has_value());
  EXPECT_FALSE(SockAddr::Parse("1.2.3.4:70000").has_value());
}


// A reader parked on a socket is called back for bytes, for the end of the stream and for the
// close, whichever comes; after the close a request is answered at once.
TEST(SocketConn, NotifyReadableCallsBackForBytesTheEndAndTheClose) {
  struct Case {
    std::string name;
    std::function<void(SocketConn& self, SocketConn& peer)> act;
    bool read_gets_bytes;
  };
  const std::vector<Case> cases = {
      {"bytes", [](SocketConn&, SocketConn& peer) { ASSERT_TRUE(peer.Write(std::span(reinterpret_cast<const uint8_t*>("x"), 1))); }, true},
      {"end of stream", [](SocketConn&, SocketConn& peer) { (void)peer.Close(); }, false},
      {"closed here", [](SocketConn& self, SocketConn&) { (void)self.Close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = SocketPair();
    ASSERT_TRUE(p.has_value());
    auto called = std::make_shared<std::atomic<int>>(0);
    std::function<void()> fn = [called] { ++*called; };
    ASSERT_TRUE(p->first->NotifyReadable(fn));
    // A moved deadline wakes readers; it is not a byte to read.
    ASSERT_TRUE(p->first->SetReadDeadline(kNoDeadline));
    EXPECT_FALSE(p->first->AwaitReadable(1ms));
    EXPECT_FALSE(p->first->AwaitReadable(1ms));
    EXPECT_EQ(called->load(), 0);
    c.act(*p->first, *p->second);
    ASSERT_TRUE(Eventually([&] { return called->load() == 1; }));
    EXPECT_TRUE(p->first->AwaitReadable(1ms));
    uint8_t b;
    auto r = p->first->ReadReady(std::span(&b, 1));
    EXPECT_EQ(r.has_value() && r->has_value(), c.read_gets_bytes);
  }
  auto p = SocketPair();
  ASSERT_TRUE(p.has_value());
  (void)p->first->Close();
  bool at_once = false;
  std::function<void()> fn = [&] { at_once = true; };
  EXPECT_TRUE(p->first->NotifyReadable(fn));
  EXPECT_TRUE(at_once);
}

}  // namespace
}  // namespace base
