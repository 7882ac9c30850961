// The three hole-punch control messages two relayed peers exchange to agree on a punch:
// Init (active side: its addresses and a stamp), Reply (passive side: the echoed stamp, its
// own stamp and addresses) and Start (active side: when both begin). Each message is the
// whole control-stream buffer, type byte first; integers are unsigned big-endian, stamps are
// Unix nanoseconds of the writer's clock.
//
//   Init   0x20 | init stamp u64 | count u16 | count × (len u16 | text)
//   Reply  0x21 | echoed init stamp u64 | reply stamp u64 | count u16 | entries
//   Start  0x22 | send time u64 | start time u64                         (17 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vendral::connection {

inline constexpr size_t kHolePunchInitHeader = 11;
inline constexpr size_t kHolePunchReplyHeader = 19;
inline constexpr size_t kHolePunchStartSize = 17;
// The most addresses an Init or Reply may carry. A node advertises a handful of listen
// addresses; without a bound a peer could make this node dial thousands of targets per punch.
inline constexpr size_t kMaxHolePunchAddresses = 32;

struct HolePunchInit {
  uint64_t initTimestamp = 0;
  std::vector<std::string> addresses;
};

struct HolePunchReply {
  uint64_t initTimestamp = 0;  // echoed from the Init being answered
  uint64_t replyTimestamp = 0;
  std::vector<std::string> addresses;
};

struct HolePunchStart {
  uint64_t sendTime = 0;   // carried, not read by the receiver
  uint64_t startTime = 0;
};

// Writers never fail: the buffer has exactly the message's length. Counts and text lengths
// are written as 16-bit numbers; callers send their own few listen addresses.
std::vector<uint8_t> serializeHolePunchInit(uint64_t initTimestamp, const std::vector<std::string>& addresses);
std::vector<uint8_t> serializeHolePunchReply(uint64_t initTimestamp, uint64_t replyTimestamp,
                                             const std::vector<std::string>& addresses);
// Start has no writer of its own on the sending side; this one is for tests and tools that
// need the 17 bytes.
std::vector<uint8_t> serializeHolePunchStart(uint64_t sendTime, uint64_t startTime);

// Readers take the whole buffer, type byte included, and do not check that byte (the
// dispatcher did). They never read past the buffer; trailing bytes are ignored.
base::Result<HolePunchInit> deserializeHolePunchInit(std::span<const uint8_t> data);
base::Result<HolePunchReply> deserializeHolePunchReply(std::span<const uint8_t> data);
base::Result<HolePunchStart> deserializeHolePunchStart(std::span<const uint8_t> data);

}  // namespace vendral::connection
