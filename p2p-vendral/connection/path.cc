// Path selection: which of a peer's sessions is its primary, promotion and eviction of direct
// sessions by RTT evidence, the probe of unverified direct sessions, fallback to the relay and
// the re-probing of relay-only peers.
#include <algorithm>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"

namespace vendral::connection {

namespace {

// A null session does not count as a relay, so callers that want a direct session test for null
// themselves.
bool isRelay(const SessionPtr& s) { return s && s->Protocol() == "relay"; }

std::string summary(const SessionPtr& s) { return s ? describeSession(s.get()) : std::string("none"); }

// Tries the text as plain host and port first, then the second part of what parseAddress returns.
// An empty result means no host could be read, and callers must treat that as unknown, not as a
// host to compare.
std::string hostOf(const std::string& a) {
  if (a.empty()) return {};
  if (auto hp = base::SplitHostPort(a); hp && !hp->host.empty()) return hp->host;
  if (auto parts = parseAddress(a)) {
    if (auto hp = base::SplitHostPort(parts->second); hp && !hp->host.empty()) return hp->host;
  }
  return {};
}

}  // namespace

// ---- tables ----

SessionPtr Manager::primarySession(const std::string& peerID) { return peerSessions_.Load(peerID).value_or(nullptr); }

SessionPtr Manager::relaySession(const std::string& peerID) {
  return relayPeerSessions_.Load(peerID).value_or(nullptr);
}

// Removes the entry only while the table still holds s. A late call for an old session therefore
// leaves the session that replaced it in place.
bool Manager::deletePrimaryIf(const std::string& peerID, const SessionPtr& s) {
  return peerSessions_.CompareAndDelete(peerID, s);
}

// The relay link's note of the peer is dropped only when this call removed the entry. If a newer
// relay session has already taken the slot, both stay and the answer is false.
bool Manager::deleteRelayIf(const std::string& peerID, const SessionPtr& s) {
  if (!relayPeerSessions_.CompareAndDelete(peerID, s)) return false;
  relayLinks_->forgetPeer(peerID);
  return true;
}

// The first look takes no lock of its own. Creation holds directSetMu_, as does
// removeDirectSession when it drops an empty set. The set returned may still be emptied and marked
// removed before the caller locks it, so a caller that adds to it must check that flag under the
// set's lock.
DirectSessionSetPtr Manager::directSet(const std::string& peerID, bool create) {
  if (auto got = directPeerSessions_.Load(peerID); got && *got) return *got;
  if (!create) return nullptr;
  std::lock_guard lk(directSetMu_);
  // Another thread may have stored a set since the first look. Its set is then returned and the
  // new one is thrown away.
  auto [set, loaded] = directPeerSessions_.LoadOrStore(peerID, std::make_shared<DirectSessionSet>());
  (void)loaded;
  return set;
}

// Returns a copy taken under the set's lock, so callers can measure, ping or close the sessions
// without holding it.
std::vector<SessionPtr> Manager::directSessions(const std::string& peerID) {
  std::vector<SessionPtr> out;
  auto set = directSet(peerID, false);
  if (!set) return out;
  std::shared_lock lk(set->mu);
  for (auto& [id, s] : set->sessions) out.push_back(s);
  return out;
}

// An ID of 0 means none was given yet. fetch_add returns the old counter value, so a counter at 41
// gives the session 42.
uint64_t Manager::ensureSessionID(const SessionPtr& s) {
  if (!s) return 0;
  if (uint64_t id = s->ID(); id != 0) return id;
  s->setID(sessionSeq_.fetch_add(1) + 1);
  return s->ID();
}

// Adds s under its ID, clears out dead sessions and, above the limit, evicts the least useful
// ones. A relay session is refused here, which keeps the set purely direct for the choices made
// from it.
void Manager::addDirectSession(const std::string& peerID, const SessionPtr& s) {
  if (peerID.empty() || !s || !s->IsActive() || isRelay(s)) return;
  const uint64_t id = ensureSessionID(s);
  if (id == 0) return;
  // The session behind the best data stream and the primary are looked up before the set is
  // locked. Their IDs are used below to keep the sessions that carry the peer's traffic from being
  // evicted.
  uint64_t bestID = 0;
  if (auto best = streamManager_->GetBestDataStream(peerID)) {
    if (auto bs = best->GetSession()) bestID = bs->ID();
  }
  uint64_t primaryID = 0;
  if (auto p = primarySession(peerID)) primaryID = p->ID();

  std::vector<SessionPtr> evicted;
  for (;;) {
    auto set = directSet(peerID, true);
    std::unique_lock lk(set->mu);
    if (set->removed) continue;  // lost a race with the removal of the empty set: take the new one
    set->sessions[id] = s;
    // Dead sessions go before the count is taken, so they cannot push a live one over the limit.
    std::erase_if(set->sessions, [](const auto& kv) { return !kv.second || !kv.second->IsActive(); });
    if (set->sessions.size() > kMaxDirectSessions) {
      struct Candidate {
        uint64_t id;
        SessionPtr session;
        std::chrono::nanoseconds rtt;
      };
      std::vector<Candidate> list;
      for (auto& [cid, cs] : set->sessions) {
        if ((primaryID != 0 && cid == primaryID) || (bestID != 0 && cid == bestID)) continue;
        // The RTT is copied once per candidate. Read again inside the comparison, it could change
        // during the sort and break the consistent order that std::sort requires.
        list.push_back({cid, cs, cs->GetAvgRTT()});
      }
      // Never measured first (older first), then the slowest; equal RTT: older first.
      std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        // Unmeasured sessions with IDs 7 and 3 beside others at 80 ms and 20 ms are ordered 3, 7,
        // 80 ms, 20 ms, and eviction takes them from the front.
        const bool az = a.rtt.count() == 0, bz = b.rtt.count() == 0;
        if (az != bz) return az;
        if (az) return a.id < b.id;
        if (a.rtt != b.rtt) return a.rtt > b.rtt;
        return a.id < b.id;
      });
      // The exempt sessions count towards the size but are not in the list, so the smaller of the
      // two numbers is taken. Were the limit 4 with 6 sessions held, 2 would go, provided at least
      // 2 are not exempt.
      const size_t n = std::min(set->sessions.size() - kMaxDirectSessions, list.size());
      for (size_t i = 0; i < n; ++i) {
        set->sessions.erase(list[i].id);
        evicted.push_back(list[i].session);
      }
    }
    break;
  }
  // The set's lock is already released here, so it is not held while streams are removed and
  // sessions closed. Each session loses its streams before it is closed.
  for (const auto& e : evicted) {
    log_.Infof("Evicting excess direct session: peer={}, protocol={}, session_id={}", logger::FormatPeerID(peerID),
               e->Protocol(), e->ID());
    streamManager_->RemoveStreamsForSession(peerID, e);
    (void)e->Close();
  }
}

// Locks directSetMu_ first and the set's own mutex second; code that needs both must keep this
// order to avoid a deadlock.
void Manager::removeDirectSession(const std::string& peerID, const SessionPtr& s) {
  if (peerID.empty() || !s) return;
  auto set = directSet(peerID, false);
  if (!set) return;
  std::lock_guard setLk(directSetMu_);
  std::unique_lock lk(set->mu);
  auto it = set->sessions.find(s->ID());
  // The pointer is compared as well as the ID, so a different session stored under the same ID is
  // left alone.
  if (it != set->sessions.end() && it->second == s) set->sessions.erase(it);
  if (set->sessions.empty() && !set->removed) {
    // Marked under the set's lock before the table entry goes. addDirectSession, if it fetched
    // this set just before, sees the flag and starts over with a new set instead of adding to one
    // nobody can find.
    set->removed = true;
    directPeerSessions_.CompareAndDelete(peerID, set);
  }
}

// ---- evidence ----

std::pair<std::chrono::nanoseconds, bool> Manager::recentDirectSessionRTT(const SessionPtr& s,
                                                                          base::WallTime now) const {
  // Unlike directSessionPromotionEvidence, this accepts a draining session: it asks only whether a
  // live direct session was measured recently.
  if (!s || !s->IsActive() || isRelay(s)) return {std::chrono::nanoseconds(0), false};
  return s->getRecentRTT(now, kFreshRTTAge);
}

// Evidence is an RTT no older than kFreshRTTAge on an active, direct session that is not draining.
// Without it a session may be held and probed, but promoteDirectSessionIfReady does not make it
// the primary.
Manager::Evidence Manager::directSessionPromotionEvidence(const SessionPtr& s, base::WallTime now) const {
  if (!s || !s->IsActive() || s->IsDraining() || isRelay(s)) return {};
  auto [rtt, ok] = s->getRecentRTT(now, kFreshRTTAge);
  if (!ok) return {};
  // A fresh mean exists only after at least one sample; the session keeps no count of its own.
  return {rtt, 1, true};
}

std::pair<std::chrono::nanoseconds, bool> Manager::directSessionReadyToReplaceRelay(const SessionPtr& s,
                                                                                    base::WallTime now) const {
  auto ev = directSessionPromotionEvidence(s, now);
  return {ev.rtt, ev.present && ev.count > 0};
}

// Compares hosts and ignores ports: a candidate from port 5000 matches a relay link to port 4001
// on the same host. The relay hosts come from the peer's relay session, the relay address noted
// for the peer, and the current relay links.
bool Manager::candidateRemoteAddrLooksLikeRelayHomed(const SessionPtr& s) {
  if (!s) return false;
  const std::string host = hostOf(s->RemoteAddr());
  // An address that cannot be read is not held against the candidate; the answer is false.
  if (host.empty()) return false;
  std::unordered_set<std::string> relayHosts;
  auto add = [&](const std::string& a) {
    if (auto h = hostOf(a); !h.empty()) relayHosts.insert(h);
  };
  if (const std::string peer = s->PeerID(); !peer.empty()) {
    if (auto r = relaySession(peer)) add(r->RemoteAddr());
    if (auto a = relayLinks_->peerRelayAddr(peer)) add(*a);
  }
  for (const auto& a : relayLinks_->linkAddrs()) add(a);
  // With no relay host to compare against, the answer is the cautious one.
  // currentAllowsDirectPromotion then keeps the relay primary rather than hand over to a session
  // accepted from the peer.
  if (relayHosts.empty()) return true;
  return relayHosts.contains(host);
}

// Decides whether candidate may take over from current. An absent, dead or draining primary gives
// way at once, a relay gives way to a measured direct session, and a direct primary has to lose
// the comparison.
bool Manager::currentAllowsDirectPromotion(const SessionPtr& current, const SessionPtr& candidate,
                                           std::chrono::nanoseconds candRTT, int64_t candCount, base::WallTime now) {
  if (!candidate || !candidate->IsActive() || isRelay(candidate)) return false;
  if (!current || !current->IsActive() || current->IsDraining()) return true;
  if (isRelay(current)) {
    // A session dialled from this side needs only a measurement. One accepted from the other side
    // must also come from a host that is not a known relay's, since it may have arrived by way of
    // the relay.
    if (candidate->IsClient()) return candCount > 0;
    return candCount > 0 && !candidateRemoteAddrLooksLikeRelayHomed(candidate);
  }
  auto [curRTT, curOK] = recentDirectSessionRTT(current, now);
  // A direct primary without a fresh RTT loses to the candidate outright, because there is nothing
  // current to compare.
  return !curOK || preferDirect(current, curRTT, candidate, candRTT, pathLossOf(candidate->PeerID()));
}

// Takes the highest loss measured on the peer's direct sessions: 1 %, 8 % and one unmeasured give
// 8 %. The result is empty when no session has a measurement. It locks the peer's set, so it must
// not be called with that lock held.
std::optional<double> Manager::pathLossOf(const std::string& peerID) {
  std::optional<double> worst;
  for (const auto& s : directSessions(peerID)) {
    if (auto l = s->MeasureLoss(); l && (!worst || *l > *worst)) worst = l;
  }
  return worst;
}

PathDelivery Manager::deliveryOf(const SessionPtr& s, std::chrono::nanoseconds rtt, std::optional<double> pathLoss) {
  // Compared two at a time, an idle kcp and an idle ws had both lost nothing so far, and the
  // estimate for a clean link handed the path from kcp to ws right after tcp's loss had handed
  // it to kcp: ws crosses the same lossy path as tcp.
  auto loss = s->MeasureLoss();
  const auto counters = s->Delivery();
  // A session's own loss is used whenever it has been measured, even when it is zero; the path's
  // loss only fills in for a missing one. With a path loss of 5 %, a session measured at 0 % keeps
  // 0 % and an unmeasured one gets 5 %. A session without counters is not taken as stalled.
  return {s->Protocol(), rtt, loss ? loss : pathLoss, counters && stalled(*counters)};
}

bool Manager::preferDirect(const SessionPtr& current, std::chrono::nanoseconds curRTT, const SessionPtr& candidate,
                           std::chrono::nanoseconds candRTT, std::optional<double> pathLoss) {
  // Delivery is compared first and can settle the matter in either direction. Round trips decide
  // only on a tie, so a quicker session does not win against a verdict to keep the current one.
  switch (compareDelivery(deliveryOf(current, curRTT, pathLoss), deliveryOf(candidate, candRTT, pathLoss))) {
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

bool Manager::betterDirectInSet(const SessionPtr& best, std::chrono::nanoseconds bestRTT, const SessionPtr& s,
                                std::chrono::nanoseconds rtt, std::optional<double> pathLoss) {
  // With equal RTT and equal delivery the higher ID wins: of sessions 4 and 9, both at 30 ms, 9 is
  // taken. The result then does not depend on which one the loop meets first.
  if (rtt == bestRTT &&
      compareDelivery(deliveryOf(best, bestRTT, pathLoss), deliveryOf(s, rtt, pathLoss)) == PathVerdict::kTie)
    return s->ID() > best->ID();
  return preferDirect(best, bestRTT, s, rtt, pathLoss);
}

// Picks the best of the direct sessions that have promotion evidence. A null result therefore
// means no verified direct path, though unverified sessions may still exist.
SessionPtr Manager::getActiveDirectSession(const std::string& peerID) {
  auto set = directSet(peerID, false);
  if (!set) return nullptr;
  const auto now = clock_->WallNow();
  // Worked out before lk is taken, because pathLossOf locks the same set itself.
  const auto pathLoss = pathLossOf(peerID);
  SessionPtr best;
  std::chrono::nanoseconds bestRTT{0};
  std::shared_lock lk(set->mu);
  for (auto& [id, s] : set->sessions) {
    auto ev = directSessionPromotionEvidence(s, now);
    if (!ev.present || ev.count <= 0) continue;
    if (!best || betterDirectInSet(best, bestRTT, s, ev.rtt, pathLoss)) {
      best = s;
      bestRTT = ev.rtt;
    }
  }
  return best;
}

// Asks for no RTT and does not exclude draining sessions. It walks from the highest ID down, so
// the session numbered last is preferred.
SessionPtr Manager::getAnyActiveDirectSession(const std::string& peerID) {
  auto set = directSet(peerID, false);
  if (!set) return nullptr;
  std::shared_lock lk(set->mu);
  for (auto it = set->sessions.rbegin(); it != set->sessions.rend(); ++it) {
    if (it->second && it->second->IsActive()) return it->second;
  }
  return nullptr;
}

// Finds a substitute for exclude, judged like getActiveDirectSession but by
// recentDirectSessionRTT, so a draining session with a fresh RTT still qualifies.
SessionPtr Manager::pickAnotherDirect(const std::string& peerID, const SessionPtr& exclude) {
  auto set = directSet(peerID, false);
  if (!set) return nullptr;
  // Without a session to exclude, skip is 0, which the loop passes over in any case.
  const uint64_t skip = exclude ? exclude->ID() : 0;
  const auto now = clock_->WallNow();
  const auto pathLoss = pathLossOf(peerID);
  SessionPtr best;
  std::chrono::nanoseconds bestRTT{0};
  std::shared_lock lk(set->mu);
  for (auto& [id, s] : set->sessions) {
    if (id == 0 || id == skip) continue;
    auto [rtt, ok] = recentDirectSessionRTT(s, now);
    if (!ok) continue;
    if (!best || betterDirectInSet(best, bestRTT, s, rtt, pathLoss)) {
      best = s;
      bestRTT = rtt;
    }
  }
  return best;
}

bool Manager::hasDrainingDirectSession(const std::string& peerID) {
  auto set = directSet(peerID, false);
  if (!set) return false;
  std::shared_lock lk(set->mu);
  return std::any_of(set->sessions.begin(), set->sessions.end(),
                     [](const auto& kv) { return kv.second && kv.second->IsActive() && kv.second->IsDraining(); });
}

// Creates nothing: it returns the first usable session in falling order of preference, namely a
// verified direct one, any active direct one, the primary, then the relay. The flag is false only
// together with a null session.
std::pair<SessionPtr, bool> Manager::getOrCreateSession(const std::string& peerID) {
  if (auto s = getActiveDirectSession(peerID)) return {s, true};
  if (auto s = getAnyActiveDirectSession(peerID)) return {s, true};
  if (auto s = primarySession(peerID); s && s->IsActive()) return {s, true};
  if (auto s = relaySession(peerID); s && s->IsActive()) return {s, true};
  return {nullptr, false};
}

std::string Manager::describePeerSessionState(const std::string& peerID) {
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
  if (auto sc = streamManager_->GetBestDataStream(peerID)) best = describeStreamContext(sc.get());
  // Doubled braces print as single ones in fmt. The direct figure is active over held, so three
  // sessions of which two are active read as 2/3.
  return fmt::format("active_sessions={{primary:{} relay:{} direct:{}/{}}}, primary={{{}}}, relay={{{}}}, direct=[{}], best_data={{{}}}",
                     p && p->IsActive(), r && r->IsActive(), active, ds.size(), summary(p), summary(r), direct, best);
}

// ---- changes ----

void Manager::logPeerPrimaryPath(const std::string& peerID, const std::string& reason, const SessionPtr& s) {
  if (peerID.empty() || !s) return;
  std::string to = s->Protocol();
  if (to.empty()) to = "unknown";
  std::string from = peerPrimaryLastPath_.Load(peerID).value_or("");
  if (from.empty()) from = "none";
  // Compares protocols, not sessions. A tcp session replaced by another tcp session logs nothing,
  // while relay to tcp does.
  if (from == to) return;
  peerPrimaryLastPath_.Store(peerID, to);
  log_.Infof("Peer primary path selected: peer={}, from={}, to={}, reason={}, primary={{{}}}",
             logger::FormatPeerID(peerID), from, to, reason, describeSession(s.get()));
}

// Entry point for a session that has become usable. A relay goes to its own table, a direct
// session with a fresh RTT goes to promotion, and one without is probed. A successful probe calls
// this again, and the RTT it brought then leads to promotion.
void Manager::setActiveSession(const std::string& peerID, const SessionPtr& s) {
  if (!s || !s->IsActive()) return;
  if (isRelay(s)) {
    registerRelaySession(peerID, s);
    return;
  }
  addDirectSession(peerID, s);
  if (directSessionPromotionEvidence(s, clock_->WallNow()).present) {
    (void)promoteDirectSessionIfReady(peerID, s, "activation");
    return;
  }
  // An unverified session becomes primary only where no active one exists, so the peer is
  // reachable while the probe runs. If the probe times out, handleUnverifiedDirectSessionTimeout
  // takes the place away again.
  if (auto p = primarySession(peerID); !p || !p->IsActive()) {
    peerSessions_.Store(peerID, s);
  } else {
    // The active primary keeps its place for now; s remains a candidate in the set.
    checkPrimaryAfterPeerMoved(peerID, p, s);
  }
  startDirectSessionProbe(peerID, s);
}

// The relay table is updated in any case, while the primary changes only if no usable direct path
// holds it.
void Manager::registerRelaySession(const std::string& peerID, const SessionPtr& s) {
  if (peerID.empty() || !s || !s->IsActive()) return;
  relayPeerSessions_.Store(peerID, s);
  // As a standby the relay gets no data stream in advance, and the primary is left untouched.
  if (getActiveDirectSession(peerID)) return;  // standby
  auto p = primarySession(peerID);
  if (!p || !p->IsActive() || p->IsDraining() || isRelay(p)) {
    peerSessions_.Store(peerID, s);
    logPeerPrimaryPath(peerID, "relay_session_registered", s);
  } else {
    // A direct primary measured recently stays. One without a fresh RTT is treated as unusable and
    // the relay takes over.
    if (recentDirectSessionRTT(p, clock_->WallNow()).second) return;
    peerSessions_.Store(peerID, s);
    logPeerPrimaryPath(peerID, "relay_replaced_unusable_primary", s);
  }
  preWarmRelayDataStream(peerID, s);
}

// Opens the data stream before traffic needs it, then has the best stream chosen again so that the
// new one is considered.
void Manager::preWarmRelayDataStream(const std::string& peerID, const SessionPtr& relay) {
  auto sc = streamManager_->GetOrCreateStream(peerID, relay, StreamKindData);
  if (!sc) return;
  streamManager_->UpdateBestDataStream(peerID);
  log_.Debugf("Relay data stream pre-warmed: peer={}, stream_id={}", logger::FormatPeerID(peerID), (*sc)->StreamID());
}

// Returns whether s is now the primary, not whether its streams are ready. Call it only after s
// has a fresh RTT; otherwise it changes nothing and returns false.
bool Manager::promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s, const std::string& source) {
  const auto now = clock_->WallNow();
  auto ev = directSessionPromotionEvidence(s, now);
  if (!ev.present) return false;
  auto current = primarySession(peerID);
  bool promoted = false;
  // A session that is already the primary passes without comparison, so each further call for it
  // goes on to check its streams below.
  if (current == s || currentAllowsDirectPromotion(current, s, ev.rtt, ev.count, now)) {
    peerSessions_.Store(peerID, s);
    logPeerPrimaryPath(peerID, source, s);
    promoted = true;
  }
  const std::string peerLog = logger::FormatPeerID(peerID);
  // Opened even when s was not promoted, because a standby is pinged over its control stream and
  // needs those pings to gather further evidence. A failure is only logged.
  if (auto ctl = streamManager_->GetOrCreateStream(peerID, s, StreamKindControl); !ctl) {
    log_.Debugf("Failed to precreate direct control stream on session activation: peer={}, protocol={}, source={}, error={}",
                peerLog, s->Protocol(), source, ctl.error());
  }
  if (!promoted) {
    log_.Debugf("Direct session kept as candidate until additional health evidence: peer={}, protocol={}, session_id={}, source={}, rtt={}, rtt_count={}, current={{{}}}",
                peerLog, s->Protocol(), s->ID(), source, base::DurationText(ev.rtt), ev.count, summary(current));
    return false;
  }
  auto data = streamManager_->GetOrCreateStream(peerID, s, StreamKindData);
  if (!data) {
    log_.Debugf("Failed to precreate direct data stream on session activation: peer={}, protocol={}, source={}, error={}",
                peerLog, s->Protocol(), source, data.error());
    // The promotion stands without a data stream, but the relay-only period is not ended and the
    // best stream is not chosen again.
    return true;
  }
  // Does more than log: it also stops the re-probe loop and clears the relay-only record, which is
  // why it waits until a direct data stream exists.
  logRelayToDirectReady(peerID, s, *data, source);
  // Every pong of the session that already carries the peer's data lands here too: it is said
  // once per session, not once per ping of every peer.
  const bool news = peerDataReadySession_.Swap(peerID, s->ID()) != std::optional<uint64_t>(s->ID());
  const auto level = news ? logger::Level::Info : logger::Level::Debug;
  if (log_.Enabled(level)) {
    log_.Logf(level, "Direct data stream ready: peer={}, protocol={}, stream_id={}, source={}, rtt={}, rtt_count={}",
              peerLog, s->Protocol(), (*data)->StreamID(), source, base::DurationText(ev.rtt), ev.count);
  }
  streamManager_->UpdateBestDataStream(peerID);
  return true;
}

// Looks for peers whose primary is a relay although a verified direct session exists, and offers
// that session for promotion.
void Manager::PromoteDirectSessions() {
  const auto now = clock_->WallNow();
  std::vector<std::pair<std::string, SessionPtr>> relayed;
  // Only collects here; the changes follow after the walk, since setActiveSession writes to this
  // same table.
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
    // Goes through the usual checks, so the promotion can still be refused, for instance for an
    // accepted session whose address has the host of a relay.
    setActiveSession(peer, d);
  }
}

// primary must not be null. The pings sent here decide nothing themselves; a switch can come only
// from the RTT they bring back.
void Manager::probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary) {
  // Only the primary is pinged between the maintenance rounds, so a standby's round trip is
  // seldom fresh enough to compare. Once the primary has shown loss, or where a standby's
  // transport would carry more over the same path (tcp beside a kcp primary on a clean link), a
  // ping on the standby brings its pong, and with it the comparison that may hand the path over.
  const bool lossy = lossShown(primary->MeasureLoss());
  std::function<base::Status(const StreamContextPtr&)> ping;
  {
    // The hook is copied under its lock and called after release, so a slow ping does not block a
    // thread that sets or reads it.
    std::lock_guard lk(hooksMu_);
    ping = probePinger_;
  }
  if (!ping) return;
  const PathDelivery current =
      deliveryOf(primary, recentDirectSessionRTT(primary, clock_->WallNow()).first, pathLossOf(peerID));
  for (const auto& s : directSessions(peerID)) {
    if (s == primary || !s->IsActive() || s->IsDraining()) continue;
    // With loss shown, every usable standby is pinged. On a clean path only those whose protocol
    // could win against the primary are, which spares the others the traffic.
    if (!lossy && !mayTakeThePath(current, s->Protocol())) continue;
    if (auto ctl = streamManager_->GetOrCreateStream(peerID, s, StreamKindControl)) (void)ping(*ctl);
  }
}

// Sends one ping in the background and watches the session's RTT timestamp for the answer. It ends
// in setActiveSession on success and in handleUnverifiedDirectSessionTimeout when the time runs
// out.
void Manager::startDirectSessionProbe(const std::string& peerID, const SessionPtr& s) {
  if (!s || !s->IsActive() || isRelay(s)) return;
  go([this, peerID, s] {
    const std::string peerLog = logger::FormatPeerID(peerID);
    auto ctl = streamManager_->GetOrCreateStream(peerID, s, StreamKindControl);
    if (!ctl) {
      log_.Debugf("Failed to create direct control stream for probe: peer={}, protocol={}, session_id={}, error={}",
                  peerLog, s->Protocol(), s->ID(), ctl.error());
      return;
    }
    // Must be read before the ping goes out. Read afterwards, it could already include a quick
    // answer, and the loop would wait for a second one that was never asked for.
    const base::WallTime noted = s->LastRTTUpdateTime();
    std::function<base::Status(const StreamContextPtr&)> ping;
    {
      std::lock_guard lk(hooksMu_);
      ping = probePinger_;
    }
    base::Status sent = ping ? ping(*ctl) : base::Status(base::Fail("ping is not available yet"));
    if (!sent) {
      log_.Debugf("Failed to send direct probe ping: peer={}, protocol={}, session_id={}, error={}", peerLog,
                  s->Protocol(), s->ID(), sent.error());
      return;
    }
    const base::TimePoint sentAt = clock_->Now();
    for (;;) {
      // Stops without a verdict when the manager's context ends or the session is closed.
      if (!clock_->Sleep(ctx_, kDirectProbeCheck) || s->Context().Done()) return;
      // Tested before the time limit, so an answer that arrives during the last sleep still counts
      // as success.
      if (s->LastRTTUpdateTime() > noted) {
        log_.Infof("Direct session probe succeeded: peer={}, protocol={}, session_id={}, rtt={}", peerLog,
                   s->Protocol(), s->ID(), base::DurationText(s->GetAvgRTT()));
        setActiveSession(peerID, s);
        return;
      }
      if (clock_->Now() - sentAt >= kDirectProbeTimeout) {
        log_.Warnf("Direct session probe timed out: peer={}, protocol={}, session_id={}", peerLog, s->Protocol(),
                   s->ID());
        handleUnverifiedDirectSessionTimeout(peerID, s);
        return;
      }
    }
  });
}

// Withdraws a direct session whose probe got no answer: it is drained, removed as primary if it
// was one, and closed after a delay, while the search for a direct path goes on.
void Manager::handleUnverifiedDirectSessionTimeout(const std::string& peerID, const SessionPtr& s) {
  if (!s || !s->IsActive() || isRelay(s)) return;
  // An RTT may have arrived between the timeout and this point; the session is then verified and
  // stays.
  if (directSessionPromotionEvidence(s, clock_->WallNow()).present) return;
  // If the session refuses the mark, the work below is skipped, so the primary is not changed and
  // no close is scheduled from here.
  if (!s->MarkDraining()) return;
  // An active relay takes over directly, so the peer stays connected. Without one the primary is
  // deleted, and the disconnect is announced only if this call did the deleting.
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
      emitPeerDisconnected(peerID, clock_->WallNow());
    }
  }
  log_.Warnf("Unverified direct session marked draining after probe timeout, keeping relay data path: peer_id={}, protocol={}, session_id={}",
             logger::FormatPeerID(peerID), s->Protocol(), s->ID());
  go([this, peerID, s] {
    acceptor_->closeFailedSessionAfterDelay(peerID, s, "unverified_direct_probe_timeout", kDrainingCloseDelay);
  });
  // Started even if the peer has just lost its only path. The loop checks the tables after its
  // first wait and ends if the peer is in neither.
  startRelayOnlyReprobeLoop(peerID);
}

// ---- relay-only ----

void Manager::recordRelayOnlyStart(const std::string& peerID, const std::string& relay, const std::string& reason) {
  if (peerID.empty()) return;
  {
    // The lock ends with this block, because startRelayOnlyReprobeLoop takes the same one.
    std::lock_guard lk(relayOnlyMu_);
    // An existing record is kept, so the period counts from the first report, and repeated reports
    // neither log nor start a loop.
    if (!relayOnlySince_.emplace(peerID, RelayPathStart{clock_->WallNow(), reason, relay}).second) return;
  }
  log_.Infof("Relay-only data path started: peer={}, relay={}, reason={}", logger::FormatPeerID(peerID), relay, reason);
  startRelayOnlyReprobeLoop(peerID);
}

std::optional<RelayPathStart> Manager::relayOnlySince(const std::string& peerID) {
  std::lock_guard lk(relayOnlyMu_);
  auto it = relayOnlySince_.find(peerID);
  if (it == relayOnlySince_.end()) return std::nullopt;
  return it->second;
}

bool Manager::reprobeLoopRunning(const std::string& peerID) {
  std::lock_guard lk(relayOnlyMu_);
  return relayOnlyReprobeCancel_.contains(peerID);
}

// Tries a hole punch at a fixed interval until a direct session is verified, the peer is gone or
// the loop is cancelled. An entry in relayOnlyReprobeCancel_ stands for a running loop and makes a
// further call return at once.
void Manager::startRelayOnlyReprobeLoop(const std::string& peerID) {
  if (peerID.empty()) return;
  base::Context lctx;
  base::CancelFunc lcancel;
  {
    std::lock_guard lk(relayOnlyMu_);
    // Both checks and the new entry are made under one lock, so two threads calling at the same
    // time cannot both start a loop.
    if (closed_.load() || relayOnlyReprobeCancel_.contains(peerID)) return;
    std::tie(lctx, lcancel) = base::WithCancel(ctx_);
    relayOnlyReprobeCancel_[peerID] = lcancel;
  }
  go([this, peerID, lctx, lcancel] {
    const std::string peerLog = logger::FormatPeerID(peerID);
    log_.Infof("Relay-only reprobe scheduler started: peer={}, interval={}", peerLog,
               base::DurationText(kRelayOnlyReprobeInterval));
    for (;;) {
      // Sleeps before the first attempt, so a punch wanted at once has to be started elsewhere, as
      // triggerRelayOnlyHolePunch does.
      if (!clock_->Sleep(lctx, kRelayOnlyReprobeInterval)) break;
      if (getActiveDirectSession(peerID)) {
        log_.Infof("Relay-only reprobe scheduler stopping: peer={}, reason=direct_verified", peerLog);
        break;
      }
      if (!peerSessions_.Load(peerID) && !relayPeerSessions_.Load(peerID)) {
        log_.Infof("Relay-only reprobe scheduler stopping: peer={}, reason=peer_disconnected", peerLog);
        break;
      }
      // An attempt already under way is no failure and is not logged. It is recognised by its
      // exact text, so this string must change together with the message StartHolePunch returns.
      if (auto st = StartHolePunch(peerID); !st && st.error().Message() != "hole punch already in progress for peer " + peerID)
        log_.Debugf("Relay-only reprobe hole punch failed: peer={}, error={}", peerLog, st.error());
    }
    lcancel();
    std::lock_guard lk(relayOnlyMu_);
    relayOnlyReprobeCancel_.erase(peerID);
  });
}

// The cancel function is taken out under the lock and called after its release. The loop notices
// at its next sleep; a punch it has already begun is not given this context.
void Manager::stopRelayOnlyReprobeLoop(const std::string& peerID) {
  if (peerID.empty()) return;
  base::CancelFunc c;
  {
    std::lock_guard lk(relayOnlyMu_);
    auto it = relayOnlyReprobeCancel_.find(peerID);
    if (it == relayOnlyReprobeCancel_.end()) return;
    c = std::move(it->second);
    relayOnlyReprobeCancel_.erase(it);
  }
  if (c) c();
}

// Everything is checked again inside the task, since the peer may have disconnected or gained a
// direct path between the request and the run.
void Manager::triggerRelayOnlyHolePunch(const std::string& peerID) {
  go([this, peerID] {
    auto p = primarySession(peerID);
    if (!p || !p->IsActive()) {
      log_.Infof("Skipping stale relay-only hole punch trigger: peer={}, reason=no_active_session", logger::FormatPeerID(peerID));
      return;
    }
    if (!isRelay(p)) {
      log_.Infof("Skipping stale relay-only hole punch trigger: peer={}, reason=active_not_relay, active={{{}}}",
                 logger::FormatPeerID(peerID), describeSession(p.get()));
      return;
    }
    if (auto d = getActiveDirectSession(peerID)) {
      log_.Infof("Skipping stale relay-only hole punch trigger: peer={}, reason=direct_ready, direct={{{}}}",
                 logger::FormatPeerID(peerID), describeSession(d.get()));
      return;
    }
    // Without a STUN client there is nothing to wait for, and the punch starts immediately.
    if (auto sc = stunClient(); sc && sc->GetCandidateAddrs().empty()) {
      log_.Infof("Waiting for STUN to discover public address before hole punch to peer {}", peerID);
      const base::TimePoint start = clock_->Now();
      bool found = false;
      // Waits in short steps and goes on as soon as an address appears. Ten steps of 500 ms, for
      // example, would cap the wait at 5 s.
      for (int i = 0; i < kSTUNWaitSteps && !found; ++i) {
        if (!clock_->Sleep(ctx_, kSTUNWaitStep)) return;
        found = !sc->GetCandidateAddrs().empty();
      }
      const base::Duration waited = clock_->Now() - start;
      if (found) {
        log_.Infof("STUN discovered public address, proceeding with hole punch to peer {} (waited {})", peerID,
                   base::DurationText(waited));
      } else {
        // The punch is tried even so, because peers on the same network may reach each other
        // without a public address.
        log_.Warnf("STUN still has no public addresses after {}, hole punch to peer {} may fail across Internet",
                   base::DurationText(waited), peerID);
      }
    }
    if (auto st = StartHolePunch(peerID); !st)
      log_.Warnf("Failed to trigger hole punch for peer {}: {}", peerID, st.error());
  });
}

// Ends the relay-only period of a peer: stops its re-probe loop, removes the record and logs how
// long the period lasted.
void Manager::logRelayToDirectReady(const std::string& peerID, const SessionPtr& s, const StreamContextPtr& stream,
                                    const std::string& source) {
  if (peerID.empty() || !s || isRelay(s)) return;
  // Called before relayOnlyMu_ is taken below, as it locks that mutex itself.
  stopRelayOnlyReprobeLoop(peerID);
  std::optional<RelayPathStart> rec;
  {
    std::lock_guard lk(relayOnlyMu_);
    if (auto it = relayOnlySince_.find(peerID); it != relayOnlySince_.end()) {
      rec = it->second;
      relayOnlySince_.erase(it);
    }
  }
  // No record means the peer was not relay-only, or an earlier call has already reported the
  // switch.
  if (!rec || rec->at == base::WallTime{}) return;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow() - rec->at);
  // The wall clock can be set back in between: a start at 12:00:05 and a reading of 12:00:03 would
  // give -2 s, which is logged as zero.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  log_.Infof("Relay-only data path switched to direct: peer={}, from=relay, to={}, relay_duration={}, reason=direct_data_stream_ready, relay_start_reason={}, relay={}, direct_session_id={}, direct_stream_id={}, source={}, relay_standby_retained=true",
             logger::FormatPeerID(peerID), s->Protocol(), base::DurationText(d), rec->reason, rec->relay, s->ID(),
             stream ? stream->StreamID() : 0u, source);
}

// Cuts off the scheme and keeps the first of each duplicate, in order. A tcp and a ws entry with
// the same host and port become one. Entries without a scheme, or with nothing after it, are
// dropped.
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

// Closes direct sessions dialled to an address the peer no longer advertises. If the list is empty
// or holds no readable entry, nothing is closed, so a missing list cannot cost the peer its
// sessions.
void Manager::closeStaleClientDirectSessions(const std::string& peerID, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return;
  auto allowed = normalizeAdvertisedAddrs(candidates);
  if (allowed.empty()) return;
  std::vector<SessionPtr> stale;
  if (auto set = directSet(peerID, false)) {
    std::shared_lock lk(set->mu);
    for (auto& [id, s] : set->sessions) {
      // Accepted sessions are left out: their remote port is usually one the peer's system picked
      // for the outgoing connection, so it would not appear among the advertised addresses.
      if (!s || !s->IsActive() || isRelay(s) || !s->IsClient()) continue;
      const std::string remote = sessionRemoteAddr(s.get());
      // A session whose remote address is unknown is kept. Otherwise the whole text must match, so
      // the same host on another port counts as stale.
      if (remote.empty() || std::find(allowed.begin(), allowed.end(), remote) != allowed.end()) continue;
      stale.push_back(s);
    }
  }
  // Closed after the set's lock is released, from the list gathered above.
  for (const auto& s : stale) {
    log_.Infof("Closing stale direct client session after peer address refresh: peer_id={}, {}, allowed_addrs=[{}]",
               logger::FormatPeerID(peerID), describeSession(s.get()), fmt::join(allowed, " "));
    (void)s->Close();
  }
}

// Notes that a relay session is about to be closed on purpose. Set the mark before closing, so
// that whoever handles the close can find it. The table holds a bare pointer and does not keep the
// session alive.
void Manager::markPlannedRelayClose(const SessionPtr& s) {
  if (!isRelay(s)) return;
  std::lock_guard lk(plannedMu_);
  plannedRelayCloses_.insert(s.get());
}

// Reading the mark also removes it: after one marking the first call returns true and the next one
// false.
bool Manager::consumePlannedRelayClose(const SessionPtr& s) {
  if (!s) return false;
  std::lock_guard lk(plannedMu_);
  return plannedRelayCloses_.erase(s.get()) > 0;
}

bool Manager::shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                                     std::chrono::nanoseconds interval) {
  // Loaded atomically because the table can be replaced by another thread; the local pointer keeps
  // this one alive for the call.
  auto table = std::atomic_load(&fallbackLogs_);
  return table->shouldLog(key, fingerprint, now, interval);
}

// With an active direct session, another direct result adds nothing. A relay result is still let
// through, since a relay can stand by beside a direct path.
bool shouldSkipConnectResultWhenActive(const SessionPtr& current, const std::string& source) {
  return current && current->IsActive() && !isRelay(current) && !source.starts_with("relay://");
}

// Settles the case where both peers dialled each other and current is the session accepted from
// the far end. The lower ID's dial wins: between "a" and "b", a gets true and b gets false, so
// both ends settle on the same connection. An unknown local ID does not win.
bool ownDialWinsSimultaneousOpen(const SessionPtr& current, std::string_view localID, std::string_view peerID) {
  return current && !current->IsClient() && !localID.empty() && localID < peerID;
}

// Recognises failures in opening the stream, setting its deadline or sending the request, all of
// which come before the relay could answer about the peer. They are matched by text, so these
// strings must follow any change in the messages.
bool isSharedRelaySessionFailure(const base::Error* err) {
  if (err == nullptr) return false;
  const std::string& m = err->Message();
  return m.find("failed to open stream for relay connect request") != std::string::npos ||
         m.find("failed to set relay connect deadline") != std::string::npos ||
         m.find("failed to send relay connect request") != std::string::npos;
}

}  // namespace vendral::connection
