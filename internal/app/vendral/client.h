// The core daemon's control client: every call of its local HTTP API under "/api/v1", the
// reply envelope, one line per call in "vendral_api.log" (private keys masked), and the
// daemon's server-sent log stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "internal/app/vendral/daily_log.h"
#include "internal/app/vendral/log_watch.h"

namespace pellora::vendral {

class Supervisor;

struct RouteInput {
  std::string cidr;
  int metric = 0;
};

struct PeerRouteConfig {
  std::string id;
  std::vector<std::string> addresses;
  bool can_relay = false;
  std::vector<std::string> relay_addrs;
  std::vector<RouteInput> routes;
};

struct DeviceInfo {
  std::string name;
  std::vector<std::string> addresses;
};

struct PeerStatus {
  std::string status;
  std::string best_addr;
  std::vector<std::string> active_addrs;
};

struct RuntimeStatus {
  std::string state;
  int64_t configured_peers = 0;
  int64_t connected_peers = 0;
  std::optional<std::string> last_error;
};

class Client {
 public:
  // Calls go to the address `base_url` gives at call time ("http://127.0.0.1:<port>/api/v1").
  Client(std::function<std::string()> base_url, std::string log_dir, base::Clock& clock = base::Clock::Real());
  // Calls carry "Authorization: Bearer <token>" with what `token` gives (nothing when empty).
  Client(std::function<std::string()> base_url, std::function<std::string()> token, std::string log_dir,
         base::Clock& clock = base::Clock::Real());
  // On a supervisor: its BaseURL, read under its lock at every call, and its token.
  static std::unique_ptr<Client> NewClient(const Supervisor& manager, std::string log_dir);
  ~Client();

  // Closes the call log; later calls are no longer logged.
  void Close();

  base::Status Health();
  base::Status HealthWithTimeout(base::Duration timeout);

  base::Result<uint64_t> CreateDaemon(const nlohmann::json& config);
  base::Status CloseDaemon(uint64_t handle);
  base::Result<std::string> GetLocalID(uint64_t handle);
  base::Result<DeviceInfo> GetDeviceInfo(uint64_t handle);
  base::Result<PeerStatus> GetPeerStatus(uint64_t handle, const std::string& peer_id);
  base::Status SetPeerRoutes(uint64_t handle, const std::string& peer_id, const std::vector<RouteInput>& routes);
  base::Status DeletePeerRoutes(uint64_t handle, const std::string& peer_id);
  base::Status SetBatchPeerRoutes(uint64_t handle, const std::map<std::string, std::vector<RouteInput>>& peers);
  base::Status SetRelayList(uint64_t handle, const std::vector<std::string>& relays);
  base::Result<uint64_t> CreateDaemonWithOptions(const std::string& config_path, const nlohmann::json& options);
  base::Result<RuntimeStatus> GetRuntimeState(uint64_t handle);
  base::Result<std::string> GetPeerState(uint64_t handle, const std::string& peer_id);
  base::Result<std::vector<std::string>> ListConnections(uint64_t handle);
  base::Result<std::vector<PeerRouteConfig>> GetPeerRoutes(uint64_t handle);
  base::Result<int64_t> Ping(uint64_t handle, const std::string& peer_id, int64_t timeout_ms);

  // Follows the daemon's log stream until `stop` ends, calling `on_event` (level, detail)
  // for each event on this thread. A failed or refused connection is retried after 3 s; a
  // stream the daemon closed is reopened at once. A callback that throws is logged in the
  // manager log and watching goes on.
  void WatchLogEvents(const base::Context& stop,
                      const std::function<void(const std::string& level, const std::string& detail)>& on_event);

 private:
  base::Result<std::string> DoRequest(const std::string& method, const std::string& endpoint,
                                      const nlohmann::json* body);
  base::Status HealthOn(base::HttpClient& http, bool explain_old);
  void WriteCallLine(const std::string& method, const std::string& endpoint, base::Duration took,
                     const std::string& req, const std::string& resp, const std::string& err);
  void InitLogFile();

  // The header lines every call carries.
  base::HttpHeaders Headers() const;

  std::function<std::string()> base_url_;
  std::function<std::string()> token_;
  base::HttpClient http_;
  base::Clock& clock_;
  std::string log_dir_;
  base::Mutex log_mu_;
  std::unique_ptr<LogFile> log_file_ GUARDED_BY(log_mu_);
};

// The peer ID as one path segment: base58 IDs stay unchanged, anything else that could end
// the segment or reach another route ("/", "?", "%", ".") is percent-escaped.
std::string PathSegment(std::string_view s);

// `body` with the value of every member named "private_key", at any depth, masked.
nlohmann::json MaskSecrets(nlohmann::json body);

}  // namespace pellora::vendral
