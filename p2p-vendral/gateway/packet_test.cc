/*
 * Tests the packet builders and checksum functions on fixed addresses and payloads. Headers are
 * checked at their byte offsets, and checksums mostly by summing again with the stored field
 * included, as a receiver would. Size limits are tried on both sides.
 */
#include "p2p-vendral/gateway/packet.h"

#include <gtest/gtest.h>

namespace vendral::gateway {
namespace {

TEST(PacketTest, IPChecksumMatchesKnownHeader) {
  // A captured header whose checksum is 0xb861.
  uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                     0xff, 0xff, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The other nine words add up to 0x2479c; folding in the carry gives 0x479e, whose complement is
  // 0xb861.
  ComputeIPChecksum(hdr);
  EXPECT_EQ(Be16(hdr + 10), 0xb861);
  EXPECT_TRUE(ChecksumValid({hdr, 20}));
}

TEST(PacketTest, TransportChecksumOddLengthAndVerification) {
  IPv4 src{10, 26, 0, 2}, dst{192, 168, 1, 20};
  struct Case {
    size_t payload;
  } cases[] = {{0}, {1}, {7}, {1472}};
  for (auto c : cases) {
    std::vector<uint8_t> payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    auto pkt = BuildUDPPacket(dst, src, 53, 5000, payload);
    ASSERT_EQ(pkt.size(), 28 + c.payload);
    // The receiver's check: the sum over pseudo-header and segment, checksum included.
    std::span<const uint8_t> seg(pkt.data() + 20, pkt.size() - 20);
    EXPECT_EQ(TransportChecksum(dst, src, kProtoUDP, seg), 0) << c.payload;
  }
}

TEST(PacketTest, UDPReplyFields) {
  IPv4 lan{192, 168, 1, 20}, member{10, 26, 0, 2};
  const uint8_t payload[] = {'p', 'o', 'n', 'g'};
  auto p = BuildUDPPacket(lan, member, 53, 5000, payload);
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(Be16(&p[2]), 32);
  EXPECT_EQ(Be16(&p[4]), 0);       // identification
  EXPECT_EQ(Be16(&p[6]), 0x4000);  // don't fragment
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], kProtoUDP);
  EXPECT_EQ(ReadIPv4(&p[12]), lan);
  EXPECT_EQ(ReadIPv4(&p[16]), member);
  EXPECT_TRUE(ChecksumValid({p.data(), 20}));
  EXPECT_EQ(Be16(&p[20]), 53);
  EXPECT_EQ(Be16(&p[22]), 5000);
  // The UDP length counts its own header: 8 + 4.
  EXPECT_EQ(Be16(&p[24]), 12);
  // In UDP over IPv4 a zero field means that no checksum was computed.
  EXPECT_NE(Be16(&p[26]), 0);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 28, p.end()), std::vector<uint8_t>(payload, payload + 4));
}

TEST(PacketTest, OversizedPayloadsAreRefused) {
  IPv4 a{1, 2, 3, 4}, b{5, 6, 7, 8};
  // Each oversized payload is one byte too long: 65508 + 28 and 65516 + 20 both make 65536, which
  // 16 bits cannot hold.
  std::vector<uint8_t> max_udp(kMaxUDPPayload), over_udp(kMaxUDPPayload + 1), over_ip(65535 - 20 + 1);
  auto ok = BuildUDPPacket(a, b, 1, 2, max_udp);
  ASSERT_EQ(ok.size(), 65535u);
  EXPECT_EQ(Be16(&ok[2]), 65535);
  EXPECT_TRUE(BuildUDPPacket(a, b, 1, 2, over_udp).empty());
  EXPECT_TRUE(BuildIPPacket(a, b, kProtoICMP, over_ip).empty());
}

TEST(PacketTest, ResetAnswersTheSYN) {
  IPv4 lan{192, 168, 1, 20}, member{10, 26, 0, 2};
  std::array<uint8_t, 40> r;
  BuildTCPReset(lan, member, 80, 40000, 0xfffffffe, r);
  EXPECT_TRUE(ChecksumValid({r.data(), 20}));
  EXPECT_EQ(TransportChecksum(lan, member, kProtoTCP, {r.data() + 20, 20}), 0);
  EXPECT_EQ(Be16(&r[20]), 80);
  EXPECT_EQ(Be16(&r[22]), 40000);
  // The SYN takes up one sequence number, so 0xfffffffe is acknowledged as 0xffffffff, the highest
  // value before the wrap.
  EXPECT_EQ(Be32(&r[28]), 0xffffffffu);
  // RST (0x04) and ACK (0x10) together.
  EXPECT_EQ(r[33], 0x14);
}

}  // namespace
}  // namespace vendral::gateway
