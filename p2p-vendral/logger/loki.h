// Push of log entries to a Loki service: every entry that passes the threshold is also
// collected, as its JSON line, and POSTed in batches to <url>/loki/api/v1/push, one stream
// per level.
//
// Pushing runs on the client's own task, never on the thread that logs: a slow or dead
// service must not stall the packet path. A full batch wakes that task at once; the rest
// goes with the next tick of `batch_wait`. Stop pushes what is still pending before it
// returns. Failures cost the batch and one line on standard error; logging never sees them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/logger/core.h"

namespace vendral::logger {

// Where the client's diagnostics ("loki: push error: ...") go; standard error by default.
using DiagWriter = std::function<void(std::string_view)>;
void WriteStderr(std::string_view text);

class LokiClient {
 public:
  struct Options {
    std::string url;
    std::map<std::string, std::string> labels;
    int batch_size = 100;
    base::Duration batch_wait = std::chrono::seconds(5);
    base::Clock* clock = &base::Clock::Real();
    DiagWriter diag = WriteStderr;
  };
  // Pending entries kept while the service is slower than the log; beyond that the oldest
  // entries are dropped and the loss is reported with the next push.
  static constexpr size_t kMinPendingCap = 10000;

  explicit LokiClient(Options opts);
  ~LokiClient();

  void Start();
  // Pushes what is pending, ends the tasks and waits for them. Idempotent.
  void Stop();
  // Queues one entry; never blocks on the network.
  void Add(base::WallTime t, std::string line, std::string level);
  // Pushes everything pending now and waits until that push is done.
  void Flush();

  const std::map<std::string, std::string>& Labels() const { return opts_.labels; }
  int BatchSize() const { return opts_.batch_size; }
  base::Duration BatchWait() const { return opts_.batch_wait; }

 private:
  struct Entry {
    base::WallTime time;
    std::string line;
    std::string level;
  };
  void Worker();
  void Ticker();
  void Push(std::deque<Entry> batch, uint64_t dropped);

  Options opts_;
  size_t cap_;
  base::HttpClient http_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool tick_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  bool worker_done_ = false;
  uint64_t flush_asked_ GUARDED_BY(mu_) = 0, flush_done_ GUARDED_BY(mu_) = 0;
  base::CancelFunc cancel_;
  base::Context ctx_;
  base::TaskGroup tasks_;
};

// The output that feeds one client with the JSON line of each entry.
class LokiOutput : public detail::Output {
 public:
  explicit LokiOutput(std::shared_ptr<LokiClient> c) : client_(std::move(c)) {}
  void Write(const detail::Entry& e) override;
  void Sync() override { client_->Flush(); }
  const std::shared_ptr<LokiClient>& Client() const { return client_; }

 private:
  std::shared_ptr<LokiClient> client_;
};

struct LokiCore {
  std::shared_ptr<detail::Output> output;  // null when pushing is off
  std::function<void()> stop;              // never null
};

// Builds and starts the push client, or nothing when not enabled or the URL is empty.
// `labels` null means none configured ({"app": "z2evev"}); a given empty map stays empty.
// A non-empty `node_id` becomes the label "node_id". Batch size and wait (seconds) of 0 or
// less mean 100 entries and 5 s. Prints "loki: url=..., labels=map[...]" to `diag`.
LokiCore NewLokiCore(bool enabled, const std::string& url, const std::map<std::string, std::string>* labels,
                     int batch_size, int batch_wait, const std::string& node_id, base::Clock& clock = base::Clock::Real(),
                     DiagWriter diag = WriteStderr);

}  // namespace vendral::logger
