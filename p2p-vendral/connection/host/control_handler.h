// The handler a control message type is dispatched to. The connection manager dispatches by the
// type byte (wire/control_msg.h); liveness and hole punching install handlers through their
// hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "p2p-vendral/connection/link/stream_context.h"

namespace vendral::connection {

// Handles one control message of one type; the message (type byte first) is only lent.
using ControlMessageHandler = std::function<void(const StreamContextPtr&, std::span<const uint8_t>)>;

}  // namespace vendral::connection
