// The relay-only record of a peer and its re-probe loop, the planned closes of relay sessions,
// and the record of the data path the peer status last showed.
#include "p2p-vendral/connection/paths/paths.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

// ---- relay-only ----

void PathTables::recordRelayOnlyStart(const std::string& peerID, const std::string& relay, const std::string& reason) {
  if (peerID.empty()) return;
  {
    // The first record wins: emplace fails when the peer already has one, and the early return
    // then skips both the log line and the loop start, so a repeated report keeps the original
    // start time, reason and relay.
    base::MutexLock lk(relayOnlyMu_);
    if (!relayOnlySince_.emplace(peerID, RelayPathStart{host_.clock().WallNow(), reason, relay}).second) return;
  }
  log_.Infof("Relay-only data path started: peer={}, relay={}, reason={}", logger::FormatPeerID(peerID), relay, reason);
  // Called once the block above has released relayOnlyMu_, because the start takes that mutex
  // itself.
  startRelayOnlyReprobeLoop(peerID);
}

std::optional<RelayPathStart> PathTables::relayOnlySince(const std::string& peerID) {
  base::MutexLock lk(relayOnlyMu_);
  auto it = relayOnlySince_.find(peerID);
  if (it == relayOnlySince_.end()) return std::nullopt;
  return it->second;
}

// Drops the start record alone. A running re-probe loop keeps going until stopRelayOnlyReprobeLoop
// or one of its own exit checks ends it.
void PathTables::forgetRelayOnly(const std::string& peerID) {
  base::MutexLock lk(relayOnlyMu_);
  relayOnlySince_.erase(peerID);
}

// Answers from the map of cancel functions, not from the task itself: after a stop the entry is
// gone at once, though the task may still be finishing its current round.
bool PathTables::reprobeLoopRunning(const std::string& peerID) {
  base::MutexLock lk(relayOnlyMu_);
  return relayOnlyReprobeCancel_.contains(peerID);
}

void PathTables::startRelayOnlyReprobeLoop(const std::string& peerID) {
  if (peerID.empty()) return;
  base::Context lctx;
  base::CancelFunc lcancel;
  {
    base::MutexLock lk(relayOnlyMu_);
    // The check and the insert below share one hold of the lock, so of two simultaneous callers
    // the second finds the entry and returns.
    if (host_.closing() || relayOnlyReprobeCancel_.contains(peerID)) return;
    std::tie(lctx, lcancel) = base::WithCancel(host_.context());
    relayOnlyReprobeCancel_[peerID] = lcancel;
  }
  host_.go([this, peerID, lctx, lcancel] {
    const std::string peerLog = logger::FormatPeerID(peerID);
    log_.Infof("Relay-only reprobe scheduler started: peer={}, interval={}", peerLog,
               base::DurationText(kRelayOnlyReprobeInterval));
    for (;;) {
      // Sleeping comes first, so the first punch is tried a full interval after the start. A false
      // return, as after a cancel, ends the loop without another punch.
      if (!host_.clock().Sleep(lctx, kRelayOnlyReprobeInterval)) break;
      // Ends once a direct session carries the peer, not once one merely answers: a promotion
      // refused then would leave the relay for good, the standbys' round trips going stale.
      const auto p = primarySession(peerID);
      if (p && p->IsActive() && !isRelayCarried(p.get()) && getActiveDirectSession(peerID)) {
        log_.Infof("Relay-only reprobe scheduler stopping: peer={}, reason=direct_verified", peerLog);
        break;
      }
      // The peer counts as gone only when both session tables lack it; an entry in either one
      // keeps the probing alive.
      if (!peerSessions_.Load(peerID) && !relayPeerSessions_.Load(peerID)) {
        log_.Infof("Relay-only reprobe scheduler stopping: peer={}, reason=peer_disconnected", peerLog);
        break;
      }
      // A punch already under way is expected here and stays out of the log. It is recognised by
      // its exact message text, so rewording that error in StartHolePunch means changing this
      // string too. Other failures are logged, and the next round tries again.
      if (auto st = host_.StartHolePunch(peerID); !st && st.error().Message() != "hole punch already in progress for peer " + peerID)
        log_.Debugf("Relay-only reprobe hole punch failed: peer={}, error={}", peerLog, st.error());
    }
    lcancel();
    base::MutexLock lk(relayOnlyMu_);
    relayOnlyReprobeCancel_.erase(peerID);
  });
}

void PathTables::stopRelayOnlyReprobeLoop(const std::string& peerID) {
  if (peerID.empty()) return;
  base::CancelFunc c;
  {
    base::MutexLock lk(relayOnlyMu_);
    auto it = relayOnlyReprobeCancel_.find(peerID);
    if (it == relayOnlyReprobeCancel_.end()) return;
    // The cancel function is moved out and its entry erased under the lock, then called after the
    // lock is released. The call does not wait for the loop to end.
    c = std::move(it->second);
    relayOnlyReprobeCancel_.erase(it);
  }
  if (c) c();
}

void PathTables::triggerRelayOnlyHolePunch(const std::string& peerID) {
  // Follows a session's degradation, which a peer's silence brings about: a waiting task, not a
  // thread; refused, the re-probe loop tries again later.
  (void)host_.submitWaiting("relay_only_hole_punch", [this, peerID] {
    // The state is read inside the task because it may run well after it was queued: by then the
    // primary may be gone, or a direct session may have taken over.
    auto p = primarySession(peerID);
    if (!p || !p->IsActive()) {
      log_.Infof("Skipping stale relay-only hole punch trigger: peer={}, reason=no_active_session", logger::FormatPeerID(peerID));
      return;
    }
    if (!isRelayCarried(p.get())) {
      log_.Infof("Skipping stale relay-only hole punch trigger: peer={}, reason=active_not_relay, active={{{}}}",
                 logger::FormatPeerID(peerID), describeSession(p.get()));
      return;
    }
    if (auto d = getActiveDirectSession(peerID)) {
      log_.Infof("Skipping stale relay-only hole punch trigger: peer={}, reason=direct_ready, direct={{{}}}",
                 logger::FormatPeerID(peerID), describeSession(d.get()));
      return;
    }
    // Polls for a public address for at most kSTUNWaitSteps sleeps, and only when a STUN client
    // exists and has no candidates yet.
    if (auto sc = host_.stunClient(); sc && sc->GetCandidateAddrs().empty()) {
      log_.Infof("Waiting for STUN to discover public address before hole punch to peer {}", peerID);
      const base::TimePoint start = host_.clock().Now();
      bool found = false;
      for (int i = 0; i < kSTUNWaitSteps && !found; ++i) {
        // An interrupted sleep abandons the punch altogether, whereas running out of steps only
        // logs a warning and still tries it.
        if (!host_.clock().Sleep(host_.context(), kSTUNWaitStep)) return;
        found = !sc->GetCandidateAddrs().empty();
      }
      const base::Duration waited = host_.clock().Now() - start;
      if (found) {
        log_.Infof("STUN discovered public address, proceeding with hole punch to peer {} (waited {})", peerID,
                   base::DurationText(waited));
      } else {
        log_.Warnf("STUN still has no public addresses after {}, hole punch to peer {} may fail across Internet",
                   base::DurationText(waited), peerID);
      }
    }
    if (auto st = host_.StartHolePunch(peerID); !st)
      log_.Warnf("Failed to trigger hole punch for peer {}: {}", peerID, st.error());
  });
}

void PathTables::logRelayToDirectReady(const std::string& peerID, const SessionPtr& s, const StreamContextPtr& stream,
                                    const std::string& source) {
  if (peerID.empty() || !s || isRelayCarried(s.get())) return;
  // Runs before the record is looked up, so the loop is stopped even for a peer without one.
  stopRelayOnlyReprobeLoop(peerID);
  std::optional<RelayPathStart> rec;
  {
    base::MutexLock lk(relayOnlyMu_);
    if (auto it = relayOnlySince_.find(peerID); it != relayOnlySince_.end()) {
      // Copied and erased in one hold of the lock, so each relay period is reported once: a later
      // call for the same peer finds no record and returns at line's end below.
      rec = it->second;
      relayOnlySince_.erase(it);
    }
  }
  if (!rec || rec->at == base::WallTime{}) return;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(host_.clock().WallNow() - rec->at);
  // Wall time can be set back between the two readings: a start at 12:00:10 and a present of
  // 12:00:07 give -3 s, logged as zero.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  log_.Infof("Relay-only data path switched to direct: peer={}, from=relay, to={}, relay_duration={}, reason=direct_data_stream_ready, relay_start_reason={}, relay={}, direct_session_id={}, direct_stream_id={}, source={}, relay_standby_retained=true",
             logger::FormatPeerID(peerID), s->Protocol(), base::DurationText(d), rec->reason, rec->relay, s->ID(),
             stream ? stream->StreamID() : 0u, source);
}

std::vector<std::string> normalizeAdvertisedAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& a : addrs) {
    auto p = a.find("://");
    if (p == std::string::npos || p + 3 >= a.size()) continue;
    std::string rest = a.substr(p + 3);
    if (seen.insert(rest).second) out.push_back(std::move(rest));
  }
  return out;
}

void PathTables::closeStaleClientDirectSessions(const std::string& peerID, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  auto allowed = normalizeAdvertisedAddrs(candidates);
  // With no usable address in the list, every session would look stale, so nothing is closed.
  if (allowed.empty()) return;
  std::vector<SessionPtr> stale;
  if (auto set = directSet(peerID, false)) {
    base::ReaderMutexLock lk(set->mu);
    for (auto& [id, s] : set->sessions) {
      // Only active direct sessions that this side dialled are candidates; relayed and accepted
      // ones are left alone.
      if (!s || !s->IsActive() || isRelayCarried(s.get()) || !s->IsClient()) continue;
      const std::string remote = sessionRemoteAddr(s.get());
      if (remote.empty() || std::find(allowed.begin(), allowed.end(), remote) != allowed.end()) continue;
      // Collected first and closed after the set's lock is released, so no Close runs while it is
      // held.
      stale.push_back(s);
    }
  }
  for (const auto& s : stale) {
    log_.Infof("Closing stale direct client session after peer address refresh: peer_id={}, {}, allowed_addrs=[{}]",
               logger::FormatPeerID(peerID), describeSession(s.get()), fmt::join(allowed, " "));
    (void)s->Close();
  }
}

void PathTables::markPlannedRelayClose(const SessionPtr& s) {
  if (!isRelayCarried(s.get())) return;
  base::MutexLock lk(plannedMu_);
  plannedRelayCloses_.insert(s.get());
}

// Erasing makes the mark single-use: the first call after markPlannedRelayClose returns true, the
// next false. The session pointer serves purely as a key.
bool PathTables::consumePlannedRelayClose(const SessionPtr& s) {
  if (!s) return false;
  base::MutexLock lk(plannedMu_);
  return plannedRelayCloses_.erase(s.get()) > 0;
}

// ---- peer status ----

std::string peerStatusPathProtocol(const std::string& status, const StreamContextPtr& best, const SessionPtr& primary) {
  if (status == "Disconnected") return "";
  // The best stream's session outranks the primary, and the status text decides only when neither
  // gives a protocol: "Relay" then yields "relay", while "P2P" yields an empty path.
  if (best) {
    if (auto s = best->GetSession()) return s->Protocol();
  }
  if (primary) return primary->Protocol();
  if (status == "Relay") return "relay";
  return "";
}

void PathTables::logPeerStatusPathSwitch(const std::string& peerID, const std::string& status,
                                      const StreamContextPtr& best, const SessionPtr& primary, base::WallTime now) {
  const std::string path = peerStatusPathProtocol(status, best, primary);
  // An empty path clears both records, so the path seen after a reconnect counts as a first
  // sighting and is not logged as a switch.
  if (path.empty()) {
    peerStatusLastPath_.Delete(peerID);
    peerStatusPathSince_.Delete(peerID);
    return;
  }
  const auto prev = peerStatusLastPath_.Load(peerID);
  if (!prev || prev->empty()) {
    peerStatusLastPath_.Store(peerID, path);
    if (path == "relay") peerStatusPathSince_.Store(peerID, now);
    return;
  }
  if (*prev == path) return;
  // A change between two direct protocols, say kcp to tcp, is stored here but matches neither
  // branch below, so it is not logged.
  peerStatusLastPath_.Store(peerID, path);
  const std::string fp = logger::FormatPeerID(peerID);
  if (path == "relay") {
    peerStatusPathSince_.Store(peerID, now);
    log_.Infof(
        "Peer data path status switched to relay: peer={}, from={}, to=relay, reason=status_layer_observed, "
        "best_stream={{{}}}, primary={{{}}}",
        fp, *prev, describeStreamContext(best.get()), describeSession(primary.get()));
  } else if (*prev == "relay") {
    // Without a stored start time the present stands in for it, and the reported relay duration is
    // zero.
    const auto since = peerStatusPathSince_.LoadAndDelete(peerID).value_or(now);
    const auto onRelay = std::max<base::Duration>(now - since, base::Duration::zero());
    log_.Infof(
        "Peer data path status switched from relay to direct: peer={}, from=relay, to={}, relay_duration={}, "
        "reason=status_layer_observed, relay_standby_retained=true, best_stream={{{}}}, primary={{{}}}",
        fp, path, base::DurationText(onRelay), describeStreamContext(best.get()), describeSession(primary.get()));
  }
}

}  // namespace vendral::connection
