// The daemon's server-sent log stream, followed for as long as the client runs.
#include <fmt/format.h>

#include "internal/app/vendral/client.h"
#include "internal/app/vendral/manager_log.h"

namespace pellora::vendral {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRetry = 3s;
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

void Client::WatchLogEvents(const base::Context& stop,
                            const std::function<void(const std::string&, const std::string&)>& on_event) {
  // No overall time-out: the stream lasts as long as the daemon runs.
  base::HttpClient http({.timeout = base::Duration::zero()});
  while (!stop.Done()) {
    if (auto st = StreamLogEventsOnce(stop, http, on_event); !st) {
      if (!clock_.Sleep(stop, kRetry)) return;
    }
  }
}

base::Status Client::StreamLogEventsOnce(const base::Context& stop, base::HttpClient& http,
                                         const std::function<void(const std::string&, const std::string&)>& on_event) {
  auto deliver = [&](std::string_view line) {
    if (!line.starts_with("data: ")) return;
    auto ev = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) return;
    std::string level, detail;
    if (ev.contains("level") && ev["level"].is_string()) level = ev["level"].get<std::string>();
    if (ev.contains("detail") && ev["detail"].is_string()) detail = ev["detail"].get<std::string>();
    if (detail.empty()) return;
    // One bad event must not end the watcher: later core panics would go unreported.
    try {
      on_event(level, detail);
    } catch (const std::exception& e) {
      CoreLogger().Errorf("vendral 日志事件处理失败: {}", e.what());
    } catch (...) {
      CoreLogger().Error("vendral 日志事件处理失败");
    }
  };

  std::string pending;
  bool too_long = false;
  int status = 0;
  base::HttpRequest req;
  req.url = base_url_() + "/logs/stream";
  req.headers.emplace_back("Accept", "text/event-stream");
  auto r = http.Stream(stop, req, [&](int st, std::string_view chunk) {
    status = st;
    if (st != 200) return false;
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() > kMaxLine) {
        too_long = true;
        return false;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      deliver(line);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      too_long = true;
      return false;
    }
    return true;
  });
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(fmt::format("vendral log stream http {}", r->status));
  if (too_long) return base::Fail("vendral log stream: line longer than 1 MiB");
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    deliver(line);
  }
  (void)status;
  return base::Ok();
}

}  // namespace pellora::vendral
