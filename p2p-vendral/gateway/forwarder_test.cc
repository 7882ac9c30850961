#include "p2p-vendral/gateway/forwarder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/gateway/test_member.h"
#include "p2p-vendral/routing/router.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/threads.h"

namespace vendral::gateway {
namespace {

using testsupport::Eventually;
using testsupport::LogCapture;
using testing::kLAN;
using testing::PacketLog;

const IPv4 kMemberA{10, 26, 0, 2};
const IPv4 kMemberB{10, 27, 0, 2};

// The connection manager's sending side: records what the gateway sends to which peer.
class RecordingSender : public PeerSender {
 public:
  base::Status SendZeroCopy(const std::string& peer, std::span<const uint8_t> buf, size_t off, size_t len) override {
    std::vector<uint8_t> p(len + 1);
    p[0] = PeerTag(peer);
    std::copy(buf.begin() + static_cast<ptrdiff_t>(off), buf.begin() + static_cast<ptrdiff_t>(off + len), p.begin() + 1);
    single.Add(p);
    return base::Ok();
  }
  base::Status SendBatch(const std::string& peer, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t>, std::span<const size_t> lens) override {
    base::ReleasableLock lk(mu_);
    batches.emplace_back(peer, bufs.size());
    for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(bufs[i].size(), lens[i]);
    ++calls_;
    cv_.notify_all();
    cv_.Wait(mu_, [&] { return !hold_; });
    lk.Unlock();
    for (auto b : bufs) batched.Add(b);
    return base::Ok();
  }
  static uint8_t PeerTag(const std::string& peer) { return peer == "peerA" ? 'A' : peer == "peerB" ? 'B' : '?'; }
  void Hold(bool on) {
    base::MutexLock lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool WaitCalls(int n) {
    base::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  int Calls() {
    base::MutexLock lk(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, size_t>> Batches() {
    base::MutexLock lk(mu_);
    return batches;
  }

  PacketLog single;   // peer tag byte, then the packet
  PacketLog batched;  // TCP answers
  std::vector<std::pair<std::string, size_t>> batches;

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ = false;
  int calls_ = 0;
};

std::vector<uint8_t> UDP(IPv4 src, uint16_t sport, IPv4 dst, uint16_t dport, std::string_view payload) {
  return BuildUDPPacket(src, dst, sport, dport,
                        std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// An echo request from `src` to the LAN host. One with a wrong checksum is one the host drops
// without a reply: its request waits for the whole time-out.
std::vector<uint8_t> Echo(IPv4 src, uint16_t id, uint16_t seq, bool answered = true) {
  std::vector<uint8_t> m{8, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
  PutBe16(&m[4], id);
  PutBe16(&m[6], seq);
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2) sum += Be16(&m[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  PutBe16(&m[2], static_cast<uint16_t>(~sum + (answered ? 0 : 1)));
  return BuildIPPacket(src, kLAN, kProtoICMP, m);
}

bool EchoReplyFor(const std::vector<uint8_t>& v, IPv4 member, uint16_t seq) {
  return v.size() == 1 + 20 + 12 && ReadIPv4(&v[1 + 16]) == member && v[1 + 20] == 0 && Be16(&v[1 + 26]) == seq;
}

// Threads beyond those the process had before a burst that a fixed set of tasks may add.
constexpr int kThreadSlack = 16;

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = routing::Router::NewRouter();
    ASSERT_TRUE(router_->AddRoute(*base::IPPrefix::Parse("10.26.0.0/24"), "peerA"));
    ASSERT_TRUE(router_->AddRoute(*base::IPPrefix::Parse("10.27.0.0/24"), "peerB"));
    sender_ = std::make_shared<RecordingSender>();
  }
  void TearDown() override {
    sender_->Hold(false);
    if (fw_) (void)fw_->Close();
  }
  void Make(std::vector<config::RouteConfig> routes = {{"127.0.0.0/8", 0}}, GatewayOptions opts = {}) {
    fw_ = GatewayForwarder::NewGatewayForwarder(logger::NewLogger("controller"), routes, router_, sender_, clock_, opts);
  }
  bool Offer(const std::vector<uint8_t>& pkt) {
    // As the controller hands it over: a pool buffer with 16 bytes of headroom.
    std::vector<uint8_t> buf(16 + pkt.size() + 8, 0xee);
    std::copy(pkt.begin(), pkt.end(), buf.begin() + 16);
    return fw_->Intercept(buf, 16, pkt.size());
  }
  // A raw ICMP socket sees every echo reply of its network namespace, so a copy of this suite
  // running beside it on the host's loopback would answer into this one's table. The calling
  // test moves to a namespace of its own with only a loopback (each test runs in a process of
  // its own); false without the rights for that or for raw sockets.
  bool OwnLoopbackWithRawICMP() {
    if (!testsupport::CanUseNamespaces()) return false;
    own_ns_ = std::make_unique<testsupport::NetNs>("gwicmp");
    if (!own_ns_->ok() || !own_ns_->Enter()) return false;
    int probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) return false;
    ::close(probe);
    return true;
  }
  std::unique_ptr<testsupport::NetNs> own_ns_;
  LogCapture logs_{"debug"};
  base::FakeClock clock_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<RecordingSender> sender_;
  std::shared_ptr<GatewayForwarder> fw_;
};

// A UDP echo server on the loopback's LAN address.
struct EchoServer {
  EchoServer() {
    auto c = base::ListenUDP("127.0.0.2:0");
    EXPECT_TRUE(c);
    conn = *c;
    port = conn->LocalPort();
    t = std::thread([this] {
      std::vector<uint8_t> b(65536);
      for (;;) {
        base::SockAddr from;
        auto r = conn->ReadFrom(b, &from);
        if (!r) return;
        {
          base::MutexLock lk(mu);
          peers.push_back(from);
        }
        if (echo) (void)conn->WriteTo({b.data(), *r}, from);
      }
    });
  }
  ~EchoServer() {
    (void)conn->Close();
    t.join();
  }
  std::shared_ptr<base::UDPConn> conn;
  uint16_t port = 0;
  std::atomic<bool> echo{true};
  base::Mutex mu;
  std::vector<base::SockAddr> peers;
  std::thread t;
};

TEST_F(ForwarderTest, InterceptsOnlyIPv4ForTheLANButNotForTheNodeItself) {
  Make({{"127.0.0.0/8", 0}, {"10.0.0.0/33", 0}});
  EXPECT_EQ(logs_.Count("Invalid local_route CIDR: 10.0.0.0/33"), 1);
  ASSERT_TRUE(fw_->Start());
  EXPECT_EQ(logs_.Count("GatewayForwarder started"), 1);

  auto gre = BuildIPPacket(kMemberA, kLAN, 47, std::vector<uint8_t>(8));
  auto udp_short_len = UDP(kMemberA, 5000, kLAN, 9, "x");
  PutBe16(&udp_short_len[24], 7);
  auto udp_long_len = UDP(kMemberA, 5000, kLAN, 9, "x");
  PutBe16(&udp_long_len[24], 200);
  auto v6 = std::vector<uint8_t>(40, 0);
  v6[0] = 0x60;
  auto echo_reply = BuildIPPacket(kMemberA, kLAN, kProtoICMP, std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 1});
  auto unreachable = BuildIPPacket(kMemberA, kLAN, kProtoICMP, std::vector<uint8_t>{3, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool taken;
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(19, 0x45), false},
      {"IPv6", v6, false},
      {"own address", UDP(kMemberA, 5000, IPv4{127, 0, 0, 1}, 9, "x"), false},
      {"outside the routes", UDP(kMemberA, 5000, IPv4{192, 168, 2, 1}, 9, "x"), false},
      {"GRE to the LAN", gre, true},
      {"UDP length 7", udp_short_len, true},
      {"UDP length beyond the packet", udp_long_len, true},
      {"echo reply towards the LAN", echo_reply, true},
      {"unreachable towards the LAN", unreachable, true},
  };
  for (auto& c : cases) EXPECT_EQ(Offer(c.pkt), c.taken) << c.name;
  EXPECT_EQ(logs_.Count("GatewayForwarder skip non-IPv4: version=6"), 1);
  EXPECT_EQ(logs_.Count("Unsupported protocol: proto=47, dropping"), 1);
  EXPECT_EQ(fw_->UDPFlows(), 0u);  // malformed UDP is dropped before a flow exists
  EXPECT_EQ(logs_.Count("Gateway UDP"), 0);

  ASSERT_TRUE(fw_->Close());
  EXPECT_FALSE(Offer(UDP(kMemberA, 5000, kLAN, 9, "x")));  // after Close: not taken
}

TEST_F(ForwarderTest, UDPFlowsShareASocketPerFiveTupleAndRepliesAreBuiltForTheMember) {
  Make();
  ASSERT_TRUE(fw_->Start());
  EchoServer echo;
  ASSERT_TRUE(Offer(UDP(kMemberA, 5000, kLAN, echo.port, "one")));
  ASSERT_TRUE(Offer(UDP(kMemberA, 5000, kLAN, echo.port, "two")));
  EXPECT_EQ(fw_->UDPFlows(), 1u);
  ASSERT_TRUE(Offer(UDP(kMemberB, 5001, kLAN, echo.port, "three")));
  EXPECT_EQ(fw_->UDPFlows(), 2u);

  for (std::string want : {"one", "two"}) {
    auto p = sender_->single.Take([&](const std::vector<uint8_t>& v) {
      return v.size() == 1 + 28 + want.size() && std::equal(want.begin(), want.end(), v.begin() + 29);
    });
    ASSERT_TRUE(p) << want;
    EXPECT_EQ((*p)[0], 'A');
    std::span<const uint8_t> pkt(p->data() + 1, p->size() - 1);
    EXPECT_EQ(pkt[0], 0x45);
    EXPECT_EQ(Be16(&pkt[2]), pkt.size());
    EXPECT_EQ(Be16(&pkt[4]), 0);
    EXPECT_EQ(Be16(&pkt[6]), 0x4000);
    EXPECT_EQ(pkt[8], 64);
    EXPECT_EQ(pkt[9], kProtoUDP);
    EXPECT_EQ(ReadIPv4(&pkt[12]), kLAN);
    EXPECT_EQ(ReadIPv4(&pkt[16]), kMemberA);
    EXPECT_TRUE(ChecksumValid(pkt.subspan(0, 20)));
    EXPECT_EQ(Be16(&pkt[20]), echo.port);
    EXPECT_EQ(Be16(&pkt[22]), 5000);
    EXPECT_EQ(TransportChecksum(kLAN, kMemberA, kProtoUDP, pkt.subspan(20)), 0);
  }
  // The other member's answer goes to the peer that routes its address.
  auto p = sender_->single.Take([](const std::vector<uint8_t>& v) { return v.size() > 17 && v[0] == 'B'; });
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadIPv4(&(*p)[17]), kMemberB);
  base::MutexLock lk(echo.mu);
  ASSERT_EQ(echo.peers.size(), 3u);
  EXPECT_EQ(echo.peers[0], echo.peers[1]);
  EXPECT_NE(echo.peers[0], echo.peers[2]);
}

TEST_F(ForwarderTest, ReplyFromAnotherPortIsNotReceived) {
  Make();
  ASSERT_TRUE(fw_->Start());
  EchoServer echo;
  echo.echo = false;
  ASSERT_TRUE(Offer(UDP(kMemberA, 5000, kLAN, echo.port, "hi")));
  ASSERT_TRUE(Eventually([&] {
    base::MutexLock lk(echo.mu);
    return !echo.peers.empty();
  }));
  base::SockAddr flow;
  {
    base::MutexLock lk(echo.mu);
    flow = echo.peers[0];
  }
  auto stranger = base::ListenUDP("127.0.0.2:0");
  ASSERT_TRUE(stranger);
  const uint8_t wrong[] = {'w', 'r', 'o', 'n', 'g'};
  const uint8_t right[] = {'r', 'i', 'g', 'h', 't'};
  ASSERT_TRUE((*stranger)->WriteTo(wrong, flow));
  ASSERT_TRUE(echo.conn->WriteTo(right, flow));
  auto p = sender_->single.Take([](const std::vector<uint8_t>& v) { return v.size() == 1 + 28 + 5; });
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<uint8_t>(p->begin() + 29, p->end()), std::vector<uint8_t>(right, right + 5));
  EXPECT_FALSE(sender_->single.Any([](const std::vector<uint8_t>&) { return true; }));
}

TEST_F(ForwarderTest, IdleUDPFlowExpiresBetween30And60Seconds) {
  Make();
  ASSERT_TRUE(fw_->Start());
  EchoServer echo;
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  ASSERT_TRUE(Offer(UDP(kMemberA, 5000, kLAN, echo.port, "a")));
  ASSERT_TRUE(sender_->single.Take([](const std::vector<uint8_t>&) { return true; }));

  clock_.Advance(std::chrono::seconds(30));  // idle exactly 30 s: kept
  ASSERT_TRUE(Eventually([&] { return fw_->Sweeps() == 1; }));
  EXPECT_EQ(fw_->UDPFlows(), 1u);

  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  clock_.Advance(std::chrono::seconds(30));  // 60 s: gone
  ASSERT_TRUE(Eventually([&] { return fw_->Sweeps() == 2; }));
  EXPECT_EQ(fw_->UDPFlows(), 0u);
  EXPECT_TRUE(Eventually([&] { return logs_.Count("Gateway UDP session closed: src=10.26.0.2:5000") == 1; }));
  EXPECT_EQ(logs_.Count("Gateway UDP LAN read failed"), 0);  // an expiry is no failure

  // The next packet of the same flow opens a new socket.
  ASSERT_TRUE(Offer(UDP(kMemberA, 5000, kLAN, echo.port, "b")));
  ASSERT_TRUE(sender_->single.Take([](const std::vector<uint8_t>&) { return true; }));
  auto ready = logs_.Lines("Gateway UDP session ready: src=10.26.0.2:5000");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_NE(ready[0], ready[1]);  // another local port
}

// A member that opens flow after flow fills its own share and then the whole table, and is
// refused there (the flows it has keep working); nobody's flow is pushed out for it. Once flows
// end by their idle time-out, the next ones are served.
TEST_F(ForwarderTest, UDPFlowsBeyondTheCapsAreRefusedUntilOneEnds) {
  GatewayOptions opts;
  // Three members of one virtual /24: their shares are per address, never one prefix's.
  opts.max_udp_flows = 5;
  opts.max_udp_flows_per_member = 2;
  Make({{"127.0.0.0/8", 0}}, opts);
  ASSERT_TRUE(fw_->Start());
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  EchoServer echo;
  echo.echo = false;
  const IPv4 kMemberC{10, 26, 0, 3};
  auto received = [&] {
    base::MutexLock lk(echo.mu);
    return echo.peers.size();
  };
  struct Step {
    IPv4 src;
    uint16_t sport;
    size_t flows;       // after the packet
    size_t delivered;   // datagrams the LAN host has received by then
  } steps[] = {
      {kMemberA, 5000, 1, 1}, {kMemberA, 5001, 2, 2},
      {kMemberA, 5002, 2, 2},  // the member's share is taken
      {kMemberB, 5000, 3, 3}, {kMemberB, 5001, 4, 4},
      {kMemberC, 5000, 5, 5},
      {kMemberC, 5001, 5, 5},  // the whole table is taken
      {kMemberA, 5000, 5, 6},  // a flow it has goes on
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(Offer(UDP(st.src, st.sport, kLAN, echo.port, "x")));
    EXPECT_EQ(fw_->UDPFlows(), st.flows) << IPv4Text(st.src) << ":" << st.sport;
    EXPECT_TRUE(Eventually([&] { return received() == st.delivered; })) << IPv4Text(st.src) << ":" << st.sport;
  }
  EXPECT_EQ(logs_.Count("Gateway UDP flow refused: src=10.26.0.2 dst=127.0.0.2 reason=flows at their cap refused=1"),
            1);
  EXPECT_EQ(logs_.Count("Gateway UDP session closed"), 0);

  clock_.Advance(std::chrono::seconds(31));  // every flow idle beyond its time-out
  ASSERT_TRUE(Eventually([&] { return fw_->Sweeps() == 1; }));
  EXPECT_EQ(fw_->UDPFlows(), 0u);
  ASSERT_TRUE(Offer(UDP(kMemberA, 5002, kLAN, echo.port, "x")));
  ASSERT_TRUE(Offer(UDP(kMemberC, 5000, kLAN, echo.port, "x")));
  EXPECT_EQ(fw_->UDPFlows(), 2u);
  EXPECT_TRUE(Eventually([&] { return received() == 8; }));
}

// A member's packet rate never becomes a thread rate: hundreds of UDP flows are sockets on the
// readiness loops, not threads, and every answer still comes back.
TEST_F(ForwarderTest, ManyUDPFlowsKeepTheThreadsBounded) {
  Make();
  ASSERT_TRUE(fw_->Start());
  EchoServer echo;
  ASSERT_TRUE(Offer(UDP(kMemberA, 4999, kLAN, echo.port, "warm")));
  ASSERT_TRUE(sender_->single.Take([](const std::vector<uint8_t>&) { return true; }));
  const int before = testsupport::ThreadCount();
  constexpr int kFlows = 300;
  for (int i = 0; i < kFlows; ++i) ASSERT_TRUE(Offer(UDP(kMemberA, static_cast<uint16_t>(20000 + i), kLAN, echo.port, "x")));
  for (int i = 0; i < kFlows; ++i)
    ASSERT_TRUE(sender_->single.Take([](const std::vector<uint8_t>& v) { return v[0] == 'A'; })) << i;
  EXPECT_EQ(fw_->UDPFlows(), size_t{kFlows} + 1);
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount() <= before + kThreadSlack; }))
      << "before " << before << ", now " << testsupport::ThreadNames();
}

// A burst of echo requests the LAN host never answers waits in a table, not on threads, and the
// requests it does answer still get their replies meanwhile.
TEST_F(ForwarderTest, ABurstOfUnansweredEchoesKeepsTheThreadsBounded) {
  if (!OwnLoopbackWithRawICMP()) GTEST_SKIP() << "raw ICMP sockets need root and a namespace of their own";
  GatewayOptions opts;
  opts.icmp_timeout = std::chrono::seconds(60);  // the burst still waits when the test ends
  Make({{"127.0.0.0/8", 0}}, opts);
  ASSERT_TRUE(fw_->Start());
  ASSERT_TRUE(Offer(Echo(kMemberA, 7, 1)));
  ASSERT_TRUE(sender_->single.Take([](const std::vector<uint8_t>& v) { return EchoReplyFor(v, kMemberA, 1); }));
  const int before = testsupport::ThreadCount();
  // Ten members, thirty each: within each member's share of waiting requests.
  for (uint8_t m = 10; m < 20; ++m)
    for (uint16_t seq = 1; seq <= 30; ++seq) ASSERT_TRUE(Offer(Echo(IPv4{10, 26, 0, m}, 8, seq, false)));
  for (uint16_t seq = 2; seq <= 5; ++seq) ASSERT_TRUE(Offer(Echo(kMemberA, 7, seq)));
  for (uint16_t seq = 2; seq <= 5; ++seq)
    ASSERT_TRUE(sender_->single.Take([&](const std::vector<uint8_t>& v) { return EchoReplyFor(v, kMemberA, seq); }))
        << seq;
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount() <= before + kThreadSlack; }))
      << "before " << before << ", now " << testsupport::ThreadNames();
}

// Echo requests waiting for their reply are capped per member and in all; one beyond is dropped
// and logged, and once the waiting ones have timed out the next is served.
TEST_F(ForwarderTest, EchoRequestsBeyondTheCapsAreRefusedUntilOneEnds) {
  if (!OwnLoopbackWithRawICMP()) GTEST_SKIP() << "raw ICMP sockets need root and a namespace of their own";
  GatewayOptions opts;
  opts.max_echoes = 3;
  opts.max_echoes_per_member = 2;
  opts.icmp_timeout = std::chrono::seconds(2);
  Make({{"127.0.0.0/8", 0}}, opts);
  ASSERT_TRUE(fw_->Start());
  const IPv4 kMemberC{10, 26, 0, 3};
  for (auto [src, seq] : std::initializer_list<std::pair<IPv4, uint16_t>>{
           {kMemberA, 1}, {kMemberA, 2}, {kMemberA, 3} /* its share */, {kMemberB, 1}, {kMemberC, 1} /* all */})
    ASSERT_TRUE(Offer(Echo(src, 9, seq, false)));
  EXPECT_EQ(fw_->EchoesWaiting(), 3u);
  EXPECT_EQ(logs_.Count("Gateway ICMP flow refused: src=10.26.0.2 dst=127.0.0.2 reason=echo requests at their cap"),
            1);
  ASSERT_TRUE(Offer(Echo(kMemberC, 9, 2)));  // answered by the host, but refused here
  EXPECT_EQ(fw_->EchoesWaiting(), 3u);

  ASSERT_TRUE(Eventually([&] { return fw_->EchoesWaiting() == 0; }));
  EXPECT_EQ(logs_.Count("Gateway ICMP forward failed: src=10.26.0.2 dst=127.0.0.2 err=i/o timeout"), 2);
  ASSERT_TRUE(Offer(Echo(kMemberC, 9, 3)));
  EXPECT_TRUE(sender_->single.Take([&](const std::vector<uint8_t>& v) { return EchoReplyFor(v, kMemberC, 3); }));
  EXPECT_FALSE(sender_->single.Any([&](const std::vector<uint8_t>& v) { return EchoReplyFor(v, kMemberC, 2); }));
}

TEST_F(ForwarderTest, ConcurrentEchoRequestsGetTheirOwnReplies) {
  if (!OwnLoopbackWithRawICMP()) GTEST_SKIP() << "raw ICMP sockets need root and a namespace of their own";
  Make();
  ASSERT_TRUE(fw_->Start());
  for (uint16_t seq = 1; seq <= 4; ++seq) ASSERT_TRUE(Offer(Echo(kMemberA, 0x1234, seq)));
  std::set<uint16_t> seen;
  for (int i = 0; i < 4; ++i) {
    auto p = sender_->single.Take([](const std::vector<uint8_t>& v) { return v.size() == 1 + 20 + 12; });
    ASSERT_TRUE(p) << i;
    std::span<const uint8_t> pkt(p->data() + 1, p->size() - 1);
    EXPECT_EQ((*p)[0], 'A');
    EXPECT_EQ(pkt[9], kProtoICMP);
    EXPECT_EQ(pkt[8], 64);
    EXPECT_EQ(Be16(&pkt[6]), 0x4000);
    EXPECT_EQ(ReadIPv4(&pkt[12]), kLAN);
    EXPECT_EQ(ReadIPv4(&pkt[16]), kMemberA);
    EXPECT_TRUE(ChecksumValid(pkt.subspan(0, 20)));
    EXPECT_EQ(pkt[20], 0);  // echo reply
    EXPECT_EQ(Be16(&pkt[24]), 0x1234);
    seen.insert(Be16(&pkt[26]));
  }
  EXPECT_EQ(seen, (std::set<uint16_t>{1, 2, 3, 4}));
}

TEST_F(ForwarderTest, TCPAnswersAreBatchedPerPeer) {
  Make();
  ASSERT_TRUE(fw_->Start());
  auto answer = [](IPv4 dst) { return testing::BuildTCP(kLAN, dst, 80, 40000, 1, 1, testing::kACK); };
  struct Case {
    const char* name;
    std::function<IPv4(int)> dst;
    std::vector<std::pair<std::string, size_t>> want;
  };
  std::vector<std::pair<std::string, size_t>> alternating;
  for (int i = 0; i < 40; ++i) alternating.emplace_back(i % 2 ? "peerB" : "peerA", 1);
  Case cases[] = {
      {"one peer", [](int) { return kMemberA; }, {{"peerA", 32}, {"peerA", 8}}},
      {"alternating peers", [](int i) { return i % 2 ? kMemberB : kMemberA; }, alternating},
  };
  for (auto& c : cases) {
    // The first answer holds the sending task inside SendBatch while forty more queue up.
    sender_->Hold(true);
    size_t before = sender_->Batches().size();
    int calls = sender_->Calls();
    fw_->HandleTCPResponse(answer(kMemberA));
    ASSERT_TRUE(sender_->WaitCalls(calls + 1));
    for (int i = 0; i < 40; ++i) fw_->HandleTCPResponse(answer(c.dst(i)));
    sender_->Hold(false);
    ASSERT_TRUE(Eventually([&] {
      size_t n = 0;
      auto all = sender_->Batches();
      for (size_t k = before; k < all.size(); ++k) n += all[k].second;
      return n == 41;
    })) << c.name;
    auto got = sender_->Batches();
    got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(before) + 1);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ForwarderTest, TCPAnswerWithoutRouteIsDroppedAlone) {
  Make();
  ASSERT_TRUE(fw_->Start());
  sender_->Hold(true);
  fw_->HandleTCPResponse(testing::BuildTCP(kLAN, kMemberA, 80, 40000, 1, 1, testing::kACK));
  ASSERT_TRUE(sender_->WaitCalls(1));
  fw_->HandleTCPResponse(testing::BuildTCP(kLAN, kMemberA, 80, 40000, 2, 1, testing::kACK));
  fw_->HandleTCPResponse(testing::BuildTCP(kLAN, IPv4{10, 99, 0, 1}, 80, 40000, 3, 1, testing::kACK));
  fw_->HandleTCPResponse(testing::BuildTCP(kLAN, kMemberA, 80, 40000, 4, 1, testing::kACK));
  sender_->Hold(false);
  ASSERT_TRUE(sender_->WaitCalls(3));
  EXPECT_EQ(sender_->Batches(),
            (std::vector<std::pair<std::string, size_t>>{{"peerA", 1}, {"peerA", 1}, {"peerA", 1}}));
  EXPECT_EQ(logs_.Count("GatewayForwarder no route for TCP response: dst=10.99.0.1, err=no route found for 10.99.0.1"),
            1);
}

TEST_F(ForwarderTest, FullTCPAnswerQueueDropsTheNewestWithWarning) {
  Make();
  ASSERT_TRUE(fw_->Start());
  sender_->Hold(true);
  auto pkt = testing::BuildTCP(kLAN, kMemberA, 80, 40000, 1, 2, testing::kACK);
  fw_->HandleTCPResponse(pkt);
  ASSERT_TRUE(sender_->WaitCalls(1));  // the sending task is held with that one
  // Three dropped: one warning; a second later the next carries the two it did not report.
  for (int i = 0; i < 4096 + 3; ++i) fw_->HandleTCPResponse(pkt);
  clock_.Advance(std::chrono::seconds(1));
  fw_->HandleTCPResponse(pkt);
  const std::string line =
      "Gateway TCP response queue full, dropping packet: src=127.0.0.2:80 dst=10.26.0.2:40000 seq=1 ack=2 flags=0x10 "
      "bytes=40 queue=4096/4096 drops=";
  EXPECT_EQ(logs_.Lines("Gateway TCP response queue full"), (std::vector<std::string>{line + "1", line + "3"}));
  sender_->Hold(false);
}

TEST_F(ForwarderTest, TCPThroughTheForwarderReachesTheLANHost) {
  Make();
  ASSERT_TRUE(fw_->Start());
  auto l = base::ListenTCP("127.0.0.2:0");
  ASSERT_TRUE(l);
  std::shared_ptr<base::SocketConn> lan;
  std::thread acc([&] {
    auto c = (*l)->AcceptSocket();
    if (c) lan = *c;
  });
  testing::MemberTCP m([this](std::span<const uint8_t> p) { EXPECT_TRUE(Offer({p.begin(), p.end()})); },
                       sender_->batched, kMemberA, 41000, kLAN, (*l)->Port());
  bool ok = m.Connect();
  acc.join();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(lan);
  const uint8_t msg[] = {'h', 'i'};
  ASSERT_TRUE(lan->Write(msg));
  EXPECT_EQ(m.Read(2), std::vector<uint8_t>(msg, msg + 2));
}

TEST_F(ForwarderTest, WithoutTheProxyTCPIsDroppedWithWarning) {
  Make();  // never started
  EXPECT_TRUE(Offer(testing::BuildTCP(kMemberA, kLAN, 40000, 80, 1, 0, testing::kSYN)));
  EXPECT_EQ(logs_.Count("Gateway TCP proxy unavailable: src=10.26.0.2 dst=127.0.0.2"), 1);
}

TEST(PrivateSubnetsTest, KeepsPrivateNetworksOnly) {
  auto P = [](const char* s) { return *base::IPPrefix::Parse(s); };
  EXPECT_EQ(GatewayForwarder::PrivateSubnets({P("192.168.1.10/24"), P("172.20.5.5/16"), P("100.64.1.1/10"),
                                               P("172.32.0.1/16"), P("10.1.2.3/32"), P("10.9.8.7/8"),
                                               P("192.168.1.11/24"), P("fd00::1/64")}),
            (std::vector<std::string>{"192.168.1.0/24", "172.20.0.0/16", "10.0.0.0/8", "192.168.1.0/24"}));
}

// What is served follows what the node shares now, not what it shared at the start.
TEST_F(ForwarderTest, ServesOnlyTheNetworksItIsGivenNow) {
  Make({{"127.0.0.0/8", 0}});
  ASSERT_TRUE(fw_->Start());
  // GRE is taken (and dropped) when it is for a served network, so no LAN socket is involved.
  auto to = [](IPv4 dst) { return BuildIPPacket(kMemberA, dst, 47, std::vector<uint8_t>(8)); };
  const IPv4 lan{192, 168, 77, 5};
  EXPECT_TRUE(Offer(to(kLAN)));
  EXPECT_FALSE(Offer(to(lan)));
  fw_->SetRoutes({{"192.168.77.0/24", 200}});
  EXPECT_TRUE(Offer(to(lan)));
  EXPECT_FALSE(Offer(to(kLAN)));
  fw_->SetRoutes({});
  EXPECT_FALSE(Offer(to(lan)));
}

// A node with a private LAN that shares nothing serves nothing: the LAN found on its
// interfaces is not opened to the members.
TEST(InitGatewayForwarderTest, NothingSharedServesNothingEvenWithAPrivateLAN) {
  if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  testsupport::NetNs ns("gwlan");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "192.168.77.1/24", "dev", "lan0"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "lan0", "up"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "lan1", "up"}));
  std::shared_ptr<GatewayForwarder> fw;
  std::vector<std::string> found;
  ns.Do([&] {
    found = GatewayForwarder::DiscoverLocalSubnets();
    fw = InitGatewayForwarder(logger::NewLogger("controller"), {}, routing::Router::NewRouter(),
                              std::make_shared<RecordingSender>());
  });
  EXPECT_EQ(found, std::vector<std::string>{"192.168.77.0/24"});
  EXPECT_EQ(fw, nullptr);
  if (fw) (void)fw->Close();
}

TEST(InitGatewayForwarderTest, StartLineCountsEveryRouteHandedOver) {
  LogCapture logs{"debug"};
  auto fw = InitGatewayForwarder(logger::NewLogger("controller"), {{"127.0.0.0/8", 0}, {"10.0.0.0/33", 0}},
                                 routing::Router::NewRouter(), std::make_shared<RecordingSender>());
  ASSERT_TRUE(fw);
  EXPECT_EQ(logs.Count("GatewayForwarder started: routes=2"), 1);
  (void)fw->Close();
}

}  // namespace
}  // namespace vendral::gateway
