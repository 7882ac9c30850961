#include "pkg/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"

namespace pellora::pkg {

namespace {

struct Day {
  std::string date;  // "2025-03-07"
  std::string dir;   // "2025/03/07"
  base::WallTime start;
  base::WallTime end;
};

// The local day holding `t`. Its bounds come from mktime, so a day of 23 or 25 hours (a
// daylight-saving switch) ends where the calendar says.
Day LocalDay(base::WallTime t) {
  std::time_t secs = base::WallClock::to_time_t(t);
  if (base::WallClock::from_time_t(secs) > t) secs--;  // to_time_t may round up
  std::tm tm = base::LocalTime(secs);
  Day d;
  d.date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  d.dir = fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::tm start = tm;
  start.tm_hour = start.tm_min = start.tm_sec = 0;
  start.tm_isdst = -1;
  std::tm next = start;
  next.tm_mday++;
  d.start = base::WallClock::from_time_t(base::MakeLocalTime(&start));
  d.end = base::WallClock::from_time_t(base::MakeLocalTime(&next));
  return d;
}

}  // namespace

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return base::Fail(base::Error::FromErrno(err, fmt::format("mkdir {}: {}", cur, base::ErrnoText(err))));
  }
  return base::Ok();
}

DailyRotatingWriter::DailyRotatingWriter(std::string baseDir, std::string fileName, base::Clock& clock)
    : baseDir_(std::move(baseDir)), fileName_(std::move(fileName)), clock_(clock) {}

DailyRotatingWriter::~DailyRotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status DailyRotatingWriter::RotateLocked() {
  base::WallTime now = clock_.WallNow();
  if (hasFile_ && now >= dayStart_ && now < dayEnd_) return base::Ok();
  Day today = LocalDay(now);
  if (hasFile_ && today.date == currentDate_) {
    dayStart_ = today.start;
    dayEnd_ = today.end;
    return base::Ok();
  }
  if (fd_ >= 0) {
    ::close(fd_);  // a failure to close the old day's file changes nothing for the new one
    fd_ = -1;
  }
  std::string dir = fmt::format("{}/{}", baseDir_, today.dir);
  // The lines carry peer IDs, addresses, routes and call bodies: the files are the user's
  // alone, in folders only the user can list (older ones, made 0644 in 0755, are closed too;
  // the folders from the log folder down are the writer's own).
  if (auto st = MakeDirs(dir, 0700); !st) {
    return base::Fail(base::Error::WithCause(fmt::format("创建日志目录失败 {}: {}", dir, st.error().What()), st.error()));
  }
  for (std::string at = dir;; at = at.substr(0, at.rfind('/'))) {
    (void)::chmod(at.c_str(), 0700);
    if (at.size() <= baseDir_.size() || at.rfind('/') == std::string::npos) break;
  }
  std::string path = fmt::format("{}/{}", dir, fileName_);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  if (fd < 0) {
    int err = errno;
    base::Error cause = base::Error::FromErrno(err, fmt::format("open {}: {}", path, base::ErrnoText(err)));
    // currentDate_ stays, so the next write tries again.
    return base::Fail(base::Error::WithCause(fmt::format("打开日志文件失败 {}: {}", path, cause.What()), cause));
  }
  fd_ = fd;
  path_ = std::move(path);
  hasFile_ = true;
  currentDate_ = std::move(today.date);
  dayStart_ = today.start;
  dayEnd_ = today.end;
  return base::Ok();
}

base::Result<size_t> DailyRotatingWriter::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  if (auto st = RotateLocked(); !st) return base::Fail(st.error());
  if (fd_ < 0) return base::Fail(fmt::format("write {}: file already closed", path_));
  return WriteFull(fd_, b, path_);
}

base::Status DailyRotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (!hasFile_) return base::Ok();
  if (fd_ < 0) return base::Fail(fmt::format("close {}: file already closed", path_));
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    return base::Fail(base::Error::FromErrno(err, fmt::format("close {}: {}", path_, base::ErrnoText(err))));
  }
  return base::Ok();
}

std::string DailyRotatingWriter::Path() {
  std::lock_guard lock(mu_);
  return path_;
}

base::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(std::string baseDir, std::string fileName,
                                                                         base::Clock& clock) {
  auto w = std::make_shared<DailyRotatingWriter>(std::move(baseDir), std::move(fileName), clock);
  {
    std::lock_guard lock(w->mu_);
    if (auto st = w->RotateLocked(); !st) return base::Fail(st.error());
  }
  return w;
}

}  // namespace pellora::pkg
