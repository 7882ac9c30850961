/*
 * Checks Handler::Parse on hand-built packets. Two builders fill in the few header bytes the
 * parser reads and can cut the result short; the table test then covers refusals by message and
 * cause, while the other two tests check that accepted packets give the right fields. Those two
 * also compare pointers, which shows that the addresses lie in the caller's buffer.
 */
#include "p2p-vendral/packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vendral::packet {
namespace {

// Builds in at least 20 bytes so that the writes up to offset 19 stay in bounds, and cuts to len
// only at the end. With len 19 the last destination byte is lost.
std::vector<uint8_t> IPv4Packet(uint8_t first_byte, size_t len = 20) {
  std::vector<uint8_t> p(std::max<size_t>(len, 20), 0);
  p[0] = first_byte;
  p[9] = 17;  // UDP
  const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  p.resize(len);
  return p;
}

std::vector<uint8_t> IPv6Packet(size_t len = 40) {
  std::vector<uint8_t> p(std::max<size_t>(len, 40), 0);
  p[0] = 0x60;
  p[6] = 58;  // ICMPv6
  for (int i = 0; i < 16; ++i) {
    p[8 + i] = static_cast<uint8_t>(0xa0 + i);
    p[24 + i] = static_cast<uint8_t>(0xb0 + i);
  }
  p.resize(len);
  return p;
}

TEST(ParseTest, RejectsMalformedHeadersWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::string want;
    // Null where no sentinel is expected, as for an unsupported version; only the text is compared
    // then.
    const base::Error* cause;
  };
  const Case cases[] = {
      {"empty", {}, "packet too short to be valid IP packet", &ErrPacketTooShort},
      {"19 bytes of IPv4", IPv4Packet(0x45, 19), "packet too short to be valid IP packet", &ErrPacketTooShort},
      {"19 bytes of IPv6", std::vector<uint8_t>(19, 0x60), "packet too short to be valid IP packet",
       &ErrPacketTooShort},
      {"IPv4 header length 4", IPv4Packet(0x44), "failed to parse IP packet: invalid IPv4 header length",
       &ErrInvalidIPv4HeaderLength},
      {"IPv4 header length 0", IPv4Packet(0x40), "failed to parse IP packet: invalid IPv4 header length",
       &ErrInvalidIPv4HeaderLength},
      {"20-byte IPv6", IPv6Packet(20), "failed to parse IP packet: IPv6 packet too short", &ErrIPv6TooShort},
      {"39-byte IPv6", IPv6Packet(39), "failed to parse IP packet: IPv6 packet too short", &ErrIPv6TooShort},
      {"version 5", IPv4Packet(0x50), "unsupported IP version: 5", nullptr},
      {"version 0", IPv4Packet(0x05), "unsupported IP version: 0", nullptr},
      {"version 15", IPv4Packet(0xf5), "unsupported IP version: 15", nullptr},
  };
  Handler h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.Parse(c.packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    if (c.cause) {
      EXPECT_TRUE(r.error().Is(*c.cause));
    }
  }
}

// First byte 0x46 declares six words, 24 bytes of header, yet both addresses stay at offsets 12
// and 16.
TEST(ParseTest, ReadsIPv4HeaderFieldsAsViews) {
  // Options and a total length beyond the header are not looked at.
  auto p = IPv4Packet(0x46, 60);
  Handler h;
  auto r = h.Parse(p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Protocol, 17);
  EXPECT_EQ(std::vector<uint8_t>(r->SrcIP.begin(), r->SrcIP.end()), (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(r->DstIP.begin(), r->DstIP.end()), (std::vector<uint8_t>{10, 0, 0, 2}));
  // The addresses are views into the packet, not copies.
  EXPECT_EQ(r->SrcIP.data(), p.data() + 12);
  EXPECT_EQ(r->DstIP.data(), p.data() + 16);
  // Writing to the packet after parsing must show through the view; a copy would still hold 10.
  p[12] = 192;
  EXPECT_EQ(r->SrcIP[0], 192);
}

TEST(ParseTest, ReadsIPv6HeaderFieldsWithoutFollowingExtensions) {
  auto p = IPv6Packet(48);
  p[6] = 0;  // hop-by-hop options: reported as is, not followed
  Handler h;
  auto r = h.Parse(p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Protocol, 0);
  ASSERT_EQ(r->SrcIP.size(), 16u);
  ASSERT_EQ(r->DstIP.size(), 16u);
  EXPECT_EQ(r->SrcIP.data(), p.data() + 8);
  EXPECT_EQ(r->DstIP.data(), p.data() + 24);
  // The last source byte is 0xa0 + 15 = 0xaf and the first destination byte is 0xb0, so a range
  // shifted by one would be noticed.
  EXPECT_EQ(r->SrcIP[15], 0xaf);
  EXPECT_EQ(r->DstIP[0], 0xb0);
}

}  // namespace
}  // namespace vendral::packet
