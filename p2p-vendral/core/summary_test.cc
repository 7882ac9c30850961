/*
 * Pins the exact text of the packet summaries. Two builders make minimal IPv4 and IPv6 packets
 * with fixed addresses, and the tests alter single bytes in them to reach each branch. The first
 * test covers header decoding, the second the window check, the third batch sampling and the
 * defaults for absent offsets and lengths.
 */
#include "p2p-vendral/core/summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendral::core {
namespace {

// ihlWords goes into the low half of the first byte unchecked, so a test can claim a header of 16
// or 32 bytes. Below 20 bytes only that first byte is set, which is enough for the truncated case.
std::vector<uint8_t> ipv4(uint8_t proto, size_t len, uint8_t ihlWords = 5) {
  std::vector<uint8_t> p(len, 0);
  if (len > 0) p[0] = static_cast<uint8_t>(0x40 | ihlWords);
  if (len >= 20) {
    p[9] = proto;
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
  }
  return p;
}

// Writes p[0] without a check, so len must be at least 1.
std::vector<uint8_t> ipv6(uint8_t next, size_t len) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x60;
  if (len >= 40) {
    p[6] = next;
    // Gives fd00::1 as source and ff02::1 as destination; the zero bytes between are what the
    // expected text shortens to "::".
    p[8] = 0xfd, p[23] = 1;
    p[24] = 0xff, p[25] = 0x02, p[39] = 1;
  }
  return p;
}

TEST(PacketSummary, Table) {
  auto tcp = ipv4(6, 40);
  tcp[20] = 0x1f, tcp[21] = 0x90;            // src port 8080
  tcp[22] = 0x00, tcp[23] = 0x50;            // dst port 80
  // The largest sequence number would print as -1 if the bytes were put together as a signed
  // value.
  tcp[24] = 0xff, tcp[25] = 0xff, tcp[26] = 0xff, tcp[27] = 0xff;  // seq 4294967295
  tcp[31] = 7;                               // ack 7
  tcp[33] = 0x12;                            // SYN+ACK
  auto icmp = ipv4(1, 28);
  icmp[20] = 8;
  auto icmp6 = ipv6(58, 48);
  icmp6[40] = 128;
  auto ext6 = ipv6(0, 48);  // hop-by-hop header in front of anything else
  // The ICMPv6 number sits inside the extension header, so the summary has to stay at proto=0 and
  // leave the ICMP fields out.
  ext6[40] = 58;

  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    const char* want;
  };
  const Case cases[] = {
      {"udp base items only", ipv4(17, 28), "ip=4, proto=udp, src=10.0.0.1, dst=10.0.0.2, len=28"},
      {"tcp with ports", tcp,
       "ip=4, proto=tcp, src=10.0.0.1, dst=10.0.0.2, len=40, src_port=8080, dst_port=80, seq=4294967295, ack=7, "
       "flags=0x12"},
      {"tcp header cut short", ipv4(6, 30), "ip=4, proto=tcp, src=10.0.0.1, dst=10.0.0.2, len=30"},
      {"icmp echo", icmp, "ip=4, proto=icmp, src=10.0.0.1, dst=10.0.0.2, len=28, icmp_type=echo_request(8), icmp_code=0"},
      {"other protocol", ipv4(47, 24), "ip=4, proto=47, src=10.0.0.1, dst=10.0.0.2, len=24"},
      {"ipv4 truncated", ipv4(17, 19), "ipv4(truncated,len=19)"},
      {"header length 16", ipv4(17, 28, 4), "ipv4(invalid_ihl=16,len=28)"},
      {"header longer than packet", ipv4(17, 28, 8), "ipv4(invalid_ihl=32,len=28)"},
      {"icmpv6 echo", icmp6, "ip=6, proto=icmpv6, src=fd00::1, dst=ff02::1, len=48, icmp_type=echo_request(128), icmp_code=0"},
      {"icmpv6 behind extension header", ext6, "ip=6, proto=0, src=fd00::1, dst=ff02::1, len=48"},
      {"ipv6 truncated", ipv6(17, 39), "ipv6(truncated,len=39)"},
      {"not ip", {0x50, 1, 2}, "non_ip(version=5,len=3,first_byte=0x50)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarizePacket(c.pkt, 0, static_cast<long>(c.pkt.size())), c.want) << c.name;
  }
}

TEST(PacketSummary, WindowsOutsideTheBufferAreInvalid) {
  // Each byte reads as the start of an IPv4 header of 20 bytes, so an "invalid(" result can come
  // only from the window check and not from the contents.
  std::vector<uint8_t> buf(30, 0x45);
  struct Case {
    long off, len;
    const char* want;
  };
  // The fourth case ends at 20 + 11 = 31, one byte past the buffer; the others cover a zero or
  // negative length, a negative offset and an offset right at the end.
  const Case cases[] = {
      {0, 0, "invalid(offset=0,length=0,buf_len=30)"},
      {-1, 5, "invalid(offset=-1,length=5,buf_len=30)"},
      {30, 1, "invalid(offset=30,length=1,buf_len=30)"},
      {20, 11, "invalid(offset=20,length=11,buf_len=30)"},
      {0, -3, "invalid(offset=0,length=-3,buf_len=30)"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizePacket(buf, c.off, c.len), c.want);
  // A window inside the buffer is read from its offset on.
  auto pkt = ipv4(17, 28);
  // The filler has version 14, so reading from the start of the buffer instead of offset 17 would
  // give a non_ip line.
  std::vector<uint8_t> framed(17, 0xee);
  framed.insert(framed.end(), pkt.begin(), pkt.end());
  EXPECT_EQ(summarizePacket(framed, 17, 28), "ip=4, proto=udp, src=10.0.0.1, dst=10.0.0.2, len=28");
}

TEST(PacketSummary, Batches) {
  // Sixteen zero bytes stand in front of each packet, where the TUN summaries skip to
  // kPacketOffset.
  std::vector<std::vector<uint8_t>> store(7, std::vector<uint8_t>(16, 0));
  for (auto& b : store) {
    auto p = ipv4(17, 28);
    b.insert(b.end(), p.begin(), p.end());
  }
  // The spans point into store, so its vectors must not grow or go away while bufs is in use.
  std::vector<std::span<const uint8_t>> bufs(store.begin(), store.end());
  const std::string one = "ip=4, proto=udp, src=10.0.0.1, dst=10.0.0.2, len=28";
  auto tun = summarizeTunPacketBatch(bufs, 5);
  EXPECT_TRUE(tun.starts_with("#0{" + one + "}; #1{")) << tun;
  EXPECT_TRUE(tun.ends_with("#4{" + one + "}; ...+2 more")) << tun;
  EXPECT_EQ(summarizeTunPacketBatch(std::span<const std::span<const uint8_t>>{}, 3), "empty");
  // At least one sample even when zero are asked for.
  EXPECT_EQ(summarizeTunPacketBatch(std::span(bufs).first(2), 0), "#0{" + one + "}; ...+1 more");

  // Missing offsets count as 0 and missing lengths as the rest of the buffer.
  const size_t offs[] = {16};
  // One offset and one length for two buffers: the second falls back to offset 0 and 16 + 28 = 44
  // bytes, and so starts on a zero byte, which reads as version 0.
  const size_t lens[] = {28};
  auto out = summarizePacketBatch(std::span(bufs).first(2), offs, lens, 5);
  EXPECT_EQ(out, "#0{" + one + "}; #1{non_ip(version=0,len=44,first_byte=0x00)}");
}

}  // namespace
}  // namespace vendral::core
