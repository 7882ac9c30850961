/*
 * Parses raw IP packets by reading fixed offsets once the length has been checked. Parse takes the
 * version from the first byte, then applies that version's own header test before slicing out the
 * addresses. No state is shared between calls.
 */
#include "p2p-vendral/packet/packet.h"

namespace vendral::packet {

const base::Error& ErrInvalidIPv4HeaderLength = base::Sentinel("invalid IPv4 header length");
const base::Error& ErrIPv6TooShort = base::Sentinel("IPv6 packet too short");
const base::Error& ErrPacketTooShort = base::Sentinel("packet too short to be valid IP packet");

namespace {

constexpr size_t kMinIPv4Header = 20;
constexpr size_t kIPv6Header = 40;

base::Error ParseFailure(const base::Error& cause) { return base::Wrap(cause, "failed to parse IP packet"); }

}  // namespace

std::shared_ptr<Handler> Handler::NewHandler() { return std::make_shared<Handler>(); }

base::Result<types::PacketInfo> Handler::Parse(std::span<const uint8_t> packet) {
  // Twenty bytes come first whatever the version: that is the smallest header of either kind.
  if (packet.size() < kMinIPv4Header) return base::Fail(ErrPacketTooShort);
  const int version = packet[0] >> 4;
  switch (version) {
    case 4: {
      // The low four bits count 32-bit words, so 5 means the 20 bytes already checked: 0x45
      // passes, 0x44 is refused.
      if ((packet[0] & 0x0f) < 5) return base::Fail(ParseFailure(ErrInvalidIPv4HeaderLength));
      types::PacketInfo info;
      info.SrcIP = packet.subspan(12, 4);
      info.DstIP = packet.subspan(16, 4);
      info.Protocol = packet[9];
      return info;
    }
    case 6: {
      // The shared check admits 20 bytes, but the destination address ends at byte 40, so 39 bytes
      // must fail here.
      if (packet.size() < kIPv6Header) return base::Fail(ParseFailure(ErrIPv6TooShort));
      types::PacketInfo info;
      info.SrcIP = packet.subspan(8, 16);
      info.DstIP = packet.subspan(24, 16);
      info.Protocol = packet[6];
      return info;
    }
    default:
      return base::Fail(base::Errorf("unsupported IP version: {}", version));
  }
}

}  // namespace vendral::packet
