// Migration after a network change: the rounds of MigrateAll (which peers keep their sessions,
// the relay links closed, the per-peer re-dials and checks), MigratePeer, the check after a peer
// dialled in from another address, and the disconnection of a peer. It is handed the parts it
// works on (the path tables, dialling, liveness, the relay client, hole punching), owns the
// rounds' state and the per-peer migration flags, and reaches the rest of the connection manager
// only through MigrationHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/dialing/connector.h"
#include "p2p-vendral/connection/holepunch/holepunch.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/liveness/liveness.h"
#include "p2p-vendral/connection/paths/paths.h"
#include "p2p-vendral/connection/relay_links/relay_links.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/xmap/xmap.h"

namespace vendral::connection {

// A hub whose address changed re-dials every peer; four at a time took 39 s for 200 peers. Also
// the most tasks a round runs at once, whatever the number of its peers.
inline constexpr int kMigrateConcurrency = 32;

// What migration needs of the connection manager that owns it, and nothing more.
class MigrationHost : public TaskGround {
 public:
  virtual const StreamManagerPtr& streamManager() const = 0;
  virtual SessionAcceptor& acceptor() = 0;
  // Where a migrated peer's configuration comes from.
  virtual std::shared_ptr<config::ConfigManager> configManager() = 0;
  // The peers with an active primary session.
  virtual std::vector<std::string> ListConnections() = 0;
  // Emits EvtPeerDisconnected (empty reason) when an emitter exists.
  virtual void emitPeerDisconnected(const std::string& peerID, base::WallTime t) = 0;
};

struct MigrateRound;

class Migrator {
 public:
  Migrator(MigrationHost& host, PathTables& paths, Connector& connector, Liveness& liveness, RelayLinks& relayLinks,
           HolePunch& holePunch, logger::Logger log);
  Migrator(const Migrator&) = delete;
  Migrator& operator=(const Migrator&) = delete;

  // A round over every connected peer: the network changed (`force`: whatever the addresses).
  void MigrateAll(bool force);
  // Closes the peer's stale primary (and its other sessions from the same address) and
  // connects it again, its last address first.
  base::Status MigratePeer(const std::string& peerID);
  // Closes every session of the peer and forgets it in every table.
  base::Status Disconnect(const std::string& peerID);
  bool IsMigrating() const { return migrationInProgress_.load(); }
  bool IsPeerMigrating(const std::string& peerID) { return migratingPeers_.Load(peerID).value_or(false); }
  base::WallTime LastMigrationStart();
  // `fresh`, dialled in by the peer, reaches it at another address than the primary `current`:
  // unless `current` answers a ping within a second, it is drained and `fresh` takes over.
  void checkPrimaryAfterPeerMoved(const std::string& peerID, const SessionPtr& current, const SessionPtr& fresh);
  // Local addresses compared between rounds (tests; unset: the machine's own).
  void setLocalIPsFunc(std::function<base::Result<std::vector<std::string>>()> f);

 private:
  bool hasWorkingDirectConnection(const std::string& peerID);
  void verifyConnectionAfterMigration(const std::string& peerID);
  // The peer's active direct sessions whose local address has the host of `local`.
  std::vector<SessionPtr> directSessionsLeavingFrom(const std::string& peerID, const std::string& local);
  // The steps of one round, all under mu_: whether the round runs now (and from which
  // addresses), which peers keep their sessions, the relay links, then the per-peer work.
  struct MigrateAddrs {
    std::optional<std::set<std::string>> current, previous;  // normalized; unknown when not read
  };
  bool beginMigrateRound(bool force, MigrateAddrs& addrs) REQUIRES(mu_);
  std::vector<bool> peersKeepingSessions(const std::vector<std::string>& peers, bool force, const MigrateAddrs& addrs)
      REQUIRES(mu_);
  void closeRelayTransportsForMigration(bool force, int toMigrate, size_t peers) REQUIRES(mu_);
  // Closes every relay link: the peers' relay sessions as planned closes first.
  void closeRelayTransportConnections();
  void migrateAll(bool force);
  void runMigrateRound(const std::vector<std::string>& peers, const std::vector<bool>& keeps) REQUIRES(mu_);
  // One of a round's tasks: takes the round's peers one after another until none is left; the
  // last to end ends the round.
  void runRoundWorker(const std::shared_ptr<MigrateRound>& round);
  // The round in flight ended: the round asked for meanwhile runs now.
  void endMigrateRound();

  MigrationHost& host_;
  PathTables& paths_;
  Connector& connector_;
  Liveness& liveness_;
  RelayLinks& relayLinks_;
  HolePunch& holePunch_;
  logger::Logger log_;

  std::atomic<bool> migrationInProgress_{false};
  std::atomic<uint64_t> migrationGeneration_{0};
  xmap::Map<bool> migratingPeers_;
  base::Mutex mu_;  // held for a whole round's start
  base::WallTime lastMigrateTime_ GUARDED_BY(mu_){};
  bool migrateRoundInFlight_ GUARDED_BY(mu_) = false;
  // A round asked for while one runs, run once that one ends (several asks make one round;
  // forced if any of them was).
  bool migrateAgain_ GUARDED_BY(mu_) = false;
  bool migrateAgainForce_ GUARDED_BY(mu_) = false;
  std::optional<std::vector<std::string>> lastMigrateIPs_ GUARDED_BY(mu_);
  std::function<base::Result<std::vector<std::string>>()> localIPsFunc_ GUARDED_BY(mu_);
  // Sessions a moved-peer check runs for (checkPrimaryAfterPeerMoved).
  base::Mutex movedChecksMu_;
  std::unordered_set<const Session*> movedChecks_ GUARDED_BY(movedChecksMu_);
};

}  // namespace vendral::connection
