// The registry owns every transfer task: a table in memory, one JSON file per task on disk.
// Every task handed out is a copy; one lock guards the table and every save.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::task {

class Registry {
 public:
  // Loads every "<id>.json" of `dir` (made when missing). Unreadable or malformed files, and
  // files whose id is no safe ID, are skipped and left on disk.
  static base::Result<std::unique_ptr<Registry>> New(const std::string& dir,
                                                      base::Clock& clock = base::Clock::Real());

  // Fills in ID, chunk size and count, done list and times from the template and stores it.
  base::Result<Task> Create(Task tmpl);
  // What Create refuses (invalid task) before anything is written; fills in the defaults and
  // the chunk count.
  static base::Status Check(Task& tmpl);
  std::optional<Task> Get(const std::string& id);
  base::Result<Task> Update(const std::string& id, const std::function<void(Task&)>& change);
  // Adds a chunk to the done list (no change and no write when it is there already).
  base::Result<Task> MarkChunk(const std::string& id, int index, int64_t bytes);
  base::Status Delete(const std::string& id);
  // Tasks matching both filters (empty matches all), oldest first, ties by ID.
  std::vector<Task> List(const std::string& kind, const std::string& state);

  const std::string& Dir() const { return dir_; }

 private:
  Registry(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  base::Status SaveLocked(const Task& t, bool sync);

  const std::string dir_;
  base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace netdisk::task
