/*
 * Turns text and raw bytes into IP addresses and prefixes, prints them, and answers range
 * questions directly on the network-order bytes. FromBytes is where an address gets its length,
 * and that length (0 for invalid, 4 or 16) is the tag the other methods branch on. Prefix work
 * builds on this: parsing reuses the address parser, and containment compares two masked
 * addresses.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace base {

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromBytes(v);
}

IP IP::FromBytes(std::span<const uint8_t> b) {
  IP ip;
  if (b.size() != 4 && b.size() != 16) return ip;
  // For 4 bytes the last twelve stay zero; the defaulted comparison looks at all sixteen, so
  // leftovers there would make equal addresses differ.
  std::memcpy(ip.b_.data(), b.data(), b.size());
  ip.len_ = static_cast<uint8_t>(b.size());
  return ip;
}

Result<IP> IP::Parse(std::string_view s) {
  std::string str(s);
  uint8_t buf[16];
  if (str.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, str.c_str(), buf) == 1) return FromBytes({buf, 4});
  } else if (inet_pton(AF_INET6, str.c_str(), buf) == 1) {
    return FromBytes({buf, 16});
  }
  return Fail(fmt::format("ParseAddr({}): unable to parse IP", Quote(s)));
}

IP IP::Unmap() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len_ == 16 && std::memcmp(b_.data(), kMapped, 12) == 0) return FromBytes({b_.data() + 12, 4});
  return *this;
}

std::string IP::String() const {
  char out[INET6_ADDRSTRLEN] = {0};
  if (len_ == 4) inet_ntop(AF_INET, b_.data(), out, sizeof out);
  else if (len_ == 16) inet_ntop(AF_INET6, b_.data(), out, sizeof out);
  else return "invalid IP";
  return out;
}

bool IP::IsLoopback() const {
  if (len_ == 4) return b_[0] == 127;
  static constexpr uint8_t kLo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return len_ == 16 && std::memcmp(b_.data(), kLo, 16) == 0;
}

bool IP::IsLinkLocalUnicast() const {
  if (len_ == 4) return b_[0] == 169 && b_[1] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match and fec0
  // does not.
  return len_ == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsUnspecified() const {
  if (!Valid()) return false;
  for (int i = 0; i < len_; i++)
    if (b_[i] != 0) return false;
  return true;
}

bool IP::IsPrivate() const {
  if (len_ == 4)
    return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xf0) == 16) || (b_[0] == 192 && b_[1] == 168);
  return len_ == 16 && (b_[0] & 0xfe) == 0xfc;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  auto bad = [&](std::string_view why) { return Fail(fmt::format("netip.ParsePrefix({}): {}", Quote(s), why)); };
  if (slash == std::string_view::npos) return bad("no '/'");
  auto ip = IP::Parse(s.substr(0, slash));
  if (!ip) return bad(ip.error().Message());
  std::string_view bits = s.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The number must use up the whole text: "8x" leaves a rest and is refused, "08" fails on its
  // leading zero, a lone "0" passes.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || (bits.size() > 1 && bits[0] == '0'))
    return bad(fmt::format("bad bits after slash: {}", Quote(bits)));
  if (n < 0 || n > ip->BitLen()) return bad(fmt::format("prefix length out of range"));
  return IPPrefix(*ip, n);
}

IPPrefix IPPrefix::Masked() const {
  if (!Valid()) return *this;
  auto in = addr_.Bytes();
  uint8_t b[16] = {0};
  for (size_t i = 0; i < in.size(); i++) {
    // A /20 on IPv4 keeps 8, 8, 4 and 0 bits of the four bytes; the third mask is then 0xf0.
    int keep = std::clamp(bits_ - static_cast<int>(i) * 8, 0, 8);
    b[i] = static_cast<uint8_t>(in[i] & (keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff));
  }
  return IPPrefix(IP::FromBytes({b, in.size()}), bits_);
}

bool IPPrefix::Contains(const IP& ip) const {
  if (!Valid() || ip.BitLen() != addr_.BitLen()) return false;
  return IPPrefix(ip, bits_).Masked().Addr() == Masked().Addr();
}

std::string IPPrefix::String() const {
  if (!Valid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace base
