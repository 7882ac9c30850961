// The multiplexer's wire frame: a 12-byte big-endian header (version, type, flags, stream id,
// length) in front of a data frame's payload. Every peer of the mesh speaks exactly this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vendral::transport::mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x0001;
inline constexpr uint16_t kFlagACK = 0x0002;
inline constexpr uint16_t kFlagFIN = 0x0004;
inline constexpr uint16_t kFlagRST = 0x0008;

inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtoErr = 1;
inline constexpr uint32_t kGoAwayInternalErr = 2;

// Ids at or above this value are never opened.
inline constexpr uint32_t kMaxStreamID = 4294967294u;

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  void Encode(uint8_t* out) const;
  static Header Decode(const uint8_t* in);
};

}  // namespace vendral::transport::mux
