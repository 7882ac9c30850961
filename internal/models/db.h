// The handle on tamsel.db: a small pool of SQLite connections, so each statement or
// transaction has a connection of its own (one shared connection would let a transaction
// take in other tasks' statements). Every connection waits up to 5 s for a lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::models {

class DB {
 public:
  // Opens (or creates) the file at `path`; the connection text is the plain path.
  static base::Result<std::shared_ptr<DB>> Open(const std::string& path, base::Clock& clock = base::Clock::Real());

  // Runs `fn` on a connection of its own; an SQLite failure thrown inside becomes the result.
  base::Status With(const std::function<void(SQLite::Database&)>& fn);
  // The same for a statement that writes. Writers of this process queue here, in turn,
  // instead of polling SQLite's lock: with many writers the busy handler's polling lets one
  // of them wait past any time-out while others keep winning. The busy time-out still
  // covers other processes.
  base::Status Write(const std::function<void(SQLite::Database&)>& fn);
  // A writing transaction: deferred, or immediate where `fn` reads before it writes and must
  // not lose the row it read to another writer.
  base::Status Tx(const std::function<void(SQLite::Database&)>& fn, bool immediate = false);

  const std::string& Path() const { return path_; }
  base::WallTime Now() { return clock_.WallNow(); }

 private:
  DB(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  base::Result<std::unique_ptr<SQLite::Database>> Connect();
  std::unique_ptr<SQLite::Database> Take();
  void Give(std::unique_ptr<SQLite::Database> c);

  static constexpr size_t kMaxConnections = 8;
  const std::string path_;
  base::Clock& clock_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  size_t open_ = 0;
};

// The process-wide handle: empty until start-up publishes it (and in the probe run).
std::shared_ptr<DB> TheDB();
void PublishDB(std::shared_ptr<DB> db);

// Time stamps as the column text "2025-03-07 14:05:09.123456789+08:00" and back.
std::string TimeText(base::WallTime t);
base::Result<base::WallTime> ParseTimeText(std::string_view s);

}  // namespace pellora::models
