// Tunnels to peers through a relay link: the dialling side (request, tunnel session, probe,
// registration) and the answering side (the streams the relay opens on a link: a peer's
// request, the accept decision with its per-peer claim, and the tunnel session that follows).
//
// A tunnel carries the multiplexer directly, without the link handshake or encrypted framing:
// the peer's identity is the one the relay names (see docs/security.md).
#include <utility>

#include "base/text.h"
#include "base/workers.h"
#include "p2p-vendral/connection/relay_links/relay_links.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"

namespace vendral::connection {

namespace {
// Bounds only the connectToRelay step of dialPeerViaRelay. With the default three dials, the waits
// between them take 0.5 s and 1 s, so about 3.5 s of the five remain for the dials themselves.
constexpr auto kRelayLinkConnectTimeout = std::chrono::seconds(5);
constexpr auto kRelayLinkProbeTimeout = std::chrono::seconds(2);
constexpr auto kRelayTunnelProbeTimeout = std::chrono::seconds(3);
constexpr auto kRelayRequestHeadTimeout = std::chrono::seconds(10);
constexpr auto kRelayConnectingClaimTTL = std::chrono::seconds(5);

// Tells a failure of the link itself from other failures by the start of the message, so these
// texts must match the ones the request path produces. The first comes from the Wrap in
// sendRelayConnectRequest. If the wording changes on one side only, dialPeerViaRelay stops probing
// the link after such a failure and leaves it in use.
bool isLinkStreamFailure(const base::Error& e) {
  const auto& m = e.Message();
  return m.starts_with("failed to open stream for relay connect request") ||
         m.starts_with("failed to set relay connect deadline") || m.starts_with("failed to send relay connect request");
}
}  // namespace

base::Result<transport::mux::StreamPtr> RelayLinks::sendRelayConnectRequest(const base::Context* ctx,
                                                                         const std::string& targetPeerID,
                                                                         SessionPtr link) {
  if (!link) link = getAnyActiveGlobalRelaySession();
  if (!link) return base::Fail("no active relay session available");
  // The timeout covers just the opening of the stream. octx is cancelled before the request is
  // sent, so it does not bound the exchange in requestRelayTunnel.
  auto [octx, cancel] = base::WithTimeout(ctx ? *ctx : host_.context(), connection::kRelayConnectTimeout);
  auto stream = link->OpenStreamContext(octx);
  cancel();
  if (!stream) return base::Fail(base::Wrap(stream.error(), "failed to open stream for relay connect request"));
  if (auto st = connection::requestRelayTunnel(**stream, targetPeerID, host_.bufferPool(), log_); !st) return base::Fail(st.error());
  return *stream;
}

// Each step depends on the one before: link, stream, tunnel session, probe, and only then the
// peer's tables. A failure up to and including the probe returns before this method stores a
// mapping or registers a session for the peer.
base::Result<SessionPtr> RelayLinks::dialPeerViaRelay(const base::Context& ctx, const std::string& peerID,
                                                   const std::string& relayAddr) {
  {
    // Derived from ctx, so whichever limit is shorter applies. The block keeps this limit away
    // from the later steps, which run on ctx itself.
    auto [cctx, cancel] = base::WithTimeout(ctx, kRelayLinkConnectTimeout);
    auto st = connectToRelay(cctx, relayAddr);
    cancel();
    if (!st) return base::Fail(st.error());
  }
  // connectToRelay returns only a status, so the link is looked up by address. It can be lost
  // between the two calls, hence the null check.
  auto link = getActiveGlobalRelaySessionByAddr(relayAddr);
  if (!link) return base::Fail("relay session not found");
  auto stream = sendRelayConnectRequest(&ctx, peerID, link);
  if (!stream) {
    // Only a failure to open or write the stream casts doubt on the link. The probe then chooses:
    // a link that answers within 2 s is marked draining, one that does not is invalidated. In both
    // cases this dial still fails with the original error.
    if (isLinkStreamFailure(stream.error())) {
      if (probeGlobalRelaySessionHealth(&ctx, link, kRelayLinkProbeTimeout)) {
        markGlobalRelaySessionDraining(relayAddr, link, "open_stream_failed_while_ping_succeeded");
      } else {
        invalidateGlobalRelaySession(relayAddr, link, "peer_stream_failure_and_global_health_check_failed");
      }
    }
    return base::Fail(stream.error());
  }
  base::ConnPtr conn = *stream;
  // The session runs under the host's context, not ctx, so the tunnel is not tied to the lifetime
  // of the dial that created it. The last argument is true on this dialling side and false in
  // handleRelayDataStream; the two ends must keep passing opposite values.
  auto s = newSession(host_.context(), conn, peerID, "relay", true);
  if (!s) {
    (void)conn->Close();
    return base::Fail(s.error());
  }
  // The probe runs before anything is registered, so a tunnel that was accepted but does not
  // respond never becomes the peer's relay session through this path.
  if (!probeRelaySessionHealth(ctx, *s, kRelayTunnelProbeTimeout)) {
    (void)(*s)->Close();
    return base::Fail("relay health check failed");
  }
  // The session gets its ID before it becomes visible in the peer's tables. The mapping has to be
  // stored before forgetMappingWhenEnded, which later removes it only if it still names this link.
  host_.ensureSessionID(*s);
  storeRelayMapping(peerID, link, relayAddr);
  host_.registerRelaySession(peerID, *s);
  host_.acceptor().runAcceptStreamLoop(peerID, *s);
  forgetMappingWhenEnded(peerID, *s, link);
  return *s;
}

void RelayLinks::forgetMappingWhenEnded(const std::string& peerID, const SessionPtr& tunnel, const SessionPtr& link) {
  // The mapping belongs to the tunnel: once it ended the peer is no longer carried by that link,
  // unless a newer tunnel of the peer took over. Noted as the tunnel's context ends (its close or
  // the manager's), by no task that waits for it: a member that opens tunnels costs no thread.
  // The cancel runs inside the tunnel's Close, under its locks, so the tables are touched by a
  // pool step instead (a table's clean-up may itself close a session it drops).
  std::weak_ptr<Session> weak = tunnel;  // the tunnel's context must not keep the tunnel
  tunnel->Context()
      .OnCancel([this, owner = owner_, peerID, weak, link] {
        base::Workers::Shared().Run([this, owner, peerID, weak, link] {
          // `this` is captured as a raw pointer, so the owner is locked before any member is
          // touched. `keep` then holds the host, which owns this object, until the step is done.
          auto keep = owner.lock();
          if (!keep) return;  // the manager is going
          // No current relay session means nothing replaced the tunnel, so the mapping may go. If
          // there is one, it must be this very tunnel. When the tunnel object is already gone,
          // weak.lock() gives null and any current session counts as a newer one.
          auto current = host_.relaySession(peerID);
          if (current && current != weak.lock()) return;
          // The address is dropped only together with the mapping. If the peer has moved from link
          // A to link B, the end of its tunnel on A finds B stored, deletes nothing, and B's
          // address stays.
          if (peerRelayMap_.CompareAndDelete(peerID, link)) peerRelayAddrs_.Delete(peerID);
        });
      })
      .Detach();
}

// Reads the head, a message type followed by a peer ID, and acts on the type. An accepted request
// hands the stream to the tunnel; every other outcome closes it here. Errors are returned only for
// a head that could not be read, so a refused request or an unknown type still yields Ok.
base::Status RelayLinks::handleRelayIncomingStream(const transport::mux::StreamPtr& stream, const SessionPtr& link) {
  const auto sid = stream->StreamID();
  const std::string desc = describeSession(link.get());
  log_.Infof("Relay inbound stream received: stream_id={}, relay_session={{{}}}", sid, desc);
  // The relay writes the request's head as it opens the stream: a stream that holds it back
  // holds its task no longer than this.
  (void)stream->SetReadDeadline(host_.clock().Now() + kRelayRequestHeadTimeout);
  auto type = connection::readResponse(*stream);
  if (!type) {
    if (!type.error().Is(base::ErrEOF)) {
      log_.Warnf("Failed to read message type from relay stream: stream_id={}, relay_session={{{}}}, error={}", sid,
                 desc, type.error().Message());
    }
    log_.Warnf("Relay inbound stream closed before message type: stream_id={}, relay_session={{{}}}, error={}", sid,
               desc, type.error().Message());
    (void)stream->Close();
    return base::Fail(type.error());
  }
  auto peer = connection::readPeerID4(*stream, host_.bufferPool());
  if (!peer) {
    log_.Warnf("Failed to read peer ID from relay stream: stream_id={}, msg_type=0x{:02x}, relay_session={{{}}}, error={}",
               sid, *type, desc, peer.error().Message());
    log_.Warnf(
        "Relay inbound stream closed before peer ID: stream_id={}, msg_type=0x{:02x}, relay_session={{{}}}, error={}",
        sid, *type, desc, peer.error().Message());
    (void)stream->Close();
    return base::Fail(peer.error());
  }
  (void)stream->SetReadDeadline(base::TimePoint{});
  const std::string& pid = *peer;
  const std::string fp = logger::FormatPeerID(pid);
  log_.Infof("Relay inbound stream peer identified: peer_id={}, stream_id={}, msg_type=0x{:02x}, relay_session={{{}}}",
             fp, sid, *type, desc);
  // Only a connect request can lead to a tunnel. An accept or reject has no waiter on an inbound
  // stream, because the dialling side gets its answer on the stream it opened itself, so both are
  // logged and the stream is closed.
  switch (*type) {
    case connection::kMsgConnectRequest: {
      log_.Infof("Relay connect request received on inbound stream: peer_id={}, stream_id={}, relay_session={{{}}}", fp,
                 sid, desc);
      const bool accepted = handleRelayConnectRequest(pid, link, stream);
      log_.Infof("Relay connect request handled: peer_id={}, stream_id={}, accepted={}, relay_session={{{}}}", fp, sid,
                 accepted, desc);
      if (accepted) {
        log_.Infof(
            "Relay connect request accepted; entering handleRelayDataStream: peer_id={}, stream_id={}, "
            "relay_session={{{}}}",
            fp, sid, desc);
        handleRelayDataStream(pid, stream, link);
        return base::Ok();  // the tunnel owns the stream now
      } else {
        log_.Warnf(
            "Relay connect request did not enter handleRelayDataStream: peer_id={}, stream_id={}, accepted={}, "
            "stream_nil={}, relay_session={{{}}}",
            fp, sid, accepted, stream == nullptr, desc);
      }
      break;
    }
    case connection::kMsgConnectAccept:
      log_.Warnf("Unexpected relay connect accept on inbound stream: peer_id={}, stream_id={}", fp, sid);
      log_.Debugf("Relay connect accept without a waiter dropped: peer_id={}", fp);
      break;
    case connection::kMsgConnectReject:
      log_.Warnf("Unexpected relay connect reject on inbound stream: peer_id={}, stream_id={}", fp, sid);
      log_.Warnf("Received relay connection reject from peer: peer_id={}", fp);
      log_.Debugf("Relay connect reject without a waiter dropped: peer_id={}", fp);
      break;
    default:
      log_.Warnf("Unknown relay control message type on inbound stream: peer_id={}, stream_id={}, msg_type=0x{:02x}",
                 fp, sid, *type);
      break;
  }
  (void)stream->Close();
  return base::Ok();
}

// Returns true only once the accept has been written. The peer's claim is then still held, and
// handleRelayDataStream releases it after creating the session. On false the stream is left open
// for the caller to close.
bool RelayLinks::handleRelayConnectRequest(const std::string& sourceID, const SessionPtr& link,
                                        const transport::mux::StreamPtr& stream) {
  const auto sid = stream->StreamID();
  const std::string desc = describeSession(link.get());
  const std::string fp = logger::FormatPeerID(sourceID);
  log_.Infof("Relay connect request validation started: peer_id={}, stream_id={}, relay_session={{{}}}", fp, sid, desc);
  bool known = false;
  // With a config manager only the configuration decides, and an existing session does not make an
  // unlisted peer known. Without one, a primary session to the peer stands in for the listing.
  if (auto cm = host_.configManager()) {
    auto pc = cm->GetPeerConfig(sourceID);
    known = pc.has_value();
    if (!known) {
      log_.Warnf("Relay connect request peer not found in config: peer_id={}, stream_id={}, error={}", fp, sid,
                 pc.error().Message());
    }
  } else {
    known = host_.primarySession(sourceID) != nullptr;
    if (!known) {
      log_.Warnf("Relay connect request peer not found: no config manager and no active session: peer_id={}, stream_id={}",
                 fp, sid);
    }
  }
  auto reject = [&] {
    if (auto st = connection::sendRelayConnectResponseStream(*stream, connection::kMsgConnectReject); !st) {
      log_.Warnf("Relay connect reject response write failed: peer_id={}, stream_id={}, error={}", fp, sid,
                 st.error().Message());
      return false;
    }
    return true;
  };
  // The claim is not cleared on this path, since it belongs to the earlier request that is still
  // being set up. An empty peer ID is also refused here, as it can never be claimed.
  if (!markRelayPeerConnecting(sourceID)) {
    log_.Warnf(
        "Rejecting relay connection request: peer already has a connecting candidate: peer_id={}, stream_id={}, "
        "relay_session={{{}}}",
        fp, sid, desc);
    (void)reject();
    return false;
  }
  if (!known) {
    // This request took the claim itself, so it gives it back. Otherwise a repeated request from
    // the peer would be turned away as already connecting until the claim is 5 s old.
    clearRelayPeerConnecting(sourceID);
    log_.Warnf("Rejecting relay connection request: peer not in config list: peer_id={}, stream_id={}", fp, sid);
    if (reject()) log_.Infof("Relay connect reject response written: peer_id={}, stream_id={}", fp, sid);
    return false;
  }
  // Stored before the accept goes out, so the peer is already mapped to this link when it learns
  // of the acceptance. The address is the link's remote address, whereas the dialling side stores
  // the relay address it was asked to use.
  storeRelayMapping(sourceID, link, link->RemoteAddr());
  if (auto st = connection::sendRelayConnectResponseStream(*stream, connection::kMsgConnectAccept); !st) {
    clearRelayPeerConnecting(sourceID);
    log_.Warnf("Relay connect accept response write failed: peer_id={}, stream_id={}, relay_session={{{}}}, error={}",
               fp, sid, desc, st.error().Message());
    return false;
  }
  log_.Infof("Relay connect accept response written: peer_id={}, stream_id={}, relay_session={{{}}}", fp, sid, desc);
  log_.Infof("Relay connect request accepted by local peer: peer_id={}, stream_id={}, relay_session={{{}}}", fp, sid,
             desc);
  return true;
}

// Runs after the accept was written and turns the stream into the peer's relay session. There is
// no health probe on this side; the dialling side makes one before it registers its own end. The
// method returns once the accept loop is launched, without waiting for the tunnel to end.
void RelayLinks::handleRelayDataStream(const std::string& sourceID, const transport::mux::StreamPtr& stream,
                                    const SessionPtr& link) {
  const auto sid = stream->StreamID();
  const std::string desc = describeSession(link.get());
  const std::string fp = logger::FormatPeerID(sourceID);
  log_.Infof("Relay data stream setup started: peer_id={}, stream_id={}, relay_session={{{}}}", fp, sid, desc);
  storeRelayMapping(sourceID, link, link->RemoteAddr());
  base::ConnPtr conn = stream;
  auto s = newSession(host_.context(), conn, sourceID, "relay", false);
  if (!s) {
    log_.Errorf("Relay peer session creation failed; closing stream: peer_id={}, stream_id={}, relay_session={{{}}}, error={}",
                fp, sid, desc, s.error().Message());
    (void)stream->Close();
    return;
  }
  SessionPtr tunnel = *s;
  host_.ensureSessionID(tunnel);
  log_.Infof("Relay peer session creation succeeded: peer_id={}, stream_id={}, peer_session={{{}}}, relay_session={{{}}}",
             fp, sid, describeSession(tunnel.get()), desc);
  // The claim spans the time from the request's check to this point. From here the registered
  // session represents the peer, and a new request may claim it again.
  clearRelayPeerConnecting(sourceID);
  host_.registerRelaySession(sourceID, tunnel);
  log_.Infof("Relay peer session registered: peer_id={}, stream_id={}, peer_session={{{}}}, state={{{}}}", fp, sid,
             describeSession(tunnel.get()), host_.describePeerSessionState(sourceID));
  log_.Infof("Relay peer accept loop starting: peer_id={}, stream_id={}, peer_session={{{}}}", fp, sid,
             describeSession(tunnel.get()));
  host_.acceptor().runAcceptStreamLoop(sourceID, tunnel);
  log_.Infof("Relay peer accept loop launched: peer_id={}, stream_id={}, peer_session={{{}}}", fp, sid,
             describeSession(tunnel.get()));
  // The relay stream carries the tunnel from here on (the acceptor closes the tunnel at its end).
  forgetMappingWhenEnded(sourceID, tunnel, link);
}

// Lookup and insert happen under one lock, so of two simultaneous requests from a peer only one
// gets the claim. With a claim made at 0 s, a request at 3 s is refused and one at exactly 5 s
// takes over, because only ages below the limit count as held. A refusal leaves the stored time
// alone, so repeated requests do not prolong the claim.
bool RelayLinks::markRelayPeerConnecting(const std::string& peerID) {
  if (peerID.empty()) return false;
  base::MutexLock lk(relayPeerConnectingMu_);
  const auto now = host_.clock().Now();
  if (auto it = relayPeerConnecting_.find(peerID); it != relayPeerConnecting_.end()) {
    const auto age = now - it->second;
    if (age < kRelayConnectingClaimTTL) return false;
    log_.Warnf("Clearing stale relay connecting candidate: peer_id={}, age={}", logger::FormatPeerID(peerID),
               base::DurationText(age));
  }
  relayPeerConnecting_[peerID] = now;
  return true;
}

// Erases the claim without checking who made it, so call it only on a path where
// markRelayPeerConnecting returned true. Clearing a peer that has no claim does nothing.
void RelayLinks::clearRelayPeerConnecting(const std::string& peerID) {
  if (peerID.empty()) return;
  base::MutexLock lk(relayPeerConnectingMu_);
  relayPeerConnecting_.erase(peerID);
}

}  // namespace vendral::connection
