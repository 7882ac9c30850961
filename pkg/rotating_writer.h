// A log file split by local day: <baseDir>/YYYY/MM/DD/<fileName>. Every component of the
// client writes its own file through one of these. Within a day a file that reaches its size
// goes on in a new one (the full one kept beside it as "<stem>-<UTC time><ext>", the core
// daemon's backup name); the day folders older than the kept days are removed, and the oldest
// files go while the folder holds more than its total (docs/logging.md).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "pkg/writer.h"

namespace base {
class RotatingFile;
}

namespace pellora::pkg {

struct LogFolderLimits {
  int64_t fileBytes = 20LL << 20;    // one file's size before it goes on in a new one
  int64_t folderBytes = 200LL << 20;  // every day folder together
  int keepDays = 7;                   // today and the six days before it
};

// Removes from `baseDir` the day folders (YYYY/MM/DD) older than the kept days, then, while the
// rest holds more than the total, the oldest files (by modification time) but the ones being
// written (today's files that are not backups). Nothing else in `baseDir` is touched.
void SweepLogFolder(const std::string& baseDir, const LogFolderLimits& limits, base::WallTime now);

class DailyRotatingWriter : public Writer {
 public:
  DailyRotatingWriter(std::string baseDir, std::string fileName, base::Clock& clock, LogFolderLimits limits = {});
  ~DailyRotatingWriter() override;
  DailyRotatingWriter(const DailyRotatingWriter&) = delete;
  DailyRotatingWriter& operator=(const DailyRotatingWriter&) = delete;

  // Switches to today's file first (a failure writes nothing), then writes all of `b`.
  base::Result<size_t> Write(std::string_view b) override;
  // Closes the file. Until the date changes, later writes fail as writes to a closed file:
  // the owners of a closed writer forget it.
  base::Status Close();

  // The file written now ("" before the first open).
  std::string Path();

 private:
  friend base::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(std::string, std::string,
                                                                                   base::Clock&, LogFolderLimits);
  base::Status RotateLocked() REQUIRES(mu_);

  base::Mutex mu_;
  const std::string baseDir_;
  const std::string fileName_;
  base::Clock& clock_;
  const LogFolderLimits limits_;
  int64_t sinceSweep_ GUARDED_BY(mu_) = 0;  // bytes written since the folder was last swept
  std::string currentDate_ GUARDED_BY(mu_);  // "2025-03-07" of the recorded file; "" before the first open
  std::string path_ GUARDED_BY(mu_);         // the recorded file
  std::unique_ptr<::base::RotatingFile> file_ GUARDED_BY(mu_);  // none once closed
  bool hasFile_ GUARDED_BY(mu_) = false;  // a file is recorded, open or closed
  // The local day of currentDate_ as wall-clock bounds, so a write needs no calendar work
  // until the clock leaves them (or moves back).
  base::WallTime dayStart_ GUARDED_BY(mu_){};
  base::WallTime dayEnd_ GUARDED_BY(mu_){};
};

// Makes `dir` and its parents, each new folder `mode` (0755 unless said); "mkdir <path>:
// <errno text>" otherwise.
base::Status MakeDirs(const std::string& dir, mode_t mode = 0755);

// A writer whose file for today is already open, or the failure of that first open.
base::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(std::string baseDir, std::string fileName,
                                                                         base::Clock& clock = base::Clock::Real(),
                                                                         LogFolderLimits limits = {});

}  // namespace pellora::pkg
