// One-line descriptions of IP packets for the packet path's log lines. They never fail and
// never read outside the window they are given, whatever the bytes say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "p2p-vendral/types/types.h"

namespace vendral::core {

// The packet in buf[offset, offset + length).
std::string summarizePacket(std::span<const uint8_t> buf, long offset, long length);
std::string summarizeIPv4Packet(std::span<const uint8_t> pkt);
std::string summarizeIPv6Packet(std::span<const uint8_t> pkt);
std::string ipProtocolName(uint8_t proto);

// Inbound buffers: the packet at offset 16, up to the end of each buffer.
std::string summarizeTunPacketBatch(std::span<const types::PacketBuffer> bufs, int max_samples);
std::string summarizeTunPacketBatch(std::span<const std::span<const uint8_t>> bufs, int max_samples);
// Outbound buffers with their windows; a missing offset counts as 0 and a missing length as
// the rest of the buffer.
std::string summarizePacketBatch(std::span<const std::span<const uint8_t>> bufs, std::span<const size_t> offsets,
                                 std::span<const size_t> lengths, int max_samples);

}  // namespace vendral::core
