// Test helper: key and frame bytes as the hex text the independent python checks exchange.
#pragma once

#include <cstdint>
#include <string>

namespace vendral::crypto::testing {

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
template <class C>
std::string Hex(const C& c) {
  return Hex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

}  // namespace vendral::crypto::testing
