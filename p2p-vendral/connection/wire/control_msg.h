// The control messages on a peer's control stream: the type byte each begins with. The
// connection manager dispatches them (ControlMessageHandler, host/control_handler.h); ping and hole
// punching install handlers.
#pragma once

#include <cstdint>

namespace vendral::connection {

inline constexpr uint8_t kMsgPing = 0x01;
inline constexpr uint8_t kMsgPong = 0x02;
inline constexpr uint8_t kMsgHolePunchInit = 0x20;
inline constexpr uint8_t kMsgHolePunchReply = 0x21;
inline constexpr uint8_t kMsgHolePunchStart = 0x22;

}  // namespace vendral::connection
