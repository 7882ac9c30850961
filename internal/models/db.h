// The handle on tamsel.db: a small pool of SQLite connections, so each statement or
// transaction has a connection of its own (one shared connection would let a transaction
// take in other tasks' statements). Each call (With, Write, Tx) waits at most one busy budget
// of 5 s in all for the locks another process holds, however many locks it takes. The file
// holds network tokens and the device's identity: it and its -wal, -shm and -journal files are
// readable by their owner only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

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

  static constexpr base::Duration kBusyBudget = std::chrono::seconds(5);
  // Replaces the busy budget of the calls that start from now on, and the clock it is measured
  // and waited on (none: the real one). Tests shorten or drive the wait with it.
  void SetBusyBudget(base::Duration budget, base::Clock* clock = nullptr);

 private:
  // A pooled connection and the end of the busy budget of the call using it.
  struct Conn {
    DB* owner;
    std::unique_ptr<SQLite::Database> db;
    base::Clock* clock = nullptr;
    base::TimePoint deadline{};
  };
  DB(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  base::Result<std::unique_ptr<Conn>> Connect();
  std::unique_ptr<Conn> Take();
  void Give(std::unique_ptr<Conn> c);
  static int OnBusy(void* conn, int count);

  static constexpr size_t kMaxConnections = 8;
  const std::string path_;
  base::Clock& clock_;
  std::atomic<int64_t> busyBudgetNs_{base::Duration(kBusyBudget).count()};
  std::atomic<base::Clock*> busyClock_{&base::Clock::Real()};
  base::Mutex writeMu_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
};

// Makes the database file at `path` (created when missing) and its -wal, -shm and -journal
// files, where they exist, readable and writable by their owner only; logs once when it had to
// take rights away from an existing file.
base::Status RestrictDatabaseFileModes(const std::string& path);

// The process-wide handle: empty until start-up publishes it (and in the probe run).
std::shared_ptr<DB> TheDB();
void PublishDB(std::shared_ptr<DB> db);

// Time stamps as the column text "2025-03-07 14:05:09.123456789+08:00" and back.
std::string TimeText(base::WallTime t);
base::Result<base::WallTime> ParseTimeText(std::string_view s);

}  // namespace pellora::models
