// The control messages on a peer's control stream: the type byte each begins with, and the
// handler a type is dispatched to. The connection manager dispatches; ping and hole punching
// install handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "p2p-vendral/connection/stream_context.h"

namespace vendral::connection {

inline constexpr uint8_t kMsgPing = 0x01;
inline constexpr uint8_t kMsgPong = 0x02;
inline constexpr uint8_t kMsgHolePunchInit = 0x20;
inline constexpr uint8_t kMsgHolePunchReply = 0x21;
inline constexpr uint8_t kMsgHolePunchStart = 0x22;

// Handles one control message of one type; the message (type byte first) is only lent.
using ControlMessageHandler = std::function<void(const StreamContextPtr&, std::span<const uint8_t>)>;

// A peer keeps at most this many direct sessions after every insertion; hole punching stops
// dialling once a peer has them.
inline constexpr size_t kMaxDirectSessions = 3;

}  // namespace vendral::connection
