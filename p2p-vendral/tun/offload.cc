/*
 * Converts between the kernel's super-packets and plain IP packets in both directions, and does
 * the checksum arithmetic both ways need. A read enters through Splitter::Reset, which checks the
 * headers and records their lengths; each Next then derives one packet from that state, so Reset
 * must have returned kOk first. In the other direction Joiner::Start copies a first segment into
 * the caller's buffer, Append adds only the payload of segments whose headers agree with it, and
 * Finish patches the lengths and writes the virtio header. The Splitter keeps a view of its input,
 * while the Joiner works on its own copy.
 */
#include "p2p-vendral/tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/endian.h"

namespace vendral::tun::offload {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTcpFIN = 0x01;
constexpr uint8_t kTcpPSH = 0x08;
constexpr uint8_t kTcpACK = 0x10;
constexpr uint8_t kTcpCWR = 0x80;
constexpr size_t kTcpCsumAt = 16;
constexpr size_t kUdpCsumAt = 6;

using base::GetU16;
using base::GetU32;
using base::PutU16;
using base::PutU32;

// One pass can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and then 1.
uint32_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

// The folded one's complement sum of `data` in network word order, plus `initial`.
uint32_t Sum(std::span<const uint8_t> data, uint32_t initial) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Eight bytes at a time in the machine's order: the one's complement sum does not depend on
  // the order words are added in, and a byte swap at the end gives the network-order sum.
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += w;
    // A wrapped addition leaves acc below w. The lost carry is worth 1 in one's complement
    // arithmetic, so it is added back at the low end.
    acc += acc < w ? 1 : 0;
    p += 8;
    n -= 8;
  }
  uint32_t s = Fold((acc & 0xffffffff) + (acc >> 32));
  // On a little-endian machine the bytes 12 34 were added as 0x3412; the swap turns the sum into
  // 0x1234, the order GetU16 uses for the tail below.
  if constexpr (std::endian::native == std::endian::little) s = ((s & 0xff) << 8) | (s >> 8);
  uint64_t tail = s;
  for (; n >= 2; p += 2, n -= 2) tail += GetU16(p);
  // An odd last byte is the high half of a word padded with zero: 0xab counts as 0xab00.
  if (n == 1) tail += uint32_t{p[0]} << 8;
  return Fold(tail + initial);
}

void IPv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  // The field lies inside the summed range, so it has to be zero while the sum is taken.
  PutU16(ip + 10, 0);
  PutU16(ip + 10, Checksum({ip, ihl}));
}

// One TCP segment as the joiner sees it.
struct Seg {
  bool v6;
  // Lengths in bytes of the IP header, the TCP header with its options, and the payload; together
  // they make up the whole packet.
  size_t l3, l4hdr, payload;
  uint32_t seq;
  uint8_t flags;
};

// Gives nullopt for a packet that must travel alone. Start and Append both go through here, so a
// super-packet holds only segments that passed these checks.
std::optional<Seg> ParseJoinable(std::span<const uint8_t> pkt) {
  Seg s{};
  const uint8_t* b = pkt.data();
  // 20 bytes of IPv4 header and 20 of TCP; the IPv6 branch raises the minimum to 60 before TCP
  // fields are read.
  if (pkt.size() < 40) return std::nullopt;
  if (b[0] == 0x45) {
    // No options (they are rare and would each have to match) and DF set: the IDs of joined
    // segments then need not count up.
    if (GetU16(b + 2) != pkt.size() || GetU16(b + 6) != 0x4000 || b[9] != kProtoTCP) return std::nullopt;
    // Summed with its own checksum in place, a correct header gives 0xffff, whose complement is 0.
    // The TCP check below works the same way.
    if (Checksum(pkt.first(20)) != 0) return std::nullopt;
    s.l3 = 20;
  } else if (b[0] >> 4 == 6) {
    // IPv6's length field leaves out the 40-byte header. TCP must follow directly, so a packet
    // with extension headers is not joined.
    if (pkt.size() < 60 || GetU16(b + 4) + size_t{40} != pkt.size() || b[6] != kProtoTCP) return std::nullopt;
    s.v6 = true;
    s.l3 = 40;
  } else {
    return std::nullopt;
  }
  const uint8_t* th = b + s.l3;
  // The upper four bits count 32-bit words: 0x80 gives 8 words, so 32 bytes.
  s.l4hdr = size_t{th[12]} >> 4 << 2;
  if (s.l4hdr < 20 || s.l3 + s.l4hdr >= pkt.size()) return std::nullopt;  // no payload: nothing to join
  s.payload = pkt.size() - s.l3 - s.l4hdr;
  s.flags = th[13];
  // SYN, FIN, RST, URG and the ECN flags each keep a segment out, since they belong to one segment
  // and not to a run.
  if ((s.flags & ~(kTcpACK | kTcpPSH)) != 0 || (s.flags & kTcpACK) == 0) return std::nullopt;
  // The kernel trusts a joined packet's checksum: every segment in it must have been right.
  const size_t l4len = pkt.size() - s.l3;
  if (Checksum(pkt.subspan(s.l3), PseudoHeaderSum(pkt, kProtoTCP, l4len)) != 0) return std::nullopt;
  s.seq = GetU32(th + 4);
  return s;
}

}  // namespace

VnetHdr DecodeVnetHdr(std::span<const uint8_t, kVnetHdrLen> b) {
  VnetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.hdrLen, &b[2], 2);
  std::memcpy(&h.gsoSize, &b[4], 2);
  std::memcpy(&h.csumStart, &b[6], 2);
  std::memcpy(&h.csumOffset, &b[8], 2);
  return h;
}

void EncodeVnetHdr(const VnetHdr& h, std::span<uint8_t, kVnetHdrLen> b) {
  b[0] = h.flags;
  b[1] = h.gsoType;
  std::memcpy(&b[2], &h.hdrLen, 2);
  std::memcpy(&b[4], &h.gsoSize, 2);
  std::memcpy(&b[6], &h.csumStart, 2);
  std::memcpy(&b[8], &h.csumOffset, 2);
}

uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) {
  return static_cast<uint16_t>(~Sum(data, initial) & 0xffff);
}

uint16_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t l4len) {
  const bool v6 = ip[0] >> 4 == 6;
  auto addrs = v6 ? ip.subspan(8, 32) : ip.subspan(12, 8);
  // The length enters as two 16-bit halves, as the sum works on 16-bit words. For TCP with 1000
  // bytes this is 6 + 1000 + 0 = 1006.
  const uint64_t extra = uint64_t{proto} + (l4len & 0xffff) + (l4len >> 16);
  return static_cast<uint16_t>(Sum(addrs, Fold(extra)));
}

const char* SplitResultText(SplitResult r) {
  switch (r) {
    case SplitResult::kOk: return "ok";
    case SplitResult::kShortHeader: return "short read";
    case SplitResult::kBadIP: return "bad IP header";
    case SplitResult::kBadTransport: return "bad transport header";
    case SplitResult::kBadGsoSize: return "bad gso_size";
    case SplitResult::kBadChecksum: return "bad checksum position";
    case SplitResult::kUnsupported: return "unsupported offload";
  }
  return "unknown";
}

SplitResult Splitter::Reset(std::span<const uint8_t> in) {
  // Cleared before the first check, so that a refused read leaves nothing of the previous one
  // pending.
  pending_ = false;
  segment_ = false;
  done_ = 0;
  index_ = 0;
  if (in.size() <= kVnetHdrLen) return SplitResult::kShortHeader;
  hdr_ = DecodeVnetHdr(in.first<kVnetHdrLen>());
  std::span<const uint8_t> pkt = in.subspan(kVnetHdrLen);
  // The ECN bit only qualifies the type: 0x81 is handled as kGsoTCPv4.
  const uint8_t gso = hdr_.gsoType & static_cast<uint8_t>(~kGsoECN);
  const bool csum = (hdr_.flags & kFlagNeedsCsum) != 0;
  if (gso == kGsoNone && !csum) {  // a whole packet with its checksums: as it came
    pkt_ = pkt;
    pending_ = true;
    return SplitResult::kOk;
  }

  const uint8_t* b = pkt.data();
  if (pkt.size() < 20) return SplitResult::kShortHeader;
  if (b[0] >> 4 == 4) {
    v6_ = false;
    l3len_ = size_t{b[0] & 0x0fu} * 4;
    const size_t total = GetU16(b + 2);
    if (l3len_ < 20 || total < l3len_ || total > pkt.size()) return SplitResult::kBadIP;
    // The mask covers the more-fragments bit and the 13-bit offset but not DF, so 0x4000 passes.
    if (gso != kGsoNone && (GetU16(b + 6) & 0x3fff) != 0) return SplitResult::kBadIP;  // a fragment
    proto_ = b[9];
    // Bytes read beyond the IP length are cut off here and take no part in sizes or checksums.
    pkt = pkt.first(total);
  } else if (b[0] >> 4 == 6) {
    if (pkt.size() < 40) return SplitResult::kShortHeader;
    v6_ = true;
    l3len_ = 40;
    const size_t total = 40 + size_t{GetU16(b + 4)};
    if (total > pkt.size()) return SplitResult::kBadIP;
    proto_ = b[6];
    pkt = pkt.first(total);
  } else {
    return SplitResult::kBadIP;
  }
  // The start is compared first so that the subtraction cannot wrap. With 60 bytes and offset 16,
  // start 20 leaves 40 of the 18 bytes needed; start 50 leaves 10 and is refused.
  if (csum && (hdr_.csumStart > pkt.size() || pkt.size() - hdr_.csumStart < size_t{hdr_.csumOffset} + 2)) {
    return SplitResult::kBadChecksum;
  }
  pkt_ = pkt;
  if (gso == kGsoNone) {
    pending_ = true;
    return SplitResult::kOk;
  }

  if (gso == kGsoTCPv4 || gso == kGsoTCPv6) {
    if ((gso == kGsoTCPv6) != v6_) return SplitResult::kUnsupported;
    if (proto_ != kProtoTCP) return SplitResult::kBadTransport;
    if (pkt.size() < l3len_ + 20) return SplitResult::kBadTransport;
    l4hdr_ = size_t{b[l3len_ + 12]} >> 4 << 2;
    if (l4hdr_ < 20 || pkt.size() < l3len_ + l4hdr_) return SplitResult::kBadTransport;
    // Next writes each segment's checksum at the fixed TCP position, so a request naming another
    // place is refused.
    if (!csum || hdr_.csumStart != l3len_ || hdr_.csumOffset != kTcpCsumAt) return SplitResult::kBadChecksum;
  } else if (gso == kGsoUDPL4) {
    if (proto_ != kProtoUDP) return SplitResult::kBadTransport;
    l4hdr_ = 8;
    if (pkt.size() < l3len_ + l4hdr_) return SplitResult::kBadTransport;
    if (!csum || hdr_.csumStart != l3len_ || hdr_.csumOffset != kUdpCsumAt) return SplitResult::kBadChecksum;
  } else {
    return SplitResult::kUnsupported;
  }
  // With a size of 0, done_ would never advance and Next would never finish.
  if (hdr_.gsoSize == 0) return SplitResult::kBadGsoSize;
  payload_ = pkt.size() - l3len_ - l4hdr_;
  // Nothing to cut: the packet goes out whole, its checksum completed.
  segment_ = payload_ > 0;
  pending_ = true;
  return SplitResult::kOk;
}

size_t Splitter::NextSize() const {
  if (!pending_) return 0;
  if (!segment_) return pkt_.size();
  // 3000 bytes of payload with gsoSize 1400 go out as 1400, 1400 and 200, each behind a copy of
  // the headers.
  return l3len_ + l4hdr_ + std::min<size_t>(hdr_.gsoSize, payload_ - done_);
}

size_t Splitter::Next(std::span<uint8_t> out) {
  const size_t size = NextSize();
  if (size == 0) return 0;
  const bool fits = out.size() >= size;
  if (!segment_) {
    pending_ = false;
    if (!fits) return 0;
    std::memcpy(out.data(), pkt_.data(), size);
    if ((hdr_.flags & kFlagNeedsCsum) != 0) {
      // The field holds the pseudo-header sum; summing from csum_start over it completes it.
      const size_t at = size_t{hdr_.csumStart} + hdr_.csumOffset;
      uint16_t c = Checksum(out.subspan(hdr_.csumStart, size - hdr_.csumStart));
      // In UDP a zero checksum means that none was computed; 0xffff is the same value in one's
      // complement.
      if (c == 0 && proto_ == kProtoUDP && hdr_.csumOffset == kUdpCsumAt) c = 0xffff;
      PutU16(out.data() + at, c);
    }
    return size;
  }

  const size_t seg = size - l3len_ - l4hdr_;
  const size_t from = done_;
  const uint32_t index = index_;
  // Progress is recorded before the check of fits, so a skipped segment still uses up its sequence
  // range and ID, and a loop on Pending ends.
  done_ += seg;
  ++index_;
  const bool last = done_ == payload_;
  if (last) pending_ = false;
  if (!fits) return 0;

  uint8_t* o = out.data();
  // Each segment starts from the original headers, so the offsets added below count from the first
  // segment and do not accumulate.
  std::memcpy(o, pkt_.data(), l3len_ + l4hdr_);
  std::memcpy(o + l3len_ + l4hdr_, pkt_.data() + l3len_ + l4hdr_ + from, seg);
  if (v6_) {
    PutU16(o + 4, static_cast<uint16_t>(size - 40));
  } else {
    PutU16(o + 2, static_cast<uint16_t>(size));
    PutU16(o + 4, static_cast<uint16_t>(GetU16(o + 4) + index));
    // Comes after the length and ID are written, because the checksum covers both.
    IPv4HeaderChecksum(o, l3len_);
  }
  uint8_t* l4 = o + l3len_;
  const size_t l4len = size - l3len_;
  if (proto_ == kProtoTCP) {
    // From sequence number 1000, segments of 1400 bytes carry 1000, 2400 and 3800; the 32-bit
    // addition wraps as TCP's numbers do.
    PutU32(l4 + 4, GetU32(l4 + 4) + static_cast<uint32_t>(from));
    if (!last) l4[13] &= static_cast<uint8_t>(~(kTcpFIN | kTcpPSH));
    if (index > 0) l4[13] &= static_cast<uint8_t>(~kTcpCWR);
    PutU16(l4 + kTcpCsumAt, 0);
    // Must follow the changes to sequence number and flags, which it covers.
    PutU16(l4 + kTcpCsumAt, Checksum({l4, l4len}, PseudoHeaderSum({o, size}, kProtoTCP, l4len)));
  } else {
    PutU16(l4 + 4, static_cast<uint16_t>(l4len));
    PutU16(l4 + kUdpCsumAt, 0);
    uint16_t c = Checksum({l4, l4len}, PseudoHeaderSum({o, size}, kProtoUDP, l4len));
    PutU16(l4 + kUdpCsumAt, c == 0 ? 0xffff : c);
  }
  return size;
}

bool Joiner::Start(std::span<const uint8_t> pkt) {
  // Reset before parsing, so that after a failed Start every Append is refused.
  count_ = 0;
  auto s = ParseJoinable(pkt);
  if (!s || out_.size() < kMaxSuperPacket) return false;
  std::memcpy(out_.data() + kVnetHdrLen, pkt.data(), pkt.size());
  v6_ = s->v6;
  l3len_ = s->l3;
  l4hdr_ = s->l4hdr;
  size_ = pkt.size();
  segSize_ = lastPayload_ = s->payload;
  nextSeq_ = s->seq + static_cast<uint32_t>(s->payload);
  // A first segment with PSH closes the super-packet at once, and it then goes out alone.
  closed_ = (s->flags & kTcpPSH) != 0;
  count_ = 1;
  return true;
}

bool Joiner::Append(std::span<const uint8_t> pkt) {
  // A short segment can only be the last, since the receiver of the super-packet cuts it at
  // segSize_: after 1400, 1400 and 200 nothing more fits.
  if (count_ == 0 || closed_ || lastPayload_ != segSize_) return false;
  auto s = ParseJoinable(pkt);
  // Equal version and TCP header length also make the byte ranges compared below line up in both
  // packets.
  if (!s || s->v6 != v6_ || s->l4hdr != l4hdr_ || s->seq != nextSeq_ || s->payload > segSize_) return false;
  if (size_ + s->payload > kMaxIPPacket) return false;
  const uint8_t* head = out_.data() + kVnetHdrLen;
  const uint8_t* b = pkt.data();
  auto same = [&](size_t from, size_t to) { return std::memcmp(head + from, b + from, to - from) == 0; };
  // IP: everything but lengths, ID and header checksum; TCP: ports, acknowledgement, header
  // length, window, urgent pointer and options (flags checked above; PSH ends the packet).
  const bool ipSame = v6_ ? same(0, 4) && same(6, 40) : same(0, 2) && same(6, 10) && same(12, 20);
  const size_t t = l3len_;
  // The gaps between these ranges are the sequence number, the flags and the checksum, which may
  // differ between segments.
  if (!ipSame || !same(t, t + 4) || !same(t + 8, t + 13) || !same(t + 14, t + 16) || !same(t + 18, t + l4hdr_)) {
    return false;
  }
  std::memcpy(out_.data() + kVnetHdrLen + size_, b + t + l4hdr_, s->payload);
  size_ += s->payload;
  nextSeq_ += static_cast<uint32_t>(s->payload);
  lastPayload_ = s->payload;
  if ((s->flags & kTcpPSH) != 0) {
    // The head's flags stand for the whole super-packet, so a PSH from the last segment is carried
    // over to them.
    out_[kVnetHdrLen + t + 13] |= kTcpPSH;
    closed_ = true;
  }
  ++count_;
  return true;
}

std::span<const uint8_t> Joiner::Finish() {
  VnetHdr h;
  uint8_t* ip = out_.data() + kVnetHdrLen;
  // A single segment keeps its own lengths and checksum and goes behind an all-zero header, which
  // requests no offload.
  if (count_ > 1) {
    if (v6_) {
      PutU16(ip + 4, static_cast<uint16_t>(size_ - 40));
    } else {
      PutU16(ip + 2, static_cast<uint16_t>(size_));
      IPv4HeaderChecksum(ip, l3len_);
    }
    // The kernel completes the checksum from csum_start over this pseudo-header sum, if it
    // ever needs it (it trusts it for local delivery).
    const size_t l4len = size_ - l3len_;
    PutU16(ip + l3len_ + kTcpCsumAt, PseudoHeaderSum({ip, size_}, kProtoTCP, l4len));
    h.flags = kFlagNeedsCsum;
    h.gsoType = v6_ ? kGsoTCPv6 : kGsoTCPv4;
    h.hdrLen = static_cast<uint16_t>(l3len_ + l4hdr_);
    // The first segment's payload length, which every later one but the last matched.
    h.gsoSize = static_cast<uint16_t>(segSize_);
    h.csumStart = static_cast<uint16_t>(l3len_);
    h.csumOffset = kTcpCsumAt;
  }
  EncodeVnetHdr(h, out_.first<kVnetHdrLen>());
  count_ = 0;
  // A view into the caller's buffer, which the next successful Start overwrites.
  return out_.first(kVnetHdrLen + size_);
}

}  // namespace vendral::tun::offload
