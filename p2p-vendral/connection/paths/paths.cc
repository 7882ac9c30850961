// Path selection: which of a peer's sessions is its primary, promotion and eviction of direct
// sessions by RTT evidence, the probe of unverified direct sessions and fallback to the relay
// (the relay-only record and its re-probing: relay_only.cc).
#include "p2p-vendral/connection/paths/paths.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "p2p-vendral/connection/filter/filter.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

namespace {

bool isRelay(const SessionPtr& s) { return s && s->Protocol() == "relay"; }

std::string summary(const SessionPtr& s) { return s ? describeSession(s.get()) : std::string("none"); }

std::string hostOf(const std::string& a) {
  if (a.empty()) return {};
  if (auto hp = base::SplitHostPort(a); hp && !hp->host.empty()) return hp->host;
  if (auto parts = parseAddress(a)) {
    if (auto hp = base::SplitHostPort(parts->second); hp && !hp->host.empty()) return hp->host;
  }
  return {};
}

std::vector<std::pair<std::string, SessionPtr>> entriesOf(xmap::Map<SessionPtr>& table) {
  std::vector<std::pair<std::string, SessionPtr>> out;
  table.Range([&](const std::string& k, const SessionPtr& s) {
    out.emplace_back(k, s);
    return true;
  });
  return out;
}

}  // namespace

PathTables::PathTables(PathTablesHost& host, logger::Logger log) : host_(host), log_(std::move(log)) {}

// ---- tables ----

SessionPtr PathTables::primarySession(const std::string& peerID) { return peerSessions_.Load(peerID).value_or(nullptr); }

SessionPtr PathTables::relaySession(const std::string& peerID) {
  return relayPeerSessions_.Load(peerID).value_or(nullptr);
}

bool PathTables::deletePrimaryIf(const std::string& peerID, const SessionPtr& s) {
  return peerSessions_.CompareAndDelete(peerID, s);
}

bool PathTables::deleteRelayIf(const std::string& peerID, const SessionPtr& s) {
  if (!relayPeerSessions_.CompareAndDelete(peerID, s)) return false;
  host_.relayPeerForgotten(peerID);
  return true;
}

void PathTables::storePrimary(const std::string& peerID, const SessionPtr& s) { peerSessions_.Store(peerID, s); }

void PathTables::storeRelay(const std::string& peerID, const SessionPtr& s) { relayPeerSessions_.Store(peerID, s); }

SessionPtr PathTables::takePrimary(const std::string& peerID) {
  return peerSessions_.LoadAndDelete(peerID).value_or(nullptr);
}

SessionPtr PathTables::takeRelay(const std::string& peerID) {
  return relayPeerSessions_.LoadAndDelete(peerID).value_or(nullptr);
}

std::vector<SessionPtr> PathTables::takeDirectSessions(const std::string& peerID) {
  std::vector<SessionPtr> out;
  auto set = directPeerSessions_.LoadAndDelete(peerID);
  if (!set || !*set) return out;
  base::ReleasableLock lk((*set)->mu);
  for (auto& [id, s] : (*set)->sessions) out.push_back(s);
  (*set)->sessions.clear();
  (*set)->removed = true;
  return out;
}

std::vector<SessionPtr> PathTables::takeAll() {
  std::vector<SessionPtr> collected;
  for (const auto& [peer, s] : primaries()) {
    if (auto got = takePrimary(peer)) collected.push_back(got);
  }
  std::vector<std::string> keys;
  directPeerSessions_.Range([&](const std::string& k, const DirectSessionSetPtr&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) {
    base::MutexLock setLk(directSetMu_);
    auto got = takeDirectSessions(k);
    collected.insert(collected.end(), got.begin(), got.end());
  }
  for (const auto& [peer, s] : relays()) {
    if (auto got = takeRelay(peer)) collected.push_back(got);
  }
  return collected;
}

std::vector<std::pair<std::string, SessionPtr>> PathTables::primaries() { return entriesOf(peerSessions_); }

std::vector<std::pair<std::string, SessionPtr>> PathTables::relays() { return entriesOf(relayPeerSessions_); }

DirectSessionSetPtr PathTables::directSet(const std::string& peerID, bool create) {
  if (auto got = directPeerSessions_.Load(peerID); got && *got) return *got;
  if (!create) return nullptr;
  base::MutexLock lk(directSetMu_);
  auto [set, loaded] = directPeerSessions_.LoadOrStore(peerID, std::make_shared<DirectSessionSet>());
  (void)loaded;
  return set;
}

std::vector<SessionPtr> PathTables::directSessions(const std::string& peerID) {
  std::vector<SessionPtr> out;
  auto set = directSet(peerID, false);
  if (!set) return out;
  base::ReaderMutexLock lk(set->mu);
  for (auto& [id, s] : set->sessions) out.push_back(s);
  return out;
}

uint64_t PathTables::ensureSessionID(const SessionPtr& s) {
  if (!s) return 0;
  if (uint64_t id = s->ID(); id != 0) return id;
  s->setID(sessionSeq_.fetch_add(1) + 1);
  return s->ID();
}

void PathTables::addDirectSession(const std::string& peerID, const SessionPtr& s) {
  if (peerID.empty() || !s || !s->IsActive() || isRelay(s)) return;
  const uint64_t id = ensureSessionID(s);
  if (id == 0) return;
  uint64_t bestID = 0;
  if (auto best = host_.streamManager()->GetBestDataStream(peerID)) {
    if (auto bs = best->GetSession()) bestID = bs->ID();
  }
  uint64_t primaryID = 0;
  if (auto p = primarySession(peerID)) primaryID = p->ID();

  // A peer that dials in from another host than its other sessions reach has most likely moved
  // (its address changed): those sessions go first, and the primary among them does not count
  // towards the bound until the check after the move has judged it. Judged by the sessions'
  // round trips alone, the three it dialled from its new address on kcp, tcp and ws were evicted
  // for the three of the address it had left, and the peer was stranded.
  const auto silent = silentHostsOf(peerID);
  std::vector<SessionPtr> evicted;
  for (;;) {
    auto set = directSet(peerID, true);
    base::ReleasableLock lk(set->mu);
    if (set->removed) continue;  // lost a race with the removal of the empty set: take the new one
    set->sessions[id] = s;
    std::erase_if(set->sessions, [](const auto& kv) { return !kv.second || !kv.second->IsActive(); });
    // Where the peer dialled in from last (session ids grow with time).
    std::string arrivedFrom;
    for (auto it = set->sessions.rbegin(); it != set->sessions.rend() && arrivedFrom.empty(); ++it)
      if (!it->second->IsClient()) arrivedFrom = hostOf(it->second->RemoteAddr());
    // A session at a host that stopped answering is left behind as well: the sessions dialled
    // at the peer's other family after its IPv4 broke were evicted as never measured, for the
    // measured ones that no longer carried anything.
    auto leftBehind = [&](const SessionPtr& cs) {
      const std::string h = hostOf(cs->RemoteAddr());
      if (silent.contains(h)) return true;
      return !arrivedFrom.empty() && !h.empty() && h != arrivedFrom;
    };
    size_t bound = kMaxDirectSessions;
    for (auto& [cid, cs] : set->sessions) {
      const bool kept = (primaryID != 0 && cid == primaryID) || (bestID != 0 && cid == bestID);
      if (kept && leftBehind(cs)) ++bound;
    }
    if (set->sessions.size() > bound) {
      struct Candidate {
        uint64_t id;
        SessionPtr session;
        std::chrono::nanoseconds rtt;
        bool leftBehind;
        bool twin;  // another session of its transport to the same host
      };
      // Handed the sessions rather than reaching for them: the lock held here is not seen inside.
      auto twinned = [&](const auto& sessions, uint64_t cid, const SessionPtr& cs) {
        const std::string h = hostOf(cs->RemoteAddr());
        for (const auto& [oid, os] : sessions)
          if (oid != cid && os->Protocol() == cs->Protocol() && hostOf(os->RemoteAddr()) == h) return true;
        return false;
      };
      std::vector<Candidate> list;
      for (auto& [cid, cs] : set->sessions) {
        if ((primaryID != 0 && cid == primaryID) || (bestID != 0 && cid == bestID)) continue;
        list.push_back({cid, cs, cs->GetAvgRTT(), leftBehind(cs), twinned(set->sessions, cid, cs)});
      }
      // Sessions at the host the peer left first, then a second session of a transport over the
      // same path, then never measured (older first), then the slowest; equal RTT: older first.
      // Twins go before the one session of another transport: after a hole punch the punch's kcp
      // session and the dialled kcp both stayed while ws, not yet measured, was evicted, and on a
      // clean link the path was left on kcp where the path choice keeps tcp or ws.
      std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        if (a.leftBehind != b.leftBehind) return a.leftBehind;
        if (a.twin != b.twin) return a.twin;
        const bool az = a.rtt.count() == 0, bz = b.rtt.count() == 0;
        if (az != bz) return az;
        if (az) return a.id < b.id;
        if (a.rtt != b.rtt) return a.rtt > b.rtt;
        return a.id < b.id;
      });
      const size_t n = std::min(set->sessions.size() - bound, list.size());
      for (size_t i = 0; i < n; ++i) {
        set->sessions.erase(list[i].id);
        evicted.push_back(list[i].session);
      }
    }
    break;
  }
  for (const auto& e : evicted) {
    log_.Infof("Evicting excess direct session: peer={}, protocol={}, session_id={}", logger::FormatPeerID(peerID),
               e->Protocol(), e->ID());
    host_.streamManager()->RemoveStreamsForSession(peerID, e);
    (void)e->Close();
  }
}

void PathTables::markPrimaryHostSilent(const std::string& peerID, base::TimePoint until) {
  // The primary's host alone: a standby elsewhere that did not answer may be a session its far
  // end dropped (kcp tells no close) at a host that works.
  auto p = primarySession(peerID);
  if (!p || isRelay(p)) return;
  std::unordered_set<std::string> hosts{hostOf(p->RemoteAddr())};
  hosts.erase("");
  const auto now = host_.clock().Now();
  base::MutexLock lk(silentHostsMu_);
  std::erase_if(silentHosts_, [&](const auto& kv) { return kv.second.until <= now; });
  if (!hosts.empty()) silentHosts_[peerID] = SilentHosts{std::move(hosts), until, host_.clock().WallNow()};
}

void PathTables::leaveSilentHosts(const std::string& peerID, const SessionPtr& s) {
  SilentHosts silent;
  {
    base::MutexLock lk(silentHostsMu_);
    auto it = silentHosts_.find(peerID);
    if (it == silentHosts_.end() || it->second.hosts.contains(hostOf(s->RemoteAddr()))) return;
    silent = std::move(it->second);
    silentHosts_.erase(it);
  }
  if (silent.until <= host_.clock().Now()) return;
  // Left standing, they kept the peer's data stream and its status on the broken path by their
  // round trips from before the break, while the path's new session carried the pings.
  for (const auto& other : directSessions(peerID)) {
    if (other == s || !silent.hosts.contains(hostOf(other->RemoteAddr())) || other->LastRTTUpdateTime() > silent.markedAt)
      continue;
    if (dropDirectSession(peerID, other, "silent_host"))
      log_.Infof("Path moved off a host that stopped answering, dropping its session: peer={}, session={{{}}}, path={{{}}}",
                 logger::FormatPeerID(peerID), describeSession(other.get()), describeSession(s.get()));
  }
}

bool PathTables::dropDirectSession(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
  if (!s->IsActive() || !s->MarkDraining()) return false;
  host_.streamManager()->RemoveStreamsForSession(peerID, s);
  removeDirectSession(peerID, s);
  host_.acceptor().closeFailedSessionLater(peerID, s, reason, kDrainingCloseDelay);
  return true;
}

std::unordered_set<std::string> PathTables::silentHostsOf(const std::string& peerID) {
  base::MutexLock lk(silentHostsMu_);
  auto it = silentHosts_.find(peerID);
  if (it == silentHosts_.end() || it->second.until <= host_.clock().Now()) return {};
  return it->second.hosts;
}

bool PathTables::atSilentHost(const std::string& peerID, const std::string& addr) {
  const std::string h = hostOf(addr);
  return !h.empty() && silentHostsOf(peerID).contains(h);
}

void PathTables::removeDirectSession(const std::string& peerID, const SessionPtr& s) {
  if (peerID.empty() || !s) return;
  auto set = directSet(peerID, false);
  if (!set) return;
  base::MutexLock setLk(directSetMu_);
  base::ReleasableLock lk(set->mu);
  auto it = set->sessions.find(s->ID());
  if (it != set->sessions.end() && it->second == s) set->sessions.erase(it);
  if (set->sessions.empty() && !set->removed) {
    set->removed = true;
    directPeerSessions_.CompareAndDelete(peerID, set);
  }
}

// ---- evidence ----

std::pair<std::chrono::nanoseconds, bool> PathTables::recentDirectSessionRTT(const SessionPtr& s,
                                                                          base::WallTime now) const {
  if (!s || !s->IsActive() || isRelay(s)) return {std::chrono::nanoseconds(0), false};
  return s->getRecentRTT(now, kFreshRTTAge);
}

PathTables::Evidence PathTables::directSessionPromotionEvidence(const SessionPtr& s, base::WallTime now) const {
  if (!s || !s->IsActive() || s->IsDraining() || isRelay(s)) return {};
  auto [rtt, ok] = s->getRecentRTT(now, kFreshRTTAge);
  if (!ok) return {};
  // A fresh mean exists only after at least one sample; the session keeps no count of its own.
  return {rtt, 1, true};
}

std::pair<std::chrono::nanoseconds, bool> PathTables::directSessionReadyToReplaceRelay(const SessionPtr& s,
                                                                                    base::WallTime now) const {
  auto ev = directSessionPromotionEvidence(s, now);
  return {ev.rtt, ev.present && ev.count > 0};
}

bool PathTables::candidateRemoteAddrLooksLikeRelayHomed(const SessionPtr& s) {
  if (!s) return false;
  const std::string host = hostOf(s->RemoteAddr());
  if (host.empty()) return false;
  // The relays that count are those this node links to. The one carrying the peer may be the
  // peer's own relay listener (every member of the desktop client's network runs one, and its
  // directory record names it first), at the peer's own address: counted, every session the peer
  // dialled in was refused, and the relay stayed primary until a dial of this node's own got
  // through, for minutes where none could. No relay known is no relay host (it was taken for
  // one, refusing every session dialled in).
  for (const auto& a : host_.relayAddrsFor(s->PeerID())) {
    if (hostOf(a) == host) return true;
  }
  return false;
}

bool PathTables::currentAllowsDirectPromotion(const SessionPtr& current, const SessionPtr& candidate,
                                           std::chrono::nanoseconds candRTT, int64_t candCount, base::WallTime now) {
  if (!candidate || !candidate->IsActive() || isRelay(candidate)) return false;
  if (!current || !current->IsActive() || current->IsDraining()) return true;
  if (isRelay(current)) {
    if (candidate->IsClient()) return candCount > 0;
    return candCount > 0 && !candidateRemoteAddrLooksLikeRelayHomed(candidate);
  }
  auto [curRTT, curOK] = recentDirectSessionRTT(current, now);
  if (!curOK) return true;
  const std::string& peerID = candidate->PeerID();
  const auto path = pathEvidenceOf(peerID);
  switch (compareDelivery(deliveryOf(current, curRTT, path), deliveryOf(candidate, candRTT, path))) {
    case PathVerdict::kSwitch:
      break;
    case PathVerdict::kKeep:
      return false;
    case PathVerdict::kTie: {
      base::MutexLock lk(quickerMu_);
      auto it = quickerSince_.find(peerID);
      std::optional<QuickerSince> held;
      if (it != quickerSince_.end()) held = it->second;
      const bool long_enough =
          quickerForLong(held, candidate->ID(), quickerByEnough(curRTT, candRTT), host_.clock().Now());
      if (held)
        quickerSince_[peerID] = *held;
      else if (it != quickerSince_.end())
        quickerSince_.erase(it);
      if (!long_enough) return false;
      break;
    }
  }
  // A stuck primary gives way at once; any other comparison waits out the dwell of the last one.
  const auto counters = current->Delivery();
  if (counters && stalled(*counters)) return true;
  // Noted here, where a comparison decided: a primary replaced because it had no fresh round
  // trip yet (both ends dialling at once, a second session of one transport) starts no dwell;
  // noted in the promotion, such a switch right after connecting held a lossy link's path on tcp
  // for its first 15 s.
  // A switch between two sessions of one transport (both ends dialled tcp at once) is no swing
  // between transports either, and noted none: the path of a lossy link then sat on tcp for its
  // first 15 s, kcp held off by the dwell of that switch.
  const bool currentShown = lossShown(current->MeasureLoss()) || current->CarriedRate().has_value();
  if (dwellAllows(peerLastSwitch_.Load(peerID), candidate->ID(), host_.clock().Now(), curRTT, candRTT,
                  currentShown)) {
    if (current->Protocol() != candidate->Protocol())
      peerLastSwitch_.Store(peerID, PathSwitch{host_.clock().Now(), current->ID(),
                                               path.loss.has_value() || path.carried.has_value()});
    return true;
  }
  log_.Debugf("Direct session would carry more, but the path switched lately: peer={}, protocol={}, session_id={}, current={{{}}}",
              logger::FormatPeerID(peerID), candidate->Protocol(), candidate->ID(), summary(current));
  return false;
}

PathTables::PathEvidence PathTables::pathEvidenceOf(const std::string& peerID) {
  PathEvidence worst;
  for (const auto& s : directSessions(peerID)) {
    if (auto l = s->MeasureLoss(); l && (!worst.loss || *l > *worst.loss)) worst.loss = l;
    if (auto c = s->CarriedRate(); c && (!worst.carried || *c < *worst.carried)) worst.carried = c;
  }
  return worst;
}

PathDelivery PathTables::deliveryOf(const SessionPtr& s, std::chrono::nanoseconds rtt, const PathEvidence& path) {
  // Compared two at a time, an idle kcp and an idle ws had both lost nothing so far, and the
  // estimate for a clean link handed the path from kcp to ws right after tcp's loss had handed
  // it to kcp: ws crosses the same lossy path as tcp.
  auto loss = s->MeasureLoss();
  auto carried = s->CarriedRate();
  // Only the TCP-based transports measure what they carried (RateMeter), and what one of them
  // carried over the path says nothing of kcp.
  if (!carried && s->Protocol() != "kcp") carried = path.carried;
  const auto counters = s->Delivery();
  return {s->Protocol(), rtt, loss ? loss : path.loss, counters && stalled(*counters), carried};
}

bool PathTables::preferDirect(const SessionPtr& current, std::chrono::nanoseconds curRTT, const SessionPtr& candidate,
                           std::chrono::nanoseconds candRTT, const PathEvidence& path) {
  switch (compareDelivery(deliveryOf(current, curRTT, path), deliveryOf(candidate, candRTT, path))) {
    case PathVerdict::kSwitch:
      return true;
    case PathVerdict::kKeep:
      return false;
    case PathVerdict::kTie:
      break;
  }
  return quickerByEnough(curRTT, candRTT);
}

// ---- choosing among direct sessions ----

bool PathTables::betterDirectInSet(const SessionPtr& best, std::chrono::nanoseconds bestRTT, const SessionPtr& s,
                                std::chrono::nanoseconds rtt, const PathEvidence& path) {
  if (rtt == bestRTT && compareDelivery(deliveryOf(best, bestRTT, path), deliveryOf(s, rtt, path)) == PathVerdict::kTie)
    return s->ID() > best->ID();
  return preferDirect(best, bestRTT, s, rtt, path);
}

// The peer's best verified direct session but `exclude`: fresh RTT, not draining.
SessionPtr PathTables::bestDirect(const std::string& peerID, const SessionPtr& exclude) {
  auto set = directSet(peerID, false);
  if (!set) return nullptr;
  const auto now = host_.clock().WallNow();
  const auto path = pathEvidenceOf(peerID);
  SessionPtr best;
  std::chrono::nanoseconds bestRTT{0};
  base::ReaderMutexLock lk(set->mu);
  for (auto& [id, s] : set->sessions) {
    if (s == exclude) continue;
    auto ev = directSessionPromotionEvidence(s, now);
    if (!ev.present || ev.count <= 0) continue;
    if (!best || betterDirectInSet(best, bestRTT, s, ev.rtt, path)) {
      best = s;
      bestRTT = ev.rtt;
    }
  }
  return best;
}

SessionPtr PathTables::getActiveDirectSession(const std::string& peerID) { return bestDirect(peerID, nullptr); }

SessionPtr PathTables::getAnyActiveDirectSession(const std::string& peerID) {
  auto set = directSet(peerID, false);
  if (!set) return nullptr;
  base::ReaderMutexLock lk(set->mu);
  for (auto it = set->sessions.rbegin(); it != set->sessions.rend(); ++it) {
    if (it->second && it->second->IsActive()) return it->second;
  }
  return nullptr;
}

// A session marked draining (suspected dead) does not take over from a closed primary either.
SessionPtr PathTables::pickAnotherDirect(const std::string& peerID, const SessionPtr& exclude) {
  return bestDirect(peerID, exclude);
}

bool PathTables::hasDrainingDirectSession(const std::string& peerID) {
  auto set = directSet(peerID, false);
  if (!set) return false;
  base::ReaderMutexLock lk(set->mu);
  return std::any_of(set->sessions.begin(), set->sessions.end(),
                     [](const auto& kv) { return kv.second && kv.second->IsActive() && kv.second->IsDraining(); });
}

std::pair<SessionPtr, bool> PathTables::getOrCreateSession(const std::string& peerID) {
  if (auto s = getActiveDirectSession(peerID)) return {s, true};
  if (auto s = getAnyActiveDirectSession(peerID)) return {s, true};
  if (auto s = primarySession(peerID); s && s->IsActive()) return {s, true};
  if (auto s = relaySession(peerID); s && s->IsActive()) return {s, true};
  return {nullptr, false};
}

std::string PathTables::describePeerSessionState(const std::string& peerID) {
  auto p = primarySession(peerID);
  auto r = relaySession(peerID);
  auto ds = directSessions(peerID);
  int active = 0;
  std::string direct;
  for (const auto& s : ds) {
    if (s->IsActive()) ++active;
    if (!direct.empty()) direct += "; ";
    direct += describeSession(s.get());
  }
  std::string best = "none";
  if (auto sc = host_.streamManager()->GetBestDataStream(peerID)) best = describeStreamContext(sc.get());
  return fmt::format("active_sessions={{primary:{} relay:{} direct:{}/{}}}, primary={{{}}}, relay={{{}}}, direct=[{}], best_data={{{}}}",
                     p && p->IsActive(), r && r->IsActive(), active, ds.size(), summary(p), summary(r), direct, best);
}

// ---- changes ----

void PathTables::logPeerPrimaryPath(const std::string& peerID, const std::string& reason, const SessionPtr& s) {
  if (peerID.empty() || !s) return;
  std::string to = s->Protocol();
  if (to.empty()) to = "unknown";
  std::string from = peerPrimaryLastPath_.Load(peerID).value_or("");
  if (from.empty()) from = "none";
  if (from == to) return;
  peerPrimaryLastPath_.Store(peerID, to);
  log_.Infof("Peer primary path selected: peer={}, from={}, to={}, reason={}, primary={{{}}}",
             logger::FormatPeerID(peerID), from, to, reason, describeSession(s.get()));
}

void PathTables::setActiveSession(const std::string& peerID, const SessionPtr& s) {
  if (!s || !s->IsActive()) return;
  if (isRelay(s)) {
    registerRelaySession(peerID, s);
    return;
  }
  addDirectSession(peerID, s);
  const SessionPtr before = primarySession(peerID);
  if (directSessionPromotionEvidence(s, host_.clock().WallNow()).present) {
    (void)promoteDirectSessionIfReady(peerID, s, "activation");
  } else {
    if (!before || !before->IsActive()) peerSessions_.Store(peerID, s);
    startDirectSessionProbe(peerID, s);
  }
  checkPeerMoved(peerID, before, s);
}

// A session from a host other than the newcomer's may be one the peer left behind when its
// address changed: the primary when it is there, else a standby there. Found so whichever
// session took the path first (the newcomer by its probe, a kcp conversation that followed the
// peer), the ones at the host it left are asked once and dropped when they do not answer,
// instead of standing by until health pings fail or taking the path back.
void PathTables::checkPeerMoved(const std::string& peerID, const SessionPtr& primary, const SessionPtr& fresh) {
  if (!primary || !primary->IsActive()) return;
  const std::string at = hostOf(fresh->RemoteAddr());
  SessionPtr elsewhere = hostOf(primary->RemoteAddr()) != at ? primary : nullptr;
  for (const auto& d : directSessions(peerID)) {
    if (elsewhere) break;
    if (d != fresh && d->IsActive() && !d->IsDraining() && hostOf(d->RemoteAddr()) != at) elsewhere = d;
  }
  if (elsewhere) host_.checkPrimaryAfterPeerMoved(peerID, elsewhere, fresh);
}

void PathTables::registerRelaySession(const std::string& peerID, const SessionPtr& s) {
  if (peerID.empty() || !s || !s->IsActive()) return;
  relayPeerSessions_.Store(peerID, s);
  if (getActiveDirectSession(peerID)) return;  // standby
  auto p = primarySession(peerID);
  if (!p || !p->IsActive() || p->IsDraining() || isRelay(p)) {
    peerSessions_.Store(peerID, s);
    logPeerPrimaryPath(peerID, "relay_session_registered", s);
  } else {
    if (recentDirectSessionRTT(p, host_.clock().WallNow()).second) return;
    peerSessions_.Store(peerID, s);
    logPeerPrimaryPath(peerID, "relay_replaced_unusable_primary", s);
  }
  preWarmRelayDataStream(peerID, s);
}

void PathTables::preWarmRelayDataStream(const std::string& peerID, const SessionPtr& relay) {
  auto sc = host_.streamManager()->GetOrCreateStream(peerID, relay, StreamKindData);
  if (!sc) return;
  host_.streamManager()->UpdateBestDataStream(peerID);
  log_.Debugf("Relay data stream pre-warmed: peer={}, stream_id={}", logger::FormatPeerID(peerID), (*sc)->StreamID());
}

bool PathTables::promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s, const std::string& source) {
  const auto now = host_.clock().WallNow();
  auto ev = directSessionPromotionEvidence(s, now);
  if (!ev.present) return false;
  auto current = primarySession(peerID);
  bool promoted = false;
  if (current == s || currentAllowsDirectPromotion(current, s, ev.rtt, ev.count, now)) {
    peerSessions_.Store(peerID, s);
    logPeerPrimaryPath(peerID, source, s);
    promoted = true;
    leaveSilentHosts(peerID, s);
  }
  const std::string peerLog = logger::FormatPeerID(peerID);
  if (auto ctl = host_.streamManager()->GetOrCreateStream(peerID, s, StreamKindControl); !ctl) {
    log_.Debugf("Failed to precreate direct control stream on session activation: peer={}, protocol={}, source={}, error={}",
                peerLog, s->Protocol(), source, ctl.error());
  }
  if (!promoted) {
    // A refusal while the relay carries the peer keeps it there until the next chance: said at
    // info once per session, with the reason, since nothing else tells why the path stays relayed.
    const bool overRelay = current && current->IsActive() && isRelay(current);
    const auto level = overRelay && peerRefusedSession_.Swap(peerID, s->ID()) != std::optional<uint64_t>(s->ID())
                           ? logger::Level::Info
                           : logger::Level::Debug;
    if (log_.Enabled(level)) {
      const char* reason = !overRelay                                   ? "current_path_kept"
                           : candidateRemoteAddrLooksLikeRelayHomed(s) ? "accepted_from_a_relay_host"
                                                                       : "no_round_trip_yet";
      log_.Logf(level,
                "Direct session kept as candidate until additional health evidence: peer={}, protocol={}, session_id={}, source={}, rtt={}, rtt_count={}, reason={}, current={{{}}}",
                peerLog, s->Protocol(), s->ID(), source, base::DurationText(ev.rtt), ev.count, reason, summary(current));
    }
    return false;
  }
  auto data = host_.streamManager()->GetOrCreateStream(peerID, s, StreamKindData);
  if (!data) {
    log_.Debugf("Failed to precreate direct data stream on session activation: peer={}, protocol={}, source={}, error={}",
                peerLog, s->Protocol(), source, data.error());
    return true;
  }
  logRelayToDirectReady(peerID, s, *data, source);
  // Every pong of the session that already carries the peer's data lands here too: it is said
  // once per session, not once per ping of every peer.
  const bool news = peerDataReadySession_.Swap(peerID, s->ID()) != std::optional<uint64_t>(s->ID());
  const auto level = news ? logger::Level::Info : logger::Level::Debug;
  if (log_.Enabled(level)) {
    log_.Logf(level, "Direct data stream ready: peer={}, protocol={}, stream_id={}, source={}, rtt={}, rtt_count={}",
              peerLog, s->Protocol(), (*data)->StreamID(), source, base::DurationText(ev.rtt), ev.count);
  }
  host_.streamManager()->UpdateBestDataStream(peerID);
  return true;
}

void PathTables::PromoteDirectSessions() {
  const auto now = host_.clock().WallNow();
  std::vector<std::pair<std::string, SessionPtr>> relayed;
  peerSessions_.Range([&](const std::string& k, const SessionPtr& s) {
    if (s && s->IsActive() && isRelay(s)) relayed.emplace_back(k, s);
    return true;
  });
  for (const auto& [peer, rs] : relayed) {
    auto d = getActiveDirectSession(peer);
    if (!d) continue;
    auto [rtt, ok] = recentDirectSessionRTT(d, now);
    if (!ok) continue;
    log_.Infof("Promoting direct session over relay: peer={}, protocol={}, rtt={}", logger::FormatPeerID(peer),
               d->Protocol(), base::DurationText(rtt));
    setActiveSession(peer, d);
  }
}

void PathTables::probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary) {
  pingStandbys(peerID, primary, true);
}

void PathTables::pingStandbys(const std::string& peerID, const SessionPtr& primary, bool allOnLoss) {
  // Only the primary is pinged between the maintenance rounds, so a standby's round trip is
  // seldom fresh enough to compare. Once the primary has shown loss, or where a standby's
  // transport would carry more over the same path (tcp beside a kcp primary on a clean link), a
  // ping on the standby brings its pong, and with it the comparison that may hand the path over.
  const bool lossy = allOnLoss && lossShown(primary->MeasureLoss());
  auto ping = probePinger();
  if (!ping) return;
  const PathDelivery current =
      deliveryOf(primary, recentDirectSessionRTT(primary, host_.clock().WallNow()).first, pathEvidenceOf(peerID));
  for (const auto& s : directSessions(peerID)) {
    if (s == primary || !s->IsActive() || s->IsDraining()) continue;
    if (!lossy && !mayTakeThePath(current, s->Protocol())) continue;
    if (auto ctl = host_.streamManager()->GetOrCreateStream(peerID, s, StreamKindControl)) (void)ping(*ctl);
  }
}

void PathTables::setProbePinger(std::function<base::Status(const StreamContextPtr&)> f) {
  base::MutexLock lk(probePingerMu_);
  probePinger_ = std::move(f);
}

std::function<base::Status(const StreamContextPtr&)> PathTables::probePinger() {
  base::MutexLock lk(probePingerMu_);
  return probePinger_;
}

void PathTables::startDirectSessionProbe(const std::string& peerID, const SessionPtr& s) {
  if (!s || !s->IsActive() || isRelay(s)) return;
  // One for each new direct session, which the peer's bound on sessions bounds; refused, the
  // session stays a standby that the health pings judge.
  (void)host_.submitWaiting("direct_probe", [this, peerID, s] {
    const std::string peerLog = logger::FormatPeerID(peerID);
    auto ctl = host_.streamManager()->GetOrCreateStream(peerID, s, StreamKindControl);
    if (!ctl) {
      log_.Debugf("Failed to create direct control stream for probe: peer={}, protocol={}, session_id={}, error={}",
                  peerLog, s->Protocol(), s->ID(), ctl.error());
      return;
    }
    const base::WallTime noted = s->LastRTTUpdateTime();
    auto ping = probePinger();
    base::Status sent = ping ? ping(*ctl) : base::Status(base::Fail("ping is not available yet"));
    if (!sent) {
      log_.Debugf("Failed to send direct probe ping: peer={}, protocol={}, session_id={}, error={}", peerLog,
                  s->Protocol(), s->ID(), sent.error());
      return;
    }
    const base::TimePoint sentAt = host_.clock().Now();
    for (;;) {
      if (!host_.clock().Sleep(host_.context(), kDirectProbeCheck) || s->Context().Done()) return;
      if (s->LastRTTUpdateTime() > noted) {
        log_.Infof("Direct session probe succeeded: peer={}, protocol={}, session_id={}, rtt={}", peerLog,
                   s->Protocol(), s->ID(), base::DurationText(s->GetAvgRTT()));
        setActiveSession(peerID, s);
        return;
      }
      if (host_.clock().Now() - sentAt >= kDirectProbeTimeout) {
        log_.Warnf("Direct session probe timed out: peer={}, protocol={}, session_id={}", peerLog, s->Protocol(),
                   s->ID());
        handleUnverifiedDirectSessionTimeout(peerID, s);
        return;
      }
    }
  });
}

void PathTables::handleUnverifiedDirectSessionTimeout(const std::string& peerID, const SessionPtr& s) {
  if (!s || !s->IsActive() || isRelay(s)) return;
  if (directSessionPromotionEvidence(s, host_.clock().WallNow()).present) return;
  if (!s->MarkDraining()) return;
  if (primarySession(peerID) == s) {
    if (auto r = relaySession(peerID); r && r->IsActive()) {
      peerSessions_.Store(peerID, r);
      logPeerPrimaryPath(peerID, "unverified_direct_probe_timeout", r);
      preWarmRelayDataStream(peerID, r);
    } else if (deletePrimaryIf(peerID, s)) {
      // Kept as the primary, a session the far end never completed (its handshake ran out just
      // as ours finished) held the peer "connected" through the 30 s drain, and nothing
      // reconnected before it closed.
      log_.Warnf("Unverified direct session was the only path, dropped as primary: peer_id={}, protocol={}, session_id={}",
                 logger::FormatPeerID(peerID), s->Protocol(), s->ID());
      host_.emitPeerDisconnected(peerID, host_.clock().WallNow());
    }
  }
  log_.Warnf("Unverified direct session marked draining after probe timeout, keeping relay data path: peer_id={}, protocol={}, session_id={}",
             logger::FormatPeerID(peerID), s->Protocol(), s->ID());
  host_.acceptor().closeFailedSessionLater(peerID, s, "unverified_direct_probe_timeout", kDrainingCloseDelay);
  startRelayOnlyReprobeLoop(peerID);
}

void closeSessions(const std::vector<SessionPtr>& sessions) {
  std::unordered_set<const Session*> done;
  for (const auto& s : sessions) {
    if (s && done.insert(s.get()).second) (void)s->Close();
  }
}

}  // namespace vendral::connection
