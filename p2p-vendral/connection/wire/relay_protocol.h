// The relay protocol: what crosses the wire between a dialling node, the relay server and the
// target node.
//
//   link:    the link handshake request and its one-byte reply, then the multiplexer (the node
//            as client, the relay as server) directly on the transport connection.
//   request: a stream the dialling node opens on its link begins with the target's peer-ID
//            frame  | length (4, big-endian, 1..1024) | ID |.
//   notify:  a stream the relay opens on the target's link begins with
//            | 0x10 | length (4, big-endian) | source ID |.
//   answer:  one byte, 0x11 accept or 0x12 reject; the relay passes the target's byte through
//            unchanged and refuses with 0x12 itself.
//   tunnel:  after 0x11 the relay copies both streams unchanged into each other.
//
// These helpers serve all three parties. Each frame goes out in one write from a pool buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

inline constexpr uint8_t kMsgConnectRequest = 0x10;
inline constexpr uint8_t kMsgConnectAccept = 0x11;
inline constexpr uint8_t kMsgConnectReject = 0x12;

// Bounds of the link handshake request (the same as on a direct link).
inline constexpr uint32_t kMaxLinkPeerIDLen = 255;
inline constexpr uint32_t kMaxLinkTokenLen = 1024;
inline constexpr uint8_t kLinkAccepted = 0x00;
inline constexpr uint8_t kLinkRejected = 0x01;

// Whether `head`, the first bytes a dialler sent on a link, lets the accepting side (a node or a
// relay) answer without waiting for more: the whole request, or a length field it refuses. A
// transport that holds unproven inbound conversations until then (kcp) asks this.
bool linkRequestReady(std::span<const uint8_t> head);

// Bound of the ID in a peer-ID frame.
inline constexpr uint32_t kMaxPeerIDFrameLen = 1024;

// How long the dialling node waits for the answer to a tunnel request, and for the reply to its
// link handshake when its context has no deadline of its own.
inline constexpr std::chrono::seconds kRelayConnectTimeout{8};

// "invalid relay peer ID"
extern const base::Error& ErrInvalidRelayPeerID;

// The rules for the name a node registers under at a relay: not empty, and none of ':', '/',
// the space, the control characters below it and DEL. Other bytes, UTF-8 letters included, pass.
// Failures wrap ErrInvalidRelayPeerID as "invalid relay peer ID: empty" or
// "invalid relay peer ID: contains ':'".
base::Status validateRelayPeerID(std::string_view id);

// A character quoted the way a rune is quoted in the relay's messages: ':' as "':'", a newline as
// "'\n'", other control characters as "'\x01'".
std::string quoteRune(uint8_t c);

// Length and ID in one write; "invalid peer ID length: %d" without writing for 0 or above 1024.
base::Status writePeerID4(base::Conn& w, std::string_view id, bytepool::Pool& pool);
// "failed to read peer ID length: %w", "invalid peer ID length: %d", "failed to read peer ID: %w".
base::Result<std::string> readPeerID4(base::Conn& r, bytepool::Pool& pool);

// The relay's notice to a target: 0x10, the source ID's length and the source ID in one write.
base::Status writeConnectRequest(base::Conn& w, std::string_view sourceID, bytepool::Pool& pool);

// One byte: an answer, or the type byte of a stream the relay opened ("failed to read response: %w").
base::Result<uint8_t> readResponse(base::Conn& r);
// One write of the single answer byte.
base::Status sendRelayConnectResponseStream(base::Conn& w, uint8_t answer);

// The dialling node's side of the link handshake on a fresh connection: a token for the local node
// ID, the request, the reply. The caller sets and clears the connection's deadline. Errors:
// "failed to generate token: %w", "failed to send handshake to relay: %w", and the reply's own
// "handshake rejected by server", "invalid handshake response: %d",
// "failed to read handshake response: %w".
base::Status sendRelayHandshake(base::Conn& conn, types::AuthManager& auth, const std::string& localNodeID,
                                bytepool::Pool& pool, const logger::Logger& log);

// The dialling node's request on a stream it just opened on its link: an 8 s deadline, the
// target's peer-ID frame, the answer. On success the deadline is cleared and the stream is ready
// for the tunnel's multiplexer; on failure the stream is closed. Errors:
// "failed to set relay connect deadline: %w", "failed to send relay connect request: %w",
// "failed to read relay connect response: %w", "relay connection request rejected by peer %s",
// "unknown relay connect response type: 0x%02x".
base::Status requestRelayTunnel(base::Conn& stream, const std::string& targetID, bytepool::Pool& pool,
                                const logger::Logger& log);

}  // namespace vendral::connection
