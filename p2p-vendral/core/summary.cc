/*
 * Turns raw packet bytes into one-line text. summarizePacket checks a window against its buffer,
 * cuts it out and picks the IPv4 or IPv6 formatter by the top four bits of the first byte; each
 * formatter checks the length before it reads a header field. The batch functions differ just in
 * how they find the window of buffer i, and share batchSummary for numbering and sampling. No
 * state is kept between calls.
 */
#include "p2p-vendral/core/summary.h"

#include <fmt/format.h>

#include "base/ip.h"

namespace vendral::core {
namespace {

// Network byte order with no bounds check: the caller must know that at + 1 lies inside p. The
// bytes 1f 90 give 8080.
uint16_t be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t be32(std::span<const uint8_t> p, size_t at) {
  // Each byte is widened to unsigned before the shift, so a first byte of 0x80 or more does not
  // land in the sign bit of an int; ff ff ff ff gives 4294967295.
  return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
         static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

const char* icmp4TypeName(uint8_t t) {
  switch (t) {
    case 0: return "echo_reply";
    case 3: return "dest_unreachable";
    case 8: return "echo_request";
    case 11: return "time_exceeded";
    default: return "unknown";
  }
}

// ICMPv6 numbers its types separately: 3 is time_exceeded here but dest_unreachable in ICMPv4, so
// the two tables can't be merged.
const char* icmp6TypeName(uint8_t t) {
  switch (t) {
    case 1: return "dest_unreachable";
    case 3: return "time_exceeded";
    case 128: return "echo_request";
    case 129: return "echo_reply";
    default: return "unknown";
  }
}

// `one` runs just for the samples shown, which bounds the cost for a large batch. With 7 entries
// and max_samples 5 the text holds #0 to #4 and ends in "...+2 more".
std::string batchSummary(size_t count, int max_samples, const auto& one) {
  if (count == 0) return "empty";
  // Raised to 1 before the cast, since a negative value would turn into a huge size_t.
  size_t samples = max_samples < 1 ? 1 : static_cast<size_t>(max_samples);
  if (samples > count) samples = count;
  std::string out;
  for (size_t i = 0; i < samples; ++i) {
    if (i > 0) out += "; ";
    out += fmt::format("#{}{{{}}}", i, one(i));
  }
  if (samples < count) out += fmt::format("; ...+{} more", count - samples);
  return out;
}

}  // namespace

std::string ipProtocolName(uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 58: return "icmpv6";
    default: return std::to_string(proto);
  }
}

std::string summarizePacket(std::span<const uint8_t> buf, long offset, long length) {
  const long n = static_cast<long>(buf.size());
  // Compares n - offset with length because offset + length could overflow. With n = 30, offset 20
  // and length 11, 10 < 11 is refused. Past this check the window holds at least one byte, so
  // pkt[0] exists.
  if (length <= 0 || offset < 0 || offset >= n || n - offset < length) {
    return fmt::format("invalid(offset={},length={},buf_len={})", offset, length, n);
  }
  auto pkt = buf.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
  const int version = pkt[0] >> 4;
  if (version == 4) return summarizeIPv4Packet(pkt);
  if (version == 6) return summarizeIPv6Packet(pkt);
  return fmt::format("non_ip(version={},len={},first_byte=0x{:02x})", version, pkt.size(), pkt[0]);
}

std::string summarizeIPv4Packet(std::span<const uint8_t> p) {
  const size_t len = p.size();
  if (len < 20) return fmt::format("ipv4(truncated,len={})", len);
  // The low four bits count 32-bit words, so 0x45 gives 5 * 4 = 20. The value comes from the
  // packet itself and is checked at both ends before it serves as an index.
  const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > len) return fmt::format("ipv4(invalid_ihl={},len={})", ihl, len);
  const uint8_t proto = p[9];
  std::string out = fmt::format("ip=4, proto={}, src={}, dst={}, len={}", ipProtocolName(proto),
                                base::IP::FromBytes(p.subspan(12, 4)).String(),
                                base::IP::FromBytes(p.subspan(16, 4)).String(), len);
  // TCP starts at ihl, not at 20, because IPv4 options may come between. A shorter segment keeps
  // the base line without ports.
  if (proto == 6 && len >= ihl + 20) {
    out += fmt::format(", src_port={}, dst_port={}, seq={}, ack={}, flags=0x{:02x}", be16(p, ihl), be16(p, ihl + 2),
                       be32(p, ihl + 4), be32(p, ihl + 8), p[ihl + 13]);
  } else if (proto == 1 && len >= ihl + 2) {
    out += fmt::format(", icmp_type={}({}), icmp_code={}", icmp4TypeName(p[ihl]), p[ihl], p[ihl + 1]);
  }
  return out;
}

std::string summarizeIPv6Packet(std::span<const uint8_t> p) {
  const size_t len = p.size();
  if (len < 40) return fmt::format("ipv6(truncated,len={})", len);
  const uint8_t next = p[6];
  std::string out = fmt::format("ip=6, proto={}, src={}, dst={}, len={}", ipProtocolName(next),
                                base::IP::FromBytes(p.subspan(8, 16)).String(),
                                base::IP::FromBytes(p.subspan(24, 16)).String(), len);
  // Only a next header of 58 directly behind the 40-byte fixed header is decoded; 42 covers the
  // type and code bytes. Extension headers are not walked.
  if (next == 58 && len >= 42) {
    out += fmt::format(", icmp_type={}({}), icmp_code={}", icmp6TypeName(p[40]), p[40], p[41]);
  }
  return out;
}

std::string summarizeTunPacketBatch(std::span<const std::span<const uint8_t>> bufs, int max_samples) {
  return batchSummary(bufs.size(), max_samples, [&](size_t i) {
    // The length is computed signed: a buffer of kPacketOffset bytes or fewer gives zero or less,
    // which summarizePacket reports as invalid.
    return summarizePacket(bufs[i], static_cast<long>(types::kPacketOffset),
                           static_cast<long>(bufs[i].size()) - static_cast<long>(types::kPacketOffset));
  });
}

std::string summarizeTunPacketBatch(std::span<const types::PacketBuffer> bufs, int max_samples) {
  return batchSummary(bufs.size(), max_samples, [&](size_t i) {
    std::span<const uint8_t> b(bufs[i].data, bufs[i].len);
    return summarizePacket(b, static_cast<long>(types::kPacketOffset),
                           static_cast<long>(b.size()) - static_cast<long>(types::kPacketOffset));
  });
}

std::string summarizePacketBatch(std::span<const std::span<const uint8_t>> bufs, std::span<const size_t> offsets,
                                 std::span<const size_t> lengths, int max_samples) {
  return batchSummary(bufs.size(), max_samples, [&](size_t i) {
    const long off = i < offsets.size() ? static_cast<long>(offsets[i]) : 0;
    // An offset beyond the buffer makes the default length negative, and this too ends as an
    // invalid(...) entry.
    const long len = i < lengths.size() ? static_cast<long>(lengths[i]) : static_cast<long>(bufs[i].size()) - off;
    return summarizePacket(bufs[i], off, len);
  });
}

}  // namespace vendral::core
