// Log-line texts of the connection manager beside the stream layer's summaries: a batch of
// packets and a point in time as the system prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace vendral::connection {

// "#%d{<packet>}" for the first `max` packets (clamped to 1 and the batch size) joined by "; ",
// then "...+%d more"; "empty" without buffers. A missing offset counts as 0, a missing length as
// the rest of the buffer.
std::string summarizePacketBatch(std::span<const std::span<const uint8_t>> bufs, std::span<const size_t> offsets,
                                 std::span<const size_t> lengths, int max);

// A point in time as log lines print it: local date and time to the nanosecond (trailing zeros
// dropped), zone offset and zone name, then the monotonic reading in seconds since the process
// started: "2026-12-14 17:36:20.5 +0800 CST m=+12.000000000".
std::string timeValueText(base::WallTime wall, base::TimePoint mono);

}  // namespace vendral::connection
