// The children's server-sent log streams ("<base>/logs/stream"): the core daemon's and the
// tunnel helper's are followed by this one watcher, told apart by their word and log.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_client.h"
#include "internal/app/vendral/manager_log.h"

namespace pellora::vendral {

using LogEventFn = std::function<void(const std::string& level, const std::string& detail)>;

struct LogStreamSource {
  std::string word;                        // "vendral", "frpc": in "<word> log stream http %d"
  std::function<std::string()> base_url;   // read at every connection attempt
  std::function<base::HttpHeaders()> headers = nullptr;  // lines each attempt carries (its token)
  ManagerLog* log = nullptr;               // where a throwing callback is logged
  base::Clock* clock = nullptr;            // the 3 s wait after a failed attempt
};

// Follows the stream until `stop` ends, calling `on_event` (level, detail) on this thread for
// each "data: " line with a non-empty detail. A failed or refused attempt is retried after
// 3 s; a stream the child closed is reopened at once; a callback that throws is logged and
// watching goes on.
void WatchLogStream(const base::Context& stop, const LogStreamSource& src, const LogEventFn& on_event);

}  // namespace pellora::vendral
