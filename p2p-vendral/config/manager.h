// The configuration manager of one node: loads the record (from the YAML file or from a record
// decoded from JSON), keeps the node's private key, the peer table and the route list derived
// from the peers, and answers the controller, the connection manager and the daemon facade.
//
// Everything handed out is a copy or an immutable snapshot: section getters return copies,
// peer records are shared as std::shared_ptr<const PeerConfig> and replaced whole with
// AddPeerConfig, never edited in place. Any thread may call any operation at any time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/pkg/xmap/xmap.h"

namespace vendral::config {

// One route of the route list: the prefix as written in the peer's routes, the peer that
// serves it, and the metric.
struct Route {
  std::string CIDR;
  std::string PeerID;
  int Metric = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

using PeerConfigPtr = std::shared_ptr<const PeerConfig>;

// Replaces the value of private_key in DumpYAML's text.
inline constexpr std::string_view kPrivateKeyMask = "********";

// What the controller and the connection manager use of the configuration. Section getters
// return std::nullopt when nothing is loaded.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // Stores (inserts or replaces) the record under the node ID. The route list and the loaded
  // record's peers list are not changed.
  virtual base::Status AddPeerConfig(const std::string& node_id, PeerConfigPtr peer) = 0;
  // Appends a route record; the CIDR text is not parsed and duplicates are kept.
  virtual base::Status AddRoute(const std::string& cidr, const std::string& peer_id, int metric) = 0;
  // Removes the peer from the table and its routes from the route list; unknown IDs are fine.
  virtual void DeletePeerConfig(const std::string& node_id) = 0;
  // The loaded configuration as YAML with the private key masked.
  virtual base::Result<std::string> DumpYAML() const = 0;
  virtual std::map<std::string, PeerConfigPtr> GetAllPeerConfigs() const = 0;
  virtual std::vector<RouteConfig> GetLocalRoutes() const = 0;
  virtual std::optional<LogConfig> GetLogConfig() const = 0;
  virtual std::optional<NATConfig> GetNATConfig() const = 0;
  virtual std::string GetNodeID() const = 0;
  virtual base::Result<PeerConfigPtr> GetPeerConfig(const std::string& node_id) const = 0;
  virtual std::optional<PprofConfig> GetPprofConfig() const = 0;
  // A copy of the node's 64-byte Ed25519 private key.
  virtual base::Result<std::vector<uint8_t>> GetPrivateKeyBytes() const = 0;
  virtual std::optional<ProviderConfig> GetProviderConfig() const = 0;
  virtual std::optional<RelayConfig> GetRelayConfig() const = 0;
  virtual std::vector<Route> GetRoutes() const = 0;
  virtual std::optional<TUNConfig> GetTUNConfig() const = 0;
  virtual std::optional<TransportConfig> GetTransportConfig() const = 0;
  virtual std::optional<UPnPConfig> GetUPnPConfig() const = 0;
  virtual base::Status Load(const std::string& path) = 0;
  virtual base::Status Save(const std::string& path) const = 0;
};

class Manager final : public ConfigManager {
 public:
  Manager() = default;
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Status AddPeerConfig(const std::string& node_id, PeerConfigPtr peer) override;
  base::Status AddRoute(const std::string& cidr, const std::string& peer_id, int metric) override;
  void DeletePeerConfig(const std::string& node_id) override;
  base::Result<std::string> DumpYAML() const override;
  std::map<std::string, PeerConfigPtr> GetAllPeerConfigs() const override;
  std::vector<RouteConfig> GetLocalRoutes() const override;
  std::optional<LogConfig> GetLogConfig() const override;
  std::optional<NATConfig> GetNATConfig() const override;
  std::string GetNodeID() const override;
  base::Result<PeerConfigPtr> GetPeerConfig(const std::string& node_id) const override;
  std::optional<PprofConfig> GetPprofConfig() const override;
  base::Result<std::vector<uint8_t>> GetPrivateKeyBytes() const override;
  std::optional<ProviderConfig> GetProviderConfig() const override;
  std::optional<RelayConfig> GetRelayConfig() const override;
  std::vector<Route> GetRoutes() const override;
  std::optional<TUNConfig> GetTUNConfig() const override;
  std::optional<TransportConfig> GetTransportConfig() const override;
  std::optional<UPnPConfig> GetUPnPConfig() const override;

  // Loads the YAML file at `path`, creating it with defaults and a fresh key pair when it does
  // not exist, and giving it a key pair (rewriting it once) when its private_key is empty.
  base::Status Load(const std::string& path) override;
  // Loads a record held in memory (the JSON route); the caller's record is not changed and a
  // generated key pair is kept for this manager's lifetime only.
  base::Status LoadFromConfig(const Config* cfg);
  // Load again from the path of the last successful Load.
  base::Status Reload();
  // Writes the loaded record (private key included) to `path`, mode 0600.
  base::Status Save(const std::string& path) const override;
  // Replaces relay.relay_servers of the loaded record; nothing happens when none is loaded.
  void SetRelayServers(std::vector<RelayServerConfig> servers);

 private:
  // What a successful load installs, built completely before anything is replaced.
  struct Loaded {
    Config config;
    std::vector<uint8_t> key;
    std::map<std::string, PeerConfigPtr> peers;
    std::vector<Route> routes;
  };
  base::Status LoadLocked(const std::string& path);
  static base::Status ResolveKey(Config& cfg, std::vector<uint8_t>& key, bool from_file, bool& generated);
  static base::Status ValidateAndConvert(Loaded& l);
  void Install(Loaded l);

  // Loads run one at a time and do their file work outside mu_, so readers are never held up
  // by disk I/O; a load installs its result whole, or nothing when it fails.
  base::Mutex load_mu_;
  mutable base::SharedMutex mu_;        // guards config_, config_path_, routes_, private_key_
  std::optional<Config> config_ GUARDED_BY(mu_);
  std::string config_path_ GUARDED_BY(mu_);
  std::vector<Route> routes_ GUARDED_BY(mu_);
  std::vector<uint8_t> private_key_ GUARDED_BY(mu_);
  xmap::Map<PeerConfigPtr> peers_;      // its own lock-free reads; not guarded by mu_
};

// Writes `cfg` as the configuration file at `path`: parent folders are created (0755) when
// `make_dirs` is set, the file is replaced atomically and readable by its owner only (0600),
// since it holds the private key.
base::Status WriteConfigFile(const std::string& path, const Config& cfg, bool make_dirs);

}  // namespace vendral::config
