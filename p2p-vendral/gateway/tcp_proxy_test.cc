#include "p2p-vendral/gateway/tcp_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/gateway/test_member.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/threads.h"

extern "C" {
#include "lwip/tcpip.h"
}

namespace vendral::gateway {
namespace {

using testing::kACK;
using testsupport::Eventually;
using testsupport::LogCapture;
using testing::kFIN;
using testing::kLAN;
using testing::kRST;
using testing::kSYN;
using testing::MemberTCP;
using testing::PacketLog;
using testing::ParseTCP;

const IPv4 kMember{10, 26, 0, 2};

// A LAN port whose connects hang until the dial's time-out: a listener that never accepts and
// whose queue is full drops further SYNs.
class HangingPort {
 public:
  HangingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
  }
  ~HangingPort() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

// Accepts every connection and keeps it until the end.
struct Acceptor {
  explicit Acceptor(std::shared_ptr<base::TCPListener> l) : l(std::move(l)) {
    t = std::thread([this] {
      for (;;) {
        auto c = this->l->AcceptSocket();
        if (!c) return;
        base::MutexLock lk(mu);
        conns.push_back(*c);
      }
    });
  }
  ~Acceptor() {
    (void)l->Close();
    t.join();
  }
  size_t Count() {
    base::MutexLock lk(mu);
    return conns.size();
  }
  std::shared_ptr<base::TCPListener> l;
  base::Mutex mu;
  std::vector<std::shared_ptr<base::SocketConn>> conns;
  std::thread t;
};

class TCPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(TCPProxyOptions opts) {
    if (proxy_) proxy_->Close();
    auto p = TCPProxy::NewTCPProxy(logger::NewLogger("controller"), [this](std::span<const uint8_t> b) { out_.Add(b); },
                                   opts);
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  MemberTCP Member(uint16_t sport, uint16_t dport, IPv4 dst = kLAN) {
    return MemberTCP([this](std::span<const uint8_t> b) { proxy_->HandleIPv4(b); }, out_, kMember, sport, dst, dport);
  }
  std::shared_ptr<base::TCPListener> Listen() {
    auto l = base::ListenTCP("127.0.0.2:0");
    EXPECT_TRUE(l);
    return *l;
  }
  LogCapture logs_{"debug"};
  PacketLog out_;
  std::unique_ptr<TCPProxy> proxy_;
};

TEST_F(TCPProxyTest, BridgesDataBothWaysWithHalfClose) {
  auto l = Listen();
  uint16_t port = l->Port();
  std::shared_ptr<base::SocketConn> lan;
  std::thread acc([&] {
    auto c = l->AcceptSocket();
    ASSERT_TRUE(c);
    lan = *c;
  });
  auto m = Member(40000, port);
  ASSERT_TRUE(m.Connect()) << int(m.last_flags);
  acc.join();
  ASSERT_TRUE(lan);

  const std::string hello = "hello from the member";
  m.Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  std::vector<uint8_t> buf(hello.size());
  ASSERT_TRUE(base::ReadFull(*lan, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), hello);

  // The member closes its side: the LAN host reads the end of the stream and can still send.
  m.CloseWrite();
  uint8_t one;
  auto r = lan->Read({&one, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF));
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  ASSERT_TRUE(lan->Write(big));
  ASSERT_TRUE(lan->CloseWrite());
  auto got = m.Read(big.size() + 1);
  EXPECT_EQ(got, big);
  EXPECT_TRUE(m.fin);
  EXPECT_FALSE(m.reset);
  EXPECT_TRUE(Eventually([&] { return proxy_->Bridges() == 0; }));
}

TEST_F(TCPProxyTest, ConcurrentConnectionsEachGetTheirOwnBytes) {
  auto l = Listen();
  std::vector<std::thread> echoes;
  base::Mutex echoes_mu;
  std::thread acc([&] {
    for (;;) {
      auto c = l->AcceptSocket();
      if (!c) return;
      base::MutexLock lk(echoes_mu);
      echoes.emplace_back([c = *c] {
        std::vector<uint8_t> b(4096);
        for (;;) {
          auto r = c->Read(b);
          if (!r || !c->Write({b.data(), *r})) break;
        }
        (void)c->CloseWrite();
      });
    }
  });
  constexpr int kConns = 16;
  std::vector<std::thread> members;
  std::atomic<int> ok{0};
  for (int i = 0; i < kConns; ++i) {
    members.emplace_back([&, i] {
      auto m = Member(static_cast<uint16_t>(41000 + i), l->Port());
      if (!m.Connect()) return;
      std::vector<uint8_t> data(1000 + static_cast<size_t>(i) * 37);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 13 + static_cast<size_t>(i));
      m.Write(data);
      m.CloseWrite();
      auto got = m.Read(data.size() + 1);
      if (got == data && m.fin) ++ok;
    });
  }
  for (auto& t : members) t.join();
  EXPECT_EQ(ok, kConns);
  EXPECT_TRUE(Eventually([&] { return proxy_->Bridges() == 0; }));
  (void)l->Close();
  acc.join();
  for (auto& t : echoes) t.join();
}

TEST_F(TCPProxyTest, AnswersCarryTheLANHostAsSource) {
  auto l = Listen();
  std::thread acc([&] { (void)l->AcceptSocket(); });
  auto m = Member(40001, l->Port());
  m.SendSYN();
  std::vector<uint8_t> st;
  auto t = m.Next(st);
  acc.join();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flags & (kSYN | kACK), kSYN | kACK);
  EXPECT_EQ(t->src, kLAN);
  EXPECT_EQ(t->sport, l->Port());
  EXPECT_EQ(t->dst, kMember);
  EXPECT_EQ(t->dport, 40001);
  EXPECT_TRUE(ChecksumValid({st.data(), 20}));
  EXPECT_EQ(TransportChecksum(t->src, t->dst, kProtoTCP, {st.data() + 20, st.size() - 20}), 0);
}

TEST_F(TCPProxyTest, RefusedPortAnswersResetAndLogsOncePerDestination) {
  auto l = Listen();
  uint16_t closed = l->Port();
  (void)l->Close();
  for (uint16_t sport : {40010, 40011}) {
    auto m = Member(sport, closed);
    EXPECT_FALSE(m.Connect());
    EXPECT_EQ(m.last_flags, kRST | kACK);
  }
  auto lines = logs_.Lines("Gateway TCP LAN dial failed:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("src=10.26.0.2:40010 dst=127.0.0.2:{} err=", closed)), std::string::npos)
      << lines[0];
  EXPECT_EQ(proxy_->InFlight(), 0u);
}

TEST_F(TCPProxyTest, LANDialTimesOutWithReset) {
  Start({.dial_timeout = std::chrono::milliseconds(300)});
  HangingPort hanging;
  auto m = Member(40060, hanging.port);
  EXPECT_FALSE(m.Connect());
  EXPECT_EQ(m.last_flags, kRST | kACK);
  EXPECT_EQ(logs_.Count("Gateway TCP LAN dial failed: src=10.26.0.2:40060"), 1);
}

// A member's connection rate never becomes a thread rate: dials in progress and open bridges
// are sockets on the readiness loops, and the bridges still carry bytes both ways.
TEST_F(TCPProxyTest, ManyConnectionsKeepTheThreadsBounded) {
  Acceptor lan(Listen());
  HangingPort hanging;
  {
    auto warm = Member(39999, lan.l->Port());  // the shared loops and the stack are up
    ASSERT_TRUE(warm.Connect());
  }
  const int before = testsupport::ThreadCount();
  constexpr int kDials = 100, kBridges = 100;
  for (int i = 0; i < kDials; ++i) Member(static_cast<uint16_t>(42000 + i), hanging.port).SendSYN();
  std::vector<MemberTCP> members;
  for (int i = 0; i < kBridges; ++i) {
    members.push_back(Member(static_cast<uint16_t>(43000 + i), lan.l->Port()));
    ASSERT_TRUE(members.back().Connect()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return lan.Count() == kBridges + 1; }));
  EXPECT_TRUE(Eventually([&] { return proxy_->InFlight() == size_t{kDials}; })) << proxy_->InFlight();
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount() <= before + 16; }))
      << "before " << before << ", now " << testsupport::ThreadNames();
  // Each bridge still carries its own bytes: the member's to the LAN host and back.
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  for (auto& m : members) m.Write(ping);
  base::MutexLock lk(lan.mu);
  for (size_t i = 1; i < lan.conns.size(); ++i) {
    uint8_t got[4];
    ASSERT_TRUE(base::ReadFull(*lan.conns[i], got)) << i;
    ASSERT_TRUE(lan.conns[i]->Write(got));
  }
  for (auto& m : members) EXPECT_EQ(m.Read(4), std::vector<uint8_t>(ping, ping + 4));
}

// Connections are capped per member and in all: a SYN beyond either is reset (one log line),
// a member that waits for its dials retransmits; once a connection ends the next is served.
TEST_F(TCPProxyTest, ConnectionsBeyondTheCapsAreRefusedUntilOneEnds) {
  Start({.max_requests_per_member = 1, .max_bridges = 3, .max_bridges_per_member = 2});
  Acceptor lan(Listen());
  const uint16_t port = lan.l->Port();
  const IPv4 kOther{10, 26, 0, 3}, kThird{10, 26, 0, 4};
  auto from = [&](IPv4 src, uint16_t sport, uint16_t dport) {
    return MemberTCP([this](std::span<const uint8_t> b) { proxy_->HandleIPv4(b); }, out_, src, sport, kLAN, dport);
  };
  std::vector<MemberTCP> open;
  struct Step {
    IPv4 src;
    uint16_t sport;
    bool served;
  } steps[] = {
      {kMember, 44000, true}, {kMember, 44001, true},
      {kMember, 44002, false},  // the member's share
      {kOther, 44000, true},
      {kThird, 44000, false},  // all of them
  };
  for (const auto& st : steps) {
    auto m = from(st.src, st.sport, port);
    EXPECT_EQ(m.Connect(), st.served) << IPv4Text(st.src) << ":" << st.sport;
    if (st.served) {
      open.push_back(std::move(m));
    } else {
      EXPECT_EQ(m.last_flags, kRST | kACK) << IPv4Text(st.src) << ":" << st.sport;
    }
  }
  EXPECT_EQ(proxy_->Bridges(), 3u);
  EXPECT_EQ(logs_.Count("Gateway TCP flow refused: src=10.26.0.2 dst=127.0.0.2 reason=connections at their cap "
                        "refused=1"),
            1);

  // The member resets one of its connections: its next one is served.
  proxy_->HandleIPv4(testing::BuildTCP(kMember, kLAN, 44000, port, open[0].iss_ + 1, 0, kRST));
  ASSERT_TRUE(Eventually([&] { return proxy_->Bridges() == 2; }));
  EXPECT_TRUE(from(kMember, 44003, port).Connect());

  // One dial at a time per member: its second SYN gets nothing (it retransmits), another
  // member's is dialled.
  Start({.max_requests_per_member = 1});
  HangingPort hanging;
  from(kMember, 45000, hanging.port).SendSYN();
  from(kMember, 45001, hanging.port).SendSYN();
  from(kOther, 45000, hanging.port).SendSYN();
  EXPECT_TRUE(Eventually([&] { return proxy_->InFlight() == 2; }));
  std::vector<uint8_t> st;
  EXPECT_FALSE(from(kMember, 45001, hanging.port).Next(st, std::chrono::milliseconds(0)));
}

TEST_F(TCPProxyTest, InFlightRequestsAreCapped) {
  Start({.max_requests = 2});
  auto l = Listen();
  std::vector<std::shared_ptr<base::SocketConn>> accepted;
  std::thread acc([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = l->AcceptSocket();
      if (!c) return;
      accepted.push_back(*c);
    }
  });
  auto m1 = Member(40020, l->Port());
  auto m2 = Member(40021, l->Port());
  auto m3 = Member(40022, l->Port());
  m1.SendSYN();
  m2.SendSYN();
  m3.SendSYN();
  struct Joiner {
    std::shared_ptr<base::TCPListener> l;
    std::thread& t;
    ~Joiner() {
      (void)l->Close();
      t.join();
    }
  } joiner{l, acc};
  std::vector<uint8_t> st;
  auto t1 = m1.Next(st);
  ASSERT_TRUE(t1);
  uint32_t server_iss = t1->seq;
  ASSERT_TRUE(m2.Next(st));
  // A segment without a connection is answered with a reset; packets are taken in order, so
  // once it is answered the third SYN has been dealt with.
  auto probe = testing::BuildTCP(kMember, kLAN, 40099, l->Port(), 1, 1, kACK);
  proxy_->HandleIPv4(probe);
  auto rst = out_.Take([](const std::vector<uint8_t>& v) {
    auto t = ParseTCP(v);
    return t && t->dport == 40099;
  });
  ASSERT_TRUE(rst);
  EXPECT_TRUE(ParseTCP(*rst)->flags & kRST);
  EXPECT_EQ(proxy_->InFlight(), 2u);
  EXPECT_FALSE(m3.Next(st, std::chrono::milliseconds(0)));

  // Completing one handshake frees a place; the retransmitted SYN then gets its answer.
  proxy_->HandleIPv4(testing::BuildTCP(kMember, kLAN, 40020, l->Port(), m1.iss_ + 1, server_iss + 1, kACK));
  ASSERT_TRUE(Eventually([&] { return proxy_->InFlight() == 1; }));
  m3.SendSYN();
  auto t = m3.Next(st);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flags & (kSYN | kACK), kSYN | kACK);
  proxy_->Close();
}

TEST_F(TCPProxyTest, CloseEndsIdleBridges) {
  auto l = Listen();
  std::shared_ptr<base::SocketConn> lan;
  std::thread acc([&] {
    auto c = l->AcceptSocket();
    if (c) lan = *c;
  });
  auto m = Member(40030, l->Port());
  ASSERT_TRUE(m.Connect());
  acc.join();
  ASSERT_TRUE(Eventually([&] { return proxy_->Bridges() == 1; }));
  proxy_->Close();  // returns although neither side ever closes
  EXPECT_EQ(proxy_->Bridges(), 0u);
  uint8_t b;
  EXPECT_FALSE(lan->Read({&b, 1}));
}

TEST_F(TCPProxyTest, MemberResetEndsTheBridge) {
  auto l = Listen();
  std::shared_ptr<base::SocketConn> lan;
  std::thread acc([&] {
    auto c = l->AcceptSocket();
    if (c) lan = *c;
  });
  auto m = Member(40035, l->Port());
  ASSERT_TRUE(m.Connect());
  acc.join();
  ASSERT_TRUE(Eventually([&] { return proxy_->Bridges() == 1; }));
  proxy_->HandleIPv4(testing::BuildTCP(kMember, kLAN, 40035, l->Port(), m.iss_ + 1, 0, kRST));
  // The LAN host stays idle and never closes: the bridge ends all the same.
  EXPECT_TRUE(Eventually([&] { return proxy_->Bridges() == 0; }));
  uint8_t b;
  auto r = lan->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF));
}

// A full queue drops; a burst of drops is one warning a second for each kind, each carrying how
// many were dropped since the one before.
TEST_F(TCPProxyTest, FullInboundQueueDropsWithWarning) {
  base::FakeClock clock;
  Start({.inbound_queue = 4, .clock = &clock});
  // Holding the stack's lock stalls the inject task on the first packet it takes.
  sys_lock_tcpip_core();
  auto full = testing::BuildTCP(kMember, kLAN, 40040, 9, 7, 7, kACK);
  proxy_->HandleIPv4(full);
  bool stalled = Eventually([&] { return proxy_->Queued() == 0; });
  for (int i = 0; i < 7; ++i) proxy_->HandleIPv4(full);  // four fit, three are dropped
  std::vector<uint8_t> short_pkt(30, 0x45);
  for (int i = 0; i < 2; ++i) proxy_->HandleIPv4(short_pkt);
  clock.Advance(std::chrono::seconds(1));
  proxy_->HandleIPv4(full);
  sys_unlock_tcpip_core();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(logs_.Lines("Gateway TCP inbound queue full, dropping packet: "),
            (std::vector<std::string>{"Gateway TCP inbound queue full, dropping packet: src=10.26.0.2:40040 "
                                      "dst=127.0.0.2:9 flags=0x10 bytes=40 queue=4/4 drops=1",
                                      "Gateway TCP inbound queue full, dropping packet: src=10.26.0.2:40040 "
                                      "dst=127.0.0.2:9 flags=0x10 bytes=40 queue=4/4 drops=3"}));
  EXPECT_EQ(logs_.Lines("Gateway TCP inbound queue full, dropping malformed packet: "),
            (std::vector<std::string>{
                "Gateway TCP inbound queue full, dropping malformed packet: bytes=30 queue=4/4 drops=1"}));
}

TEST_F(TCPProxyTest, ProxiesAreKeptApart) {
  PacketLog other_out;
  auto other = TCPProxy::NewTCPProxy(logger::NewLogger("controller"),
                                     [&](std::span<const uint8_t> b) { other_out.Add(b); });
  ASSERT_TRUE(other);
  auto l = Listen();
  std::shared_ptr<base::SocketConn> lan;
  std::thread acc([&] {
    auto c = l->AcceptSocket();
    if (c) lan = *c;
  });
  auto m = Member(40050, l->Port());
  ASSERT_TRUE(m.Connect());
  acc.join();
  ASSERT_TRUE(lan);
  ASSERT_TRUE(Eventually([&] { return proxy_->Bridges() == 1; }));
  // The same four-tuple offered to the other proxy is no connection of its own: it resets it
  // through its own callback and leaves the first proxy's connection alone.
  (*other)->HandleIPv4(testing::BuildTCP(kMember, kLAN, 40050, l->Port(), m.iss_ + 1, 0, kACK));
  auto r = other_out.Take([](const std::vector<uint8_t>& v) { return ParseTCP(v).has_value(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(ParseTCP(*r)->flags & kRST);
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  m.Write(ping);
  uint8_t got[4];
  ASSERT_TRUE(base::ReadFull(*lan, got));
  EXPECT_EQ(proxy_->Bridges(), 1u);
  EXPECT_FALSE(out_.Any([](const std::vector<uint8_t>& v) {
    auto t = ParseTCP(v);
    return t && (t->flags & kRST);
  }));
  (*other)->Close();
}

}  // namespace
}  // namespace vendral::gateway
