// The daemons of this program, named by handles: creation in three ways, a watch on each
// daemon, the runtime state the control API reports, closing on request, and the final
// status of closed handles (the latest 128).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/v2adiza/daemon.h"

namespace vendral::subprocess {

inline constexpr size_t kMaxClosedStatuses = 128;

struct DeviceInfo {
  std::string Name;
  std::vector<std::string> Addresses;  // "address/length", the address as configured
};

struct PeerStatus {
  std::string Status;
  std::string BestAddr;
  std::vector<std::string> ActiveAddrs;
};

struct RuntimeStatus {
  std::string State;
  int64_t ConfiguredPeers = 0;
  int64_t ConnectedPeers = 0;
  std::optional<std::string> LastError;
  // The listeners a running node could not open (it runs on the others); none once stopped.
  std::vector<std::string> ListenerErrors = {};
  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

// The view of one daemon that the control API's replies need.
class DaemonAdapter {
 public:
  explicit DaemonAdapter(std::shared_ptr<v2adiza::Daemon> inner);
  base::Status Close();
  base::Status DeletePeerRoutes(const std::string& peer_id);
  DeviceInfo GetDeviceInfo();
  std::vector<std::string> ListConnections();
  std::vector<std::string> ListenerErrors();
  std::string LocalID();
  std::vector<config::PeerConfig> PeerRoutes();
  std::string PeerState(const std::string& peer_id);
  base::Result<PeerStatus> PeerStatusInfo(const std::string& peer_id);
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout);
  base::Status SetBatchPeerRoutes(const v2adiza::BatchRoutes& batch);
  base::Status SetPeerRoutes(const std::string& peer_id, const v2adiza::RouteTable& routes);
  base::Status SetRelayList(const std::vector<std::string>& addrs);
  base::Status Wait();

 private:
  std::shared_ptr<v2adiza::Daemon> inner_;
};

// One handle's daemon and the facts its state is derived from.
struct Runtime {
  const int64_t configured_peer_count;
  mutable base::SharedMutex mu;
  std::shared_ptr<DaemonAdapter> daemon GUARDED_BY(mu);  // none once closed
  std::string state GUARDED_BY(mu);                      // "", "stopping", "stopped"
  bool host_initiated_close GUARDED_BY(mu) = false;
  std::string last_error GUARDED_BY(mu);

  Runtime(std::shared_ptr<DaemonAdapter> d, int64_t configured) : configured_peer_count(configured), daemon(std::move(d)) {}
};

// The folders a caller's paths are confined to, chosen by whoever starts the program.
struct Folders {
  std::string config;  // configuration files are read only below it, and never written
  std::string log;     // log files are written only below it (relative names go there)
  std::string state;   // the program's own: keys made for configuration files without one
};

class Registry {
 public:
  explicit Registry(Folders folders);
  // Closes every live daemon and joins the watches.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A path outside its folder (config_path, the log file of a record, file or log mode) fails
  // with an error that Is ErrOutsideFolder, before anything is read or written.
  base::Result<uint64_t> NewDaemonFromConfig(config::Config cfg);
  base::Result<uint64_t> NewDaemon(const std::string& path);
  base::Result<uint64_t> NewDaemonWithOptions(const std::string& path, const std::string& level,
                                              const std::string& kind, const std::string& file, bool keep_alive);

  // The record of the configuration file `path` (relative: below the config folder) names: the
  // file as it is, the defaults when it is missing. A file without a private key gets the one
  // the state folder keeps for it (made on first use); the file itself is never written.
  // Validated as a node would load it; `peers` gets the count of its peers but the node itself.
  base::Result<config::Config> LoadConfigFile(const std::string& path, int64_t* peers = nullptr) const;
  // The log file `path` names (relative: below the log folder), confined to that folder.
  base::Result<std::string> LogFile(const std::string& path) const;
  const Folders& folders() const { return folders_; }

  base::Result<std::shared_ptr<Runtime>> GetRuntime(uint64_t handle) const;
  base::Result<std::shared_ptr<DaemonAdapter>> GetDaemon(uint64_t handle) const;
  std::optional<RuntimeStatus> GetClosedRuntimeStatus(uint64_t handle) const;
  base::Status CloseDaemon(uint64_t handle);
  RuntimeStatus Status(const Runtime& rt) const;

  // Handles whose daemon has not ended yet.
  size_t LiveCount() const;
  // Blocks until no daemon is live or `timeout` passed; true when none is.
  bool WaitAllStopped(base::Duration timeout) const;
  void CloseAll();

 private:
  uint64_t Register(std::shared_ptr<v2adiza::Daemon> d, int64_t configured);
  void Watch(std::shared_ptr<Runtime> rt, uint64_t handle);
  static RuntimeStatus ClosedStatus(const Runtime& rt) REQUIRES_SHARED(rt.mu);
  static void MarkClosed(Runtime& rt);
  void Archive(uint64_t handle, const std::shared_ptr<Runtime>& rt, RuntimeStatus status);

  // The record's log file, when it writes one, confined to the log folder.
  base::Status ConfineLog(config::Config& cfg) const;
  base::Result<std::string> StateKey(const std::string& config_file) const;

  const Folders folders_;
  // Creations run one at a time: the options way changes the process-wide logger override,
  // which a creation running beside it would otherwise pick up.
  base::Mutex create_mu_;
  std::atomic<uint64_t> handle_counter_{0};
  mutable base::SharedMutex mu_;
  std::map<uint64_t, std::shared_ptr<Runtime>> live_ GUARDED_BY(mu_);
  std::map<uint64_t, RuntimeStatus> archive_ GUARDED_BY(mu_);
  std::deque<uint64_t> closed_order_ GUARDED_BY(mu_);
  // A handle leaving the live table, for WaitAllStopped: taken after mu_ is let go, never with it.
  mutable base::Mutex changedMu_;
  mutable base::CondVar changed_;
  base::TaskGroup watches_;
};

// The stored peers other than the node itself (all of them when it has no ID).
int64_t ConfiguredPeerCountExcludingSelf(const config::ConfigManager* mgr);

}  // namespace vendral::subprocess
