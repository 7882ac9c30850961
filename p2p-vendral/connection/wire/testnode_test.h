// Test helper: a node identity with its configuration manager and authentication manager, the
// way the controller sets them up (every known node registered with its public key).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/wire/handshake.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"
#include "tests/support/node_identity.h"

namespace vendral::connection::testing {

// A generous bound for anything that happens on the loopback.
inline constexpr auto kWait = std::chrono::seconds(10);

// The next value on `c`, or nothing when none came within `bound`.
template <class T>
std::optional<T> RecvWithin(base::Chan<T> c, base::Duration bound = kWait) {
  std::optional<T> out;
  (void)c.RecvFor(out, bound);
  return out;
}

// An inbound handler that copies each packet into `rx` and leaves the buffer to the caller. It
// holds its own handle on the channel: a stream task may still deliver while its node goes away.
inline types::InboundPacketHandlerZeroCopy DeliverInto(base::Chan<std::string> rx) {
  return [rx](const std::string&, types::PacketBuffer b) mutable {
    (void)rx.TrySend(std::string(reinterpret_cast<const char*>(b.data) + types::kPacketOffset,
                                 b.len - types::kPacketOffset));
    return false;
  };
}

struct TestNode : testsupport::NodeIdentity {
  void Trust(const TestNode& other) { EXPECT_TRUE(auth->AddPeer(other.id, other.keys.public_key)); }

  HandshakeEnv Env() const {
    HandshakeEnv e;
    std::string nid = id;
    e.localNodeID = [nid] { return nid; };
    auto c = cfg;
    e.configManager = [c]() -> std::shared_ptr<config::ConfigManager> { return c; };
    e.authManager = auth;
    e.log = logger::NewLogger("connection");
    return e;
  }
};

}  // namespace vendral::connection::testing
