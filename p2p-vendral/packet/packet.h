// Reads the version, addresses and transport protocol from the header of one raw IP packet.
//
// Nothing is copied and nothing is allocated on success: the PacketInfo returned by value holds
// views into the packet, valid while the packet's bytes stay where they are. Options, total
// length, checksum and IPv6 extension headers are not examined; Protocol is the IPv4 protocol
// field or the first IPv6 next-header value.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "p2p-vendral/types/types.h"

namespace vendral::packet {

// Causes wrapped in "failed to parse IP packet: ..."; callers may test them with Is().
extern const base::Error& ErrInvalidIPv4HeaderLength;  // "invalid IPv4 header length"
extern const base::Error& ErrIPv6TooShort;             // "IPv6 packet too short"
// Returned as is.
extern const base::Error& ErrPacketTooShort;  // "packet too short to be valid IP packet"

class Handler : public types::PacketHandler {
 public:
  static std::shared_ptr<Handler> NewHandler();

  // Safe to call from any number of threads at once; the handler keeps no state.
  base::Result<types::PacketInfo> Parse(std::span<const uint8_t> packet) override;
};

}  // namespace vendral::packet
