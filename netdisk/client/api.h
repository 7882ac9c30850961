// The disk's HTTP API as a client speaks it: one call per route, JSON in and out, and the
// client's error value for a refused request. The transfers in transfer.h are built on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http_client.h"
#include "netdisk/internal/names/timetext.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::client {

using Time = names::Time;
using Task = task::Task;  // the disk lists its tasks in exactly its own record form

extern const base::Error ErrSourceChanged;  // "netdisk client: source changed"
extern const base::Error ErrTaskInactive;   // "netdisk client: task inactive"

// A request the disk answered with a status other than 2xx.
struct Error {
  int status = 0;
  std::string message;  // the disk's `error`, or the status line's text
  std::string action;
  std::string state;
  std::vector<int> missing;

  // "netdisk client: <message> (HTTP <status>)"
  std::string Text() const;
  nlohmann::ordered_json ToJSON() const;
  // 409 with state "gone" matches ErrSourceChanged; 409 with "queued" or "paused" ErrTaskInactive.
  bool Matches(const base::Error& sentinel) const;
  // As a base error: the text above, wrapping the sentinel it matches, so Is() finds it.
  base::Error AsBase() const;
};

// A failed call: what went wrong, plus the disk's refusal when there was one.
struct Failure {
  base::Error err;
  std::optional<Error> refused;
};
template <class T>
using Reply = std::expected<T, Failure>;

struct Entry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  Time modTime = names::kZeroTime;
};

struct Progress {
  std::string taskId, state, name, dir, path;
  int64_t size = 0, chunkSize = 0;
  int totalChunks = 0, receivedChunks = 0;
  int64_t receivedBytes = 0;
  double percent = 0;
  Time updatedAt = names::kZeroTime;
};

// White space trimmed; without "://" "http://" goes in front (a trailing slash stays), with it
// trailing slashes go.
std::string NormalizeBase(std::string_view base);

// The process-wide HTTP client every transfer shares: connect in 15 s, keep-alive probes every
// 30 s, up to 100 idle connections closed after 90 s idle, reply headers within 60 s of the
// request, no overall limit, the proxy from the environment (never for loopback targets).
base::HttpClient& SharedHttp();

Reply<std::vector<Task>> Tasks(const std::string& base, const std::string& kind, const std::string& state);
Reply<Progress> UploadInit(const std::string& base, const std::string& name, const std::string& dir, int64_t size,
                           int64_t chunk_size);
Reply<Progress> UploadChunk(const std::string& base, const std::string& task_id, int index, std::string bytes);
Reply<std::pair<Progress, std::vector<int>>> UploadStatus(const std::string& base, const std::string& task_id);
Reply<std::string> UploadComplete(const std::string& base, const std::string& task_id, const std::string& sha256_hex,
                                  bool overwrite);
Reply<Entry> FileMeta(const std::string& base, const std::string& path);
Reply<Progress> DownloadInit(const std::string& base, const std::string& path, int64_t chunk_size);
// The whole chunk; `want` caps the reply (a longer one fails, it is never cut to size).
Reply<std::string> DownloadChunk(const std::string& base, const std::string& task_id, int index, int64_t want);
Reply<void> ResumeTask(const std::string& base, const std::string& task_id);
Reply<void> CancelTask(const std::string& base, const std::string& task_id);
Reply<void> AbortUpload(const std::string& base, const std::string& task_id);
Reply<void> DownloadComplete(const std::string& base, const std::string& task_id);

}  // namespace netdisk::client
