// Route synchronisation: the cloud's network map turned into one route list per peer and
// pushed into the core daemon as the difference to what was pushed last, with the relay list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "internal/app/routesync/peer_route.h"

namespace pellora::routesync {

// The core daemon's route and relay calls (the control client implements them through
// `VendralDaemon`).
class DaemonClient {
 public:
  virtual ~DaemonClient() = default;
  virtual base::Status DeletePeerRoutes(uint64_t handle, const std::string& peer_id) = 0;
  virtual base::Status SetBatchPeerRoutes(uint64_t handle, const std::map<std::string, std::vector<RouteInput>>& peers) = 0;
  virtual base::Status SetPeerRoutes(uint64_t handle, const std::string& peer_id, const std::vector<RouteInput>& routes) = 0;
  virtual base::Status SetRelayList(uint64_t handle, const std::vector<std::string>& relays) = 0;
  // True when `err` (of one of the calls above) means the daemon was never reached, so it
  // has not stored anything; false when it answered, even with a failure.
  virtual bool Unreached(const base::Error& err) const = 0;
};

struct DaemonRef {
  DaemonClient* client = nullptr;
  uint64_t handle = 0;
};

// The map as the cloud gave it; null stands for an empty answer.
using MapResult = base::Result<std::shared_ptr<const saascli::pb::GetNetworkMapResponse>>;

// What a tick needs of the cloud session: whether there is a client and a current network,
// and the map of that network (fetched only once a daemon is known to be attached).
struct CloudView {
  bool client = false;
  bool network = false;
  std::function<MapResult()> fetch;
};

class Syncer {
 public:
  Syncer(std::function<DaemonRef()> get_daemon, std::function<CloudView()> get_cloud);

  // One synchronisation. Fails only when the map could not be fetched (other than "member
  // not online"); daemon call failures are logged and retried by the next tick.
  base::Status Tick();
  // Forgets what was pushed: the next tick pushes every peer in one batch, and the relays. A
  // tick under way makes no further daemon call (what it would push is forgotten anyway), so
  // a stop that resets first does not wait out a tick of many changes.
  void Reset();

 private:
  struct Snapshot {
    std::vector<peerRoute> peers;     // sorted by StableID
    std::vector<std::string> relays;  // the list the daemon last stored
  };
  // Pushes the difference; answers the entries the daemon now holds.
  std::vector<peerRoute> applyChanges(const DaemonRef& d, const Diff& diff, const std::vector<peerRoute>& old_list);
  bool syncOne(const DaemonRef& d, const peerRoute& p);
  bool syncBatch(const DaemonRef& d, const std::vector<peerRoute>& entries);
  bool deletePeer(const DaemonRef& d, const std::string& p2p_id);
  // A Reset came since the tick under way began: its remaining calls are left out.
  bool abandoned();

  std::function<DaemonRef()> get_daemon_;
  std::function<CloudView()> get_cloud_;
  // Held across a tick's daemon calls, so two ticks never push at the same time. Only ticks
  // take it.
  base::Mutex tick_mu_;
  // Guards the snapshot; held only to read or replace it. A Reset during a tick bumps the
  // generation, and that tick then leaves the emptied snapshot alone.
  base::Mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  uint64_t tick_generation_ = 0;  // the generation the tick under way began in; the tick alone, under tick_mu_
};

}  // namespace pellora::routesync
