// The client's daily rotating log files (pkg::DailyRotatingWriter), as the supervisors and the
// control client open them.
// Every file they write (manager log, a child's output, the call log) goes through this one
// opening point, so they rotate like every other log file of the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::vendral {

// One open log file; Write appends whole pieces (callers serialise their own lines).
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
  virtual base::Status Close() = 0;
};

// Opens the daily file `name` below the logs folder `dir`.
base::Result<std::unique_ptr<LogFile>> OpenDailyLog(const std::string& dir, const std::string& name);

}  // namespace pellora::vendral
