// The tunnel helper's local HTTP API ("http://127.0.0.1:<port>/api/v1", the address read
// from the supervisor at every call) and the executor through which the tunnel configuration
// manager applies, lists and stops tunnels.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "internal/app/vendral/log_watch.h"
#include "saascliRpc/frpc_manager.h"
#include "saascliRpc/instance_config.h"

namespace pellora::frpc {

class Manager;

// A reply of the helper judged by its `error` member first, then by its status.
base::Status decodeAPIResponse(const base::HttpResponse& resp, std::string_view op);
// The tunnels a health reply names (`{"data":{"tunnels":[ids]}}`, none when absent); its
// `error` text, a status other than 200, or a reply that is no JSON, whose error is no text or
// whose tunnels are no list of whole numbers, fail.
base::Result<std::vector<int64_t>> decodeHealthResponse(const base::HttpResponse& resp);

class Client {
 public:
  explicit Client(std::function<std::string()> base_url, base::Clock& clock = base::Clock::Real());
  // On the helper's supervisor: its BaseURL, read under its lock at every call.
  explicit Client(const Manager& manager, base::Clock& clock = base::Clock::Real());

  base::Result<std::vector<int64_t>> HealthTunnels();
  base::Status ApplyTunnel(int64_t id, const saascli::InstanceConfig& cfg);
  base::Status StopTunnel(int64_t id);
  base::Status StopAllTunnels();
  // Follows the helper's log stream until `stop` ends (the core daemon's watcher, with
  // "frpc log stream http %d"); the events go to `on_event` (level, detail) on this thread.
  void WatchLogEvents(const base::Context& stop, const vendral::LogEventFn& on_event);

  base::Clock& clock() { return clock_; }

 private:
  base::Result<base::HttpResponse> Call(base::HttpClient& http, const std::string& method, const std::string& url,
                                        std::string body = "");

  std::function<std::string()> base_url_;
  base::Clock& clock_;
  base::HttpClient healthClient_;
  base::HttpClient apiClient_;
};

class Executor : public saascli::FRPCExecutor {
 public:
  explicit Executor(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // One more apply after the helper answers its health check (within 10 s) when the first fails.
  base::Status ApplyTunnel(int64_t id, const saascli::InstanceConfig& cfg) override;
  // A failing health check reads as "nothing runs".
  base::Result<std::map<int64_t, bool>> RunningTunnels() override;
  // Failures are only logged, in "frpc_manager.log".
  void StopAll() override;
  void StopTunnel(int64_t id) override;

  base::Status waitReady(base::Duration limit);

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace pellora::frpc
