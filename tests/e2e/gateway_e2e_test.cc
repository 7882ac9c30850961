// The LAN gateway across three namespaces: member A sends through a TUN device whose packets
// this test hands to the gateway where the controller would; gateway B forwards them to LAN
// host C and writes the answers back into A's TUN device.
//
//   A: tun0 10.26.0.2/24, route 192.168.77.0/24 -> tun0
//   B: lan0 192.168.77.1/24  ----  C: eth0 192.168.77.20/24 (echo servers)
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/net.h"
#include "p2p-vendral/gateway/forwarder.h"
#include "p2p-vendral/gateway/test_member.h"
#include "p2p-vendral/routing/router.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace vendral::gateway {
namespace {

using testsupport::NetNs;

// Writes every answer into A's TUN device and keeps a copy of the ICMP ones.
class TunSender : public PeerSender {
 public:
  explicit TunSender(int fd) : fd_(fd) {}
  base::Status SendZeroCopy(const std::string&, std::span<const uint8_t> buf, size_t off, size_t len) override {
    // Byte 9 of an IPv4 header is the protocol, and the length check keeps that read inside the
    // packet. The copy is logged before the write, so once ping in A has its reply, the log
    // already holds it.
    if (len >= 20 && buf[off + 9] == kProtoICMP) icmp.Add(buf.subspan(off, len));
    return Write(buf.subspan(off, len));
  }
  base::Status SendBatch(const std::string&, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offs, std::span<const size_t> lens) override {
    // The three spans run in parallel, one entry per packet. The first failed write ends the
    // batch, with the earlier packets already delivered.
    for (size_t i = 0; i < bufs.size(); ++i)
      if (auto st = Write(bufs[i].subspan(offs[i], lens[i])); !st) return st;
    return base::Ok();
  }
  testing::PacketLog icmp;

 private:
  base::Status Write(std::span<const uint8_t> p) {
    // One write to a TUN descriptor is one whole packet, so a short count is a failure and the
    // rest is not retried.
    if (::write(fd_, p.data(), p.size()) != static_cast<ssize_t>(p.size())) return base::Fail(base::FromErrno(errno));
    return base::Ok();
  }
  // Borrowed from the fixture, which closes it in TearDown.
  int fd_;
};

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    a_ = std::make_unique<NetNs>("gwa");
    b_ = std::make_unique<NetNs>("gwb");
    c_ = std::make_unique<NetNs>("gwc");
    ASSERT_TRUE(a_->ok() && b_->ok() && c_->ok());
    ASSERT_TRUE(testsupport::Link(*b_, "lan0", "192.168.77.1/24", *c_, "eth0", "192.168.77.20/24"));
    // The device belongs to the namespace in which it is opened, but the descriptor works from any
    // thread. That lets the pump thread read A's packets while it sits in B.
    a_->Do([&] {
      tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (tun_ < 0) return;
      ifreq ifr{};
      // IFF_NO_PI drops the packet information prefix, so reads and writes start directly at the
      // IP header.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
      if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) {
        ::close(tun_);
        // Back to -1, so that the assertion below fails and TearDown does not close the descriptor
        // a second time.
        tun_ = -1;
      }
    });
    ASSERT_GE(tun_, 0);
    ASSERT_TRUE(a_->Ip({"addr", "add", "10.26.0.2/24", "dev", "tun0"}));
    ASSERT_TRUE(a_->Ip({"link", "set", "tun0", "up"}));
    // The device has to be up before this, because the kernel refuses a route through a device
    // that is down.
    ASSERT_TRUE(a_->Ip({"route", "add", "192.168.77.0/24", "dev", "tun0"}));

    auto router = routing::Router::NewRouter();
    ASSERT_TRUE(router->AddRoute(*base::IPPrefix::Parse("10.26.0.0/24"), "memberA"));
    sender_ = std::make_shared<TunSender>(tun_);
    // The gateway lives in B: its sockets are made by the pump thread and the tasks it
    // starts, which all stay in B's namespace.
    std::atomic<int> ready{0};
    // `ready` is a local of SetUp captured by reference: 0 means still starting, 1 running, -1
    // failed. The thread must not touch it after setting it, since SetUp may then return.
    pump_ = std::thread([this, router, &ready] {
      if (!b_->Enter()) {
        ready = -1;
        return;
      }
      fw_ = InitGatewayForwarder(logger::NewLogger("controller"), {{"192.168.77.0/24", 0}}, router, sender_);
      ready = fw_ ? 1 : -1;
      std::vector<uint8_t> buf(65552);
      while (!stop_) {
        // The 50 ms timeout lets the loop notice stop_ even when A sends nothing; a blocking read
        // could hold up the join in TearDown.
        pollfd p{tun_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // The packet lands 16 bytes into the buffer, leaving headroom in front of it. An 84-byte
        // ping fills buf[16] to buf[99], and Intercept gets offset 16 and length 84.
        ssize_t n = ::read(tun_, buf.data() + 16, buf.size() - 16);
        if (n > 0) fw_->Intercept(buf, 16, static_cast<size_t>(n));
      }
    });
    while (ready == 0) std::this_thread::yield();
    ASSERT_EQ(ready, 1);
  }
  // Runs after a skipped or failed SetUp too, hence the guards. The pump is joined first so that
  // no Intercept call overlaps Close, and the TUN descriptor goes last because both the pump and
  // the sender use it.
  void TearDown() override {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (fw_) (void)fw_->Close();
    if (tun_ >= 0) ::close(tun_);
  }

  // Declared first, so it is capturing before SetUp creates the gateway's logger and is destroyed
  // after the other members.
  testsupport::LogCapture logs_{"debug"};
  std::unique_ptr<NetNs> a_, b_, c_;
  int tun_ = -1;
  std::shared_ptr<TunSender> sender_;
  std::shared_ptr<GatewayForwarder> fw_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

TEST_F(GatewayE2E, TCPReachesTheLANHostFromTheGatewayWithHalfClose) {
  std::shared_ptr<base::TCPListener> l;
  // The socket keeps the namespace it was created in, so the server thread can accept on it
  // without entering C.
  c_->Do([&] {
    auto r = base::ListenTCP("192.168.77.20:8000");
    if (r) l = *r;
  });
  ASSERT_TRUE(l);
  std::string peer, received;
  std::thread server([&] {
    auto c = l->AcceptSocket();
    if (!c) return;
    peer = (*c)->RemoteAddr();
    std::vector<uint8_t> buf(4096);
    for (;;) {  // read to the member's end of stream, then answer on the open half
      auto r = (*c)->Read(buf);
      if (!r) break;
      received.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    std::string reply = "got:" + received;
    (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    (void)(*c)->Close();
  });
  std::string answer;
  a_->Do([&] {
    auto c = base::DialTCP(base::Background(), "192.168.77.20:8000", std::chrono::seconds(10));
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(base::SteadyClock::now() + std::chrono::seconds(20));
    const std::string hello = "hello LAN";
    ASSERT_TRUE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
    // The server answers only after its read loop ends. This half-close has to travel through the
    // gateway while the other direction stays open for the reply.
    ASSERT_TRUE((*c)->CloseWrite());
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = (*c)->Read(buf);
      if (!r) {
        // Only a clean end of stream passes; a reset or an expired deadline fails the test even if
        // the whole answer arrived.
        EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Message();
        break;
      }
      answer.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
  });
  server.join();
  EXPECT_EQ(answer, "got:hello LAN");
  EXPECT_TRUE(peer.starts_with("192.168.77.1:")) << peer;
}

TEST_F(GatewayE2E, RefusedLANPortResetsTheMember) {
  a_->Do([&] {
    // Nothing listens on 8001, so C refuses the connection. A has to see that as a refusal, not as
    // a dial that runs into its 10 seconds.
    auto c = base::DialTCP(base::Background(), "192.168.77.20:8001", std::chrono::seconds(10));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("connection refused"), std::string::npos) << c.error().Message();
  });
}

TEST_F(GatewayE2E, UDPEchoThroughSocat) {
  // With fork, each datagram gets its own child, so socat keeps answering when the client below
  // repeats its message.
  auto echo = testsupport::Process::Start(
      {"ip", "netns", "exec", c_->name(), "socat", "UDP4-RECVFROM:7000,fork,reuseaddr", "PIPE"});
  ASSERT_TRUE(echo);
  std::string got;
  a_->Do([&] {
    auto u = base::ListenUDP("0.0.0.0:0");
    ASSERT_TRUE(u);
    auto to = base::SockAddr::Parse("192.168.77.20:7000");
    const std::string msg = "udp through the gateway";
    std::vector<uint8_t> buf(2048);
    // socat may still be starting: ask again until it answers.
    for (int i = 0; i < 20 && got.empty(); ++i) {
      ASSERT_TRUE((*u)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), *to));
      (void)(*u)->SetReadDeadline(base::SteadyClock::now() + std::chrono::milliseconds(500));
      base::SockAddr from;
      auto r = (*u)->ReadFrom(buf, &from);
      if (r) {
        got.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
        // The answer must carry the address A sent to, not the gateway's.
        EXPECT_EQ(from.String(), "192.168.77.20:7000");
      }
    }
  });
  EXPECT_EQ(got, "udp through the gateway");
}

TEST_F(GatewayE2E, PingIsAnsweredWithTheGatewaysReplyPacket) {
  ASSERT_EQ(testsupport::Run({"ip", "netns", "exec", a_->name(), "ping", "-c", "1", "-W", "5", "192.168.77.20"}), 0);
  // 28 bytes are a 20-byte IP header plus the 8-byte ICMP header; type 0 at byte 20 is an echo
  // reply.
  auto p = sender_->icmp.Take([](const std::vector<uint8_t>& v) { return v.size() >= 28 && v[20] == 0; });
  ASSERT_TRUE(p);
  auto& r = *p;
  // Version 4 with a header of five 32-bit words, 20 bytes, which the fixed offsets below rely on.
  EXPECT_EQ(r[0], 0x45);
  EXPECT_EQ(Be16(&r[2]), r.size());
  EXPECT_EQ(Be16(&r[4]), 0);
  // Don't Fragment set, fragment offset 0.
  EXPECT_EQ(Be16(&r[6]), 0x4000);
  EXPECT_EQ(r[8], 64);
  EXPECT_EQ(r[9], kProtoICMP);
  EXPECT_EQ(IPv4Text(ReadIPv4(&r[12])), "192.168.77.20");
  EXPECT_EQ(IPv4Text(ReadIPv4(&r[16])), "10.26.0.2");
  EXPECT_TRUE(ChecksumValid({r.data(), 20}));
  // The ICMP checksum covers everything after the IP header and, unlike UDP's, no pseudo-header.
  EXPECT_TRUE(ChecksumValid(std::span<const uint8_t>(r).subspan(20)));

  // A LAN address nobody answers: the request times out in the gateway, nothing comes back.
  EXPECT_NE(testsupport::Run({"ip", "netns", "exec", a_->name(), "ping", "-c", "1", "-W", "1", "192.168.77.99"}), 0);
  bool logged = false;
  // The gateway's own timeout may come after ping has given up, so the log is polled for up to 200
  // x 50 ms = 10 seconds.
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = logs_.Count("Gateway ICMP forward failed: src=10.26.0.2 dst=192.168.77.99 err=i/o timeout") == 1;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged);
  // Byte 15 is the last octet of the source address, so this looks for any ICMP packet claiming to
  // come from 192.168.77.99.
  EXPECT_FALSE(sender_->icmp.Any([](const std::vector<uint8_t>& v) { return v.size() >= 20 && v[15] == 99; }));
}

TEST_F(GatewayE2E, IPv6IsLeftToTheAdapter) {
  // nodad skips duplicate address detection, so the address is usable at once. The /64 also makes
  // fd00:77::1 on-link through tun0.
  ASSERT_TRUE(a_->Ip({"addr", "add", "fd00:77::2/64", "dev", "tun0", "nodad"}));
  EXPECT_NE(testsupport::Run({"ip", "netns", "exec", a_->name(), "ping", "-6", "-c", "1", "-W", "1", "fd00:77::1"}), 0);
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    // At least one rather than exactly one, as the kernel may send IPv6 packets of its own through
    // tun0.
    logged = logs_.Count("GatewayForwarder skip non-IPv4: version=6") >= 1;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(fw_->UDPFlows(), 0u);
}

}  // namespace
}  // namespace vendral::gateway
