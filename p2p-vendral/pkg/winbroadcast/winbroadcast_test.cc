#include "p2p-vendral/pkg/winbroadcast/winbroadcast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "tests/support/netns.h"

namespace vendral::winbroadcast {
namespace {

uint32_t A(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

TEST(Checksum, OddLengthAndKnownValue) {
  // 8-byte header and 13 bytes of payload: the last byte is the high half of a final word.
  std::vector<uint8_t> d = {0x30, 0x39, 0x27, 0x0f, 0x00, 0x15, 0xAA, 0xAA, 'h', 'e', 'l', 'l', 'o',
                            ' ',  'w',  'o',  'r',  'l',  'd',  '!',  '!'};
  ComputeUdpChecksum(d, A("192.0.2.1"), A("255.255.255.255"));
  // Recomputing over the datagram with its checksum in place folds to 0xFFFF.
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) sum += (uint32_t(d[i]) << 8) | d[i + 1];
  sum += uint32_t(d.back()) << 8;
  sum += d.size() + 0xC000 + 0x0201 + 0xFFFF + 0xFFFF + 17;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}

TEST(Relay, WhichPacketsAreRepeatedAndWhatOfThem) {
  std::vector<BroadcastRoute> table = {{A("127.0.0.1"), 1, "lo"}, {A("198.51.100.1"), 2, "eth0"}};
  // `len` bytes received; the header says `ihl` words and `total` bytes (0: `len`). The
  // datagram after the header counts up from 1, so where a repeat starts shows.
  auto packet = [](uint8_t ttl, const char* src, const char* dst, uint8_t proto, size_t len, uint8_t ihl = 5,
                   size_t total = 0) {
    std::vector<uint8_t> p(len, 0);
    for (size_t i = 20; i < len; ++i) p[i] = static_cast<uint8_t>(i - 19);
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    if (total == 0) total = len;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = ttl;
    p[9] = proto;
    uint32_t s = A(src), d = A(dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    return p;
  };
  const char* local = "198.51.100.1";
  const char* bcast = "255.255.255.255";
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    std::optional<std::pair<size_t, size_t>> datagram;  // offset and length in the packet
  } cases[] = {
      {"limited broadcast from a local address", packet(64, local, bcast, 17, 40), {{20, 20}}},
      {"our own copies carry ttl 1", packet(1, local, bcast, 17, 40), std::nullopt},
      {"subnet broadcast", packet(64, local, "198.51.100.255", 17, 40), std::nullopt},
      {"from another host", packet(64, "198.51.100.9", bcast, 17, 40), std::nullopt},
      {"not udp", packet(64, local, bcast, 6, 40), std::nullopt},
      {"shorter than 28 bytes", packet(64, local, bcast, 17, 27), std::nullopt},
      // The datagram was taken from byte 20 whatever the header's length, so a header with
      // options had them repeated as the UDP header, and trailing bytes went along.
      {"header with options", packet(64, local, bcast, 17, 48, 7), {{28, 20}}},
      {"header of 60 bytes", packet(64, local, bcast, 17, 68, 15), {{60, 8}}},
      {"header longer than the packet", packet(64, local, bcast, 17, 40, 15), std::nullopt},
      {"header shorter than 20 bytes", packet(64, local, bcast, 17, 40, 4), std::nullopt},
      {"no header length", packet(64, local, bcast, 17, 40, 0), std::nullopt},
      {"bytes after the total length", packet(64, local, bcast, 17, 40, 5, 30), {{20, 10}}},
      {"total length beyond the bytes", packet(64, local, bcast, 17, 40, 5, 41), std::nullopt},
      {"total length without a UDP header", packet(64, local, bcast, 17, 40, 5, 27), std::nullopt},
  };
  for (const auto& c : cases) {
    uint32_t src = 0;
    auto got = RelayedDatagram(c.p, table, &src);
    ASSERT_EQ(got.has_value(), c.datagram.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->data(), c.p.data() + c.datagram->first) << c.name;
    EXPECT_EQ(got->size(), c.datagram->second) << c.name;
    EXPECT_EQ(src, A(local)) << c.name;
  }
  auto v6 = packet(64, local, bcast, 17, 40);
  v6[0] = 0x65;
  uint32_t src = 0;
  EXPECT_FALSE(RelayedDatagram(v6, table, &src)) << "not IPv4";
}

// ---- end to end in a namespace: two veth links and a TUN adapter ----

class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    host_.emplace("wb-host");
    peer_.emplace("wb-peer");
    ASSERT_TRUE(host_->ok() && peer_->ok());
    // eth0 and eth1 of the host each lead to an interface of the peer namespace.
    ASSERT_TRUE(testsupport::Link(*host_, "eth0", "198.51.100.1/24", *peer_, "lan0", "198.51.100.2/24"));
    ASSERT_TRUE(testsupport::Link(*host_, "eth1", "203.0.113.1/24", *peer_, "lan1", "203.0.113.2/24"));
    host_->Do([&] {
      tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strcpy(ifr.ifr_name, "tun7");
      if (tun_ >= 0 && ioctl(tun_, TUNSETIFF, &ifr) != 0) tun_ = -1;
    });
    ASSERT_GE(tun_, 0);
    ASSERT_TRUE(host_->Ip({"addr", "add", "192.0.2.1/24", "dev", "tun7"}));
    ASSERT_TRUE(host_->Ip({"link", "set", "tun7", "up"}));
    // A raw listener on the peer's end of eth1 sees what the relay sends out of eth1.
    peer_->Do([&] { peer_raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); });
    ASSERT_GE(peer_raw_, 0);
    setsockopt(peer_raw_, SOL_SOCKET, SO_BINDTODEVICE, "lan1", 4);
  }
  void TearDown() override {
    if (tun_ >= 0) close(tun_);
    if (peer_raw_ >= 0) close(peer_raw_);
  }

  // Sends a broadcast from eth0's address with the given time to live.
  void Broadcast(int ttl, const std::string& payload, const char* dst = "255.255.255.255") {
    host_->Do([&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4);
      sockaddr_in local{AF_INET, 0, {A("198.51.100.1")}, {}};
      bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
      sockaddr_in to{AF_INET, htons(9999), {A(dst)}, {}};
      sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(s);
    });
  }

  // The next IPv4 packet carrying UDP to port 9999 from `fd` (TUN or raw socket), within 5 s.
  static std::vector<uint8_t> NextCopy(int fd) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return {};
      std::vector<uint8_t> buf(65536);
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 28) continue;
      buf.resize(n);
      if (buf[9] == 17 && ((buf[22] << 8) | buf[23]) == 9999) return buf;
    }
  }

  std::optional<testsupport::NetNs> host_, peer_;
  int tun_ = -1, peer_raw_ = -1;
};

void ExpectRepeated(const std::vector<uint8_t>& p, const char* src, const std::string& payload) {
  ASSERT_GE(p.size(), 28u);
  EXPECT_EQ(p[8], 1) << "time to live";
  uint32_t s, d;
  std::memcpy(&s, &p[12], 4);
  std::memcpy(&d, &p[16], 4);
  EXPECT_EQ(s, A(src));
  EXPECT_EQ(d, 0xFFFFFFFFu);
  std::vector<uint8_t> udp(p.begin() + 20, p.end());
  EXPECT_EQ(std::string(udp.begin() + 8, udp.end()), payload);
  uint16_t got = static_cast<uint16_t>((udp[6] << 8) | udp[7]);
  ComputeUdpChecksum(udp, s, d);
  EXPECT_EQ(got, static_cast<uint16_t>((udp[6] << 8) | udp[7])) << "checksum";
}

TEST_F(Namespaces, BroadcastIsRepeatedOnceOnEveryOtherInterface) {
  std::shared_ptr<Service> svc;
  host_->Do([&] {
    svc = Service::NewService();
    ASSERT_TRUE(svc->Start());
  });
  // Neither a copy of a copy (ttl 1) nor a subnet broadcast is repeated: the first copy each
  // side sees is the one of the later, proper broadcast.
  Broadcast(1, "first: ttl one");
  Broadcast(64, "second: subnet", "198.51.100.255");
  Broadcast(64, "third: odd length");
  auto on_tun = NextCopy(tun_);
  ExpectRepeated(on_tun, "192.0.2.1", "third: odd length");
  auto on_eth1 = NextCopy(peer_raw_);
  ExpectRepeated(on_eth1, "203.0.113.1", "third: odd length");

  // Exactly once: after a fourth broadcast, the next copy on each side is the fourth.
  Broadcast(64, "fourth");
  ExpectRepeated(NextCopy(tun_), "192.0.2.1", "fourth");
  ExpectRepeated(NextCopy(peer_raw_), "203.0.113.1", "fourth");
  ASSERT_TRUE(svc->Stop());
  ASSERT_TRUE(svc->Stop());
}

}  // namespace
}  // namespace vendral::winbroadcast
