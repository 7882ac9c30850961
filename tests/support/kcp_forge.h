// The datagram anyone can send to a kcp listener from any address, forged or not: the first
// push (number 0) of a made-up conversation carrying the first 9 bytes of a link request whose
// rest never comes. 33 bytes, no error-correction header (listeners take bare segments too).
#pragma once

#include <array>
#include <cstdint>

namespace vendral::testsupport {

inline std::array<uint8_t, 33> ForgedKCPOpening(uint32_t conv) {
  std::array<uint8_t, 33> d{};
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  le32(0, conv);
  d[4] = 81;  // push
  d[6] = 32;  // window
  le32(20, 9);  // data length
  d[27] = 40;   // a peer ID length of 40 (big-endian), the ID never follows
  return d;
}

}  // namespace vendral::testsupport
