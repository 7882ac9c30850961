// IPv4 packets as the gateway reads and writes them: header field access, the Internet
// checksums, and the reply packets it builds for members (UDP and ICMP answers from the LAN,
// resets for refused TCP connections).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vendral::gateway {

using IPv4 = std::array<uint8_t, 4>;

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

// The largest UDP payload an IPv4 packet can carry: 65,535 - 20 (IPv4) - 8 (UDP).
inline constexpr size_t kMaxUDPPayload = 65507;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}
inline IPv4 ReadIPv4(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }
// "192.168.1.20"
std::string IPv4Text(const IPv4& a);

// Writes the header checksum of the 20-byte header at `hdr` (bytes 10..11) in place.
void ComputeIPChecksum(uint8_t* hdr);
// The Internet checksum over the 12-byte pseudo-header and `segment` (whose checksum field
// must be zero while it is computed). An odd last byte counts as the high byte of a word.
uint16_t TransportChecksum(const IPv4& src, const IPv4& dst, uint8_t proto, std::span<const uint8_t> segment);

// A new IPv4 packet: version 4, IHL 5, TOS 0, identification 0, don't-fragment, TTL 64, the
// given protocol and addresses, checksum set, then `payload`. Empty when the payload would
// not fit into the 16-bit total length.
std::vector<uint8_t> BuildIPPacket(const IPv4& src, const IPv4& dst, uint8_t proto, std::span<const uint8_t> payload);
// A UDP datagram with its checksum inside BuildIPPacket. Empty when the payload is larger
// than kMaxUDPPayload.
std::vector<uint8_t> BuildUDPPacket(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t dport,
                                    std::span<const uint8_t> payload);
// The reset a TCP stack sends for a refused connection attempt: RST|ACK, sequence 0,
// acknowledging `syn_seq` + 1, from the attempted destination back to the member. Written
// into `out` (40 bytes).
void BuildTCPReset(const IPv4& src, const IPv4& dst, uint16_t sport, uint16_t dport, uint32_t syn_seq,
                   std::array<uint8_t, 40>& out);

// True when the Internet checksum over `data` (checksum field included) verifies.
bool ChecksumValid(std::span<const uint8_t> data);

}  // namespace vendral::gateway
