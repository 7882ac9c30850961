/*
 * Builds whole IPv4 packets in memory, with UDP, TCP reset or caller-supplied payloads, and
 * computes and checks their Internet checksums. Each checksum goes through SumWords and then Fold,
 * and a builder fills in every other covered field first, while the checksum field is still zero.
 * Headers are 20 bytes without options, and an oversized payload yields an empty vector.
 */
#include "p2p-vendral/gateway/packet.h"

#include <fmt/format.h>

namespace vendral::gateway {

namespace {

// Sums can be chained through `sum`, but only the last span may have an odd length, since a
// trailing byte is padded as the high half of a word.
uint32_t SumWords(uint32_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Be16(&data[i]);
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  return sum;
}

uint16_t Fold(uint32_t sum) {
  // The first fold can carry again: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::string IPv4Text(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

void ComputeIPChecksum(uint8_t* hdr) {
  hdr[10] = hdr[11] = 0;
  PutBe16(hdr + 10, Fold(SumWords(0, {hdr, 20})));
}

uint16_t TransportChecksum(const IPv4& src, const IPv4& dst, uint8_t proto, std::span<const uint8_t> segment) {
  uint8_t pseudo[12];
  std::copy(src.begin(), src.end(), pseudo);
  std::copy(dst.begin(), dst.end(), pseudo + 4);
  pseudo[8] = 0;
  pseudo[9] = proto;
  PutBe16(pseudo + 10, static_cast<uint16_t>(segment.size()));
  return Fold(SumWords(SumWords(0, pseudo), segment));
}

// Data that includes its correct checksum sums to 0xffff, whose complement is 0.
bool ChecksumValid(std::span<const uint8_t> data) { return Fold(SumWords(0, data)) == 0; }

std::vector<uint8_t> BuildIPPacket(const IPv4& src, const IPv4& dst, uint8_t proto, std::span<const uint8_t> payload) {
  // The total length field has 16 bits, so 65515 payload bytes are the most that fit.
  if (payload.size() > 65535 - 20) return {};
  std::vector<uint8_t> pkt(20 + payload.size());
  uint8_t* h = pkt.data();
  h[0] = 0x45;
  h[1] = 0;
  PutBe16(h + 2, static_cast<uint16_t>(pkt.size()));
  PutBe16(h + 4, 0);
  PutBe16(h + 6, 0x4000);
  h[8] = 64;
  h[9] = proto;
  std::copy(src.begin(), src.end(), h + 12);
  std::copy(dst.begin(), dst.end(), h + 16);
  ComputeIPChecksum(h);
  std::copy(payload.begin(), payload.end(), h + 20);
  return pkt;
}

std::vector<uint8_t> BuildUDPPacket(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t dport,
                                    std::span<const uint8_t> payload) {
  if (payload.size() > kMaxUDPPayload) return {};
  std::vector<uint8_t> seg(8 + payload.size());
  PutBe16(&seg[0], sport);
  PutBe16(&seg[2], dport);
  PutBe16(&seg[4], static_cast<uint16_t>(seg.size()));
  std::copy(payload.begin(), payload.end(), seg.begin() + 8);
  PutBe16(&seg[6], TransportChecksum(src, dst, kProtoUDP, seg));
  return BuildIPPacket(src, dst, kProtoUDP, seg);
}

void BuildTCPReset(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t dport, uint32_t syn_seq,
                   std::array<uint8_t, 40>& out) {
  out.fill(0);
  uint8_t* h = out.data();
  h[0] = 0x45;
  PutBe16(h + 2, 40);
  PutBe16(h + 6, 0x4000);
  h[8] = 64;
  h[9] = kProtoTCP;
  std::copy(src.begin(), src.end(), h + 12);
  std::copy(dst.begin(), dst.end(), h + 16);
  ComputeIPChecksum(h);
  uint8_t* t = h + 20;
  PutBe16(t, sport);
  PutBe16(t + 2, dport);
  PutBe32(t + 4, 0);
  // A SYN takes up one sequence number; 0xffffffff wraps to 0.
  PutBe32(t + 8, syn_seq + 1);
  t[12] = 5 << 4;
  t[13] = 0x14;  // RST | ACK
  PutBe16(t + 16, TransportChecksum(src, dst, kProtoTCP, {t, 20}));
}

}  // namespace vendral::gateway
