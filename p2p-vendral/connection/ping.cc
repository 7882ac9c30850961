// Ping and pong on control streams: RTT samples for sessions, measured pings with waiters,
// the failure and stale-pong counters that mark sessions draining, and the health loop.
//
// The ping stamp is read from the manager's monotonic clock. Only the pinging node reads it
// back, so the 9-byte message is unchanged on the wire, and a step of the wall clock between
// ping and pong can no longer make an RTT negative or huge.
#include <fmt/format.h>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

namespace {

// One type byte followed by an eight-byte big-endian stamp. Both handlers drop anything shorter
// and ignore bytes past the ninth.
constexpr size_t kPingSize = 9;
// The comparison is strict: a round trip of exactly 500 ms still feeds the session's RTT, while
// anything longer counts as stale.
constexpr auto kStaleRTT = std::chrono::milliseconds(500);
constexpr auto kAbnormalRTT = std::chrono::seconds(10);
constexpr int kStalePongThreshold = 3;
// Failures are counted per peer, but the limit comes from the protocol of the session that was
// pinged: the third failure in a row acts on tcp, ws or relay, the sixth on kcp.
constexpr int kPingFailThreshold = 3;
constexpr int kPingFailThresholdKCP = 6;
constexpr auto kHealthPeriod = std::chrono::seconds(10);
// A peer whose last recorded success is younger than this is left out of a health pass; at exactly
// 3 s it is pinged again.
constexpr auto kHealthSkipAge = std::chrono::seconds(3);
constexpr auto kHealthPingTimeout = std::chrono::seconds(5);

uint64_t readBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte backwards, since the cast keeps the low eight bits: 258 is stored as
// six zero bytes, then 1 and 2. It must stay the mirror of readBE64, or a returned stamp would
// match no waiter.
void writeBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

uint64_t Manager::pingStamp() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
}

// Ping registers under this key and handlePong rebuilds it from the stream the pong arrived on, so
// an answer wakes a waiter only if peer, session, stream and stamp all agree. A stream without a
// session uses session ID 0 on both sides.
Manager::PingWaiterKey Manager::waiterKey(const StreamContextPtr& sc, uint64_t ts) {
  auto s = sc->GetSession();
  return PingWaiterKey{sc->PeerID(), s ? s->ID() : 0, sc->StreamID(), ts};
}

// Counting per session keeps the late pongs of one session from being charged to another session
// of the same peer.
std::string Manager::stalePongKey(const std::string& peerID, const SessionPtr& s) {
  return s ? fmt::format("{}/{}", peerID, s->ID()) : peerID;
}

void Manager::installPingHandlers() {
  setControlHandler(kMsgPing, [this](const StreamContextPtr& sc, std::span<const uint8_t> m) { handlePing(sc, m); });
  setControlHandler(kMsgPong, [this](const StreamContextPtr& sc, std::span<const uint8_t> m) { handlePong(sc, m); });
  // Probe pings register no waiter. Their result shows only through handlePong, which updates the
  // session's RTT and may promote it.
  setProbePinger([this](const StreamContextPtr& sc) { return sendPingToStream(sc); });
  setHealthChecker([this](const std::string& peerID) {
    log_.Debugf("加速健康检查: peer_id={}", logger::FormatPeerID(peerID));
    if (auto r = Ping(peerID, kHealthPingTimeout); !r)
      log_.Debugf("加速健康检查 Ping 失败: peer_id={}, error={}", logger::FormatPeerID(peerID), r.error());
  });
}

base::Status Manager::sendPingToStream(const StreamContextPtr& sc) { return sendPingToStreamWithTimestamp(sc, pingStamp()); }

// Takes the stamp from the caller because Ping has to register its waiter under that very value
// before the message leaves.
base::Status Manager::sendPingToStreamWithTimestamp(const StreamContextPtr& sc, uint64_t ts) {
  if (!sc) return base::Fail("stream is closed");
  auto buf = bufPool_.Get(kPingSize);
  buf[0] = kMsgPing;
  writeBE64(buf.data() + 1, ts);
  auto st = sc->Write(buf);
  // After a failed write the buffer goes back to the pool only if it still holds something; an
  // empty one has nothing left to return.
  if (!st && !buf.empty()) bufPool_.Put(std::move(buf));
  return st;
}

void Manager::handlePing(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  if (msg.size() < kPingSize) {
    log_.Warnf("Invalid ping message size: {}, expected {}, peer_id={}", msg.size(), kPingSize,
               logger::FormatPeerID(sc->PeerID()));
    return;
  }
  auto buf = bufPool_.Get(kPingSize);
  buf[0] = kMsgPong;
  // The stamp is echoed byte for byte and decoded only for the log line below, so the two nodes'
  // clocks need not agree on anything.
  std::copy(msg.begin() + 1, msg.begin() + kPingSize, buf.data() + 1);
  if (auto st = sc->Write(buf); !st) {
    log_.Warnf("Control pong send failed: peer_id={}, timestamp={}, {}, error={}", logger::FormatPeerID(sc->PeerID()),
               readBE64(msg.data() + 1), describeStreamContext(sc.get()), st.error());
    if (!buf.empty()) bufPool_.Put(std::move(buf));
  }
}

// Does two separate jobs: it hands the sample to a waiting Ping, if there is one, and then judges
// the session by it. Pongs of probe and periodic pings take the same path with matched false, so
// they count towards session health too.
void Manager::handlePong(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  const std::string& peerID = sc->PeerID();
  if (msg.size() < kPingSize) {
    log_.Warnf("Invalid pong message size: {}, expected {}, peer_id={}", msg.size(), kPingSize,
               logger::FormatPeerID(peerID));
    return;
  }
  const uint64_t ts = readBE64(msg.data() + 1);
  // Unsigned difference read as signed: a stamp from the future gives a negative sample, which
  // is dropped below instead of being taken as an enormous RTT.
  const auto rtt = std::chrono::nanoseconds(static_cast<int64_t>(pingStamp() - ts));
  bool matched = false;
  {
    // The channel holds one value and TrySend does not wait, so a repeated pong cannot block here
    // with the lock held. The lock also keeps Ping from erasing the waiter between the lookup and
    // the send.
    std::lock_guard lk(pingChannelsMu_);
    if (auto it = pingChannels_.find(waiterKey(sc, ts)); it != pingChannels_.end()) {
      matched = true;
      (void)it->second.TrySend(rtt);
    }
  }
  if (rtt < std::chrono::nanoseconds::zero()) {
    log_.Warnf("Ignoring pong with a stamp this node never sent: peer_id={}, timestamp={}", logger::FormatPeerID(peerID),
               ts);
    return;
  }
  auto s = sc->GetSession();
  if (s && s->IsActive()) {
    if (rtt > kStaleRTT) {
      log_.Warnf("Ignoring stale RTT sample for session health: peer_id={}, protocol={}, session_id={}, rtt={}, matched={}",
                 logger::FormatPeerID(peerID), s->Protocol(), s->ID(), base::DurationText(rtt), matched);
      recordStalePong(peerID, s, rtt, matched);
      // A primary too slow to answer in time may be a lossy TCP link with its queue full: let
      // the standbys answer and be weighed against it.
      if (s->Protocol() != "relay" && primarySession(peerID) == s) probeStandbysIfLossy(peerID, s);
    } else {
      // Runs before the promotion below because it may lift the draining mark set by earlier stale
      // pongs.
      resetStalePongCount(peerID, s);
      // The sample is recorded ahead of the promotion and the choice of the best data stream, so
      // both can take it into account. Relay sessions get the RTT update as well but skip the
      // promotion.
      s->UpdateRTT(rtt, clock_->WallNow());  // judged by the same clock in path selection
      if (s->Protocol() != "relay") {
        (void)promoteDirectSessionIfReady(peerID, s, "control_pong");
        if (primarySession(peerID) == s) probeStandbysIfLossy(peerID, s);
      }
      streamManager_->UpdateBestDataStream(peerID);
    }
  }
  if (rtt > kStaleRTT)
    log_.Debugf("High RTT detected: peer_id={}, stream_id={}, rtt={}", logger::FormatPeerID(peerID), sc->StreamID(),
                base::DurationText(rtt));
  // Comes on top of the stale handling: a 12 s pong on an active direct session raises its stale
  // count and also starts this check.
  if (rtt > kAbnormalRTT) {
    log_.Warnf("Abnormal RTT detected, triggering accelerated health check: peer_id={}, rtt={}",
               logger::FormatPeerID(peerID), base::DurationText(rtt));
    // peerID is a reference here, but the capture copies the string, so the task does not depend
    // on sc staying alive.
    go([this, peerID] { acceleratedHealthCheck(peerID); });
  }
}

// Sends one ping on the control stream of the peer's session and waits for its pong. Failures
// before the send (no session, no control stream) and the manager's closing are returned without
// being counted; a failed send or a time-out goes to recordPingFailure.
base::Result<base::Duration> Manager::Ping(const std::string& peerID, base::Duration timeout) {
  auto serial = pingSerialMu_.Load(peerID);
  if (!serial) {
    auto fresh = std::make_shared<std::mutex>();
    // Two first callers may race here. LoadOrStore gives both the same mutex, so pings to one peer
    // still run one after another.
    auto [got, loaded] = pingSerialMu_.LoadOrStore(peerID, fresh);
    serial = got;
  }
  std::lock_guard serialLock(**serial);

  // Looks for a session in order of preference: the active primary, then the session behind the
  // best data stream, and only then one that getOrCreateSession finds or sets up.
  SessionPtr s = primarySession(peerID);
  if (!s || !s->IsActive()) {
    s = nullptr;
    if (streamManager_) {
      auto best = streamManager_->GetBestDataStream(peerID);
      if (best && best->IsActive()) {
        auto bs = best->GetSession();
        if (bs && bs->IsActive()) s = bs;
      }
    }
    if (!s) {
      auto [gs, ok] = getOrCreateSession(peerID);
      if (ok) s = gs;
    }
  }
  if (!s) return base::Fail(base::Errorf("no active session for peer {}", peerID));
  auto ctl = streamManager_->GetOrCreateStream(peerID, s, StreamKindControl);
  if (!ctl) return base::Fail(base::Error::WithCause("failed to get control stream: " + ctl.error().Message(), ctl.error()));

  const uint64_t ts = pingStamp();
  const PingWaiterKey key = waiterKey(*ctl, ts);
  base::Chan<std::chrono::nanoseconds> ch(1);
  {
    // The waiter has to be registered before the ping is sent. On a fast link the pong could
    // otherwise arrive first, find no waiter and leave this call to time out.
    std::lock_guard lk(pingChannelsMu_);
    pingChannels_.insert_or_assign(key, ch);
  }
  // Erases the waiter on every way out of the function. Being declared after key and serialLock,
  // it is destroyed before them: the key reference is still valid, and the entry is gone before
  // the next Ping to this peer can start, even if a standing clock gives that one the same stamp.
  struct UnregisterWaiter {
    Manager& m;
    const PingWaiterKey& k;
    ~UnregisterWaiter() {
      std::lock_guard lk(m.pingChannelsMu_);
      m.pingChannels_.erase(k);
    }
  } unreg{*this, key};

  if (auto st = sendPingToStreamWithTimestamp(*ctl, ts); !st) {
    recordPingFailure(peerID, s);
    return base::Fail(base::Error::WithCause("failed to send ping: " + st.error().Message(), st.error()));
  }
  // The deadline is kept on the manager's clock so that tests can drive it; nothing but the
  // answer or the time-out ends the wait. With a test clock the channel is checked between
  // short real waits, since advancing that clock wakes no channel.
  const base::TimePoint deadline = clock_->Now() + timeout;
  const bool realClock = &clock() == &base::Clock::Real();
  for (;;) {
    std::optional<std::chrono::nanoseconds> got;
    // Checked before the deadline, so an answer already in the channel counts even when time is
    // up. With a timeout of zero the ping is sent, this is tried once, and the loop ends in a
    // counted time-out.
    if (ch.TryRecv(got) == base::ChanStatus::kOk && got) {
      resetPingFailCount(peerID);
      return *got;
    }
    const auto left = deadline - clock_->Now();
    if (left <= base::Duration::zero()) break;
    const auto slice = realClock ? left : std::min<base::Duration>(left, std::chrono::milliseconds(5));
    if (ch.RecvCtxFor(ctx_, got, slice) == base::ChanStatus::kOk && got) {
      resetPingFailCount(peerID);
      return *got;
    }
    if (ctx_.Done()) return base::Fail("connection manager closed");
  }
  log_.Debugf("Ping timeout route detail: peer_id={}, session={{{}}}, stream={{{}}}", logger::FormatPeerID(peerID),
              describeSession(s.get()), describeStreamContext(ctl->get()));
  recordPingFailure(peerID, s);
  return base::Fail(base::Errorf("ping timeout after {}", base::DurationText(timeout)));
}

// Besides ending the run of failures this stamps a success, which makes healthCheckPass skip the
// peer for the next 3 s. The two locks are taken one after the other, not nested.
void Manager::resetPingFailCount(const std::string& peerID) {
  {
    std::lock_guard lk(pingFailCountsMu_);
    pingFailCounts_.erase(peerID);
  }
  std::unique_lock lk(lastPingSuccessMu_);
  lastPingSuccess_[peerID] = clock_->Now();
}

int Manager::pingFailCount(const std::string& peerID) {
  std::lock_guard lk(pingFailCountsMu_);
  auto it = pingFailCounts_.find(peerID);
  return it == pingFailCounts_.end() ? 0 : it->second;
}

// An empty result means no success was recorded for the peer; healthCheckPass then treats it as
// due.
std::optional<base::TimePoint> Manager::lastPingSuccessAt(const std::string& peerID) {
  std::shared_lock lk(lastPingSuccessMu_);
  auto it = lastPingSuccess_.find(peerID);
  if (it == lastPingSuccess_.end()) return std::nullopt;
  return it->second;
}

// Counts one failure and, once the protocol's limit is reached, either forgives the session
// because data still flows or drains and degrades it. For tcp, failures one and two only start
// checks and probes; the third decides.
void Manager::recordPingFailure(const std::string& peerID, const SessionPtr& s) {
  int count = 0;
  {
    std::lock_guard lk(pingFailCountsMu_);
    count = ++pingFailCounts_[peerID];
  }
  // Only the first failure of a run starts the extra check. It runs as its own task because Ping
  // calls this function while holding the peer's serial mutex, and a nested Ping on the same
  // thread would lock that mutex twice.
  if (count == 1) go([this, peerID] { acceleratedHealthCheck(peerID); });
  if (s && s->Protocol() != "relay" && primarySession(peerID) == s) probeStandbysIfLossy(peerID, s);
  const int threshold = (s && s->Protocol() == "kcp") ? kPingFailThresholdKCP : kPingFailThreshold;
  if (count < threshold) return;
  const std::string peerLog = logger::FormatPeerID(peerID);
  if (shouldSuppressPingFailure(peerID, s)) {
    // Restarts the count, so a session kept alive by its data needs another full run of failures
    // before it is judged again.
    resetPingFailCount(peerID);
    log_.Debugf("Control ping delayed while data stream remains active; preserving session: peer_id={}, session={{{}}}",
                peerLog, describeSession(s.get()));
    return;
  }
  {
    std::lock_guard lk(pingFailCountsMu_);
    pingFailCounts_.erase(peerID);
  }
  // Must stay ahead of MarkDraining: this call clears the draining mark and would undo it if it
  // came after.
  resetStalePongCount(peerID, s);
  if (!s) return;
  // True means this call set the mark, so the degradation and the delayed close are started once
  // for it and not again by a caller that finds the session already draining.
  if (s->MarkDraining()) {
    log_.Warnf("Ping failed {} consecutive times for peer {}, marking {} session draining and degrading path", threshold,
               peerLog, s->Protocol());
    degradeUnhealthySession(peerID, s, "consecutive_ping_timeout");
    go([this, peerID] { acceleratedHealthCheck(peerID); });
    go([this, peerID, s] { acceptor_->closeFailedSessionAfterDelay(peerID, s, "ping_failure", kDrainingCloseDelay); });
  } else {
    log_.Debugf("Ping failed {} consecutive times for peer {}, {} session already draining or inactive", threshold,
                peerLog, s->Protocol());
  }
}

// Received data shows that the far end is alive and excuses a session of any protocol. Data merely
// sent excuses only a relay session, so a direct session that sends without hearing back is still
// degraded.
bool Manager::shouldSuppressPingFailure(const std::string& peerID, const SessionPtr& s) {
  if (!s || !streamManager_) return false;
  if (streamManager_->HasRecentDataReceive(peerID, s)) return true;
  return s->Protocol() == "relay" && streamManager_->HasRecentDataSend(peerID, s);
}

void Manager::recordStalePong(const std::string& peerID, const SessionPtr& s, std::chrono::nanoseconds rtt,
                              bool matched) {
  if (!s || s->Protocol() == "relay") return;
  int count = 0;
  {
    std::lock_guard lk(stalePongCountsMu_);
    count = ++stalePongCounts_[stalePongKey(peerID, s)];
    // Dropping the entry at the limit, under the same lock as the increment, lets a later run
    // start from zero: the third late pong acts and the next one counts as one.
    if (count >= kStalePongThreshold) stalePongCounts_.erase(stalePongKey(peerID, s));
  }
  if (count < kStalePongThreshold) return;
  if (!s->MarkDraining()) return;
  log_.Warnf(
      "Direct session suspected unhealthy after stale pongs; preserving it for recovery: peer_id={}, protocol={}, "
      "session_id={}, stale_count={}, rtt={}, matched={}",
      logger::FormatPeerID(peerID), s->Protocol(), s->ID(), count, base::DurationText(rtt), matched);
  fallbackToRelayKeepingDirect(peerID, s, "stale_pong");
  go([this, peerID] { acceleratedHealthCheck(peerID); });
  go([this, peerID, s] { acceptor_->closeFailedSessionAfterDelay(peerID, s, "stale_pong", kDrainingCloseDelay); });
}

// Called for a fresh pong and from recordPingFailure at its limit. Relay sessions are skipped,
// matching recordStalePong, which does not count them.
void Manager::resetStalePongCount(const std::string& peerID, const SessionPtr& s) {
  if (!s || s->Protocol() == "relay") return;
  {
    std::lock_guard lk(stalePongCountsMu_);
    stalePongCounts_.erase(stalePongKey(peerID, s));
  }
  if (s->ClearDraining()) {
    log_.Infof("Direct session recovered from stale pong suspicion: peer_id={}, protocol={}, session_id={}",
               logger::FormatPeerID(peerID), s->Protocol(), s->ID());
    (void)promoteDirectSessionIfReady(peerID, s, "fresh_pong_after_suspect");
  }
}

// The milder of the two fallbacks: only the primary changes, while the direct session keeps its
// streams and its place among the direct sessions, so a later fresh pong can bring it back.
// Nothing happens if the session is not the primary or no active relay exists.
void Manager::fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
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
  go([this, peerID] { triggerRelayOnlyHolePunch(peerID); });
}

// Takes the session out of use whatever its role: its streams and its direct entry go first, then
// the primary is replaced if it was this session. A failed standby therefore leaves the current
// primary untouched.
void Manager::degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
  streamManager_->RemoveStreamsForSession(peerID, s);
  removeDirectSession(peerID, s);
  if (primarySession(peerID).get() != s.get()) return;
  auto relay = relaySession(peerID);
  if (relay && relay->IsActive()) {
    // The relay becomes primary before its data stream is warmed up and the hole punch starts, so
    // that work begins with the new path already in place.
    peerSessions_.Store(peerID, relay);
    logPeerPrimaryPath(peerID, reason, relay);
    preWarmRelayDataStream(peerID, relay);
    recordRelayOnlyStart(peerID, relay->RemoteAddr(), reason);
    log_.Warnf("Direct session unhealthy, switched primary to relay: peer_id={}, reason={}, direct={{{}}}, relay={{{}}}",
               logger::FormatPeerID(peerID), reason, describeSession(s.get()), describeSession(relay.get()));
    go([this, peerID] { triggerRelayOnlyHolePunch(peerID); });
    return;
  }
  (void)deletePrimaryIf(peerID, s);
  log_.Warnf("Direct session unhealthy and no relay standby available: peer_id={}, reason={}, direct={{{}}}",
             logger::FormatPeerID(peerID), reason, describeSession(s.get()));
  // The peer's other direct sessions are not health-checked while they stand by, and a peer
  // that went away leaves them silent (kcp carries no close): probe each now. One that answers
  // takes over as primary; the others are drained and closed like an unverified session.
  for (const auto& other : directSessions(peerID)) {
    // Draining sessions are passed over because they are already under suspicion.
    if (other != s && other->IsActive() && !other->IsDraining()) startDirectSessionProbe(peerID, other);
  }
}

// Peers are collected first and pinged afterwards, since a ping can wait up to 5 s and may itself
// replace or delete entries of peerSessions_. The pings run in sequence, so three silent peers can
// hold one pass for about 15 s.
void Manager::healthCheckPass() {
  std::vector<std::string> peers;
  peerSessions_.Range([&](const std::string& k, const SessionPtr& s) {
    if (s && s->IsActive()) peers.push_back(k);
    return true;
  });
  for (const auto& peerID : peers) {
    if (ctx_.Done()) return;
    if (auto last = lastPingSuccessAt(peerID); last && clock_->Now() - *last < kHealthSkipAge) continue;
    if (auto r = Ping(peerID, kHealthPingTimeout); !r)
      log_.Debugf("Health check ping failed for peer {}: {}", logger::FormatPeerID(peerID), r.error());
  }
}

void Manager::startHealthCheck() {
  go([this] {
    for (;;) {
      healthCheckPass();
      // The period is counted from the end of a pass, not from its start. A cancelled context
      // fails the sleep and ends the loop.
      if (!clock_->Sleep(ctx_, kHealthPeriod)) return;
    }
  });
}

// Sends pings without waiting for them: answers arrive through handlePong, and a missing answer
// raises no failure count. Every active control stream of a peer is pinged, standby sessions'
// streams included where they have one.
void Manager::PingStreams() {
  std::vector<std::pair<std::string, SessionPtr>> peers;
  peerSessions_.Range([&](const std::string& k, const SessionPtr& s) {
    if (s && s->IsActive()) peers.emplace_back(k, s);
    return true;
  });
  for (const auto& [peerID, primary] : peers) {
    const std::string peerLog = logger::FormatPeerID(peerID);
    bool any = false;
    streamManager_->IterateControlStreams(peerID, [&](const StreamContextPtr& sc) {
      if (!sc || !sc->IsActive()) return true;
      // Set before the send, so a stream whose ping fails still counts as present and no second
      // one is created beside it in this round.
      any = true;
      if (auto st = sendPingToStream(sc); !st)
        log_.Warnf("Failed to send periodic ping on control stream: peer_id={}, stream_id={}, error={}", peerLog,
                   sc->StreamID(), st.error());
      return true;
    });
    if (any) continue;
    log_.Debugf("No active control streams found for periodic ping, creating one: peer_id={}", peerLog);
    auto sc = streamManager_->GetOrCreateStream(peerID, primary, StreamKindControl);
    if (!sc) {
      log_.Warnf("Failed to create control stream for periodic ping: peer_id={}, error={}", peerLog, sc.error());
      continue;
    }
    if (auto st = sendPingToStream(*sc); !st)
      log_.Warnf("Failed to send periodic ping (new control stream): peer_id={}, stream_id={}, error={}", peerLog,
                 (*sc)->StreamID(), st.error());
  }
}

}  // namespace vendral::connection
