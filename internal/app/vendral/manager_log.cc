#include "internal/app/vendral/manager_log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/mutex.h"
#include "pkg/log.h"

namespace pellora::vendral {

std::string LogTime() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm = base::LocalTime(tv.tv_sec);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec / 1000);
}

ManagerLog::ManagerLog(std::string word, std::string file_name)
    : word_(std::move(word)), file_name_(std::move(file_name)) {}

void ManagerLog::SetLogDir(const std::string& dir) {
  if (dir.empty()) return;
  auto f = OpenDailyLog(dir, file_name_);
  if (!f) {
    std::fprintf(stderr, "[%s] [ERROR] 初始化 %s 失败: %s\n", word_.c_str(), file_name_.c_str(),
                 f.error().Message().c_str());
    return;
  }
  std::unique_ptr<LogFile> old;
  {
    base::MutexLock lk(mu_);
    old = std::exchange(out_, std::move(*f));
  }
  if (old) (void)old->Close();
}

void ManagerLog::Write(std::string_view level, std::string_view msg) {
  {
    base::MutexLock lk(mu_);
    if (out_) (void)out_->Write(fmt::format("[{}] [{}] {}\n", LogTime(), level, msg));
  }
  // The console echo happens outside the lock: a blocked terminal never holds up the file. Each
  // line ends with its own line feed, so echoes never run into each other or into other prints.
  if (level == "ERROR") {
    std::fprintf(stderr, "[%s] %.*s\n", word_.c_str(), static_cast<int>(msg.size()), msg.data());
  } else {
    std::fprintf(stdout, "[%s] %.*s\n", word_.c_str(), static_cast<int>(msg.size()), msg.data());
    std::fflush(stdout);
  }
}

bool ManagerLog::DebugEnabled() { return pellora::pkg::AppLog().Enabled(pellora::pkg::Level::Debug); }

ManagerLog& CoreLogger() {
  static ManagerLog* log = new ManagerLog("vendral", "vendral_manager.log");
  return *log;
}

}  // namespace pellora::vendral
