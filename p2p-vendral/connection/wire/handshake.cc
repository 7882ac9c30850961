/*
 * Turns a raw connection into an authenticated, encrypted one, from either end. The dialing side
 * sends its peer ID and a token in one request and waits for a single reply byte; the accepting
 * side reads the request, checks it and answers with that byte. Both then derive a shared key from
 * their own private key and the public key decoded from the other's peer ID, and wrap the
 * connection in it. One deadline covers the whole exchange and is cleared when the handshake
 * function returns. The reads and writes must keep this order, since neither message carries a
 * type.
 */
#include "p2p-vendral/connection/wire/handshake.h"

#include <array>

#include "base/endian.h"
#include "base/text.h"
#include "p2p-vendral/connection/wire/time_text.h"
#include "shared/keys/keys.h"

namespace vendral::connection {

namespace {

std::string addrOrNil(const std::string& a) { return a.empty() ? "<nil>" : a; }

// Clears the connection's deadline on every way out once it has been set, so the secured
// connection is handed on without one.
class DeadlineGuard {
 public:
  explicit DeadlineGuard(base::Conn& c) : c_(c) {}
  // The result is dropped because a destructor has no way to report it, and the handshake's own
  // result is already settled by then.
  ~DeadlineGuard() { (void)c_.SetDeadline(base::kNoDeadline); }
  // Not copyable, as each copy would clear the deadline again when it died, perhaps in the middle
  // of the exchange.
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

 private:
  // Not owned: the caller's ConnPtr has to keep the connection alive until the guard is gone.
  base::Conn& c_;
};

// Sends the one-byte verdict that readHandshakeResponse waits for on the dialing side.
base::Status writeReplyByte(base::Conn& c, uint8_t b) {
  std::array<uint8_t, 1> one{b};
  auto n = c.Write(one);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

}  // namespace

// Lays the request out as ID length, ID, token length, token, with four bytes for each length. A
// 5-byte ID and a 3-byte token make 16 bytes: lengths at offsets 0 and 9, the ID at 4, the token
// at 13. The layout must stay in step with readHandshakeRequest. An empty token is written as
// length 0, which that reader refuses.
base::Status writeHandshakeRequest(base::Conn& w, bytepool::Pool& pool, const std::string& peerID,
                                   std::span<const uint8_t> token) {
  if (peerID.empty()) return base::Fail("peer ID is empty");
  const size_t total = 8 + peerID.size() + token.size();
  // The request is put together in one pooled buffer so that it leaves in a single Write instead
  // of four.
  bytepool::Buffer buf = pool.Get(total);
  buf.resize(total);
  uint8_t* p = buf.data();
  base::PutU32(p, static_cast<uint32_t>(peerID.size()));
  std::copy(peerID.begin(), peerID.end(), p + 4);
  base::PutU32(p + 4 + peerID.size(), static_cast<uint32_t>(token.size()));
  std::copy(token.begin(), token.end(), p + 8 + peerID.size());
  auto n = w.Write(buf.span());
  // Given back before the result is looked at, so a failed write returns the buffer to the pool as
  // well.
  pool.Put(std::move(buf));
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// Parses what writeHandshakeRequest produces. Each length is checked against its limit before
// anything is resized, so a peer cannot make this side allocate more than the two maximums. It
// sets no time limit of its own and relies on the deadline the caller has put on the connection.
base::Result<HandshakeRequest> readHandshakeRequest(base::Conn& r) {
  std::array<uint8_t, 4> len{};
  if (auto st = base::ReadFull(r, len); !st) return base::Fail(base::Wrap(st.error(), "failed to read peer ID length"));
  const uint32_t idLen = base::GetU32(len.data());
  if (idLen == 0) return base::Fail("peer ID is empty");
  if (idLen > kMaxHandshakePeerIDLen) return base::Fail(base::Errorf("peer ID too long: {}", idLen));
  HandshakeRequest req;
  req.peerID.resize(idLen);
  // Reads straight into the string's storage, which the resize above has already made idLen bytes
  // long.
  if (auto st = base::ReadFull(r, {reinterpret_cast<uint8_t*>(req.peerID.data()), idLen}); !st)
    return base::Fail(base::Wrap(st.error(), "failed to read peer ID"));
  // The same four-byte array is used again; idLen was taken out of it before this read overwrites
  // it.
  if (auto st = base::ReadFull(r, len); !st) return base::Fail(base::Wrap(st.error(), "failed to read token length"));
  const uint32_t tokLen = base::GetU32(len.data());
  // A missing token ends the handshake here, before Authenticate is called and without a reply
  // byte.
  if (tokLen == 0) return base::Fail("token is missing");
  if (tokLen > kMaxHandshakeTokenLen) return base::Fail(base::Errorf("token too long: {}", tokLen));
  req.token.resize(tokLen);
  if (auto st = base::ReadFull(r, req.token); !st) return base::Fail(base::Wrap(st.error(), "failed to read token"));
  return req;
}

// Only the accept byte counts as success. A rejection and an unknown byte give different errors,
// so the log shows whether the peer refused or spoke something else.
base::Status readHandshakeResponse(base::Conn& r) {
  std::array<uint8_t, 1> b{};
  if (auto st = base::ReadFull(r, b); !st) return base::Fail(base::Wrap(st.error(), "failed to read handshake response"));
  if (b[0] == kHandshakeAccepted) return base::Ok();
  if (b[0] == kHandshakeRejected) return base::Fail("handshake rejected by server");
  return base::Fail(base::Errorf("invalid handshake response: {}", b[0]));
}

// Decides which default handshake timeout applies. KCP runs over UDP and is grouped with it; the
// match is exact, so any other network name gets the stream timeout.
bool isUDPLink(const base::Conn& c) {
  const std::string n = c.Network();
  return n == "udp" || n == "udp4" || n == "udp6" || n == "kcp";
}

// Accepting side of the handshake. The order is deadline, request, self-connection check,
// authentication, reply, then key derivation and wrapping. Failures are logged or wrapped and
// returned, and conn is not closed here on any of them. The returned peer ID is the one the remote
// sent, after it passed authentication.
base::Result<ServerHandshakeResult> performServerHandshake(const HandshakeEnv& env, const base::ConnPtr& conn) {
  const auto& log = env.log;
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::Clock::Real();
  const std::string remote = conn->RemoteAddr();
  log.Debugf("Inbound direct handshake started: local_addr={}, remote_addr={}", addrOrNil(conn->LocalAddr()), remote);

  const base::Duration timeout = isUDPLink(*conn) ? base::Duration(kHandshakeTimeoutKCP)
                                                  : base::Duration(kHandshakeTimeoutStream);
  const base::TimePoint deadline = clock.Now() + timeout;
  // The same timeout is added to both clocks: the steady value is what the connection enforces,
  // the wall value only makes the log text readable.
  const base::WallTime wallDeadline = clock.WallNow() + std::chrono::duration_cast<base::WallClock::duration>(timeout);
  if (auto st = conn->SetDeadline(deadline); !st) {
    log.Warnf("Inbound direct handshake deadline setup failed: remote={}, deadline={}, error={}", remote,
              timeValueText(wallDeadline, deadline), st.error());
    return base::Fail(base::Wrap(st.error(), "failed to set handshake deadline"));
  }
  // Created only after SetDeadline has succeeded, and kept until the function returns, so every
  // later exit clears the deadline.
  DeadlineGuard guard(*conn);

  log.Debugf("Inbound direct handshake request read starting: remote={}, timeout={}, deadline={}", remote,
             base::DurationText(timeout), timeValueText(wallDeadline, deadline));
  auto req = readHandshakeRequest(*conn);
  if (!req) {
    log.Warnf("Inbound direct handshake request read failed: remote={}, error={}", remote, req.error());
    return base::Fail(req.error());
  }
  const std::string& peerID = req->peerID;
  // Log lines use this formatted ID, while authentication, key decoding and the result use the
  // full peerID.
  const std::string peerLog = logger::FormatPeerID(peerID);
  // Logs the token's length and never its content.
  log.Debugf("Inbound direct handshake request read succeeded: remote={}, peer_id={}, token_len={}", remote, peerLog,
             req->token.size());

  // The check needs a known local ID; without one it is skipped and the handshake goes on. It
  // comes before authentication, so a node that dialed itself is turned away whatever its token.
  const std::string local = env.localNodeID ? env.localNodeID() : std::string();
  if (!local.empty() && local == peerID) {
    log.Warnf("Inbound self-connection rejected: remote={}, peer_id={}", remote, peerLog);
    // A failed reply is only logged, so the caller still gets the self-connection error as the
    // cause.
    if (auto st = writeReplyByte(*conn, kHandshakeRejected); !st)
      log.Warnf("Failed to send self-connection rejection: remote={}, error={}", remote, st.error());
    return base::Fail(base::Errorf("self-connection rejected for peer {}", peerID));
  }

  log.Debugf("Inbound direct handshake authentication starting: remote={}, peer_id={}", remote, peerLog);
  // A missing manager becomes an ordinary failed result, so it takes the same path as a refused
  // token and the peer still gets a rejection byte.
  base::Result<bool> ok = env.authManager ? env.authManager->Authenticate(peerID, req->token)
                                          : base::Result<bool>(base::Fail("authentication manager not set"));
  // Covers two cases: an error from the check itself, and a check that ran and said no. The second
  // has no error to print, hence "<nil>" in the log; the returned errors below keep the two apart.
  if (!ok || !*ok) {
    log.Warnf("Authentication failed: remote={}, peer_id={}, error={}", remote, peerLog,
              ok ? std::string("<nil>") : ok.error().Message());
    log.Debugf("Inbound direct handshake failure response write starting: remote={}, peer_id={}", remote, peerLog);
    if (auto st = writeReplyByte(*conn, kHandshakeRejected); !st) {
      log.Warnf("Failed to send authentication failure response: remote={}, error={}", remote, st.error());
    } else {
      log.Debugf("Inbound direct handshake failure response written: remote={}, peer_id={}", remote, peerLog);
    }
    if (!ok) return base::Fail(base::Wrap(ok.error(), "authentication failed"));
    return base::Fail("authentication failed: invalid token");
  }
  log.Debugf("Inbound direct handshake authentication succeeded: remote={}, peer_id={}", remote, peerLog);

  // The accept byte goes out before the key is derived: a failure below leaves a peer that was
  // told it was accepted, and its first encrypted frame finds a closed link.
  log.Debugf("Inbound direct handshake success response write starting: remote={}, peer_id={}", remote, peerLog);
  if (auto st = writeReplyByte(*conn, kHandshakeAccepted); !st) {
    log.Warnf("Failed to send handshake response: remote={}, error={}", remote, st.error());
    return base::Fail(base::Wrap(st.error(), "failed to send handshake response"));
  }
  log.Debugf("Inbound direct handshake success response written: remote={}, peer_id={}", remote, peerLog);

  log.Debugf("Inbound direct handshake peer public key decode starting: remote={}, peer_id={}", remote, peerLog);
  // The public key comes out of the peer ID itself, so no key has to travel in the handshake.
  auto pub = crypto::NodeIDToPublicKey(peerID);
  if (!pub) {
    log.Warnf("Inbound direct handshake peer public key decode failed: remote={}, peer_id={}, error={}", remote,
              peerLog, pub.error());
    return base::Fail(base::Wrap(pub.error(), "failed to decode peer public key from PeerID"));
  }
  // Either the getter or the manager it returns may be absent; both end up as the same failed
  // result.
  auto cm = env.configManager ? env.configManager() : nullptr;
  base::Result<std::vector<uint8_t>> priv =
      cm ? cm->GetPrivateKeyBytes() : base::Result<std::vector<uint8_t>>(base::Fail("config manager not set"));
  if (!priv) return base::Fail(base::Wrap(priv.error(), "failed to get local private key"));

  log.Debugf("Inbound direct handshake shared key derivation starting: remote={}, peer_id={}", remote, peerLog);
  auto key = crypto::DeriveSharedKey(*priv, *pub);
  if (!key) {
    log.Warnf("Inbound direct handshake shared key derivation failed: remote={}, peer_id={}, error={}", remote,
              peerLog, key.error());
    return base::Fail(base::Wrap(key.error(), "failed to derive shared key"));
  }
  log.Debugf("Inbound direct handshake secure connection wrapping starting: remote={}, peer_id={}", remote, peerLog);
  // The roles must differ between the two ends: the accepting side passes false, the dialing side
  // true.
  auto sc = crypto::WrapConn(conn, *key, /*is_client=*/false, env.cipherWorkers);
  if (!sc) {
    log.Warnf("Inbound direct handshake secure connection wrapping failed: remote={}, peer_id={}, error={}", remote,
              peerLog, sc.error());
    return base::Fail(base::Wrap(sc.error(), "failed to create secure connection"));
  }
  log.Debugf("Secure connection established: peer_id={}, remote={}", peerLog, remote);
  // peerID refers into req, so it is copied into the result, while the secured connection is
  // moved.
  return ServerHandshakeResult{peerID, std::move(*sc)};
}

// Dialing side of the handshake. peerID names the node expected at the other end: the reply byte
// carries no identity, so this argument alone decides which public key goes into the shared key.
// protocol is used only in log lines. As on the accepting side, conn is not closed on failure.
base::Result<std::shared_ptr<crypto::SecureConn>> performClientHandshakeWithTimeout(
    const HandshakeEnv& env, const base::ConnPtr& conn, const std::string& peerID, const std::string& protocol,
    base::Duration timeout) {
  const auto& log = env.log;
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::Clock::Real();
  bytepool::Pool& pool = env.bufPool != nullptr ? *env.bufPool : bytepool::Pool::Default();
  const std::string remote = addrOrNil(conn->RemoteAddr());
  const std::string peerLog = logger::FormatPeerID(peerID);
  log.Debugf("Direct handshake started: peer={}, protocol={}, local_addr={}, remote_addr={}", peerLog, protocol,
             addrOrNil(conn->LocalAddr()), remote);

  // Zero or a negative value asks for the default: a timeout of 0 on "udp4" becomes
  // kHandshakeTimeoutKCP, while a positive one is kept on any link.
  if (timeout <= base::Duration::zero()) {
    timeout = isUDPLink(*conn) ? base::Duration(kHandshakeTimeoutKCP) : base::Duration(kHandshakeTimeoutStream);
  }
  const base::TimePoint deadline = clock.Now() + timeout;
  const base::WallTime wallDeadline = clock.WallNow() + std::chrono::duration_cast<base::WallClock::duration>(timeout);
  // Set before the token is generated, so that work, the write and the wait for the reply all draw
  // on the same time allowance.
  if (auto st = conn->SetDeadline(deadline); !st) {
    log.Warnf("Direct handshake deadline setup failed: peer={}, protocol={}, deadline={}, error={}", peerLog, protocol,
              timeValueText(wallDeadline, deadline), st.error());
    return base::Fail(base::Wrap(st.error(), "failed to set handshake deadline"));
  }
  DeadlineGuard guard(*conn);
  log.Debugf("Direct handshake deadline set: peer={}, protocol={}, timeout={}, deadline={}", peerLog, protocol,
             base::DurationText(timeout), timeValueText(wallDeadline, deadline));

  // Required here, unlike on the accepting side: the local ID is what the token is generated for
  // and what the peer decodes this node's public key from.
  const std::string local = env.localNodeID ? env.localNodeID() : std::string();
  if (local.empty()) return base::Fail("local node ID not set");
  base::Result<std::vector<uint8_t>> token =
      env.authManager ? env.authManager->GenerateToken(local)
                      : base::Result<std::vector<uint8_t>>(base::Fail("authentication manager not set"));
  // Nothing has been written yet at this point, so the peer sees no partial request.
  if (!token) return base::Fail(base::Wrap(token.error(), "failed to generate token"));

  const std::string localLog = logger::FormatPeerID(local);
  if (auto st = writeHandshakeRequest(*conn, pool, local, *token); !st) {
    log.Warnf("Direct handshake request write failed: peer={}, protocol={}, local_peer_id={}, remote_addr={}, error={}",
              peerLog, protocol, localLog, remote, st.error());
    return base::Fail(base::Wrap(st.error(), "failed to send handshake"));
  }
  log.Debugf("Direct handshake request written: peer={}, protocol={}, local_peer_id={}, remote_addr={}; waiting for response",
             peerLog, protocol, localLog, remote);
  log.Debugf("Direct handshake response read starting: peer={}, protocol={}, remote_addr={}, deadline={}", peerLog,
             protocol, remote, timeValueText(wallDeadline, deadline));
  // Blocks until the verdict arrives or the deadline passes. The error is returned without a
  // further prefix because readHandshakeResponse has already worded it, and no key work is done
  // after a rejection.
  if (auto st = readHandshakeResponse(*conn); !st) {
    log.Warnf("Direct handshake response read failed: peer={}, protocol={}, remote_addr={}, error={}", peerLog,
              protocol, remote, st.error());
    return base::Fail(st.error());
  }
  log.Debugf("Direct handshake response read succeeded: peer={}, protocol={}, remote_addr={}", peerLog, protocol,
             remote);

  log.Debugf("Direct handshake peer public key decode starting: peer={}, protocol={}", peerLog, protocol);
  auto pub = crypto::NodeIDToPublicKey(peerID);
  if (!pub) {
    log.Warnf("Direct handshake peer public key decode failed: peer={}, protocol={}, error={}", peerLog, protocol,
              pub.error());
    return base::Fail(base::Wrap(pub.error(), "failed to decode peer public key from PeerID"));
  }
  auto cm = env.configManager ? env.configManager() : nullptr;
  base::Result<std::vector<uint8_t>> priv =
      cm ? cm->GetPrivateKeyBytes() : base::Result<std::vector<uint8_t>>(base::Fail("config manager not set"));
  if (!priv) return base::Fail(base::Wrap(priv.error(), "failed to get local private key"));

  log.Debugf("Direct handshake shared key derivation starting: peer={}, protocol={}", peerLog, protocol);
  // Mirrors the accepting side with the roles of the keys swapped; both ends have to reach the
  // same key for the link to work.
  auto key = crypto::DeriveSharedKey(*priv, *pub);
  if (!key) {
    log.Warnf("Direct handshake shared key derivation failed: peer={}, protocol={}, error={}", peerLog, protocol,
              key.error());
    return base::Fail(base::Wrap(key.error(), "failed to derive shared key"));
  }
  log.Debugf("Direct handshake secure connection wrapping starting: peer={}, protocol={}", peerLog, protocol);
  auto sc = crypto::WrapConn(conn, *key, /*is_client=*/true, env.cipherWorkers);
  if (!sc) {
    log.Warnf("Direct handshake secure connection wrapping failed: peer={}, protocol={}, error={}", peerLog, protocol,
              sc.error());
    return base::Fail(base::Wrap(sc.error(), "failed to create secure connection"));
  }
  log.Debugf("Secure connection established: peer_id={}, protocol={}", peerLog, protocol);
  // The result is built first and the guard runs afterwards, so the deadline is lifted just as the
  // secured connection reaches the caller.
  return std::move(*sc);
}

}  // namespace vendral::connection
