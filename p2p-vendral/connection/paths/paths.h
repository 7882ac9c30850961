// The path tables: every table that says how this node reaches each peer (its primary session,
// its relay-carried session, up to three direct sessions) and the decisions over them, with the
// rules of path_choice/ weighing the evidence. It owns the tables, their locks and the records
// kept beside them (the relay-only record and its re-probe loops, the planned relay closes, the
// path last logged), and reaches the connection manager only through PathTablesHost.
//
// Path of a peer, derived from the tables (never stored):
//   no path          primary absent or inactive
//   relay            primary is the relay-carried session (relay-only while a record in
//                    relayOnlySince_ exists; a re-probe loop then tries hole punching every 30 s)
//   direct, unverified   a direct primary without a fresh RTT; a 5 s probe runs on it
//   direct, verified     a direct primary with a fresh RTT (mean > 0, last sample <= 30 s old)
//   direct, draining     marked after a failed probe or by the health checks; closed 30 s later
//                        unless a fresh pong clears the mark
// Every decision re-reads the session state it depends on; a later decision overrides an
// earlier one. Within a direct set the set's lock is taken before a session's own lock;
// sessions are closed and streams removed only after the set's lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_context.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/path_choice/path_choice.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/stun/client.h"

namespace vendral::connection {

// How old the last RTT sample may be for the mean to count as evidence.
inline constexpr std::chrono::seconds kFreshRTTAge{30};
inline constexpr std::chrono::seconds kDirectProbeTimeout{5};
inline constexpr std::chrono::milliseconds kDirectProbeCheck{50};
inline constexpr std::chrono::seconds kRelayOnlyReprobeInterval{30};
inline constexpr std::chrono::milliseconds kSTUNWaitStep{500};
inline constexpr int kSTUNWaitSteps = 16;

struct DirectSessionSet {
  base::SharedMutex mu;
  std::map<uint64_t, SessionPtr> sessions GUARDED_BY(mu);
  bool removed GUARDED_BY(mu) = false;  // set once the set left the table
};
using DirectSessionSetPtr = std::shared_ptr<DirectSessionSet>;

struct RelayPathStart {
  base::WallTime at;
  std::string reason;
  std::string relay;
};

// What the path tables need of the connection manager that owns them, and nothing more.
class PathTablesHost : public TaskGround {
 public:
  virtual const StreamManagerPtr& streamManager() const = 0;
  virtual SessionAcceptor& acceptor() = 0;
  // True once the host is closing: no new re-probe loop starts.
  virtual bool closing() const = 0;
  // The STUN client, once there is one (hole punching waits for its public address).
  virtual std::shared_ptr<stun::Client> stunClient() = 0;
  virtual base::Status StartHolePunch(const std::string& peerID) = 0;
  // Emits EvtPeerDisconnected (empty reason) when an emitter exists.
  virtual void emitPeerDisconnected(const std::string& peerID, base::WallTime t) = 0;
  // `fresh`, dialled in by the peer, reaches it at another address than the primary `current`.
  virtual void checkPrimaryAfterPeerMoved(const std::string& peerID, const SessionPtr& current,
                                          const SessionPtr& fresh) = 0;
  // The peer's relay session left the table: the relay client no longer routes it.
  virtual void relayPeerForgotten(const std::string& peerID) = 0;
  // The addresses of the relays this node links to (the peer's own relay, which may carry it, is
  // not among them unless this node links to it too).
  virtual std::vector<std::string> relayAddrsFor(const std::string& peerID) = 0;
};

class PathTables {
 public:
  PathTables(PathTablesHost& host, logger::Logger log);
  PathTables(const PathTables&) = delete;
  PathTables& operator=(const PathTables&) = delete;

  // ---- the tables ----
  SessionPtr primarySession(const std::string& peerID);
  SessionPtr relaySession(const std::string& peerID);
  std::vector<SessionPtr> directSessions(const std::string& peerID);
  // Sets the primary entry as it is, without any decision.
  void storePrimary(const std::string& peerID, const SessionPtr& s);
  void storeRelay(const std::string& peerID, const SessionPtr& s);
  // Deletes the entry only while it holds `s`; true when it did.
  bool deletePrimaryIf(const std::string& peerID, const SessionPtr& s);
  bool deleteRelayIf(const std::string& peerID, const SessionPtr& s);
  // Takes the entry out of the table (null when there was none).
  SessionPtr takePrimary(const std::string& peerID);
  SessionPtr takeRelay(const std::string& peerID);
  // Takes the peer's direct set out of the table: its sessions.
  std::vector<SessionPtr> takeDirectSessions(const std::string& peerID);
  // Empties every table: every session they held, each table's in turn.
  std::vector<SessionPtr> takeAll();
  // Every (peer, session) of the primary table, of the relay table.
  std::vector<std::pair<std::string, SessionPtr>> primaries();
  std::vector<std::pair<std::string, SessionPtr>> relays();
  uint64_t ensureSessionID(const SessionPtr& s);
  void addDirectSession(const std::string& peerID, const SessionPtr& s);
  void removeDirectSession(const std::string& peerID, const SessionPtr& s);
  // The peer's direct primary stopped answering and nothing else answers: until `until` its host
  // counts as silent. A session there goes first when the direct set is over its bound, dials
  // go to the peer's other addresses first, and once a session elsewhere takes the path the
  // sessions there that stayed silent are dropped.
  void markPrimaryHostSilent(const std::string& peerID, base::TimePoint until);
  // Whether `addr` (host:port or scheme://host:port) is at a host marked silent for the peer.
  bool atSilentHost(const std::string& peerID, const std::string& addr);
  // Drains `s`, takes it and its streams out of the peer's tables and closes it after the
  // drain delay; false when it was draining or closed already.
  bool dropDirectSession(const std::string& peerID, const SessionPtr& s, const std::string& reason);

  // ---- evidence and choice ----
  std::pair<std::chrono::nanoseconds, bool> recentDirectSessionRTT(const SessionPtr& s, base::WallTime now) const;
  struct Evidence {
    std::chrono::nanoseconds rtt{0};
    int64_t count = 0;
    bool present = false;
  };
  Evidence directSessionPromotionEvidence(const SessionPtr& s, base::WallTime now) const;
  std::pair<std::chrono::nanoseconds, bool> directSessionReadyToReplaceRelay(const SessionPtr& s,
                                                                             base::WallTime now) const;
  bool currentAllowsDirectPromotion(const SessionPtr& current, const SessionPtr& candidate,
                                    std::chrono::nanoseconds candRTT, int64_t candCount, base::WallTime now);
  bool candidateRemoteAddrLooksLikeRelayHomed(const SessionPtr& s);
  // What the peer's direct sessions have shown of the path they all cross: the highest loss any
  // of them has shown, and the least any TCP-based one carried (RateMeter). A session not
  // measured yet is taken to lose that much, and a TCP-based one to carry that much at most.
  struct PathEvidence {
    std::optional<double> loss;
    std::optional<double> carried;
  };
  PathEvidence pathEvidenceOf(const std::string& peerID);
  // What the session has shown it delivers: its protocol, the given RTT, its loss so far and
  // what it carried (the path's until it has shown its own).
  PathDelivery deliveryOf(const SessionPtr& s, std::chrono::nanoseconds rtt, const PathEvidence& path);
  // Whether `candidate` should carry the peer's traffic instead of `current` (both direct, both
  // with a fresh RTT): the one expected to deliver clearly more, and within that margin the
  // lower RTT.
  bool preferDirect(const SessionPtr& current, std::chrono::nanoseconds curRTT, const SessionPtr& candidate,
                    std::chrono::nanoseconds candRTT, const PathEvidence& path);
  // The same order for picking the best of a peer's direct set; equal RTT and delivery: the
  // newer session.
  bool betterDirectInSet(const SessionPtr& best, std::chrono::nanoseconds bestRTT, const SessionPtr& s,
                         std::chrono::nanoseconds rtt, const PathEvidence& path);
  // The best of the peer's verified direct sessions (fresh RTT, not draining) but `exclude`.
  SessionPtr bestDirect(const std::string& peerID, const SessionPtr& exclude);
  SessionPtr getActiveDirectSession(const std::string& peerID);
  SessionPtr getAnyActiveDirectSession(const std::string& peerID);
  SessionPtr pickAnotherDirect(const std::string& peerID, const SessionPtr& exclude);
  bool hasDrainingDirectSession(const std::string& peerID);
  std::pair<SessionPtr, bool> getOrCreateSession(const std::string& peerID);
  std::string describePeerSessionState(const std::string& peerID);

  // ---- changes ----
  void setActiveSession(const std::string& peerID, const SessionPtr& s);
  void registerRelaySession(const std::string& peerID, const SessionPtr& s);
  bool promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s, const std::string& source);
  // Every relayed primary with a verified direct session hands over to it.
  void PromoteDirectSessions();
  // After a pong of the primary: when the primary has shown loss, pings the peer's other direct
  // sessions so that their pongs weigh them against it.
  void probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary);
  // Once a second while the manager runs (loss_watch.cc): each direct primary's loss is read
  // from its counters, and the standbys whose transport would take the path at that loss are
  // pinged, their pongs bringing the comparison. The primary's own pongs come only with the
  // health pings (10 s apart), and a transfer ran on tcp for 9 s of a 1 % lossy link. Returns
  // whether a primary's first loss window is under way: the next pass then comes sooner.
  bool watchPrimaryLoss();
  // Primaries the loss watch has read: only those that sent data lately.
  uint64_t lossReads() const { return lossReads_.load(std::memory_order_relaxed); }
  void startLossWatch();
  void startDirectSessionProbe(const std::string& peerID, const SessionPtr& s);
  void handleUnverifiedDirectSessionTimeout(const std::string& peerID, const SessionPtr& s);
  void preWarmRelayDataStream(const std::string& peerID, const SessionPtr& relay);
  void logPeerPrimaryPath(const std::string& peerID, const std::string& reason, const SessionPtr& s);
  void closeStaleClientDirectSessions(const std::string& peerID, const std::vector<std::string>& candidates);
  // What a stale pong or failed pings mean for the path (degrade.cc).
  void fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s, const std::string& reason);
  void degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason);
  // The probe's ping; without it a probe ends unanswered.
  void setProbePinger(std::function<base::Status(const StreamContextPtr&)> f);

  // ---- relay-only record, its re-probe loop, planned relay closes ----
  void recordRelayOnlyStart(const std::string& peerID, const std::string& relay, const std::string& reason);
  std::optional<RelayPathStart> relayOnlySince(const std::string& peerID);
  void forgetRelayOnly(const std::string& peerID);
  bool reprobeLoopRunning(const std::string& peerID);
  void startRelayOnlyReprobeLoop(const std::string& peerID);
  void stopRelayOnlyReprobeLoop(const std::string& peerID);
  void triggerRelayOnlyHolePunch(const std::string& peerID);
  void logRelayToDirectReady(const std::string& peerID, const SessionPtr& s, const StreamContextPtr& stream,
                             const std::string& source);
  void markPlannedRelayClose(const SessionPtr& s);
  bool consumePlannedRelayClose(const SessionPtr& s);

  // The per-peer record of the data path the status last showed: a switch between relay and
  // direct is logged with the time spent on the relay.
  void logPeerStatusPathSwitch(const std::string& peerID, const std::string& status, const StreamContextPtr& best,
                               const SessionPtr& primary, base::WallTime now);

 private:
  void checkPeerMoved(const std::string& peerID, const SessionPtr& primary, const SessionPtr& fresh);
  DirectSessionSetPtr directSet(const std::string& peerID, bool create);
  std::function<base::Status(const StreamContextPtr&)> probePinger();
  // Pings the standbys of `primary` that would take the path from it; every standby as well
  // when `allOnLoss` and the primary has shown loss.
  void pingStandbys(const std::string& peerID, const SessionPtr& primary, bool allOnLoss);

  PathTablesHost& host_;
  logger::Logger log_;

  std::atomic<uint64_t> lossReads_{0};
  xmap::Map<SessionPtr> peerSessions_;
  xmap::Map<SessionPtr> relayPeerSessions_;
  xmap::Map<DirectSessionSetPtr> directPeerSessions_;
  base::Mutex directSetMu_;  // serialises the removal of an empty set against insertions
  std::atomic<uint64_t> sessionSeq_{0};

  xmap::Map<std::string> peerPrimaryLastPath_;
  xmap::Map<PathSwitch> peerLastSwitch_;  // the last switch by comparison (path_choice.h, kMinDwell)
  base::Mutex quickerMu_;
  std::unordered_map<std::string, QuickerSince> quickerSince_ GUARDED_BY(quickerMu_);  // kRTTHold
  xmap::Map<uint64_t> peerDataReadySession_;  // the session whose data stream was last said ready
  xmap::Map<uint64_t> peerRefusedSession_;     // the session whose refusal over a relay was last said
  base::Mutex relayOnlyMu_;
  std::unordered_map<std::string, RelayPathStart> relayOnlySince_ GUARDED_BY(relayOnlyMu_);
  std::unordered_map<std::string, base::CancelFunc> relayOnlyReprobeCancel_ GUARDED_BY(relayOnlyMu_);  // empty function: placeholder
  base::Mutex plannedMu_;
  std::set<const Session*> plannedRelayCloses_ GUARDED_BY(plannedMu_);
  base::Mutex probePingerMu_;
  std::function<base::Status(const StreamContextPtr&)> probePinger_ GUARDED_BY(probePingerMu_);
  xmap::Map<std::string> peerStatusLastPath_;
  xmap::Map<base::WallTime> peerStatusPathSince_;
  struct SilentHosts {
    std::unordered_set<std::string> hosts;
    base::TimePoint until;
    base::WallTime markedAt;  // a session that answered since is not silent
  };
  std::unordered_set<std::string> silentHostsOf(const std::string& peerID);
  // `s` took the path at a host other than the silent ones: the sessions there that have not
  // answered since the mark are dropped, and the mark with them.
  void leaveSilentHosts(const std::string& peerID, const SessionPtr& s);
  base::Mutex silentHostsMu_;
  std::unordered_map<std::string, SilentHosts> silentHosts_ GUARDED_BY(silentHostsMu_);  // markPrimaryHostSilent
};

// host:port (with any path) of each "scheme://" entry; malformed ones and duplicates dropped.
std::vector<std::string> normalizeAdvertisedAddrs(const std::vector<std::string>& addrs);
// The data path a peer status names: the protocol of the best stream's session, else of the
// primary; "relay" for a relayed status without either; empty when disconnected.
std::string peerStatusPathProtocol(const std::string& status, const StreamContextPtr& best, const SessionPtr& primary);
// Closes each of `sessions` once (what the tables hand out may name a session twice).
void closeSessions(const std::vector<SessionPtr>& sessions);

}  // namespace vendral::connection
