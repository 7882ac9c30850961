// Ping and pong on control streams, the counters they keep and the health loop (liveness.h).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "p2p-vendral/connection/liveness/liveness.h"
#include "p2p-vendral/connection/wire/control_msg.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

namespace {

constexpr size_t kPingSize = 9;
constexpr auto kStaleRTT = std::chrono::milliseconds(500);
constexpr auto kAbnormalRTT = std::chrono::seconds(10);
constexpr int kPingFailThreshold = 3;
constexpr int kPingFailThresholdKCP = 6;
constexpr auto kHealthPeriod = std::chrono::seconds(10);
constexpr auto kHealthSkipAge = std::chrono::seconds(3);
constexpr auto kHealthPingTimeout = std::chrono::seconds(5);
// A primary that sent data within the last second and has heard nothing for this long is
// checked at once; its answer is awaited at least kStallAnswer (4 round trips where longer).
constexpr auto kStallWatchPeriod = std::chrono::milliseconds(250);
constexpr auto kStallSilence = std::chrono::milliseconds(1500);
constexpr auto kStallSending = std::chrono::seconds(1);
constexpr auto kStallAnswer = std::chrono::milliseconds(1500);
// Once a standby answered: the peer and this machine are shown to respond, and the primary that
// has answered nothing since it went silent has this long (or four of its round trips) to do
// so. The whole kStallAnswer made a blocked transport cost 3.2 s before the path moved.
constexpr auto kStallAnswerBeside = std::chrono::milliseconds(500);
constexpr auto kStallAnswerCheck = std::chrono::milliseconds(50);

uint64_t readBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void writeBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

uint64_t Liveness::pingStamp() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(host_.clock().Now().time_since_epoch()).count());
}

Liveness::PingWaiterKey Liveness::waiterKey(const StreamContextPtr& sc, uint64_t ts) {
  auto s = sc->GetSession();
  return PingWaiterKey{sc->PeerID(), s ? s->ID() : 0, sc->StreamID(), ts};
}

Liveness::Liveness(LivenessHost& host, logger::Logger log) : host_(host), log_(std::move(log)) {}

void Liveness::installHandlers() {
  host_.setControlHandler(kMsgPing,
                          [this](const StreamContextPtr& sc, std::span<const uint8_t> m) { handlePing(sc, m); });
  host_.setControlHandler(kMsgPong,
                          [this](const StreamContextPtr& sc, std::span<const uint8_t> m) { handlePong(sc, m); });
}

void Liveness::acceleratedPing(const std::string& peerID) {
  log_.Debugf("加速健康检查: peer_id={}", logger::FormatPeerID(peerID));
  if (auto r = Ping(peerID, kHealthPingTimeout); !r)
    log_.Debugf("加速健康检查 Ping 失败: peer_id={}, error={}", logger::FormatPeerID(peerID), r.error());
}

base::Status Liveness::sendPingToStream(const StreamContextPtr& sc) { return sendPingToStreamWithTimestamp(sc, pingStamp()); }

base::Status Liveness::sendPingToStreamWithTimestamp(const StreamContextPtr& sc, uint64_t ts) {
  if (!sc) return base::Fail("stream is closed");
  auto buf = host_.bufferPool().Get(kPingSize);
  buf[0] = kMsgPing;
  writeBE64(buf.data() + 1, ts);
  auto st = sc->Write(buf);
  if (!st && !buf.empty()) host_.bufferPool().Put(std::move(buf));
  return st;
}

void Liveness::handlePing(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  if (msg.size() < kPingSize) {
    log_.Warnf("Invalid ping message size: {}, expected {}, peer_id={}", msg.size(), kPingSize,
               logger::FormatPeerID(sc->PeerID()));
    return;
  }
  auto buf = host_.bufferPool().Get(kPingSize);
  buf[0] = kMsgPong;
  std::copy(msg.begin() + 1, msg.begin() + kPingSize, buf.data() + 1);
  if (auto st = sc->Write(buf); !st) {
    // A peer that pings without reading fills its own queue: its pongs are dropped unlogged.
    if (!st.error().Is(ErrControlQueueFull))
      log_.Warnf("Control pong send failed: peer_id={}, timestamp={}, {}, error={}", logger::FormatPeerID(sc->PeerID()),
                 readBE64(msg.data() + 1), describeStreamContext(sc.get()), st.error());
    if (!buf.empty()) host_.bufferPool().Put(std::move(buf));
  }
}

void Liveness::handlePong(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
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
    base::MutexLock lk(pingChannelsMu_);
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
    // A late pong is an answer all the same: on a slow link under load seconds of data queue in
    // front of the bottleneck, and the pong waits behind them. Three such pongs drained a tcp
    // session that carried the traffic well, and the path went to sessions waiting behind the
    // same queue. The sample is kept out of the mean (one of them outweighs many round trips),
    // except as a session's first: its probe waits for a sample, and a slow link that answers
    // every probe late left the session unverified and dropped as the peer's only path.
    clearDrainingOnAnswer(peerID, s);
    if (rtt > kStaleRTT && s->GetAvgRTT() > std::chrono::nanoseconds::zero()) {
      log_.Debugf("Late pong, not taken as a round trip: peer_id={}, protocol={}, session_id={}, rtt={}, matched={}",
                  logger::FormatPeerID(peerID), s->Protocol(), s->ID(), base::DurationText(rtt), matched);
      // A primary too slow to answer in time may be a lossy TCP link with its queue full: let
      // the standbys answer and be weighed against it.
      if (s->Protocol() != "relay" && host_.primarySession(peerID) == s) host_.probeStandbysIfLossy(peerID, s);
    } else {
      s->UpdateRTT(rtt, host_.clock().WallNow());  // judged by the same clock in path selection
      if (s->Protocol() != "relay") {
        (void)host_.promoteDirectSessionIfReady(peerID, s, "control_pong");
        if (host_.primarySession(peerID) == s) host_.probeStandbysIfLossy(peerID, s);
      }
      host_.streamManager()->UpdateBestDataStream(peerID);
    }
  }
  if (rtt > kStaleRTT)
    log_.Debugf("High RTT detected: peer_id={}, stream_id={}, rtt={}", logger::FormatPeerID(peerID), sc->StreamID(),
                base::DurationText(rtt));
  if (rtt > kAbnormalRTT) {
    log_.Warnf("Abnormal RTT detected, triggering accelerated health check: peer_id={}, rtt={}",
               logger::FormatPeerID(peerID), base::DurationText(rtt));
    host_.acceleratedHealthCheck(peerID);
  }
}

base::Result<base::Duration> Liveness::Ping(const std::string& peerID, base::Duration timeout) {
  auto serial = pingSerialMu_.Load(peerID);
  if (!serial) {
    auto fresh = std::make_shared<base::Mutex>();
    auto [got, loaded] = pingSerialMu_.LoadOrStore(peerID, fresh);
    serial = got;
  }
  base::MutexLock serialLock(**serial);

  SessionPtr s = host_.primarySession(peerID);
  if (!s || !s->IsActive()) {
    s = nullptr;
    if (host_.streamManager()) {
      auto best = host_.streamManager()->GetBestDataStream(peerID);
      if (best && best->IsActive()) {
        auto bs = best->GetSession();
        if (bs && bs->IsActive()) s = bs;
      }
    }
    if (!s) {
      auto [gs, ok] = host_.getOrCreateSession(peerID);
      if (ok) s = gs;
    }
  }
  if (!s) return base::Fail(base::Errorf("no active session for peer {}", peerID));
  auto ctl = host_.streamManager()->GetOrCreateStream(peerID, s, StreamKindControl);
  if (!ctl) return base::Fail(base::Error::WithCause("failed to get control stream: " + ctl.error().Message(), ctl.error()));

  const uint64_t ts = pingStamp();
  const PingWaiterKey key = waiterKey(*ctl, ts);
  base::Chan<std::chrono::nanoseconds> ch(1);
  {
    base::MutexLock lk(pingChannelsMu_);
    pingChannels_.insert_or_assign(key, ch);
  }
  struct UnregisterWaiter {
    Liveness& m;
    const PingWaiterKey& k;
    ~UnregisterWaiter() {
      base::MutexLock lk(m.pingChannelsMu_);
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
  const base::TimePoint deadline = host_.clock().Now() + timeout;
  const bool realClock = &host_.clock() == &base::Clock::Real();
  for (;;) {
    std::optional<std::chrono::nanoseconds> got;
    if (ch.TryRecv(got) == base::ChanStatus::kOk && got) {
      resetPingFailCount(peerID);
      return *got;
    }
    const auto left = deadline - host_.clock().Now();
    if (left <= base::Duration::zero()) break;
    const auto slice = realClock ? left : std::min<base::Duration>(left, std::chrono::milliseconds(5));
    if (ch.RecvCtxFor(host_.context(), got, slice) == base::ChanStatus::kOk && got) {
      resetPingFailCount(peerID);
      return *got;
    }
    if (host_.context().Done()) return base::Fail("connection manager closed");
  }
  log_.Debugf("Ping timeout route detail: peer_id={}, session={{{}}}, stream={{{}}}", logger::FormatPeerID(peerID),
              describeSession(s.get()), describeStreamContext(ctl->get()));
  recordPingFailure(peerID, s);
  return base::Fail(base::Errorf("ping timeout after {}", base::DurationText(timeout)));
}

void Liveness::resetPingFailCount(const std::string& peerID) {
  {
    base::MutexLock lk(pingFailCountsMu_);
    pingFailCounts_.erase(peerID);
  }
  base::ReleasableLock lk(lastPingSuccessMu_);
  lastPingSuccess_[peerID] = host_.clock().Now();
}

void Liveness::clearPingFailCount(const std::string& peerID) {
  base::MutexLock lk(pingFailCountsMu_);
  pingFailCounts_.erase(peerID);
}

int Liveness::pingFailCount(const std::string& peerID) {
  base::MutexLock lk(pingFailCountsMu_);
  auto it = pingFailCounts_.find(peerID);
  return it == pingFailCounts_.end() ? 0 : it->second;
}

std::optional<base::TimePoint> Liveness::lastPingSuccessAt(const std::string& peerID) {
  base::ReaderMutexLock lk(lastPingSuccessMu_);
  auto it = lastPingSuccess_.find(peerID);
  if (it == lastPingSuccess_.end()) return std::nullopt;
  return it->second;
}

void Liveness::recordPingFailure(const std::string& peerID, const SessionPtr& s) {
  int count = 0;
  {
    base::MutexLock lk(pingFailCountsMu_);
    count = ++pingFailCounts_[peerID];
  }
  if (count == 1) host_.acceleratedHealthCheck(peerID);
  if (s && s->Protocol() != "relay" && host_.primarySession(peerID) == s) host_.probeStandbysIfLossy(peerID, s);
  const int threshold = (s && s->Protocol() == "kcp") ? kPingFailThresholdKCP : kPingFailThreshold;
  if (count < threshold) return;
  const std::string peerLog = logger::FormatPeerID(peerID);
  if (shouldSuppressPingFailure(peerID, s)) {
    resetPingFailCount(peerID);
    log_.Debugf("Control ping delayed while data stream remains active; preserving session: peer_id={}, session={{{}}}",
                peerLog, describeSession(s.get()));
    return;
  }
  {
    base::MutexLock lk(pingFailCountsMu_);
    pingFailCounts_.erase(peerID);
  }
  if (!s) return;
  if (s->MarkDraining()) {
    log_.Warnf("Ping failed {} consecutive times for peer {}, marking {} session draining and degrading path", threshold,
               peerLog, s->Protocol());
    host_.degradeUnhealthySession(peerID, s, "consecutive_ping_timeout");
    host_.acceleratedHealthCheck(peerID);
    host_.acceptor().closeFailedSessionLater(peerID, s, "ping_failure", kDrainingCloseDelay);
  } else {
    log_.Debugf("Ping failed {} consecutive times for peer {}, {} session already draining or inactive", threshold,
                peerLog, s->Protocol());
  }
}

bool Liveness::shouldSuppressPingFailure(const std::string& peerID, const SessionPtr& s) {
  if (!s || !host_.streamManager()) return false;
  if (host_.streamManager()->HasRecentDataReceive(peerID, s)) return true;
  return s->Protocol() == "relay" && host_.streamManager()->HasRecentDataSend(peerID, s);
}

void Liveness::clearDrainingOnAnswer(const std::string& peerID, const SessionPtr& s) {
  if (!s || s->Protocol() == "relay") return;
  if (s->ClearDraining()) {
    log_.Infof("Direct session answered again, no longer draining: peer_id={}, protocol={}, session_id={}",
               logger::FormatPeerID(peerID), s->Protocol(), s->ID());
    (void)host_.promoteDirectSessionIfReady(peerID, s, "pong_after_suspect");
  }
}

void Liveness::healthCheckPass() {
  for (const auto& [peerID, primary] : host_.activePrimaries()) {
    if (host_.context().Done()) return;
    if (auto last = lastPingSuccessAt(peerID); last && host_.clock().Now() - *last < kHealthSkipAge) continue;
    if (auto r = Ping(peerID, kHealthPingTimeout); !r)
      log_.Debugf("Health check ping failed for peer {}: {}", logger::FormatPeerID(peerID), r.error());
  }
}

void Liveness::startHealthCheck() {
  host_.go([this] {
    for (;;) {
      healthCheckPass();
      if (!host_.clock().Sleep(host_.context(), kHealthPeriod)) return;
    }
  });
  host_.go([this] {
    while (host_.clock().Sleep(host_.context(), kStallWatchPeriod)) stallWatchPass();
  });
}

namespace {

// When the session last sent data to the peer, and last heard anything from it on any stream.
std::pair<base::WallTime, base::WallTime> trafficOf(StreamManager& sm, const std::string& peerID,
                                                    const SessionPtr& s) {
  base::WallTime sent{}, heard{};
  auto note = [&](const StreamContextPtr& sc, bool data) {
    if (!sc || sc->GetSession() != s) return true;
    if (data) sent = std::max(sent, sc->GetLastDataSentAt());
    heard = std::max(heard, sc->getLastRecvAt());
    return true;
  };
  sm.IterateDataStreams(peerID, [&](const StreamContextPtr& sc) { return note(sc, true); });
  sm.IterateControlStreams(peerID, [&](const StreamContextPtr& sc) { return note(sc, false); });
  return {sent, heard};
}

}  // namespace

// The health pings come every 10 s and give a session up after three failures: a transport
// that a firewall started blocking (tcp dropped, or udp under kcp) carried nothing for 14 s
// before the path moved to a standby, 60-74 s over kcp (six failures). A primary that keeps
// sending and hears nothing back is known much sooner, while the standbys still answer.
void Liveness::stallWatchPass() {
  const auto now = host_.clock().WallNow();
  for (const auto& [peerID, s] : host_.activePrimaries()) {
    if (host_.context().Done()) return;
    // A relay primary too: its failed health pings are forgiven while it sends, so one whose far
    // end went away (the relay's link to the peer gone with the peer's outage, nothing told this
    // side) carried the traffic into nothing for good, the peer's fresh direct sessions standing
    // by unused.
    if (s->IsDraining()) continue;
    // The session's own stamp is the latest of its data streams': one that sent nothing for
    // kStallSending is passed over without copying its peer's stream tables (four times a
    // second for every idle peer of a hub).
    if (now - s->LastDataSentAt() > kStallSending) continue;
    stallScans_.fetch_add(1, std::memory_order_relaxed);
    const auto [sent, heard] = trafficOf(*host_.streamManager(), peerID, s);
    // A session that never heard its peer is still being probed (a new session's probe).
    if (sent == base::WallTime{} || heard == base::WallTime{}) continue;
    if (now - sent > kStallSending || now - heard < kStallSilence || sent < heard) continue;
    {
      base::MutexLock lk(stallChecksMu_);
      if (!stallChecks_.insert(peerID).second) continue;
    }
    const bool taken = host_.submitWaiting("stall_check", [this, peerID, s] {
      checkStalledPrimary(peerID, s);
      base::MutexLock lk(stallChecksMu_);
      stallChecks_.erase(peerID);
    });
    if (!taken) {
      base::MutexLock lk(stallChecksMu_);
      stallChecks_.erase(peerID);
    }
  }
}

void Liveness::checkStalledPrimary(const std::string& peerID, const SessionPtr& s) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  struct Asked {
    SessionPtr session;
    base::WallTime noted;
  };
  std::vector<Asked> asked;
  auto ask = [&](const SessionPtr& x) {
    auto ctl = host_.streamManager()->GetOrCreateStream(peerID, x, StreamKindControl);
    const base::WallTime noted = x->LastRTTUpdateTime();
    if (ctl && sendPingToStream(*ctl)) asked.push_back({x, noted});
  };
  ask(s);
  for (const auto& other : host_.directSessions(peerID))
    if (other != s && other->IsActive() && !other->IsDraining()) ask(other);
  log_.Infof("Primary session sends without hearing back, pinging it and {} standby session(s): peer_id={}, session={{{}}}",
             asked.empty() ? 0 : asked.size() - 1, peerLog, describeSession(s.get()));
  auto answered = [](const Asked& a) { return a.session->LastRTTUpdateTime() > a.noted; };
  auto standbyAnswered = [&] {
    return std::ranges::any_of(asked, [&](const Asked& a) { return a.session != s && answered(a); });
  };
  const auto fourRTT = 4 * s->GetAvgRTT();
  const base::TimePoint start = host_.clock().Now();
  const base::TimePoint until = start + std::max<base::Duration>(kStallAnswer, fourRTT);
  const base::TimePoint besideUntil = start + std::max<base::Duration>(kStallAnswerBeside, fourRTT);
  while (host_.clock().Now() < until) {
    if (!host_.clock().Sleep(host_.context(), kStallAnswerCheck) || !s->IsActive()) return;
    if (!asked.empty() && asked.front().session == s && answered(asked.front())) return;  // only slow
    if (host_.clock().Now() >= besideUntil && standbyAnswered()) break;
  }
  if (host_.primarySession(peerID) != s || s->IsDraining()) return;
  std::vector<SessionPtr> answering;
  for (const auto& a : asked)
    if (a.session != s && a.session->IsActive() && answered(a)) answering.push_back(a.session);
  auto relay = host_.relaySession(peerID);
  const bool relayUp = relay && relay != s && relay->IsActive();
  // With nothing else that answers, the only path stays (the health pings judge it as before),
  // and the transports missing beside it are dialled: one that passes takes the path by its
  // probe, or at the next check.
  if (answering.empty() && !relayUp) {
    log_.Infof("Primary session stopped answering and nothing stands by, dialling the missing transports: peer_id={}, session={{{}}}",
               peerLog, describeSession(s.get()));
    host_.dialMissingTransportsNow(peerID);
    return;
  }
  if (!s->MarkDraining()) return;
  log_.Warnf("Primary session stopped answering while sending, moving the path: peer_id={}, session={{{}}}, answering_standbys={}",
             peerLog, describeSession(s.get()), answering.size());
  for (const auto& a : answering) (void)host_.promoteDirectSessionIfReady(peerID, a, "stalled_primary");
  // The standbys that stayed silent with it go the same way: left standing on their round trips
  // from before, one of them took the data stream and the status back to the path that broke.
  for (const auto& a : asked)
    if (a.session != s && !answered(a) && a.session->IsActive() && a.session->MarkDraining())
      host_.acceptor().closeFailedSessionLater(peerID, a.session, "stalled_primary", kDrainingCloseDelay);
  if (host_.primarySession(peerID) == s && relayUp) host_.fallbackToRelayKeepingDirect(peerID, s, "stalled_primary");
  host_.streamManager()->UpdateBestDataStream(peerID);
  // Kept for 30 s: a pong that comes after all clears the mark and the session may serve again.
  host_.acceptor().closeFailedSessionLater(peerID, s, "stalled_primary", kDrainingCloseDelay);
}

void Liveness::PingStreams() {
  for (const auto& [peerID, primary] : host_.activePrimaries()) {
    const std::string peerLog = logger::FormatPeerID(peerID);
    bool any = false;
    host_.streamManager()->IterateControlStreams(peerID, [&](const StreamContextPtr& sc) {
      if (!sc || !sc->IsActive()) return true;
      any = true;
      if (auto st = sendPingToStream(sc); !st)
        log_.Warnf("Failed to send periodic ping on control stream: peer_id={}, stream_id={}, error={}", peerLog,
                   sc->StreamID(), st.error());
      return true;
    });
    if (any) continue;
    log_.Debugf("No active control streams found for periodic ping, creating one: peer_id={}", peerLog);
    auto sc = host_.streamManager()->GetOrCreateStream(peerID, primary, StreamKindControl);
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
