// Session: one multiplexed link to one peer over one connection.
//
// It owns the stream multiplexer running over that connection and adds what the connection
// manager needs around it: who the peer is, which transport carries the link, which side
// opened it, a process-wide id, the active flag and the draining mark, a cancellation
// context, a round-trip-time mean fed by the application ping, and the loop that accepts the
// streams the peer opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "p2p-vendral/connection/path_choice/path_choice.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::connection {

// Serves one accepted stream for its whole life; the caller closes the stream afterwards.
using StreamHandler = std::function<base::Status(const transport::mux::StreamPtr&)>;

// "session is closed"
extern const base::Error& ErrSessionClosed;

// The multiplexer's log output: each write becomes one debug line on the "session" logger.
class MuxLogWriter {
 public:
  explicit MuxLogWriter(logger::Logger log) : log_(std::move(log)) {}
  // Always reports the whole input as written.
  size_t Write(std::string_view p) const;

 private:
  logger::Logger log_;
};

// The multiplexer settings a session runs with on `protocol`.
transport::mux::Config muxConfigFor(std::string_view protocol, const logger::Logger& log);

struct ConnectionStats {
  mutable base::SharedMutex mu;
  std::chrono::nanoseconds avgRTT GUARDED_BY(mu){0};
  int64_t rttCount GUARDED_BY(mu) = 0;
  base::WallTime lastRTTUpdateAt GUARDED_BY(mu){};
  int64_t bytesSent GUARDED_BY(mu) = 0;
  int64_t bytesReceived GUARDED_BY(mu) = 0;
  base::WallTime lastStatsTime GUARDED_BY(mu){};
  double avgBandwidth GUARDED_BY(mu) = 0;
  base::WallTime lastActive GUARDED_BY(mu){};
};

struct SessionStats {
  int64_t BytesSent = 0;
  int64_t BytesReceived = 0;
  std::chrono::nanoseconds AvgRTT{0};
  double Bandwidth = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool IsClient() const;
  uint64_t ID() const;
  // Sets the id only while it is 0.
  void setID(uint64_t id);
  std::string PeerID() const;
  std::string Protocol() const;
  // The connection's remote address; empty once closed.
  std::string RemoteAddr() const;
  // The connection's local address (a wildcard one for sessions on a shared UDP socket); empty
  // once closed.
  std::string LocalAddr() const;
  // Active, with a multiplexer that has not shut down.
  bool IsActive() const;
  bool IsDraining() const;
  // Sets the mark on an active session that is not yet draining; true when it did.
  bool MarkDraining();
  // Clears the mark; true when it was set.
  bool ClearDraining();
  // Ends the session for good; a second call does nothing. Never fails.
  base::Status Close();

  base::Result<transport::mux::StreamPtr> OpenStream();
  base::Result<transport::mux::StreamPtr> OpenStreamContext(const base::Context& ctx);
  base::Result<transport::mux::StreamPtr> AcceptStream();
  // The multiplexer session; null after Close.
  transport::mux::SessionPtr GetSession() const;
  // The session's context, cancelled by Close.
  const base::Context& Context() const { return ctx_; }

  // Accepts streams for the life of the session, each served by a task on the shared pool, and
  // returns once the session ended and every handler returned. False at once when a loop
  // already runs. At most kMaxStreamTasks handlers run at once: a stream the peer opens beyond
  // them is closed unserved (one log line a second), so a peer's stream rate is no thread rate.
  // `closeHandled`: the loop closes each stream once its handler returned; false, the handler
  // owns the stream (a relay tunnel rides on it after the handler returned).
  bool AcceptStreamLoopOnce(const StreamHandler& handler, bool closeHandled = true);
  static constexpr size_t kMaxStreamTasks = 64;
  void AcceptStreamLoop(const StreamHandler& handler) { (void)AcceptStreamLoopOnce(handler); }

  // One round-trip sample taken at `at`, a time of the clock that later judges the sample's age
  // (the manager's, through getRecentRTT); the one-argument form takes the real clock's time.
  void UpdateRTT(std::chrono::nanoseconds sample, base::WallTime at);
  void UpdateRTT(std::chrono::nanoseconds sample);
  std::chrono::nanoseconds GetAvgRTT() const;
  base::WallTime LastRTTUpdateTime() const;
  // The mean when it is above 0 and its last sample is at most `max_age` older than `now`.
  std::pair<std::chrono::nanoseconds, bool> getRecentRTT(base::WallTime now, std::chrono::nanoseconds max_age) const;
  // The segment counters of the transport under the session (tcp, ws and kcp links; nothing for
  // a relayed session or once closed).
  std::optional<DeliveryCounters> Delivery() const;
  // Feeds the counters to the session's loss estimate and returns the estimate.
  std::optional<double> MeasureLoss();
  // Whether the loss estimate's first window is under way (LossMeter::Measuring).
  bool MeasuringLoss();
  // What the session's flow carried while it had more to send than the path took (RateMeter;
  // read with the loss, by MeasureLoss); nothing before a whole window.
  std::optional<double> CarriedRate();
  // When a data stream of the session last sent, on the clock its streams stamp with. The
  // watches that look for stalled or lossy primaries read it before anything else of the
  // session, so a session that carries nothing costs them one load.
  void NoteDataSent(base::WallTime t) { lastDataSentAt_.store(t, std::memory_order_relaxed); }
  base::WallTime LastDataSentAt() const { return lastDataSentAt_.load(std::memory_order_relaxed); }
  double GetAvgBandwidth() const;
  SessionStats GetStats() const;
  base::WallTime GetLastActive() const;

 private:
  // The sample stamped `at`; the session counts as active at `now`.
  void recordRTT(std::chrono::nanoseconds sample, base::WallTime at, base::WallTime now);
  friend base::Result<std::shared_ptr<Session>> newSession(const base::Context& parent, base::ConnPtr conn,
                                                           std::string peerID, std::string protocol,
                                                           bool isClient);
  Session() = default;
  std::pair<transport::mux::SessionPtr, bool> Snapshot() const;

  // Set before the session is shared, constant after.
  std::string peerID_;
  std::string protocol_;
  bool isClient_ = false;
  transport::mux::SessionPtr session_ GUARDED_BY(mu_);
  base::ConnPtr conn_ GUARDED_BY(mu_);
  uint64_t id_ GUARDED_BY(mu_) = 0;
  bool active_ GUARDED_BY(mu_) = false;
  bool draining_ GUARDED_BY(mu_) = false;
  mutable base::SharedMutex mu_;
  base::Mutex closeMu_;  // serialises Close, so a second caller returns once the first is done

  bool acceptLoopRunning_ GUARDED_BY(acceptLoopMu_) = false;
  base::Mutex acceptLoopMu_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  ConnectionStats stats_;
  std::atomic<base::WallTime> lastDataSentAt_{base::WallTime{}};
  base::Mutex lossMu_;
  LossMeter loss_ GUARDED_BY(lossMu_);
  RateMeter carried_ GUARDED_BY(lossMu_);
  logger::Logger log_;
};
using SessionPtr = std::shared_ptr<Session>;

// Starts the multiplexer on `conn` (client role when `isClient`) and wraps it in a session
// with the next process-wide id. On failure the connection is left to the caller.
base::Result<SessionPtr> newSession(const base::Context& parent, base::ConnPtr conn, std::string peerID,
                                    std::string protocol, bool isClient);

}  // namespace vendral::connection
