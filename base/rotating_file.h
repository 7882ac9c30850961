// Log files bounded by size, count and age: a file that would grow past its size is renamed to
// a backup named by the moment of the rotation and a new one is started; backups beyond the
// count, and those older than the age, are removed. The core daemon's log file follows its
// `max_size`, `max_backups` and `max_age`; the client's daily files split the same way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/error.h"

namespace base {

struct RotateLimits {
  int64_t max_bytes = 0;      // a write that would take the file past this starts a new one; <= 0: never
  int max_backups = 0;        // backups kept, newest first; <= 0: all
  base::Duration max_age{0};  // backups older than this go; <= 0: none for their age
};

// The limits of the log settings: sizes in megabytes (0: 100, negative: never rotated), the
// age in days (0 or less: kept whatever their age), the count as it is (0 or less: all).
RotateLimits LimitsFromSettings(int max_size_mb, int max_backups, int max_age_days);

// "<folder>/<stem>-2006-01-02T15-04-05.000<ext>", the time in UTC:
// "logs/z2evev.log" -> "logs/z2evev-2026-12-17T03-08-42.123.log".
std::string BackupPath(const std::string& path, base::WallTime t);

// The time a backup's file name ("<stem>-2006-01-02T15-04-05.000<ext>") carries; none when the
// name is no backup's.
std::optional<base::WallTime> BackupTime(std::string_view fileName);

struct Backup {
  std::string path;
  base::WallTime time;  // from the name
};
// The backups of `path` in its folder, newest first; names that do not read as one are left out.
std::vector<Backup> Backups(const std::string& path);
// Removes the backups of `path` beyond the count and those older than the age.
void RemoveOldBackups(const std::string& path, const RotateLimits& limits, base::WallTime now);

class RotatingFile {
 public:
  // Takes `fd`, open for appending on `path`. The backups already there are trimmed at once.
  RotatingFile(std::string path, int fd, RotateLimits limits, base::Clock& clock = base::Clock::Real());
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // The whole of `data` in one write(2), after a rotation when it would take a non-empty file
  // past the size: a line longer than the size still lands whole, in a file of its own.
  base::Result<size_t> Write(std::string_view data);
  base::Status Sync();
  // Closes the file ("close <path>: <why>"); later writes fail.
  base::Status Close();
  void SetLimits(const RotateLimits& limits);
  const std::string& Path() const { return path_; }

 private:
  void RotateLocked() REQUIRES(mu_);
  base::Result<size_t> WriteLocked(std::string_view data) REQUIRES_SHARED(mu_);

  const std::string path_;
  base::Clock& clock_;
  // Shared by writes (O_APPEND keeps their lines whole), taken alone to swap the file.
  base::SharedMutex mu_;
  int fd_ GUARDED_BY(mu_);
  std::atomic<int64_t> size_{0};
  base::Mutex limitsMu_;
  RotateLimits limits_ GUARDED_BY(limitsMu_);
};

}  // namespace base
