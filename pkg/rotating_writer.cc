#include "pkg/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/rotating_file.h"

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

bool AllDigits(const std::string& s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The day folders under `baseDir` with their dates ("2025-03-07"), oldest first.
std::vector<std::pair<std::string, std::filesystem::path>> DayFolders(const std::filesystem::path& baseDir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  auto children = [&](const fs::path& dir, size_t width) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (AllDigits(name, width) && it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(name);
    }
    ec.clear();
    return names;
  };
  for (const auto& y : children(baseDir, 4))
    for (const auto& m : children(baseDir / y, 2))
      for (const auto& d : children(baseDir / y / m, 2)) out.emplace_back(y + "-" + m + "-" + d, baseDir / y / m / d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void SweepLogFolder(const std::string& base, const LogFolderLimits& limits, base::WallTime now) {
  namespace fs = std::filesystem;
  const fs::path baseDir(base);
  const std::string today = LocalDay(now).date;
  const std::string oldest =
      limits.keepDays > 0 ? LocalDay(now - std::chrono::hours(24) * (limits.keepDays - 1)).date : std::string();
  std::error_code ec;
  struct File {
    fs::path path;
    fs::file_time_type mtime;
    int64_t size;
  };
  // A month or year folder left empty goes with its last day.
  auto prune = [&](const fs::path& day) {
    for (fs::path up = day.parent_path(); up != baseDir && fs::is_empty(up, ec); up = up.parent_path()) fs::remove(up, ec);
  };
  std::vector<File> removable;
  int64_t total = 0;
  for (const auto& [date, dir] : DayFolders(baseDir)) {
    if (!oldest.empty() && date < oldest) {
      fs::remove_all(dir, ec);
      prune(dir);
      continue;
    }
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const int64_t size = static_cast<int64_t>(it->file_size(ec));
      if (ec) continue;
      total += size;
      // Today's files that are no backups are being written: deleting them frees nothing.
      if (date == today && !::base::BackupTime(it->path().filename().string())) continue;
      removable.push_back({it->path(), it->last_write_time(ec), size});
    }
    ec.clear();
  }
  if (limits.folderBytes > 0 && total > limits.folderBytes) {
    std::sort(removable.begin(), removable.end(), [](const File& a, const File& b) { return a.mtime < b.mtime; });
    for (const auto& f : removable) {
      if (total <= limits.folderBytes) break;
      if (fs::remove(f.path, ec)) total -= f.size;
    }
  }
  // The folders emptied above go too (today's stays: it is written).
  for (const auto& [date, dir] : DayFolders(baseDir)) {
    if (date == today || !fs::is_empty(dir, ec)) continue;
    fs::remove(dir, ec);
    prune(dir);
  }
}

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

DailyRotatingWriter::DailyRotatingWriter(std::string baseDir, std::string fileName, base::Clock& clock,
                                         LogFolderLimits limits)
    : baseDir_(std::move(baseDir)), fileName_(std::move(fileName)), clock_(clock), limits_(limits) {}

DailyRotatingWriter::~DailyRotatingWriter() = default;

base::Status DailyRotatingWriter::RotateLocked() {
  base::WallTime now = clock_.WallNow();
  if (hasFile_ && now >= dayStart_ && now < dayEnd_) return base::Ok();
  Day today = LocalDay(now);
  if (hasFile_ && today.date == currentDate_) {
    dayStart_ = today.start;
    dayEnd_ = today.end;
    return base::Ok();
  }
  file_.reset();  // a failure to close the old day's file changes nothing for the new one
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
  file_ = std::make_unique<base::RotatingFile>(path, fd, base::RotateLimits{.max_bytes = limits_.fileBytes},
                                                          clock_);
  path_ = std::move(path);
  hasFile_ = true;
  currentDate_ = std::move(today.date);
  dayStart_ = today.start;
  dayEnd_ = today.end;
  SweepLogFolder(baseDir_, limits_, now);
  sinceSweep_ = 0;
  return base::Ok();
}

base::Result<size_t> DailyRotatingWriter::Write(std::string_view b) {
  base::MutexLock lock(mu_);
  if (auto st = RotateLocked(); !st) return base::Fail(st.error());
  if (!file_) return base::Fail(fmt::format("write {}: file already closed", path_));
  auto r = file_->Write(b);
  // Each file's share of the total is swept about as often as it starts a new file.
  sinceSweep_ += static_cast<int64_t>(b.size());
  if (limits_.fileBytes > 0 && sinceSweep_ >= limits_.fileBytes) {
    sinceSweep_ = 0;
    SweepLogFolder(baseDir_, limits_, clock_.WallNow());
  }
  return r;
}

base::Status DailyRotatingWriter::Close() {
  base::MutexLock lock(mu_);
  if (!hasFile_) return base::Ok();
  if (!file_) return base::Fail(fmt::format("close {}: file already closed", path_));
  auto file = std::move(file_);
  return file->Close();
}

std::string DailyRotatingWriter::Path() {
  base::MutexLock lock(mu_);
  return path_;
}

base::Result<std::shared_ptr<DailyRotatingWriter>> NewDailyRotatingWriter(std::string baseDir, std::string fileName,
                                                                         base::Clock& clock, LogFolderLimits limits) {
  auto w = std::make_shared<DailyRotatingWriter>(std::move(baseDir), std::move(fileName), clock, limits);
  {
    base::MutexLock lock(w->mu_);
    if (auto st = w->RotateLocked(); !st) return base::Fail(st.error());
  }
  return w;
}

}  // namespace pellora::pkg
