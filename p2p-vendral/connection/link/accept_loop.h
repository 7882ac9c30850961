// The accept loop of every peer session and what follows its end: the streams the peer opens
// become registered control or data streams by their first byte, and when the session ends its
// streams go, another session of the peer takes over, or the peer is reported disconnected.
// Also the close of a failed session, at once or after a grace delay.
//
// The session tables themselves belong to the connection manager; the acceptor reaches them
// through SessionTables, whose every change is conditional on the entry still holding the
// ending session, so an entry another task has replaced meanwhile is left alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"

namespace vendral::connection {

// A session marked draining is closed this long after, unless a fresh pong clears the mark.
inline constexpr std::chrono::seconds kDrainingCloseDelay{30};
// Sessions of one peer served at once. The path rules keep three direct sessions and one
// relay-carried one of a peer; the rest is room for a reconnect, whose new sessions arrive
// before the old ones are found dead. A session beyond it is closed at once (and cleaned up as
// any other), so a member cannot make the streams, drains and queues of its sessions grow by
// opening more of them.
inline constexpr size_t kMaxSessionsPerPeer = 8;

// The connection manager's session tables and services, as the accept loop uses them.
class SessionTables {
 public:
  virtual ~SessionTables() = default;
  // The peer's primary session (peerSessions), or null.
  virtual SessionPtr primarySession(const std::string& peerID) = 0;
  // Deletes the primary entry only while it holds `s`; true when it did.
  virtual bool deletePrimaryIf(const std::string& peerID, const SessionPtr& s) = 0;
  // The peer's relay-carried session (relayPeerSessions), or null.
  virtual SessionPtr relaySession(const std::string& peerID) = 0;
  virtual bool deleteRelayIf(const std::string& peerID, const SessionPtr& s) = 0;
  virtual SessionPtr pickAnotherDirect(const std::string& peerID, const SessionPtr& s) = 0;
  virtual void setActiveSession(const std::string& peerID, const SessionPtr& s) = 0;
  virtual void registerRelaySession(const std::string& peerID, const SessionPtr& s) = 0;
  virtual void removeDirectSession(const std::string& peerID, const SessionPtr& s) = 0;
  // Takes back the planned-close mark of a relay-carried session; true when it was set.
  virtual bool consumePlannedRelayClose(const SessionPtr& s) = 0;
  virtual std::string describePeerSessionState(const std::string& peerID) = 0;
  // Asks for a ping of the peer at once; returns without waiting for it.
  virtual void acceleratedHealthCheck(const std::string& peerID) = 0;
  // Emits EvtPeerDisconnected (empty reason) when an emitter exists.
  virtual void emitPeerDisconnected(const std::string& peerID, base::WallTime t) = 0;
};

class SessionAcceptor {
 public:
  // `ctx`: the manager's context (ends delayed closes); `clock`: nullptr for the real clock.
  SessionAcceptor(base::Context ctx, SessionTables& tables, StreamManagerPtr streams, bytepool::Pool* bufPool,
                  base::Clock* clock = nullptr);
  // Waits for the clean-up of every session served without a thread and the delayed closes
  // (see Wait).
  ~SessionAcceptor() { Wait(); }
  SessionAcceptor(const SessionAcceptor&) = delete;
  SessionAcceptor& operator=(const SessionAcceptor&) = delete;

  // Serves the session's streams (their kind byte, then registered with the stream manager)
  // without a thread: the multiplexer reports each stream the peer opens and the session's end,
  // and the shared pool does the rest (serial_pool.h), then the end-of-session clean-up.
  // Nothing when the session is served already. Sessions are bounded per peer
  // (kMaxSessionsPerPeer); one costs a table entry, not a thread.
  void runAcceptStreamLoop(const std::string& peerID, const SessionPtr& session);
  // Waits until every session served without a thread has had its clean-up and every delayed
  // close has ended (the manager's context ends them all).
  void Wait();

  base::Status handleStreamWithSession(const std::string& peerID, const SessionPtr& session,
                                       const base::ConnPtr& stream);
  // Reads the kind byte, registers the stream and serves it until it ends.
  base::Status handleIncomingStreamGeneric(const std::string& peerID, const SessionPtr& session,
                                           const base::ConnPtr& stream);

  void closeFailedSession(const std::string& peerID, const SessionPtr& session, const std::string& reason);
  // Blocks for `delay`, then closes the session only while it is still active and still marked
  // draining.
  void closeFailedSessionAfterDelay(const std::string& peerID, const SessionPtr& session, const std::string& reason,
                                    std::chrono::nanoseconds delay);
  // closeFailedSessionAfterDelay as a task on the shared pool; returns at once. A session is
  // marked draining once before it is given up, so these tasks are bounded by the sessions
  // (kMaxSessionsPerPeer a peer). When no task can be had the session is closed at once: kept, a
  // session that failed its checks would never be closed.
  void closeFailedSessionLater(const std::string& peerID, const SessionPtr& session, const std::string& reason,
                               std::chrono::nanoseconds delay);

 private:
  void afterAcceptLoop(const std::string& peerID, const SessionPtr& session);
  // Ends the claim on `session` and runs the clean-up of its end.
  void sessionEnded(const std::string& peerID, const SessionPtr& session);
  struct Served;
  // Accepts what waits on the served session; false once the session has ended.
  bool acceptReady(Served& sv);

  base::Context ctx_;
  SessionTables& tables_;
  StreamManagerPtr streams_;
  bytepool::Pool* bufPool_;
  base::Clock* clock_;
  logger::Logger log_;
  base::Mutex loopsMu_;
  std::unordered_set<const Session*> loops_ GUARDED_BY(loopsMu_);  // sessions being served
  std::unordered_map<std::string, size_t> perPeer_ GUARDED_BY(loopsMu_);  // loops_ by peer
  // Counts `session` among its peer's (under loopsMu_); false when the peer is at its bound,
  // after which the session has been closed.
  bool countSessionLocked(const std::string& peerID, const SessionPtr& session) REQUIRES(loopsMu_);
  void uncountSessionLocked(const std::string& peerID) REQUIRES(loopsMu_);
  base::WaitGroup served_;                    // sessions served without a thread, until their clean-up
  base::TaskGroup delayed_;                   // closeFailedSessionLater
};

}  // namespace vendral::connection
