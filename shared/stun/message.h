// The part of STUN this node speaks: Binding requests (bare, or with the CHANGE-REQUEST of the
// classic RFC 3489 tests) and the address attributes of a Binding success response.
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
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrSourceAddress = 0x0004;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// RFC 5780's successor of CHANGED-ADDRESS; servers speaking both send either.
inline constexpr uint16_t kAttrOtherAddress = 0x802C;
// CHANGE-REQUEST flags: answer from the server's other IP address, other port.
inline constexpr uint32_t kChangeIP = 0x04;
inline constexpr uint32_t kChangePort = 0x02;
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

// A Binding request carrying CHANGE-REQUEST with `flags` (kChangeIP | kChangePort). The magic
// cookie stays in the first four bytes of the ID: classic servers echo all sixteen, so their
// answers decode like any other.
std::vector<uint8_t> ChangeRequest(const TransactionID& id, uint32_t flags);

// Decodes a whole datagram; the attribute views point into `data`.
base::Result<Message> Decode(std::span<const uint8_t> data);

// The XOR-MAPPED-ADDRESS of a decoded message.
base::Result<base::SockAddr> XorMappedAddress(const Message& m);

// A plain (not XORed) address attribute: MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS or
// OTHER-ADDRESS.
base::Result<base::SockAddr> PlainAddress(const Message& m, uint16_t type);

// The CHANGE-REQUEST flags of a request (0 when it carries none).
base::Result<uint32_t> ChangeFlags(const Message& m);

// Encodes a Binding success response carrying `mapped` (the server side, for tests and tools).
std::vector<uint8_t> BindingSuccess(const TransactionID& id, const base::SockAddr& mapped);

// A classic Binding success response: MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS (the
// last left out when `changed` is not valid), as an RFC 3489 server answers.
std::vector<uint8_t> ClassicSuccess(const TransactionID& id, const base::SockAddr& mapped,
                                    const base::SockAddr& source, const base::SockAddr& changed);

}  // namespace vendral::stun
