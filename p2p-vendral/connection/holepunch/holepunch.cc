// Hole-punch coordination (roles, states, the three messages) and the connection phase (burst,
// parallel dials, handshake, warm-up and promotion).
#include "p2p-vendral/connection/holepunch/holepunch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "base/chan.h"
#include "base/text.h"
#include "p2p-vendral/connection/filter/filter.h"
#include "p2p-vendral/connection/wire/holepunch_msg.h"
#include "p2p-vendral/pkg/addr/addr.h"

namespace vendral::connection {

namespace {

// A null, inactive or relay-carried session counts as not direct, so callers can pass the result
// of a lookup without checking it first.
bool isDirect(const SessionPtr& s) { return s && s->IsActive() && !isRelayCarried(s.get()); }

std::string durText(std::chrono::nanoseconds d) { return base::DurationText(d); }

// Separates an attempt that was ended or ran out of time from a real failure; punchBurst uses it
// to stay silent when its window closes.
bool isContextError(const base::Error& e) { return e.Is(base::ErrCanceled) || e.Is(base::ErrDeadlineExceeded); }

}  // namespace

// Takes mu itself, so it must not be called while the caller holds the state's lock;
// handleHolePunchStart calls it after its locked block has ended.
std::string HolePunchState::Describe() {
  base::MutexLock lk(mu);
  return fmt::format("{{peerID:{} phase:{} localAddresses:{} peerAddresses:{} initTimestamp:{} replyTimestamp:{} rtt:{}}}",
                     peerID, static_cast<int>(phase), base::ListText(localAddresses), base::ListText(peerAddresses), initTimestamp,
                     replyTimestamp, durText(rtt));
}

// Estimates the round trip from the active side's own send and receive times, less half the gap
// between Init and Reply stamps. The reply stamp comes from the peer's clock, so it is used only
// when it looks plausible; otherwise the plain elapsed time is returned. That can be negative if
// the wall clock was set back, which holePunchLead absorbs.
std::chrono::nanoseconds holePunchRTTEstimate(uint64_t initTs, uint64_t replyTs, uint64_t now) {
  const int64_t elapsed = static_cast<int64_t>(now - initTs);
  if (replyTs > initTs) {
    const uint64_t d = replyTs - initTs;
    // With init at 0, reply at 20 ms and now at 100 ms, the gap of 20 is below 50 and the result
    // is 100 - 10 = 90 ms. A gap of 70 ms fails the test, and the result is 100 ms.
    if (elapsed > 0 && d < static_cast<uint64_t>(elapsed / 2)) return std::chrono::nanoseconds(elapsed - static_cast<int64_t>(d / 2));
  }
  return std::chrono::nanoseconds(elapsed);
}

std::chrono::nanoseconds holePunchLead(std::chrono::nanoseconds rtt) {
  // Half the round trip covers the Start message's way to the peer, and the base is added as
  // margin. An estimate of 90 ms gives 45 ms plus the base; a negative one counts as zero, so the
  // lead never falls below the base.
  return std::max(rtt, std::chrono::nanoseconds(0)) / 2 + kHolePunchLeadBase;
}

std::chrono::nanoseconds holePunchPassiveDelay(uint64_t sendTime, uint64_t startTime, std::chrono::nanoseconds* late) {
  // The unsigned difference is read as signed, so a start before the send time comes out negative.
  // Stamps 1000 and 1400 give a delay of 400 ns; 1000 and 900 give a delay of 0 and a lateness of
  // 100 ns.
  const auto d = std::chrono::nanoseconds(static_cast<int64_t>(startTime - sendTime));
  if (late) *late = d < std::chrono::nanoseconds(0) ? -d : std::chrono::nanoseconds(0);
  return std::max(d, std::chrono::nanoseconds(0));
}

HolePunch::HolePunch(HolePunchHost& m) : m_(m), log_(logger::NewLogger("connection")) {}

// The handlers capture this, so the object must outlive their registration with the host. Init and
// Start are handled by the passive side of an attempt, Reply by the active side.
void HolePunch::installHandlers() {
  m_.setControlHandler(kMsgHolePunchInit, [this](const StreamContextPtr& sc, std::span<const uint8_t> msg) {
    handleHolePunchInit(sc, msg);
  });
  m_.setControlHandler(kMsgHolePunchReply, [this](const StreamContextPtr& sc, std::span<const uint8_t> msg) {
    handleHolePunchReply(sc, msg);
  });
  m_.setControlHandler(kMsgHolePunchStart, [this](const StreamContextPtr& sc, std::span<const uint8_t> msg) {
    handleHolePunchStart(sc, msg);
  });
}

// Wall-clock nanoseconds, used for the stamps carried in messages. Ages and timeouts in this file
// use the clock's Now() instead.
uint64_t HolePunch::unixNow() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(m_.clock().WallNow().time_since_epoch()).count());
}

// ---- states ----

HolePunchStatePtr HolePunch::newHolePunchState(const std::string& peerID) {
  auto s = std::make_shared<HolePunchState>();
  s->peerID = peerID;
  s->startTime = m_.clock().Now();
  // The attempt's context ends with the manager's or after kHolePunchTimeout, whichever comes
  // first. The delays, the burst and the dials derive from it, so cancelling the state stops their
  // waits. The state is not in states_ yet; the caller has to store it.
  std::tie(s->ctx, s->cancel) = base::WithTimeout(m_.context(), kHolePunchTimeout);
  return s;
}

void HolePunch::replaceHolePunchState(const std::string& peerID, const HolePunchStatePtr& state) {
  HolePunchStatePtr old;
  {
    base::MutexLock lk(mu_);
    old = states_.Load(peerID).value_or(nullptr);
    states_.Store(peerID, state);
  }
  // The old attempt is cancelled after mu_ is released, so nothing set off by the cancellation
  // runs under the lock. Storing the same state again must not cancel it, hence the comparison.
  if (old && old != state) old->cancel();
}

bool HolePunch::deleteHolePunchState(const std::string& peerID, const HolePunchStatePtr& state) {
  base::MutexLock lk(mu_);
  // Removes the entry only while it is still this very state, so an attempt that was replaced
  // cannot delete its successor. False tells the caller that this has happened.
  return states_.CompareAndDelete(peerID, state);
}

HolePunchStatePtr HolePunch::currentState(const std::string& peerID) const {
  return states_.Load(peerID).value_or(nullptr);
}

bool HolePunch::active(const HolePunchStatePtr& s) {
  if (!s) return false;
  base::MutexLock lk(s->mu);
  // The other phases count as ended even while the state is still stored, and a running phase
  // stops counting once the attempt is older than kHolePunchTimeout.
  const bool running = s->phase == holePunchPhase::initSent || s->phase == holePunchPhase::replySent ||
                       s->phase == holePunchPhase::punching;
  return running && m_.clock().Now() - s->startTime < kHolePunchTimeout;
}

bool HolePunch::isHolePunchActive(const std::string& peerID) { return active(currentState(peerID)); }

bool HolePunch::hasActiveHolePunch() {
  bool found = false;
  states_.Range([&](const std::string&, const HolePunchStatePtr& s) {
    found = active(s);
    // Returning false ends the walk at the first active attempt, so a later entry cannot overwrite
    // found.
    return !found;
  });
  return found;
}

void HolePunch::cancelAll() {
  std::vector<HolePunchStatePtr> all;
  {
    base::MutexLock lk(mu_);
    // Keys are gathered first so that the map is not changed while it is being walked. The states
    // are then taken out under the lock and cancelled after it is released.
    std::vector<std::string> keys;
    states_.Range([&](const std::string& k, const HolePunchStatePtr&) {
      keys.push_back(k);
      return true;
    });
    for (const auto& k : keys) {
      if (auto s = states_.LoadAndDelete(k); s && *s) all.push_back(*s);
    }
  }
  for (auto& s : all) s->cancel();
}

// ---- messages ----

std::vector<std::string> HolePunch::localAddresses() {
  auto addrs = m_.GetListenAddresses();
  // The cap keeps Init and Reply within the number of addresses one message may carry; the first
  // ones in the manager's order are kept.
  if (addrs.size() > kMaxHolePunchAddresses) addrs.resize(kMaxHolePunchAddresses);
  return addrs;
}

base::Status HolePunch::writeControl(const StreamContextPtr& sc, std::vector<uint8_t> msg) {
  auto& pool = m_.bufferPool();
  auto buf = pool.Get(msg.size());
  std::memcpy(buf.data(), msg.data(), msg.size());
  auto st = sc->Write(buf);
  // After a failed write the buffer may still be here; if it is not empty it goes back to the
  // pool. After a successful write this function no longer returns it.
  if (!st && !buf.empty()) pool.Put(std::move(buf));
  return st;
}

// Opens an attempt as the active side: picks the session, claims the peer's entry in states_ and
// sends Init on the control stream. The rest is driven by messages, as handleHolePunchReply sends
// Start and schedules the dials. Ok means either that Init was sent or that this end is not the
// one to initiate.
base::Status HolePunch::StartHolePunch(const std::string& peerID) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  log_.Debugf("StartHolePunch called for peer: {}", peerLog);
  if (m_.isLocalPeerID(peerID)) {
    log_.Warnf("StartHolePunch rejected self peer: peer_id={}", peerLog);
    return base::Fail(base::Errorf("self-connection rejected for peer {}", peerID));
  }
  auto [session, found] = m_.getOrCreateSession(peerID);
  // An active relay session takes precedence over the one found above, because the role test below
  // demands the relay protocol and would otherwise turn away a peer whose current session is
  // direct.
  if (auto r = m_.relaySession(peerID); r && r->IsActive()) session = r;
  if (!session) {
    log_.Warnf("StartHolePunch: no session found for peer {}", peerLog);
    return base::Fail(base::Errorf("no active session for peer {}", peerID));
  }
  if (!session->IsActive()) {
    log_.Warnf("StartHolePunch: session is not active for peer {}", peerLog);
    return base::Fail(base::Errorf("no active session for peer {}", peerID));
  }
  log_.Debugf("StartHolePunch: session found (peer={}, protocol={}, is_client={}, is_active={})", peerLog,
              session->Protocol(), session->IsClient(), session->IsActive());

  const bool relay = session->Protocol() == "relay";
  // Normally the end that dialled the relay session initiates, which keeps both ends from starting
  // at once. The accepting end may do so as well while it has a draining direct session to the
  // peer.
  const bool draining = relay && !session->IsClient() && m_.hasDrainingDirectSession(peerID);
  if (!relay || !(session->IsClient() || draining)) {
    const std::string fp = fmt::format("protocol={},is_client={}", session->Protocol(), session->IsClient());
    if (m_.shouldLogFallbackEvent("holepunch_skip_dialer:" + peerID, fp, m_.clock().WallNow(), kSkipDialerLogInterval)) {
      log_.Infof(
          "StartHolePunch: skipping - must be initiated by relay dialer (peer={}, protocol={}, is_client={}, "
          "has_draining_direct={})",
          peerLog, session->Protocol(), session->IsClient(), m_.hasDrainingDirectSession(peerID));
    }
    // Not being the initiator is no error for the caller, so the skip returns Ok, and its log line
    // is rate-limited per peer.
    return base::Ok();
  }

  HolePunchStatePtr state;
  {
    // Lookup and store share one hold of mu_, so two concurrent calls for a peer cannot both
    // create a state. The old state's own mutex is taken inside it; code that holds a state's mu
    // must therefore not go on to take mu_.
    base::ReleasableLock lk(mu_);
    if (auto old = currentState(peerID)) {
      base::Duration age;
      {
        base::MutexLock slk(old->mu);
        age = m_.clock().Now() - old->startTime;
      }
      // Age alone decides here, not the phase: a state still stored blocks a new attempt until it
      // is older than kHolePunchTimeout.
      if (age <= kHolePunchTimeout) {
        lk.Unlock();
        log_.Warnf("StartHolePunch: hole punch already in progress for peer {} (age={})", peerLog, durText(age));
        return base::Fail(base::Errorf("hole punch already in progress for peer {}", peerID));
      }
      log_.Debugf("StartHolePunch: clearing stale hole punch state (age={})", durText(age));
      old->cancel();
      states_.Delete(peerID);
    }
    state = newHolePunchState(peerID);
    states_.Store(peerID, state);
  }
  // Needed on the failure paths below: a state left in the map would make further calls for this
  // peer fail until it had aged out.
  auto abandon = [&] {
    state->cancel();
    (void)deleteHolePunchState(peerID, state);
  };

  auto addrs = localAddresses();
  if (addrs.empty()) {
    abandon();
    log_.Warnf("StartHolePunch: no local addresses available for hole punch (peer={})", peerLog);
    return base::Fail("no local addresses available for hole punch");
  }
  auto ctl = m_.streamManager()->GetOrCreateStream(peerID, session, StreamKindControl);
  if (!ctl) {
    abandon();
    return base::Fail(base::Wrap(ctl.error(), "failed to get control stream"));
  }
  uint64_t initTs = 0;
  {
    // The stamp is recorded before Init is sent, since the Reply may arrive on another thread at
    // once and is matched against it.
    base::MutexLock lk(state->mu);
    state->phase = holePunchPhase::initSent;
    state->localAddresses = addrs;
    state->initTimestamp = initTs = unixNow();
  }
  if (auto st = writeControl(*ctl, serializeHolePunchInit(initTs, addrs)); !st) {
    abandon();
    return base::Fail(base::Wrap(st.error(), "failed to send hole punch init"));
  }
  log_.Debugf("Sent HolePunchInit to peer {} with {} addresses", peerLog, addrs.size());
  return base::Ok();
}

// Passive side, first step: filters the offered addresses, stores a state with them and answers
// with this node's own. A message that cannot be used is dropped without an answer and leaves a
// stored attempt as it was.
void HolePunch::handleHolePunchInit(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  const std::string peerID = sc->PeerID();
  const std::string peerLog = logger::FormatPeerID(peerID);
  auto init = deserializeHolePunchInit(msg);
  if (!init) {
    log_.Warnf("Failed to parse HolePunchInit from {}: {}", peerLog, init.error());
    return;
  }
  std::vector<std::string> offered = std::move(init->addresses);
  // Addresses inside the routed networks go first, as a connection to them could run through the
  // tunnel itself. If none is left the Init is rejected; without routes the offer passes on to the
  // sanitizer unchanged.
  if (auto cidrs = m_.getRouteCIDRs(); !cidrs.empty()) {
    auto kept = filterFullAddrsByCIDRs(offered, cidrs);
    if (kept.size() != offered.size())
      log_.Warnf("Filtered {} peer addresses in peers.routes for HolePunchInit from {}", offered.size() - kept.size(),
                 peerLog);
    if (kept.empty()) {
      log_.Warnf("All peer addresses filtered by peers.routes for HolePunchInit from {}; rejecting", peerLog);
      return;
    }
    offered = std::move(kept);
  }
  auto peerAddrs = SanitizeAdvertisableAddresses(offered);
  if (peerAddrs.empty()) {
    log_.Warnf("All peer addresses invalid after sanitization for HolePunchInit from {}; rejecting", peerLog);
    return;
  }
  auto own = localAddresses();
  if (own.empty()) {
    log_.Warnf("No local addresses available for hole punch reply to {}", peerLog);
    return;
  }
  auto state = newHolePunchState(peerID);
  const uint64_t replyTs = unixNow();
  {
    base::MutexLock lk(state->mu);  // not published yet: taken for the analysis' sake
    state->phase = holePunchPhase::replySent;
    state->localAddresses = own;
    state->peerAddresses = peerAddrs;
    state->initTimestamp = init->initTimestamp;
    state->replyTimestamp = replyTs;
  }
  // Stored before the Reply is sent, so that a quick Start finds the state and its addresses. An
  // attempt already stored for this peer, including one this node began itself, is cancelled and
  // replaced.
  replaceHolePunchState(peerID, state);
  log_.Debugf("Stored hole punch state for peer {}: peerAddresses={} (PASSIVE will punch to them)", peerLog,
              base::ListText(peerAddrs));
  if (auto st = writeControl(sc, serializeHolePunchReply(init->initTimestamp, replyTs, own)); !st) {
    state->cancel();
    (void)deleteHolePunchState(peerID, state);
    log_.Warnf("Failed to send HolePunchReply to {}: {}", peerLog, st.error());
    return;
  }
  log_.Debugf("Sent HolePunchReply to peer {} with {} addresses", peerLog, own.size());
}

// Active side, second step: matches the Reply to the attempt, estimates the round trip, sends
// Start and schedules its own connection phase with the same lead that the two stamps in Start
// express.
void HolePunch::handleHolePunchReply(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  const std::string peerID = sc->PeerID();
  const std::string peerLog = logger::FormatPeerID(peerID);
  auto state = currentState(peerID);
  if (!state) {
    log_.Warnf("Received HolePunchReply from {} but no state found", peerLog);
    return;
  }
  auto reply = deserializeHolePunchReply(msg);
  if (!reply) {
    log_.Warnf("Failed to parse HolePunchReply from {}: {}", peerLog, reply.error());
    return;
  }
  uint64_t initTs = 0;
  {
    base::MutexLock lk(state->mu);
    initTs = state->initTimestamp;
  }
  // The passive side echoes the Init stamp, so a difference means the Reply belongs to another
  // attempt. It is ignored, and the current attempt goes on waiting for its own.
  if (reply->initTimestamp != initTs) {
    log_.Warnf("HolePunchReply timestamp mismatch from {}: expected {}, got {}", peerLog, initTs, reply->initTimestamp);
    return;
  }
  const auto rtt = holePunchRTTEstimate(initTs, reply->replyTimestamp, unixNow());
  log_.Debugf("Received HolePunchReply from peer {}: RTT={}, addresses={}, peer_addrs={}", peerLog, durText(rtt),
              reply->addresses.size(), base::ListText(reply->addresses));
  // The route CIDRs are not consulted here; the manager's address filter, when one is set, is
  // applied later in directCandidates.
  auto peerAddrs = SanitizeAdvertisableAddresses(reply->addresses);
  if (peerAddrs.empty()) {
    log_.Warnf("All peer addresses invalid after sanitization for HolePunchReply from {}; aborting", peerLog);
    state->cancel();
    (void)deleteHolePunchState(peerID, state);
    return;
  }
  {
    base::MutexLock lk(state->mu);
    state->peerAddresses = peerAddrs;
    state->rtt = rtt;
    state->phase = holePunchPhase::punching;
  }
  const auto lead = holePunchLead(rtt);
  const uint64_t sendTime = unixNow();
  // The peer uses just the difference of the two stamps: a send time of 1000 and a lead of 400
  // give a start time of 1400, from which it works out 400 again.
  const uint64_t startTime = sendTime + static_cast<uint64_t>(lead.count());
  if (auto st = writeControl(sc, serializeHolePunchStart(sendTime, startTime)); !st) {
    log_.Warnf("Failed to send HolePunchStart to {}: {}", peerLog, st.error());
    return;
  }
  log_.Debugf("Sent HolePunchStart to peer {}, will start punching/connecting at {} (in {}, rtt={})", peerLog,
              startTime, durText(lead), durText(rtt));
  scheduleConnectionPhase(peerID, std::move(peerAddrs), state, lead, /*passive=*/false);
}

// Passive side, last step: turns the stamps into a delay and schedules the connection phase with
// the addresses saved from Init. A Start without a stored state is ignored, so Init has to come
// first.
void HolePunch::handleHolePunchStart(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  const std::string peerID = sc->PeerID();
  const std::string peerLog = logger::FormatPeerID(peerID);
  auto state = currentState(peerID);
  if (!state) {
    log_.Warnf("Received HolePunchStart from {} but no state found", peerLog);
    return;
  }
  auto start = deserializeHolePunchStart(msg);
  if (!start) {
    log_.Warnf("Failed to parse HolePunchStart from {}: {}", peerLog, start.error());
    return;
  }
  // Both stamps come from the active side's clock: their difference is the lead it chose,
  // whatever this node's clock says.
  std::chrono::nanoseconds late{0};
  // The delay is counted from the arrival of the message, so this side starts later than the
  // active one by the time the message travelled.
  const auto delay = holePunchPassiveDelay(start->sendTime, start->startTime, &late);
  if (late > kHolePunchLateWarn)
    log_.Warnf("HolePunchStart target time too far in past: peer={}, delay={}", peerLog, durText(-late));
  log_.Debugf("Received HolePunchStart from peer {}, will start punching/connecting at {} (in {})", peerLog,
              start->startTime, durText(delay));
  std::vector<std::string> addrs;
  {
    base::MutexLock lk(state->mu);
    // One connection phase per attempt: each Start would otherwise start a task of its own,
    // waiting for as long as the member's stamps say, for every message it sends.
    if (state->phase == holePunchPhase::punching || state->phase == holePunchPhase::succeeded) {
      log_.Debugf("HolePunchStart for an attempt already punching ignored: peer={}", peerLog);
      return;
    }
    // Test and change sit under one lock, so of two Starts handled at the same time just one gets
    // past this point. The addresses are copied out here because they are used after the lock is
    // released.
    state->phase = holePunchPhase::punching;
    addrs = state->peerAddresses;
  }
  if (addrs.empty()) {
    log_.Warnf("No peer addresses in state for hole punch (passive side): peer={}, state={}", peerLog,
               state->Describe());
    return;
  }
  log_.Debugf("Passive side ready to punch: peer={}, addresses={}, target_addrs={}", peerLog, addrs.size(),
              base::ListText(addrs));
  scheduleConnectionPhase(peerID, std::move(addrs), state, delay, /*passive=*/true);
}

void HolePunch::scheduleConnectionPhase(const std::string& peerID, std::vector<std::string> addrs,
                                        const HolePunchStatePtr& state, std::chrono::nanoseconds delay, bool passive) {
  // A punch is asked for by the peer as well (its init message): its phases are waiting tasks
  // under the manager's limit, not threads; refused, this punch is not made.
  (void)m_.submitWaiting("hole_punch", [this, peerID, addrs = std::move(addrs), state, delay, passive] {
    if (delay > std::chrono::nanoseconds(0)) {
      if (passive)
        log_.Debugf("Passive side waiting {} before starting punch: peer={}", durText(delay),
                    logger::FormatPeerID(peerID));
      // A false result means that the attempt was cancelled or timed out while waiting; the
      // connection phase is then not run. The task holds the state by shared pointer, so the state
      // outlives its removal from the map.
      if (!m_.clock().Sleep(state->ctx, delay)) return;
    }
    runConnectionPhase(peerID, addrs, state, passive);
  });
}

// ---- connection phase ----

void HolePunch::punchBurst(const std::string& peerID, const std::vector<std::string>& addrs,
                           const HolePunchStatePtr& state, bool passive) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  // Punching is done through the KCP transport alone. If it is missing or cannot punch, the
  // function just returns, and the dials that follow, over whatever protocol the addresses name,
  // still take place.
  auto t = m_.getTransport("kcp");
  if (!t) {
    if (passive)
      log_.Warnf("Failed to get KCP transport for punching (passive side): peer={}, error={}", peerLog, t.error());
    else
      log_.Debugf("Failed to get KCP transport for punching: peer={}, error={}", peerLog, t.error());
    return;
  }
  if (!(*t)->CanPunch()) {
    if (passive)
      log_.Warnf("Transport does not support hole punching (passive side): peer={}", peerLog);
    else
      log_.Debugf("Transport does not support hole punching: peer={}", peerLog);
    return;
  }
  auto transport = *t;
  (void)m_.submitWaiting("punch_burst", [this, transport, addrs, state, passive, peerLog] {
    // The burst has its own time limit under the attempt's context, so it ends at kPunchBurst or
    // with the attempt, whichever is sooner. Running as a separate task, it can go on while the
    // dials start.
    auto [ctx, cancel] = base::WithTimeout(state->ctx, kPunchBurst);
    if (passive)
      log_.Debugf("KCP punch burst started (passive side): peer={}, addresses={}", peerLog, addrs.size());
    else
      log_.Debugf("KCP punch burst started: peer={}, addresses={}", peerLog, addrs.size());
    auto st = transport->Punch(ctx, addrs);
    cancel();
    // Running out its window is the normal end of a burst, so context errors are not reported.
    if (st || isContextError(st.error())) return;
    if (passive)
      log_.Warnf("KCP punch failed (passive side): peer={}, error={}", peerLog, st.error());
    else
      log_.Warnf("KCP punch failed: peer={}, error={}", peerLog, st.error());
  });
}

void HolePunch::runConnectionPhase(const std::string& peerID, const std::vector<std::string>& addrs,
                                   const HolePunchStatePtr& state, bool passive) {
  punchBurst(peerID, addrs, state, passive);
  // Gives the burst a head start, so that its packets can open the way through this side's NAT
  // before the first dial. A cancelled attempt ends here without dialling.
  if (!m_.clock().Sleep(state->ctx, kPunchBeforeDial)) return;
  if (passive)
    log_.Debugf("Passive side starting connection attempts (punch continues in background): peer={}",
                logger::FormatPeerID(peerID));
  else
    log_.Debugf("Starting connection attempts (punch continues in background): peer={}", logger::FormatPeerID(peerID));
  tryDirectConnect(state->ctx, peerID, addrs, state);
}

// Makes a session known to the manager, starts accepting its streams and creates its control
// stream. The first session of an attempt can come through here twice, from warmUp and from the
// collector in tryDirectConnect, so the steps must tolerate repetition. When the control stream
// fails, control is left untouched and the session stays registered.
void HolePunch::registerDirect(const std::string& peerID, const SessionPtr& s, StreamContextPtr* control) {
  m_.addDirectSession(peerID, s);
  m_.acceptor().runAcceptStreamLoop(peerID, s);
  auto ctl = m_.streamManager()->GetOrCreateStream(peerID, s, StreamKindControl);
  if (!ctl) {
    log_.Debugf("Failed to precreate direct control stream (hole punch): peer={}, protocol={}, error={}",
                logger::FormatPeerID(peerID), s->Protocol(), ctl.error());
    return;
  }
  if (control) *control = *ctl;
}

void HolePunch::openDataStream(const std::string& peerID, const SessionPtr& s) {
  auto data = m_.streamManager()->GetOrCreateStream(peerID, s, StreamKindData);
  if (!data) {
    log_.Debugf("Failed to precreate direct data stream (hole punch): peer={}, protocol={}, error={}",
                logger::FormatPeerID(peerID), s->Protocol(), data.error());
    return;
  }
  // Reached only when the stream exists, so a failed creation does not prompt a new choice of the
  // best stream.
  m_.streamManager()->UpdateBestDataStream(peerID);
}

std::vector<std::string> HolePunch::directCandidates(const std::string& peerID, const std::vector<std::string>& addrs) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  log_.Debugf("Hole punch direct candidate filtering started: peer={}, original_count={}, original_addresses={}",
              peerLog, addrs.size(), base::ListText(addrs));
  const std::function<bool(const std::string&)> filter = m_.addressFilter();
  std::vector<std::string> kept;
  // Without a filter the whole list is kept. With one, the addresses it refuses are left out,
  // since dialling them could send the tunnel's traffic back into itself.
  if (filter && !addrs.empty()) {
    for (const auto& a : addrs) {
      if (filter(a)) {
        log_.Debugf("Hole punch direct candidate accepted by route filter: peer={}, addr={}", peerLog, a);
        kept.push_back(a);
      } else {
        log_.Warnf("Hole punch direct candidate filtered: peer={}, addr={}, reason=routing loop risk", peerLog, a);
      }
    }
  } else {
    kept = addrs;
  }
  auto candidates = SanitizeAdvertisableAddresses(kept);
  // However the list was built, one attempt never dials more targets than a message may carry.
  if (candidates.size() > kMaxHolePunchAddresses) candidates.resize(kMaxHolePunchAddresses);
  log_.Debugf("Hole punch direct candidate filtering completed: peer={}, before_sanitize={}, final_count={}, final_addresses={}",
              peerLog, base::ListText(kept), candidates.size(), base::ListText(candidates));
  return candidates;
}

// Runs as one pool task per address and reports its outcome as a DialResult. A skipped dial or a
// surplus session gives an empty result, a failed dial one with the address and the failure mark,
// and a success carries the session.
HolePunch::DialResult HolePunch::dialCandidate(const base::Context& dialCtx, const base::CancelFunc& dialCancel,
                                               const std::string& peerID, const std::string& addr,
                                               const HolePunchStatePtr& state, std::atomic<uint32_t>& successes) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  // A task may first run after enough other dials have succeeded, and then has nothing left to do.
  if (dialCtx.Done()) {
    log_.Debugf("Hole punch direct dial skipped: peer={}, addr={}, reason=dial context canceled before start, ctx_err={}",
                peerLog, addr, dialCtx.Err()->Message());
    return {};
  }
  log_.Debugf("Hole punch direct dial starting: peer={}, addr={}", peerLog, addr);
  auto s = dialAndHandshake(dialCtx, peerID, addr);
  if (!s) {
    log_.Warnf("Hole punch direct dial failed: peer={}, addr={}, ctx_err={}, error={}", peerLog, addr,
               dialCtx.Err() ? dialCtx.Err()->Message() : "<nil>", s.error());
    return {nullptr, addr, true};
  }
  log_.Debugf("Hole punch direct dial succeeded: peer={}, addr={}, protocol={}", peerLog, addr, (*s)->Protocol());
  // The counter gives every success its own number, so the limit holds even when dials finish
  // together. With a limit of 2, the second success is kept and cancels the rest; a third whose
  // handshake was already under way gets n = 3 and is closed.
  const uint32_t n = successes.fetch_add(1) + 1;
  if (n > kMaxDirectSessions) {
    log_.Debugf("Hole punch direct session discarded after success: peer={}, addr={}, reason=session_limit", peerLog,
                addr);
    (void)(*s)->Close();
    return {};
  }
  if (dialCtx.Done() || currentState(peerID) != state)
    log_.Debugf("Hole punch direct session succeeded after task changed; keeping session for validation: peer={}, addr={}, dial_ctx_err={}",
                peerLog, addr, dialCtx.Err() ? dialCtx.Err()->Message() : "<nil>");
  if (n >= kMaxDirectSessions) dialCancel();
  return {*s, addr, false};
}

void HolePunch::finishDirectConnect(const std::string& peerID, const HolePunchStatePtr& state, int count,
                                    const std::string& firstAddr, const std::vector<std::string>& candidates) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  // A newer attempt may have taken the peer's entry in the meantime. It stays untouched, and the
  // sessions won by this one are kept all the same.
  if (!deleteHolePunchState(peerID, state))
    log_.Debugf("Hole punch state already replaced before completion; keeping successful direct sessions: peer={}, count={}",
                peerLog, count);
  const auto took = m_.clock().Now() - state->startTime;
  if (count > 0) {
    // Affects the log alone: the new sessions were registered earlier and stay, whatever session
    // is current.
    if (auto [cur, ok] = m_.getOrCreateSession(peerID); isDirect(cur))
      log_.Infof("Peer {} already has direct connection ({}), keeping additional direct sessions for later selection",
                 peerLog, cur->Protocol());
    log_.Infof("Direct session(s) established via hole punch (keeping relay standby, warm-up before switch): peer={}, count={}",
               peerLog, count);
    {
      base::MutexLock lk(state->mu);
      state->phase = holePunchPhase::succeeded;
    }
    log_.Infof("Hole punch completed: peer={}, addr={}, duration={}", peerLog, firstAddr, durText(took));
  } else {
    log_.Warnf("Hole punch exhausted all direct candidates: peer={}, addresses={}, duration={}", peerLog,
               base::ListText(candidates), durText(took));
    base::MutexLock lk(state->mu);
    state->phase = holePunchPhase::failed;
  }
}

// Dials the candidates in parallel, collects one result from each and registers the sessions as
// they arrive, without waiting for slower dials. The first success is also handed to a warm-up
// task, which may make it the active session. The call returns after the last dial has ended.
void HolePunch::tryDirectConnect(const base::Context& ctx, const std::string& peerID,
                                 const std::vector<std::string>& addrs, const HolePunchStatePtr& state) {
  // A replaced state belongs to an attempt that is over, so nothing is cleaned up here; the entry
  // in the map is someone else's.
  if (ctx.Done() || currentState(peerID) != state) return;
  const std::string peerLog = logger::FormatPeerID(peerID);
  auto abandon = [&] {
    state->cancel();
    (void)deleteHolePunchState(peerID, state);
  };
  if (m_.isLocalPeerID(peerID)) {
    log_.Warnf("Hole punch direct connection rejected self peer: peer_id={}", peerLog);
    abandon();
    return;
  }
  size_t direct = 0;
  // Relay-carried and inactive sessions do not count towards the limit, so a peer reached through
  // the relay alone still gets its dials.
  for (const auto& s : m_.directSessions(peerID)) direct += isDirect(s) ? 1 : 0;
  if (direct >= kMaxDirectSessions) {
    log_.Debugf("Skipping tryDirectConnect: peer={} already has {} active direct sessions", peerLog, direct);
    abandon();
    return;
  }

  const std::vector<std::string> candidates = directCandidates(peerID, addrs);
  if (candidates.empty()) {
    log_.Warnf("No addresses to try for hole punch to {} after filtering/sanitize", peerLog);
    abandon();
    return;
  }

  log_.Debugf("Starting hole punch connection attempts to peer {} with {} addresses", peerLog, candidates.size());
  base::Context dialCtx;
  base::CancelFunc dialCancel;
  // A child context of its own lets dialCandidate stop the remaining dials once the limit is
  // reached, without cancelling the attempt.
  std::tie(dialCtx, dialCancel) = base::WithCancel(ctx);
  // Every dial task delivers exactly one item (an empty one when it finished without a
  // result), so the collector knows when all ended; the capacity keeps them from waiting.
  base::Chan<DialResult> results(candidates.size());
  auto successes = std::make_shared<std::atomic<uint32_t>>(0);
  base::TaskGroup dials;
  for (const auto& addr : candidates) {
    // A dial per candidate address (at most kMaxHolePunchAddresses), as pool tasks: one the pool
    // cannot take counts as a dial that failed.
    const bool taken = dials.Submit([&, addr] {
      (void)results.TrySend(dialCandidate(dialCtx, dialCancel, peerID, addr, state, *successes));
    });
    if (!taken) (void)results.TrySend(DialResult{nullptr, addr, true});
  }

  // Shared by pointer because the warm-up task can outlive this function. It carries the promoted
  // mark and the sessions that wait for their data streams.
  auto at = std::make_shared<Attempt>();
  std::string firstAddr;
  int count = 0;
  // Expects exactly as many items as there are candidates; a task that was not taken has its item
  // sent by the submitting loop. A result left unsent would keep this loop waiting.
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto got = results.Recv();
    if (!got) break;
    DialResult r = std::move(*got);
    if (!r.session) continue;
    // Only the first session starts a warm-up, so an attempt promotes at most one. Later ones are
    // registered below as additional direct sessions.
    if (count == 0) {
      firstAddr = r.addr;
      log_.Infof("Hole punch succeeded: peer={}, addr={}", peerLog, r.addr);
      (void)m_.submitWaiting("punch_warm_up", [this, peerID, s = r.session, at] { warmUp(peerID, s, at); });
    }
    if (isDirect(r.session)) {
      registerDirect(peerID, r.session, nullptr);
      bool promoted = false;
      {
        // Reading the mark and queueing the session share one lock with warmUp. A session queued
        // before the mark is set is picked up by warmUp; one that arrives after it opens its data
        // stream here, so none falls between the two.
        base::MutexLock lk(at->mu);
        promoted = at->promoted;
        if (!promoted) at->waiting.push_back(r.session);
      }
      if (promoted) openDataStream(peerID, r.session);
    }
    ++count;
  }
  // The dial tasks capture this function's locals by reference, so they must have ended before it
  // returns.
  dials.Wait();

  finishDirectConnect(peerID, state, count, firstAddr, candidates);
  // Also ends a punch burst that is still running, as its context derives from this one. The
  // sessions are not affected, since they were created under the manager's context.
  state->cancel();
  dialCancel();
}

// Takes one address from text to an authenticated session: parse, transport dial, handshake under
// a deadline, session creation. After the dial, the failure paths close the connection before
// returning, so the caller has nothing to release.
base::Result<SessionPtr> HolePunch::dialAndHandshake(const base::Context& ctx, const std::string& peerID,
                                                     const std::string& addr) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  auto parsed = addr::ParseAddress(addr);
  if (!parsed) {
    log_.Warnf("Hole punch direct address parse failed: peer={}, addr={}, error={}", peerLog, addr, parsed.error());
    return base::Fail(base::Wrap(parsed.error(), "failed to parse address"));
  }
  const auto& [proto, target] = *parsed;
  log_.Debugf("Hole punch direct address parsed: peer={}, addr={}, protocol={}, target={}", peerLog, addr, proto, target);
  auto t = m_.getTransport(proto);
  if (!t) {
    log_.Warnf("Hole punch direct transport lookup failed: peer={}, addr={}, protocol={}, error={}", peerLog, addr,
               proto, t.error());
    return base::Fail(base::Wrap(t.error(), "failed to get transport"));
  }
  // The shared socket matters because a NAT mapping opened by the punch belongs to the local port
  // it was sent from. Its absence is only logged; the dial is tried anyway.
  if (proto == "kcp") {
    if (auto mux = (*t)->SharedSocket())
      log_.Debugf("Dial using shared mux socket: local_addr={}, remote_addr={}, peer={}", mux->LocalAddr(), target,
                  peerLog);
    else
      log_.Warnf("KCP transport mux not initialized, dial may fail for P2P: peer={}, addr={}", peerLog, addr);
  }
  // Dial is not given the context, so this is the last point at which a cancelled attempt can stop
  // before the transport starts to connect.
  if (ctx.Done()) {
    log_.Debugf("Hole punch direct dial aborted before transport dial: peer={}, addr={}, protocol={}, ctx_err={}",
                peerLog, addr, proto, ctx.Err()->Message());
    return base::Fail(*ctx.Err());
  }
  log_.Debugf("Hole punch direct transport dial starting: peer={}, addr={}, protocol={}, target={}", peerLog, addr,
              proto, target);
  // The WebSocket transports receive a full URL, so the scheme that parsing split off is put back;
  // the others get the bare target.
  const std::string dialTarget = (proto == "ws" || proto == "wss") ? proto + "://" + target : target;
  auto raw = (*t)->Dial(dialTarget);
  if (!raw) {
    log_.Warnf("Hole punch direct transport dial failed: peer={}, addr={}, protocol={}, target={}, error={}", peerLog,
               addr, proto, target, raw.error());
    return base::Fail(base::Wrap(raw.error(), "dial failed"));
  }
  base::ConnPtr conn = *raw;
  log_.Debugf("Hole punch direct transport dial succeeded: peer={}, addr={}, protocol={}, local_addr={}, remote_addr={}",
              peerLog, addr, proto, conn->LocalAddr(), conn->RemoteAddr());
  // The attempt's end does not interrupt a handshake under way (its deadline bounds it), but
  // the manager's end does, so that closing the manager never waits for one.
  auto stop = m_.context().OnCancel([conn] { (void)conn->Close(); });

  base::TimePoint deadline = base::SteadyClock::now() + kHolePunchHandshake;
  // The earlier of the two limits holds. If the attempt has 2 s left and the handshake limit were
  // 5 s, the deadline would be 2 s away.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (auto st = conn->SetDeadline(deadline); !st) {
    log_.Warnf("Hole punch direct handshake deadline setup failed: peer={}, addr={}, protocol={}, deadline={}, error={}",
               peerLog, addr, proto, durText(deadline - base::SteadyClock::now()), st.error());
    (void)conn->Close();
    return base::Fail(base::Wrap(st.error(), "failed to set handshake deadline"));
  }
  log_.Debugf("Hole punch direct handshake invoking client handshake: peer={}, addr={}, protocol={}, local_addr={}, remote_addr={}, deadline={}",
              peerLog, addr, proto, conn->LocalAddr(), conn->RemoteAddr(),
              durText(deadline - base::SteadyClock::now()));
  // A time left of zero would mean the handshake's default: keep it at least a nanosecond.
  const auto left = std::max(deadline - base::SteadyClock::now(), base::Duration(1));
  auto sc = m_.performClientHandshakeWithTimeout(conn, peerID, proto, left);
  if (!sc) {
    log_.Warnf("Hole punch direct handshake failed: peer={}, addr={}, protocol={}, error={}", peerLog, addr, proto,
               sc.error());
    (void)conn->Close();
    return base::Fail(base::Wrap(sc.error(), "handshake failed"));
  }
  log_.Debugf("Hole punch direct handshake succeeded: peer={}, addr={}, protocol={}", peerLog, addr, proto);
  (void)(*sc)->SetDeadline(base::kNoDeadline);
  // The handshake deadline was cleared just above, as it would otherwise break the session's later
  // traffic. The session hangs on the manager's context, not the attempt's, so it lives on when
  // tryDirectConnect cancels the attempt.
  auto sess = newSession(m_.context(), *sc, peerID, proto, /*isClient=*/true);
  if (!sess) {
    log_.Warnf("Hole punch direct session creation failed: peer={}, addr={}, protocol={}, error={}", peerLog, addr,
               proto, sess.error());
    (void)(*sc)->Close();
    return base::Fail(base::Wrap(sess.error(), "failed to create session"));
  }
  log_.Debugf("Hole punch direct session created: peer={}, addr={}, protocol={}", peerLog, addr, proto);
  return *sess;
}

// Proves the first direct session with a measured round trip before traffic moves to it. Until
// then the relay session stays in use, and a session that does not answer in time is never
// promoted.
void HolePunch::warmUp(const std::string& peerID, const SessionPtr& s, const std::shared_ptr<Attempt>& at) {
  if (!s || !s->IsActive()) return;
  StreamContextPtr ctl;
  registerDirect(peerID, s, &ctl);
  // registerDirect leaves ctl null when the control stream could not be created; without it no
  // ping can be sent and no round trip measured.
  if (!ctl) return;
  (void)m_.sendPingToStream(ctl);
  auto& clock = m_.clock();
  const base::TimePoint begin = clock.Now();
  // An average of zero means that no ping has been answered yet. The wait ends after kWarmUpWait,
  // or at once when the session's own context ends.
  while (s->GetAvgRTT() <= std::chrono::nanoseconds(0)) {
    if (clock.Now() - begin >= kWarmUpWait) return;
    if (!clock.Sleep(s->Context(), kWarmUpPoll)) return;
  }
  auto primary = m_.primarySession(peerID);
  // Replaces a primary session that is missing, dead or carried by the relay. A working direct one
  // keeps its place, and the new session then stays an additional one.
  if (!primary || !primary->IsActive() || isRelayCarried(primary.get())) {
    m_.setActiveSession(peerID, s);
    // The mark is set after setActiveSession, so the collector does not begin opening data streams
    // itself until the switch has been made.
    base::MutexLock lk(at->mu);
    at->promoted = true;
  }
  // The sessions the collector registered so far get their data streams now, promoted or
  // not; later ones get theirs from the collector only when the mark is set.
  std::vector<SessionPtr> waiting;
  {
    base::MutexLock lk(at->mu);
    // The swap empties the shared list, so the streams can be opened without holding the lock.
    waiting.swap(at->waiting);
  }
  for (const auto& w : waiting) {
    // Tested again because a session may have closed while it was waiting for the warm-up.
    if (isDirect(w)) openDataStream(peerID, w);
  }
}

}  // namespace vendral::connection
