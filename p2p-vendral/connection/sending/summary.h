// Log-line texts of the connection manager beside the stream layer's summaries: a batch of
// packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vendral::connection {

// "#%d{<packet>}" for the first `max` packets (clamped to 1 and the batch size) joined by "; ",
// then "...+%d more"; "empty" without buffers. A missing offset counts as 0, a missing length as
// the rest of the buffer.
std::string summarizePacketBatch(std::span<const std::span<const uint8_t>> bufs, std::span<const size_t> offsets,
                                 std::span<const size_t> lengths, int max);

}  // namespace vendral::connection
