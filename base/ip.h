// IP addresses and prefixes as plain values (4 or 16 bytes), for routes, adapters and filters.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes(std::span<const uint8_t> b);  // 4 or 16 bytes; anything else gives an invalid IP
  // "10.0.0.1", "fe80::1"
  static Result<IP> Parse(std::string_view s);

  bool Valid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  // The IPv4 address inside an IPv4-mapped IPv6 address, else itself.
  IP Unmap() const;
  int BitLen() const { return len_ * 8; }
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  std::string String() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;

  auto operator<=>(const IP&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IP addr, int bits) : addr_(addr), bits_(bits) {}
  // "10.0.0.0/8", "fd00::/64". The address keeps its host bits, as written.
  static Result<IPPrefix> Parse(std::string_view s);

  const IP& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool Valid() const { return addr_.Valid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with its host bits cleared.
  IPPrefix Masked() const;
  bool Contains(const IP& ip) const;
  std::string String() const;  // "10.0.0.1/24"

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IP addr_;
  int bits_ = -1;
};

}  // namespace base
