/*
 * Appends data to a file and swaps in a fresh one when the next write would not fit. Writers share
 * mu_ and claim space in the atomic size_; one that finds no room takes mu_ alone, checks again
 * and rotates. Backups are not remembered in memory: their times are written into file names by
 * BackupPath and parsed back from a folder scan whenever old ones are trimmed. limitsMu_ may be
 * taken while mu_ is held, not the other way round.
 */
#include "base/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace base {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
// Doubles as a pattern for ParseStamp: a digit here stands for any digit, every other character
// must match exactly.
constexpr std::string_view kTimeLayout = "2006-01-02T15-04-05.000";

struct Parts {
  std::string folder, stem, ext;  // "logs/", "z2evev", ".log"
};

Parts Split(const std::string& path) {
  Parts p;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  p.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  auto dot = name.rfind('.');
  // A leading dot starts no extension: ".log" is all stem, while "logs/a.b.log" splits into
  // "logs/", "a.b" and ".log".
  if (dot == std::string::npos || dot == 0) {
    p.stem = name;
  } else {
    p.stem = name.substr(0, dot);
    p.ext = name.substr(dot);
  }
  return p;
}

// "2006-01-02T15-04-05.000" in UTC, or nothing.
std::optional<base::WallTime> ParseStamp(std::string_view s) {
  // The fixed length checked here keeps every index below in range.
  if (s.size() != kTimeLayout.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); i++) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    const char want = kTimeLayout[i];
    if ((want >= '0' && want <= '9') != digit) return std::nullopt;
    if (!digit && s[i] != want) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  return base::WallClock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
}

}  // namespace

RotateLimits LimitsFromSettings(int max_size_mb, int max_backups, int max_age_days) {
  RotateLimits l;
  // Must come before the next line, which would turn 0 into no limit.
  if (max_size_mb == 0) max_size_mb = 100;
  l.max_bytes = max_size_mb > 0 ? int64_t{max_size_mb} * kMegabyte : 0;
  l.max_backups = std::max(max_backups, 0);
  l.max_age = max_age_days > 0 ? base::Duration(std::chrono::hours(24) * max_age_days) : base::Duration(0);
  return l;
}

std::string BackupPath(const std::string& path, base::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives frac -1 and
  // secs 0, corrected to 999 and -1.
  if (frac < 0) {
    frac += 1000;
    secs--;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  Parts p = Split(path);
  return fmt::format("{}{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.folder, p.stem, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, p.ext);
}

// The stem is unknown here and may hold dashes, so each dash is tried as the one before the stamp.
// In "my-app-2026-12-17T03-08-42.123.log" the first dash leaves ".123.log", which has a second dot
// and is passed over; the second leaves ".log" and its stamp parses.
std::optional<base::WallTime> BackupTime(std::string_view name) {
  const size_t n = kTimeLayout.size();
  // The stamp ends where the extension begins (the last dot before the stamp's own dot).
  for (size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
    if (name.size() < dash + 1 + n) break;
    std::string_view rest = name.substr(dash + 1 + n);
    if (!rest.empty() && (rest[0] != '.' || rest.find('.', 1) != std::string_view::npos)) continue;
    if (auto t = ParseStamp(name.substr(dash + 1, n))) return t;
  }
  return std::nullopt;
}

std::vector<Backup> Backups(const std::string& path) {
  Parts p = Split(path);
  std::vector<Backup> out;
  DIR* d = ::opendir(p.folder.empty() ? "." : p.folder.c_str());
  if (d == nullptr) return out;
  const std::string head = p.stem + "-";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The size test matters when head and extension could overlap in a short name: the subtraction
    // below would wrap.
    if (!name.starts_with(head) || !name.ends_with(p.ext) || name.size() < head.size() + p.ext.size()) continue;
    // Everything between head and extension must be the stamp, so backups of "app-x.log" are not
    // taken for those of "app.log".
    auto t = ParseStamp(name.substr(head.size(), name.size() - head.size() - p.ext.size()));
    if (t) out.push_back({p.folder + std::string(name), *t});
  }
  ::closedir(d);
  // RemoveOldBackups counts by position and relies on this order.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return out;
}

void RemoveOldBackups(const std::string& path, const RotateLimits& limits, base::WallTime now) {
  if (limits.max_backups <= 0 && limits.max_age <= base::Duration(0)) return;
  auto list = Backups(path);
  for (size_t i = 0; i < list.size(); i++) {
    // With max_backups 3, positions 0 to 2 stay and the rest go.
    const bool surplus = limits.max_backups > 0 && i >= static_cast<size_t>(limits.max_backups);
    const bool old = limits.max_age > base::Duration(0) && list[i].time < now - limits.max_age;
    if (surplus || old) ::unlink(list[i].path.c_str());
  }
}

RotatingFile::RotatingFile(std::string path, int fd, RotateLimits limits, base::Clock& clock)
    : path_(std::move(path)), clock_(clock), fd_(fd), limits_(limits) {
  struct stat st{};
  // Bytes already in the file count toward its limit.
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
  RemoveOldBackups(path_, limits_, clock_.WallNow());
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::SetLimits(const RotateLimits& limits) {
  base::MutexLock lk(limitsMu_);
  limits_ = limits;
}

base::Result<size_t> RotatingFile::Write(std::string_view data) {
  int64_t max;
  {
    base::MutexLock lk(limitsMu_);
    max = limits_.max_bytes;
  }
  const auto len = static_cast<int64_t>(data.size());
  // Each write reserves its bytes before writing, so writers on other threads that passed the
  // same check cannot take the file past its size together.
  auto reserve = [&] {
    int64_t cur = size_.load();
    // A failed exchange reloads cur, so the fit is tested afresh. With max 100 and size 90, two
    // writers of 8 bytes race: one moves the size to 98, the other then sees 106 and is refused.
    // An empty file accepts any length.
    while (max <= 0 || cur == 0 || cur + len <= max)
      if (size_.compare_exchange_weak(cur, cur + len)) return true;
    return false;
  };
  {
    base::ReaderMutexLock lk(mu_);
    if (reserve()) return WriteLocked(data);
  }
  base::ReleasableLock lk(mu_);
  // Another writer may have rotated between the two locks, so the check is repeated; otherwise a
  // nearly empty file could be rotated again.
  if (!reserve()) {
    RotateLocked();
    size_ += len;
  }
  return WriteLocked(data);
}

base::Result<size_t> RotatingFile::WriteLocked(std::string_view data) {
  if (fd_ < 0) return base::Fail(fmt::format("write {}: file already closed", path_));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return is reported as EIO, since retrying it could loop forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return base::Fail(base::Error::FromErrno(err, fmt::format("write {}: {}", path_, base::ErrnoText(err))));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// The new file takes the mode of the one it replaces. Whatever fails, writing goes on: into the
// old file when it could not be renamed or no new one could be made (the next try comes after
// another full size, not at every line).
void RotatingFile::RotateLocked() {
  size_ = 0;
  // WriteLocked, called next, reports the closed file.
  if (fd_ < 0) return;
  struct stat st{};
  const mode_t mode = ::fstat(fd_, &st) == 0 ? (st.st_mode & 07777) : 0644;
  const base::WallTime now = clock_.WallNow();
  // Two rotations within a millisecond: the later backup takes the next free millisecond
  // rather than replacing the earlier one.
  std::string backup = BackupPath(path_, now);
  for (int ms = 1; ms < 1000 && ::access(backup.c_str(), F_OK) == 0; ms++)
    backup = BackupPath(path_, now + std::chrono::milliseconds(ms));
  if (::rename(path_.c_str(), backup.c_str()) != 0) return;
  // Opened before the old descriptor is closed, so a failure leaves fd_ usable.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return;
  (void)::fchmod(fd, mode);  // the umask would narrow it otherwise
  ::close(fd_);
  fd_ = fd;
  RotateLimits limits;
  {
    base::MutexLock lk(limitsMu_);
    limits = limits_;
  }
  // Still under the exclusive lock, so writers wait for the folder scan.
  RemoveOldBackups(path_, limits, now);
}

base::Status RotatingFile::Close() {
  base::ReleasableLock lk(mu_);
  if (fd_ < 0) return base::Fail(fmt::format("close {}: file already closed", path_));
  const int rc = ::close(fd_);
  // Cleared even when close failed: Linux has released the number by then, and closing it again
  // could hit another file.
  fd_ = -1;
  if (rc != 0) {
    const int err = errno;
    return base::Fail(base::Error::FromErrno(err, fmt::format("close {}: {}", path_, base::ErrnoText(err))));
  }
  return base::Ok();
}

// Runs beside writers but holds off rotation and Close, so fd_ cannot change during fsync. A
// closed file counts as success here, unlike in Write.
base::Status RotatingFile::Sync() {
  base::ReaderMutexLock lk(mu_);
  if (fd_ < 0) return base::Ok();
  if (::fsync(fd_) != 0) {
    const int err = errno;
    return base::Fail(base::Error::FromErrno(err, fmt::format("sync {}: {}", path_, base::ErrnoText(err))));
  }
  return base::Ok();
}

}  // namespace base
