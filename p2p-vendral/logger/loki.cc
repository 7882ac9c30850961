/*
 * Collects log entries in memory and pushes them in batches, as JSON over HTTP, to a Loki service.
 * LokiOutput encodes an entry and Add queues it under mu_; a worker task takes batches off the
 * queue and sends them with the lock released, so logging does not wait for the network. A second
 * task sets a flag after each batch_wait so that small batches leave too. NewLokiCore builds and
 * starts the client, and the stop function it returns drains the queue.
 */
#include "p2p-vendral/logger/loki.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace vendral::logger {

namespace {
constexpr int kDefaultBatchSize = 100;
constexpr auto kDefaultBatchWait = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
}  // namespace

// Handles partial writes by sending the remainder and retries after a signal. On another error the
// rest of the text is dropped silently.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// cap_ is computed before the body fills in defaults, so it sees the raw batch_size; max(..., 1)
// keeps a negative one from becoming a huge size_t. A batch_size of 500 gives 5000, unless
// kMinPendingCap is larger.
LokiClient::LokiClient(Options opts)
    : opts_(std::move(opts)),
      cap_(std::max(kMinPendingCap, static_cast<size_t>(std::max(opts_.batch_size, 1)) * 10)),
      // The reply is never read: a small cap keeps a confused service from filling memory.
      http_({.timeout = kRequestTimeout, .max_body = 4096}) {
  if (opts_.batch_size <= 0) opts_.batch_size = kDefaultBatchSize;
  if (opts_.batch_wait <= base::Duration::zero()) opts_.batch_wait = kDefaultBatchWait;
  if (!opts_.clock) opts_.clock = &base::Clock::Real();
  if (!opts_.diag) opts_.diag = WriteStderr;
}

LokiClient::~LokiClient() { Stop(); }

// Does nothing on a second call or after Stop: stopping_ is not reset, so a stopped client cannot
// be restarted.
void LokiClient::Start() {
  base::MutexLock lk(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  tasks_.Go([this] { Worker(); });
  tasks_.Go([this] { Ticker(); });
}

void LokiClient::Stop() {
  base::CancelFunc cancel;
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    cancel = cancel_;
  }
  cv_.notify_all();
  if (cancel) cancel();
  tasks_.Wait();
}

void LokiClient::Add(base::WallTime t, std::string line, std::string level) {
  bool wake;
  {
    base::MutexLock lk(mu_);
    if (stopping_) return;
    // At the cap the oldest entry makes room for the new one, and the count is reported with the
    // next push.
    if (entries_.size() >= cap_) {
      entries_.pop_front();
      dropped_++;
    }
    entries_.push_back(Entry{t, std::move(line), std::move(level)});
    wake = entries_.size() >= static_cast<size_t>(opts_.batch_size);
  }
  if (wake) cv_.notify_all();
}

void LokiClient::Flush() {
  base::MutexLock lk(mu_);
  if (!started_ || worker_done_) return;
  // Takes a numbered ticket: if this is request 5, the wait ends once flush_done_ reaches 5 or the
  // worker has ended.
  uint64_t req = ++flush_asked_;
  cv_.notify_all();
  while (flush_done_ < req && !worker_done_) cv_.Wait(mu_);
}

void LokiClient::Ticker() {
  while (opts_.clock->Sleep(ctx_, opts_.batch_wait)) {
    {
      base::MutexLock lk(mu_);
      tick_ = true;
    }
    cv_.notify_all();
  }
}

void LokiClient::Worker() {
  const auto batch_size = static_cast<size_t>(opts_.batch_size);
  base::ReleasableLock lk(mu_);
  for (;;) {
    while (!stopping_ && !tick_ && flush_asked_ <= flush_done_ && entries_.size() < batch_size) cv_.Wait(mu_);
    bool take_all = stopping_ || tick_ || flush_asked_ > flush_done_;
    if (!take_all) {
      // A full batch: exactly batch_size entries, the oldest first.
      std::deque<Entry> batch(std::make_move_iterator(entries_.begin()),
                              std::make_move_iterator(entries_.begin() + static_cast<ptrdiff_t>(batch_size)));
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(batch_size));
      uint64_t dropped = std::exchange(dropped_, 0);
      lk.Unlock();
      Push(std::move(batch), dropped);
      lk.Lock();
      continue;
    }
    // Read before the lock is released: a Flush arriving during the push gets a higher number and
    // is served by another round, which also takes its entries.
    uint64_t asked = flush_asked_;
    tick_ = false;
    std::deque<Entry> batch = std::move(entries_);
    entries_.clear();
    uint64_t dropped = std::exchange(dropped_, 0);
    // If Stop comes during the push, this copy is still false and the loop runs once more. Add
    // refuses entries once stopping_ is set, so that last round empties the queue.
    bool stop = stopping_;
    lk.Unlock();
    if (!batch.empty() || dropped) Push(std::move(batch), dropped);
    lk.Lock();
    flush_done_ = asked;
    cv_.notify_all();
    if (stop) break;
  }
  worker_done_ = true;
  cv_.notify_all();
}

void LokiClient::Push(std::deque<Entry> batch, uint64_t dropped) {
  if (dropped) opts_.diag(fmt::format("loki: dropped {} entries: push queue full\n", dropped));
  if (batch.empty()) return;
  // One stream per level, entries in arrival order within each.
  std::vector<std::pair<std::string, nlohmann::json>> streams;
  // Levels info, warn, info give two streams, with the first and third entries together under
  // info.
  for (auto& e : batch) {
    auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.first == e.level; });
    if (it == streams.end()) {
      streams.emplace_back(e.level, nlohmann::json::array());
      it = streams.end() - 1;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
    it->second.push_back(nlohmann::json::array({std::to_string(ns), std::move(e.line)}));
  }
  std::string body;
  try {
    nlohmann::json req;
    auto& out = req["streams"] = nlohmann::json::array();
    for (auto& [level, values] : streams) {
      nlohmann::json labels(opts_.labels);
      // Set last, so it replaces a configured label of the same name.
      labels["level"] = level;
      out.push_back({{"stream", std::move(labels)}, {"values", std::move(values)}});
    }
    body = req.dump();
  } catch (const std::exception& ex) {
    opts_.diag(fmt::format("loki: marshal error: {}\n", ex.what()));
    return;
  }
  // Uses a background context, so the cancel in Stop does not abort the final push;
  // kRequestTimeout limits it instead. A failed batch is reported and not retried.
  auto resp = http_.PostJSON(base::Background(), opts_.url + "/loki/api/v1/push", std::move(body));
  if (!resp) {
    opts_.diag(fmt::format("loki: push error: {}\n", resp.error()));
    return;
  }
  if (resp->status < 200 || resp->status > 299) opts_.diag(fmt::format("loki: unexpected status: {}\n", resp->status));
}

void LokiOutput::Write(const detail::Entry& e) {
  // Pushed lines are JSON lines whatever layout the other outputs use.
  std::string line;
  line.reserve(256);
  detail::EncodeJSON(line, e);
  client_->Add(e.time, std::move(line), std::string(LevelName(e.level)));
}

LokiCore NewLokiCore(bool enabled, const std::string& url, const std::map<std::string, std::string>* labels,
                     int batch_size, int batch_wait, const std::string& node_id, base::Clock& clock, DiagWriter diag) {
  LokiCore core{nullptr, [] {}};
  if (!enabled || url.empty()) return core;
  LokiClient::Options o;
  o.url = url;
  // A null map selects the default label, while an empty map stays empty.
  o.labels = labels ? *labels : std::map<std::string, std::string>{{"app", "z2evev"}};
  if (!node_id.empty()) o.labels["node_id"] = node_id;
  o.batch_size = batch_size;
  // Zero or less is passed on as zero, which the constructor turns into kDefaultBatchWait.
  o.batch_wait = batch_wait > 0 ? base::Duration(std::chrono::seconds(batch_wait)) : base::Duration::zero();
  o.clock = &clock;
  o.diag = diag ? std::move(diag) : DiagWriter(WriteStderr);
  std::string shown;
  for (const auto& [k, v] : o.labels) shown += (shown.empty() ? "" : " ") + k + ":" + v;
  o.diag(fmt::format("loki: url={}, labels=map[{}]\n", url, shown));
  auto client = std::make_shared<LokiClient>(std::move(o));
  client->Start();
  core.output = std::make_shared<LokiOutput>(client);
  core.stop = [client] { client->Stop(); };
  return core;
}

}  // namespace vendral::logger
