/*
 * Appends crash entries to a file in a folder named for the local day. The folder and the time
 * line in an entry come from the same `now` through the same conversion, so an entry made around
 * midnight cannot carry a different day from its folder. The functions without a base folder fill
 * in the executable's folder and the present time.
 */
#include "internal/global/crashlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "internal/global/folders.h"
#include "pkg/rotating_writer.h"

namespace pellora::global {

namespace {

std::tm Local(base::WallTime t) {
  std::time_t secs = base::WallClock::to_time_t(t);
  // The conversion to whole seconds must not end up later than `t`: half a second before the epoch
  // may come out as 0, and this makes it -1.
  if (base::WallClock::from_time_t(secs) > t) secs--;
  return base::LocalTime(secs);
}

}  // namespace

std::string CrashLogDirIn(const std::string& baseDir, base::WallTime now) {
  std::tm tm = Local(now);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 become "2025" and "03".
  return JoinPath(baseDir, {"logs", "crash", fmt::format("{:04d}", tm.tm_year + 1900), fmt::format("{:02d}", tm.tm_mon + 1),
                            fmt::format("{:02d}", tm.tm_mday)});
}

void WriteCrashLogIn(const std::string& baseDir, const std::string& name, const std::string& text, base::WallTime now) {
  std::string dir = CrashLogDirIn(baseDir, now);
  if (auto st = pkg::MakeDirs(dir); !st) {
    std::fprintf(stderr, "创建崩溃日志目录失败: %s\n", st.error().Message().c_str());
    return;
  }
  std::string path = JoinPath(dir, {name});
  // Append mode keeps the day's earlier entries; the first entry creates the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::tm tm = Local(now);
  std::string entry = fmt::format("\n=== {} ===\n时间: {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}\n{}\n", name,
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  (void)pkg::WriteFull(fd, entry, path);
  ::close(fd);
}

std::string CrashLogDir() { return CrashLogDirIn(AppBaseDir(), base::WallClock::now()); }

void WriteCrashLog(const std::string& name, const std::string& text) {
  WriteCrashLogIn(AppBaseDir(), name, text, base::WallClock::now());
}

}  // namespace pellora::global
