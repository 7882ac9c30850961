/*
 * Renders a batch of packets as one short text for a log line: it summarizes the first few through
 * summarizePacket and ends with how many were left out.
 */
#include "p2p-vendral/connection/sending/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

std::string summarizePacketBatch(std::span<const std::span<const uint8_t>> bufs, std::span<const size_t> offsets,
                                 std::span<const size_t> lengths, int max) {
  if (bufs.empty()) return "empty";
  const int n = static_cast<int>(bufs.size());
  // The empty batch has already returned, so n is at least 1 and the clamp's bounds are in order;
  // a max of 0 or less still shows one packet.
  max = std::clamp(max, 1, n);
  std::string out;
  for (int i = 0; i < max; ++i) {
    const auto& b = bufs[static_cast<size_t>(i)];
    const int64_t off = static_cast<size_t>(i) < offsets.size() ? static_cast<int64_t>(offsets[static_cast<size_t>(i)]) : 0;
    const int64_t len = static_cast<size_t>(i) < lengths.size() ? static_cast<int64_t>(lengths[static_cast<size_t>(i)])
                                                                : static_cast<int64_t>(b.size()) - off;
    if (i > 0) out += "; ";
    out += fmt::format("#{}{{{}}}", i, summarizePacket(b, off, len));
  }
  if (max < n) out += fmt::format("; ...+{} more", n - max);
  return out;
}

}  // namespace vendral::connection
