// The link handshake that opens every direct link before anything else crosses it.
//
// The dialling side sends one write of
//   peer-ID length L (4, big-endian, 1..255) | peer ID | token length T (4, 1..1024) | token
// and the accepting side answers one byte: 0 accepted, 1 rejected, anything else is invalid.
// Both ends then derive the session key from their own private key and the other end's node
// ID and wrap the connection in the encrypted framing, the dialler as client. The accepting
// end is authenticated implicitly: without the dialled node's private key it cannot read or
// write the first encrypted frame. Relay links share the request and the reply but derive no
// key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/crypto/secure_conn.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

inline constexpr uint32_t kMaxHandshakePeerIDLen = 255;
inline constexpr uint32_t kMaxHandshakeTokenLen = 1024;
inline constexpr uint8_t kHandshakeAccepted = 0;
inline constexpr uint8_t kHandshakeRejected = 1;
// Whole-exchange budgets: KCP links need longer while the first packets are lost and resent.
inline constexpr std::chrono::seconds kHandshakeTimeoutStream{10};
inline constexpr std::chrono::seconds kHandshakeTimeoutKCP{30};

// One write of the request; "peer ID is empty" (nothing written) for an empty ID. The upper
// bounds are the reader's to check.
base::Status writeHandshakeRequest(base::Conn& w, bytepool::Pool& pool, const std::string& peerID,
                                   std::span<const uint8_t> token);

struct HandshakeRequest {
  std::string peerID;
  std::vector<uint8_t> token;
};
base::Result<HandshakeRequest> readHandshakeRequest(base::Conn& r);

// Ok for 0; "handshake rejected by server" for 1; "invalid handshake response: %d" otherwise.
base::Status readHandshakeResponse(base::Conn& r);

// Whether the connection runs over UDP (KCP), which selects the longer handshake budget.
bool isUDPLink(const base::Conn& c);

// What a handshake reads of its manager. The getters are called once per handshake and must be
// safe from any thread.
struct HandshakeEnv {
  std::function<std::string()> localNodeID;
  std::function<std::shared_ptr<config::ConfigManager>()> configManager;
  std::shared_ptr<types::AuthManager> authManager;
  bytepool::Pool* bufPool = nullptr;  // nullptr: bytepool::Pool::Default()
  base::Clock* clock = nullptr;       // nullptr: the real clock
  // Helpers for sealing and opening the link's frames (nullptr: the link's own threads only).
  std::shared_ptr<crypto::CipherWorkers> cipherWorkers;
  logger::Logger log;
};

struct ServerHandshakeResult {
  std::string peerID;
  std::shared_ptr<crypto::SecureConn> conn;
};

// The accepting side. On failure the connection is left open for the caller to close.
base::Result<ServerHandshakeResult> performServerHandshake(const HandshakeEnv& env, const base::ConnPtr& conn);

// The dialling side towards `peerID`; `protocol` only names the transport in log lines, and a
// `timeout` of 0 or less selects the default budget. On failure the connection is left open.
base::Result<std::shared_ptr<crypto::SecureConn>> performClientHandshakeWithTimeout(
    const HandshakeEnv& env, const base::ConnPtr& conn, const std::string& peerID, const std::string& protocol,
    base::Duration timeout);

}  // namespace vendral::connection
