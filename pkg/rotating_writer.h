// A log file split by local day: <baseDir>/YYYY/MM/DD/<fileName>. Every component of the
// client writes its own file through one of these.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "pkg/writer.h"

namespace pellora::pkg {

class DailyRotatingWriter : public Writer {
 public:
  DailyRotatingWriter(std::string baseDir, std::string fileName, base::Clock& clock);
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
                                                                                   base::Clock&);
  base::Status RotateLocked();

  std::mutex mu_;
  const std::string baseDir_;
  const std::string fileName_;
  base::Clock& clock_;
  std::string currentDate_;  // "2025-03-07" of the recorded file; "" before the first open
  std::string path_;         // the recorded file
  int fd_ = -1;
  bool hasFile_ = false;  // a file is recorded, open or closed
  // The local day of currentDate_ as wall-clock bounds, so a write needs no calendar work
  // until the clock leaves them (or moves back).
  base::WallTime dayStart_{};
  base::WallTime dayEnd_{};
};

// Makes `dir` and its parents, each new folder `mode` (0755 unless said); "mkdir <path>:
// <errno text>" otherwise.
base::Status MakeDirs(const std::string& dir, mode_t mode = 0755);

// A writer whose file for today is already open, or the failure of that first open.
base::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(std::string baseDir, std::string fileName,
                                                                         base::Clock& clock = base::Clock::Real());

}  // namespace pellora::pkg
