// Moving a peer's traffic off a direct session that liveness found unhealthy: to its relay
// session where one is active (the direct one kept as standby or dropped), or to another direct
// session that answers a probe.
#include "base/text.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/connection/paths/paths.h"

namespace vendral::connection {

void PathTables::fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
  auto primary = primarySession(peerID);
  auto relay = relaySession(peerID);
  if (primary.get() != s.get() || !relay || !relay->IsActive()) return;
  peerSessions_.Store(peerID, relay);
  logPeerPrimaryPath(peerID, reason, relay);
  preWarmRelayDataStream(peerID, relay);
  recordRelayOnlyStart(peerID, relay->RemoteAddr(), reason);
  log_.Warnf(
      "Direct session suspected unhealthy, switched primary to relay while retaining direct standby: peer_id={}, "
      "reason={}, direct={{{}}}, relay={{{}}}",
      logger::FormatPeerID(peerID), reason, describeSession(s.get()), describeSession(relay.get()));
  triggerRelayOnlyHolePunch(peerID);
}

void PathTables::degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
  host_.streamManager()->RemoveStreamsForSession(peerID, s);
  removeDirectSession(peerID, s);
  if (primarySession(peerID).get() != s.get()) return;
  auto relay = relaySession(peerID);
  if (relay && relay->IsActive()) {
    peerSessions_.Store(peerID, relay);
    logPeerPrimaryPath(peerID, reason, relay);
    preWarmRelayDataStream(peerID, relay);
    recordRelayOnlyStart(peerID, relay->RemoteAddr(), reason);
    log_.Warnf("Direct session unhealthy, switched primary to relay: peer_id={}, reason={}, direct={{{}}}, relay={{{}}}",
               logger::FormatPeerID(peerID), reason, describeSession(s.get()), describeSession(relay.get()));
    triggerRelayOnlyHolePunch(peerID);
    return;
  }
  (void)deletePrimaryIf(peerID, s);
  log_.Warnf("Direct session unhealthy and no relay standby available: peer_id={}, reason={}, direct={{{}}}",
             logger::FormatPeerID(peerID), reason, describeSession(s.get()));
  // The peer's other direct sessions are not health-checked while they stand by, and a peer
  // that went away leaves them silent (kcp carries no close): probe each now. One that answers
  // takes over as primary; the others are drained and closed like an unverified session.
  for (const auto& other : directSessions(peerID)) {
    if (other != s && other->IsActive() && !other->IsDraining()) startDirectSessionProbe(peerID, other);
  }
}

}  // namespace vendral::connection
