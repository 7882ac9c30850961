// The daemon's server-sent log stream, followed for as long as the client runs.
#include <fmt/format.h>

#include "internal/app/vendral/log_watch.h"

#include <nlohmann/json.hpp>

#include "internal/app/vendral/client.h"

namespace pellora::vendral {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRetry = 3s;
constexpr size_t kMaxLine = 1 << 20;

// Runs one connection. An error return makes WatchLogStream wait before the next attempt, while
// Ok, meaning the server ended the stream, lets it reconnect at once.
base::Status StreamLogEventsOnce(const base::Context& stop, base::HttpClient& http, const LogStreamSource& src,
                                 const LogEventFn& on_event) {
  auto deliver = [&](std::string_view line) {
    // The blank belongs to the prefix, so "data:{...}" is dropped along with comments, event
    // fields and empty separator lines.
    if (!line.starts_with("data: ")) return;
    // With exceptions turned off, malformed JSON comes back as a discarded value and costs only
    // this line.
    auto ev = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) return;
    std::string level, detail;
    if (ev.contains("level") && ev["level"].is_string()) level = ev["level"].get<std::string>();
    if (ev.contains("detail") && ev["detail"].is_string()) detail = ev["detail"].get<std::string>();
    // An empty level is still passed on; only the detail is required.
    if (detail.empty()) return;
    // One bad event must not end the watcher: later core panics would go unreported.
    try {
      on_event(level, detail);
    } catch (const std::exception& e) {
      src.log->Errorf("{} 日志事件处理失败: {}", src.word, e.what());
    } catch (...) {
      src.log->Errorf("{} 日志事件处理失败", src.word);
    }
  };

  // Holds the unfinished tail of a chunk, because a line may be split across several chunks.
  std::string pending;
  bool too_long = false;
  int status = 0;
  base::HttpRequest req;
  req.url = src.base_url() + "/logs/stream";
  if (src.headers) req.headers = src.headers();
  req.headers.emplace_back("Accept", "text/event-stream");
  auto r = http.Stream(stop, req, [&](int st, std::string_view chunk) {
    status = st;
    if (st != 200) return false;
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // Measured before the carriage return is cut, so 1048576 bytes pass and one more, even a
      // '\r', ends the connection.
      if (line.size() > kMaxLine) {
        too_long = true;
        return false;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      deliver(line);
    }
    pending.erase(0, start);
    // Bounds the memory used when the server keeps sending without a line feed.
    if (pending.size() > kMaxLine) {
      too_long = true;
      return false;
    }
    return true;
  });
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail(fmt::format("{} log stream http {}", src.word, r->status));
  if (too_long) return base::Fail(fmt::format("{} log stream: line longer than 1 MiB", src.word));
  // Reached only after a clean end of stream: a last line without a line feed still counts, while
  // one cut off by a failed connection is dropped.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    deliver(line);
  }
  (void)status;
  return base::Ok();
}

}  // namespace

void WatchLogStream(const base::Context& stop, const LogStreamSource& src, const LogEventFn& on_event) {
  // No overall time-out: the stream lasts as long as the child runs.
  base::HttpClient http({.timeout = base::Duration::zero()});
  while (!stop.Done()) {
    if (auto st = StreamLogEventsOnce(stop, http, src, on_event); !st) {
      if (!src.clock->Sleep(stop, kRetry)) return;
    }
  }
}

void Client::WatchLogEvents(const base::Context& stop, const LogEventFn& on_event) {
  // The lambda captures this and runs at each attempt, so the client must outlive this blocking
  // call.
  WatchLogStream(stop,
                 {.word = "vendral", .base_url = base_url_, .headers = [this] { return Headers(); }, .log = &CoreLogger(),
                  .clock = &clock_},
                 on_event);
}

}  // namespace pellora::vendral
