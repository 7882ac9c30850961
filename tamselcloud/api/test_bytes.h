// Byte strings written as hex for the schema's tests ("0A 03 61 62 63").
#pragma once

#include <string>
#include <string_view>

namespace tamselcloud::api::testing {

// Digits pair up across whatever stands between them, since other characters are skipped without
// dropping the pending half: "0A 03" and "0A03" both give the bytes 10 and 3. A last digit without
// a partner adds nothing.
inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  std::string out;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Unsigned, so that 0xE7 splits into 14 and 7 ("E7"); a negative char would index outside the
  // table.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace tamselcloud::api::testing
