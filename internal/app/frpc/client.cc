/*
 * Talks to the frpc helper over HTTP and turns its answers into results. Client sends its tunnel
 * and health requests through Call and hands the response to one of two decoders, which differ in
 * how they weigh status and body. Executor sits on top: it retries a failed apply once the helper
 * answers its health check, and turns failed stops into log lines. The base address is asked for
 * again on each of these requests, so a changed address is picked up.
 */
#include "internal/app/frpc/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/app/frpc/manager.h"

namespace pellora::frpc {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

}  // namespace

// The body's error text outranks the status: 200 with {"error":"busy"} fails with "busy" after the
// operation's name. 500 with a body that is not JSON fails as "http 500", and 200 with such a body
// is success.
base::Status decodeAPIResponse(const base::HttpResponse& resp, std::string_view op) {
  auto body = json::parse(resp.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string() && !it->get<std::string>().empty())
      return base::Fail(fmt::format("{}: {}", op, it->get<std::string>()));
  }
  if (resp.status == 200) return base::Ok();
  return base::Fail(fmt::format("{}: http {}", op, resp.status));
}

Client::Client(std::function<std::string()> base_url, base::Clock& clock)
    : base_url_(std::move(base_url)), clock_(clock), healthClient_({.timeout = 2s}), apiClient_({.timeout = 30s}) {}

// The lambda keeps a reference, so the Manager must outlive this Client.
Client::Client(const Manager& manager, base::Clock& clock)
    : Client([&manager] { return manager.BaseURL(); }, clock) {}

base::Result<base::HttpResponse> Client::Call(base::HttpClient& http, const std::string& method,
                                              const std::string& url, std::string body) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  // No connection is kept: a helper that was restarted must not see an old one.
  req.headers.emplace_back("Connection", "close");
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return http.Do(base::Background(), req);
}

base::Result<std::vector<int64_t>> decodeHealthResponse(const base::HttpResponse& resp) {
  // Status comes first here, unlike in decodeAPIResponse: an error text in a non-200 body is not
  // read.
  if (resp.status != 200) return base::Fail(fmt::format("frpc health returned status {}", resp.status));
  auto malformed = [](std::string_view why) { return base::Fail(fmt::format("解析 frpc health 响应失败: {}", why)); };
  auto body = json::parse(resp.body, nullptr, false);
  if (body.is_discarded()) return malformed("不是有效的 JSON");
  if (!body.is_object()) return std::vector<int64_t>{};
  std::string err;
  if (auto e = body.find("error"); e != body.end() && !e->is_null()) {
    if (!e->is_string()) return malformed("error 不是字符串");
    err = e->get<std::string>();
  }
  if (!err.empty()) return base::Fail(fmt::format("frpc health: {}", err));
  std::vector<int64_t> ids;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return ids;
  auto tunnels = data->find("tunnels");
  if (tunnels == data->end() || tunnels->is_null()) return ids;
  // A tunnel ID is a whole number of int64's range: 1.5, 1e300 or 2^64-1 are no ID.
  if (!tunnels->is_array()) return malformed("tunnels 不是整数列表");
  for (const auto& id : *tunnels) {
    // The parser stores non-negative whole numbers as unsigned, so 42 passes both tests while
    // 9223372036854775808, one above INT64_MAX, is refused instead of wrapping to a negative ID.
    // One bad entry fails the whole list.
    if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(INT64_MAX)))
      return malformed("tunnels 不是整数列表");
    ids.push_back(id.get<int64_t>());
  }
  return ids;
}

base::Result<std::vector<int64_t>> Client::HealthTunnels() {
  auto resp = Call(healthClient_, "GET", base_url_() + "/health");
  if (!resp) return base::Fail(base::Wrap(resp.error(), "frpc health check failed"));
  return decodeHealthResponse(*resp);
}

base::Status Client::ApplyTunnel(int64_t id, const saascli::InstanceConfig& cfg) {
  std::string body;
  try {
    body = saascli::ToJSON(cfg).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("marshal frpc config: {}", e.what()));
  }
  auto resp = Call(apiClient_, "PUT", fmt::format("{}/tunnels/{}", base_url_(), id), std::move(body));
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "apply tunnel {}", id));
  return decodeAPIResponse(*resp, "apply tunnel");
}

base::Status Client::StopTunnel(int64_t id) {
  auto resp = Call(apiClient_, "DELETE", fmt::format("{}/tunnels/{}", base_url_(), id));
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "stop tunnel {}", id));
  return decodeAPIResponse(*resp, "stop tunnel");
}

base::Status Client::StopAllTunnels() {
  auto resp = Call(apiClient_, "DELETE", base_url_() + "/tunnels");
  if (!resp) return base::Fail(resp.error());
  return decodeAPIResponse(*resp, "stop all tunnels");
}

void Client::WatchLogEvents(const base::Context& stop, const vendral::LogEventFn& on_event) {
  vendral::WatchLogStream(stop, {.word = "frpc", .base_url = base_url_, .log = &FrpcLogger(), .clock = &clock_},
                          on_event);
}

base::Status Executor::ApplyTunnel(int64_t id, const saascli::InstanceConfig& cfg) {
  auto first = client_->ApplyTunnel(id, cfg);
  if (first) return first;
  // A refusal from a running helper gets here too: the first probe succeeds and the same PUT is
  // sent once more. If the helper stays silent, the caller gets the first error, not the wait's.
  if (!waitReady(10s)) return first;
  return client_->ApplyTunnel(id, cfg);
}

base::Result<std::map<int64_t, bool>> Executor::RunningTunnels() {
  std::map<int64_t, bool> out;
  auto ids = client_->HealthTunnels();
  // A failed health check gives an empty map, not an error, so an unreachable helper looks like
  // one without tunnels.
  if (!ids) return out;
  for (int64_t id : *ids) out[id] = true;
  return out;
}

void Executor::StopTunnel(int64_t id) {
  if (auto st = client_->StopTunnel(id); !st) FrpcLogger().Errorf("stop frpc tunnel {}: {}", id, st.error().What());
}

void Executor::StopAll() {
  if (auto st = client_->StopAllTunnels(); !st) FrpcLogger().Errorf("stop all frpc tunnels: {}", st.error().What());
}

base::Status Executor::waitReady(base::Duration limit) {
  base::Clock& clock = client_->clock();
  const auto deadline = clock.Now() + limit;
  // The limit is tested before each probe, so the last one may run past it: started at 9.9s, it
  // can take up to its own 2s time-out more. A limit of zero probes nothing.
  while (clock.Now() < deadline) {
    if (client_->HealthTunnels()) return base::Ok();
    (void)clock.Sleep(base::Background(), 300ms);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A limit of 10000 ms is shown as 10s, one of 1500 ms as 1500ms.
  const std::string shown = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return base::Fail(fmt::format("frpc 子进程未在 {} 内就绪", shown));
}

}  // namespace pellora::frpc
