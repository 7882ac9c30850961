// Segmentation offload on the adapter's side: with IFF_VNET_HDR and TUNSETOFFLOAD the kernel
// hands the adapter TCP (and, where it can, UDP) super-packets of up to 64 KiB, each behind a
// virtio_net_hdr, and accepts such super-packets in return. Peers speak one IP packet per
// frame whatever either side's adapter does, so a super-packet is cut into the packets the
// kernel would have put on a wire before it is framed (Splitter), and consecutive segments of
// one TCP flow that arrive from a peer are joined again before they are written (Joiner).
//
// Both are pure: they read only the bytes they are given, never past them, and refuse what
// they cannot make sense of; the adapter drops and counts what they refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vendral::tun::offload {

// The legacy virtio_net_hdr, the adapter's default header size.
inline constexpr size_t kVnetHdrLen = 10;
// The largest IP packet a header's 16-bit length can describe.
inline constexpr size_t kMaxIPPacket = 65535;
// Room for one read or one joined write: header and the largest IP packet.
inline constexpr size_t kMaxSuperPacket = kVnetHdrLen + kMaxIPPacket;

// Header values (<linux/virtio_net.h>; UDP_L4 is missing from older copies of it).
inline constexpr uint8_t kFlagNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoUDPL4 = 5;
inline constexpr uint8_t kGsoECN = 0x80;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
// Host byte order, as the adapter speaks it on this machine (legacy header, native endian).
VnetHdr DecodeVnetHdr(std::span<const uint8_t, kVnetHdrLen> b);
void EncodeVnetHdr(const VnetHdr& h, std::span<uint8_t, kVnetHdrLen> b);

// The Internet checksum (one's complement of the one's complement sum) of `data` added to
// `initial`, a partial sum of 16-bit words.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0);
// The folded pseudo-header sum (not complemented) for a transport header of `l4len` bytes.
uint16_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t l4len);

enum class SplitResult {
  kOk,
  kShortHeader,    // less than a virtio header and an IP header
  kBadIP,          // not IPv4/IPv6, bad header length, lengths beyond what was read, fragments
  kBadTransport,   // protocol or transport header that does not fit the header's request
  kBadGsoSize,     // gso_size 0 on a segmentation request
  kBadChecksum,    // checksum position outside the packet
  kUnsupported,    // a GSO type or extension header this adapter never asked for
};
const char* SplitResultText(SplitResult r);

// Cuts one read of an offloading adapter (virtio header, then one IP packet) into IP packets
// with complete checksums: TCP segments of at most gso_size bytes of payload (sequence numbers
// advanced, FIN and PSH only on the last, CWR only on the first, IPv4 IDs counted up), UDP
// datagrams of gso_size bytes each (USO), or the one packet itself with its checksum filled in.
// The input must stay alive and unchanged until the last Next.
class Splitter {
 public:
  // Checks the read and starts over on it. On anything but kOk nothing is pending.
  SplitResult Reset(std::span<const uint8_t> in);
  // Writes the next packet into `out` and returns its size; 0 when none is pending or `out` is
  // too small (that packet is skipped, the rest stay pending).
  size_t Next(std::span<uint8_t> out);
  bool Pending() const { return pending_; }
  // True when the read asked for segmentation (several packets may follow).
  bool Segmenting() const { return segment_; }
  // Size of the packet Next writes next (0 when none is pending).
  size_t NextSize() const;

 private:
  std::span<const uint8_t> pkt_;  // the IP packet, up to its own length
  VnetHdr hdr_;
  bool pending_ = false;
  bool segment_ = false;  // a segmentation request, not a single packet
  bool v6_ = false;
  uint8_t proto_ = 0;
  size_t l3len_ = 0, l4hdr_ = 0, payload_ = 0, done_ = 0;
  uint32_t index_ = 0;
};

// Joins consecutive TCP segments of one flow into one super-packet with a virtio header for
// a single write: same addresses, ports, IP header fields, acknowledgement, window and options;
// sequence numbers without gap; flags ACK and PSH only (nothing joins after a PSH); every
// segment but the last exactly as long as the first; a correct TCP checksum on each; IPv4
// without options and with DF; 64 KiB at most in all.
class Joiner {
 public:
  // `out` needs kMaxSuperPacket bytes.
  explicit Joiner(std::span<uint8_t> out) : out_(out) {}
  // Starts a super-packet with `pkt`; false (nothing started) when it can never be joined.
  bool Start(std::span<const uint8_t> pkt);
  // Appends `pkt` to the super-packet started; false when it does not continue it.
  bool Append(std::span<const uint8_t> pkt);
  int Count() const { return count_; }
  // The virtio header and the joined packet, lengths and checksums made right; ends the
  // super-packet. Only for Count() >= 1.
  std::span<const uint8_t> Finish();

 private:
  std::span<uint8_t> out_;
  int count_ = 0;
  bool v6_ = false, closed_ = false;
  size_t l3len_ = 0, l4hdr_ = 0, size_ = 0, segSize_ = 0, lastPayload_ = 0;
  uint32_t nextSeq_ = 0;
};

}  // namespace vendral::tun::offload
