// Payloads for the package's tests: a byte pattern that differs per seed and does not repeat
// with a short period, so a dropped, doubled or reordered piece shows in a comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vendral::transport::mux {

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Bytes whose value follows their position, so any piece of the stream shows whether it is a
// contiguous, undamaged run.
inline uint8_t At(size_t pos) { return static_cast<uint8_t>(pos % 251); }

}  // namespace vendral::transport::mux
