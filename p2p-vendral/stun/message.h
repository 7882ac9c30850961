// The part of STUN (RFC 5389) this node speaks: Binding requests without attributes and the
// XOR-MAPPED-ADDRESS of a Binding success response.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace vendral::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kMethodBinding = 0x001;
inline constexpr uint16_t kClassRequest = 0;
inline constexpr uint16_t kClassSuccess = 2;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr size_t kHeaderSize = 20;

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type;
  std::span<const uint8_t> value;
};

struct Message {
  uint16_t method = 0;
  uint16_t cls = 0;
  TransactionID txid{};
  std::vector<Attribute> attrs;  // views into the decoded datagram
};

// The 20-byte Binding request.
std::array<uint8_t, kHeaderSize> BindingRequest(const TransactionID& id);

// Decodes a whole datagram; the attribute views point into `data`.
base::Result<Message> Decode(std::span<const uint8_t> data);

// The XOR-MAPPED-ADDRESS of a decoded message.
base::Result<base::SockAddr> XorMappedAddress(const Message& m);

// Encodes a Binding success response carrying `mapped` (the server side, for tests and tools).
std::vector<uint8_t> BindingSuccess(const TransactionID& id, const base::SockAddr& mapped);

}  // namespace vendral::stun
