// Liveness: pings and pongs on control streams, RTT samples for sessions, measured pings with
// their waiters, the failure and stale-pong counts that mark sessions draining, and the health
// loop. It owns its counters and waiters and reaches the connection manager only through
// LivenessHost; what its findings mean for a peer's path the host decides.
//
// The ping stamp is read from the host's monotonic clock. Only the pinging node reads it back,
// so the 9-byte message is unchanged on the wire, and a step of the wall clock between ping and
// pong can no longer make an RTT negative or huge.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "p2p-vendral/connection/host/control_handler.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/pkg/xmap/xmap.h"

namespace vendral::connection {

// What liveness needs of the connection manager that owns it, and nothing more.
class LivenessHost : public TaskGround {
 public:
  // Installs the handler of one control message type on the host's dispatcher.
  virtual void setControlHandler(uint8_t type, ControlMessageHandler h) = 0;

  // A peer's sessions and streams.
  virtual SessionPtr primarySession(const std::string& peerID) = 0;
  virtual std::pair<SessionPtr, bool> getOrCreateSession(const std::string& peerID) = 0;
  // Every peer whose primary session is active, with that session.
  virtual std::vector<std::pair<std::string, SessionPtr>> activePrimaries() = 0;
  virtual std::vector<SessionPtr> directSessions(const std::string& peerID) = 0;
  virtual SessionPtr relaySession(const std::string& peerID) = 0;
  virtual const StreamManagerPtr& streamManager() const = 0;
  virtual SessionAcceptor& acceptor() = 0;

  // What a fresh RTT, a stale pong or failed pings mean for the peer's path.
  virtual bool promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s,
                                           const std::string& source) = 0;
  virtual void probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary) = 0;
  // Asks for a ping of the peer at once (one at a time per peer); never waits for it.
  virtual void acceleratedHealthCheck(const std::string& peerID) = 0;
  virtual void fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s,
                                            const std::string& reason) = 0;
  virtual void degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason) = 0;
  // Dials the transports the peer's direct sessions lack, now.
  virtual void dialMissingTransportsNow(const std::string& peerID) = 0;
};

class Liveness {
 public:
  Liveness(LivenessHost& host, logger::Logger log);
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Installs the ping and pong handlers on the host's dispatcher.
  void installHandlers();
  // The accelerated health check: one ping to the peer at once.
  void acceleratedPing(const std::string& peerID);

  // One measured ping to the peer on its primary session's control stream.
  base::Result<base::Duration> Ping(const std::string& peerID, base::Duration timeout);
  // A ping on every active control stream of every connected peer.
  void PingStreams();
  base::Status sendPingToStream(const StreamContextPtr& sc);
  base::Status sendPingToStreamWithTimestamp(const StreamContextPtr& sc, uint64_t ts);
  void handlePing(const StreamContextPtr& sc, std::span<const uint8_t> msg);
  void handlePong(const StreamContextPtr& sc, std::span<const uint8_t> msg);
  // The ping stamp: nanoseconds of the host's monotonic clock (only this node reads it back).
  uint64_t pingStamp() const;

  void resetPingFailCount(const std::string& peerID);
  // Forgets the peer's failed pings without counting a success.
  void clearPingFailCount(const std::string& peerID);
  int pingFailCount(const std::string& peerID);
  void recordPingFailure(const std::string& peerID, const SessionPtr& s);
  bool shouldSuppressPingFailure(const std::string& peerID, const SessionPtr& s);
  // A pong of a draining session, late or not, clears the mark: it answers.
  void clearDrainingOnAnswer(const std::string& peerID, const SessionPtr& s);
  std::optional<base::TimePoint> lastPingSuccessAt(const std::string& peerID);

  // The health loop: a ping every 10 s to each connected peer not heard from in the last 3 s;
  // beside it the watch of primaries that send without hearing back (every 250 ms).
  void startHealthCheck();
  void healthCheckPass();
  void stallWatchPass();
  // Primaries whose streams the stall watch has read: only those that sent data lately.
  uint64_t stallScans() const { return stallScans_.load(std::memory_order_relaxed); }
  // A direct primary carries the peer's data and has heard nothing back for kStallSilence: it
  // and the peer's standbys are pinged at once. When it stays silent and a standby (or the
  // relay) answers, the path moves there and the primary is drained.
  void checkStalledPrimary(const std::string& peerID, const SessionPtr& s);

 private:
  struct PingWaiterKey {
    std::string peerID;
    uint64_t sessionID = 0;
    uint32_t streamID = 0;
    uint64_t timestamp = 0;
    auto operator<=>(const PingWaiterKey&) const = default;
  };
  static PingWaiterKey waiterKey(const StreamContextPtr& sc, uint64_t ts);

  LivenessHost& host_;
  logger::Logger log_;
  base::Mutex pingChannelsMu_;
  std::map<PingWaiterKey, base::Chan<std::chrono::nanoseconds>> pingChannels_ GUARDED_BY(pingChannelsMu_);
  xmap::Map<std::shared_ptr<base::Mutex>> pingSerialMu_;
  base::Mutex pingFailCountsMu_;
  std::unordered_map<std::string, int> pingFailCounts_ GUARDED_BY(pingFailCountsMu_);
  base::Mutex stallChecksMu_;
  std::set<std::string> stallChecks_ GUARDED_BY(stallChecksMu_);  // peers whose stalled primary is being checked
  std::atomic<uint64_t> stallScans_{0};
  base::SharedMutex lastPingSuccessMu_;
  std::unordered_map<std::string, base::TimePoint> lastPingSuccess_ GUARDED_BY(lastPingSuccessMu_);
};

}  // namespace vendral::connection
