/*
 * Reads and writes the small frames of the relay protocol and runs the dialling node's two
 * exchanges on top of them. sendRelayHandshake comes first, on a fresh connection;
 * requestRelayTunnel then runs on a stream of that link, sending a peer-ID frame and acting on a
 * one-byte answer. Longer frames are built whole in a pool buffer, which is handed back whether or
 * not the transfer worked.
 */
#include "p2p-vendral/connection/wire/relay_protocol.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/endian.h"
#include "p2p-vendral/connection/wire/handshake.h"

namespace vendral::connection {

const base::Error& ErrInvalidRelayPeerID = base::Sentinel("invalid relay peer ID");

namespace {

// Writes all of `b`; a write that accepts nothing counts as a short write.
base::Status writeAll(base::Conn& w, std::span<const uint8_t> b) {
  // A connection may take only part of the bytes, so the rest is offered again. Without the zero
  // check, a write that makes no progress would keep this loop spinning.
  while (!b.empty()) {
    auto n = w.Write(b);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::ErrShortWrite);
    b = b.subspan(*n);
  }
  return base::Ok();
}

}  // namespace

std::string quoteRune(uint8_t c) {
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

// Expects length, ID, length, token, both lengths four bytes big-endian. With an ID of 44 and a
// token of 72 bytes the answer turns true at 8 + 44 + 72 = 124 bytes; at 123 it is still false.
bool linkRequestReady(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  const uint32_t idLen = base::GetU32(head.data());
  if (idLen == 0 || idLen > kMaxLinkPeerIDLen) return true;
  // The 8 counts both length fields, so once this passes, the token length at offset 4 + idLen can
  // be read inside the buffer.
  if (head.size() < 8 + size_t{idLen}) return false;
  const uint32_t tokLen = base::GetU32(head.data() + 4 + idLen);
  if (tokLen == 0 || tokLen > kMaxLinkTokenLen) return true;
  return head.size() >= 8 + size_t{idLen} + tokLen;
}

base::Status validateRelayPeerID(std::string_view id) {
  if (id.empty()) return base::Fail(base::Error::WithCause(std::string(ErrInvalidRelayPeerID.What()) + ": empty",
                                                           ErrInvalidRelayPeerID));
  // Every forbidden character is ASCII, and no byte of a multi-byte UTF-8 sequence is ASCII, so a
  // byte scan decides exactly as a scan of code points would.
  for (unsigned char c : id) {
    // The loop variable has to be unsigned: as a signed char, every byte from 0x80 up would be
    // negative, pass the c <= 0x20 test and get UTF-8 letters refused.
    if (c <= 0x20 || c == 0x7f || c == ':' || c == '/')
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: contains {}", ErrInvalidRelayPeerID.What(), quoteRune(c)), ErrInvalidRelayPeerID));
  }
  return base::Ok();
}

base::Status writePeerID4(base::Conn& w, std::string_view id, bytepool::Pool& pool) {
  if (id.empty() || id.size() > kMaxPeerIDFrameLen) return base::Fail(base::Errorf("invalid peer ID length: {}", id.size()));
  bytepool::Buffer buf = pool.Get(4 + id.size());
  base::PutU32(buf.data(), static_cast<uint32_t>(id.size()));
  std::memcpy(buf.data() + 4, id.data(), id.size());
  auto st = writeAll(w, buf.span());
  pool.Put(std::move(buf));
  return st;
}

base::Result<std::string> readPeerID4(base::Conn& r, bytepool::Pool& pool) {
  std::array<uint8_t, 4> len{};
  if (auto st = base::ReadFull(r, len); !st) return base::Fail(base::Wrap(st.error(), "failed to read peer ID length"));
  const uint32_t n = base::GetU32(len.data());
  // Checked before the pool is asked, because the length comes from the peer and could claim up to
  // 4 GiB.
  if (n == 0 || n > kMaxPeerIDFrameLen) return base::Fail(base::Errorf("invalid peer ID length: {}", n));
  bytepool::Buffer buf = pool.Get(n);
  auto st = base::ReadFull(r, buf.span());
  std::string id;
  // The ID is copied out while the buffer is still held; after Put its bytes may belong to another
  // user.
  if (st) id.assign(reinterpret_cast<const char*>(buf.data()), n);
  pool.Put(std::move(buf));
  if (!st) return base::Fail(base::Wrap(st.error(), "failed to read peer ID"));
  return id;
}

// The type sits at offset 0, the length at 1 to 4 and the ID from 5 on, so "A1" becomes 10 00 00
// 00 02 41 31 in hex.
base::Status writeConnectRequest(base::Conn& w, std::string_view sourceID, bytepool::Pool& pool) {
  bytepool::Buffer buf = pool.Get(5 + sourceID.size());
  buf[0] = kMsgConnectRequest;
  base::PutU32(buf.data() + 1, static_cast<uint32_t>(sourceID.size()));
  std::memcpy(buf.data() + 5, sourceID.data(), sourceID.size());
  auto st = writeAll(w, buf.span());
  pool.Put(std::move(buf));
  return st;
}

base::Result<uint8_t> readResponse(base::Conn& r) {
  std::array<uint8_t, 1> b{};
  if (auto st = base::ReadFull(r, b); !st) return base::Fail(base::Wrap(st.error(), "failed to read response"));
  return b[0];
}

base::Status sendRelayConnectResponseStream(base::Conn& w, uint8_t answer) {
  const std::array<uint8_t, 1> b{answer};
  return writeAll(w, b);
}

base::Status sendRelayHandshake(base::Conn& conn, types::AuthManager& auth, const std::string& localNodeID,
                                bytepool::Pool& pool, const logger::Logger& log) {
  auto token = auth.GenerateToken(localNodeID);
  if (!token) return base::Fail(base::Wrap(token.error(), "failed to generate token"));
  if (auto st = writeHandshakeRequest(conn, pool, localNodeID, *token); !st)
    return base::Fail(base::Wrap(st.error(), "failed to send handshake to relay"));
  if (auto st = readHandshakeResponse(conn); !st) {
    log.Warnf("Failed to read handshake response from relay: error={}", st.error());
    return st;
  }
  return base::Ok();
}

base::Status requestRelayTunnel(base::Conn& stream, const std::string& targetID, bytepool::Pool& pool,
                                const logger::Logger& log) {
  auto fail = [&](base::Error e) -> base::Status {
    (void)stream.Close();
    return base::Fail(std::move(e));
  };
  // One absolute point in time bounds both the write and the wait for the answer; the 8 s do not
  // start afresh in between.
  if (auto st = stream.SetDeadline(base::SteadyClock::now() + kRelayConnectTimeout); !st)
    return fail(base::Wrap(st.error(), "failed to set relay connect deadline"));
  if (auto st = writePeerID4(stream, targetID, pool); !st)
    return fail(base::Wrap(st.error(), "failed to send relay connect request"));
  auto answer = readResponse(stream);
  if (!answer) return fail(base::Wrap(answer.error(), "failed to read relay connect response"));
  (void)stream.SetDeadline(base::kNoDeadline);
  // The deadline is lifted by now because an accepted stream goes on to carry the tunnel, which
  // would otherwise be cut off after 8 s.
  switch (*answer) {
    case kMsgConnectAccept:
      log.Infof("Relay connection request accepted: target_peer={}", targetID);
      return base::Ok();
    case kMsgConnectReject:
      return fail(base::Errorf("relay connection request rejected by peer {}", targetID));
    default:
      return fail(base::Errorf("unknown relay connect response type: 0x{:02x}", *answer));
  }
}

}  // namespace vendral::connection
