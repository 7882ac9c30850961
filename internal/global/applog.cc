/*
 * Configures the logger behind pkg::AppLog(), giving it and the daily file writer the same clock.
 * A writer that cannot be made leaves standard output as the only target.
 */
#include "internal/global/applog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/global/folders.h"
#include "pkg/log.h"
#include "pkg/rotating_writer.h"

namespace pellora::global {

void SetupAppLog(const std::string& baseDir, base::Clock& clock) {
  pkg::Logger& log = pkg::AppLog();
  log.SetClock(clock);
  auto w = pkg::NewDailyRotatingWriter(JoinPath(baseDir, {"logs"}), "app.log", clock);
  if (!w) {
    std::fprintf(stderr, "初始化日志旋转器失败: %s\n", w.error().Message().c_str());
    log.SetOutput(pkg::Stdout());
    log.SetLevel(pkg::Level::Info);
    return;
  }
  const char* prod = std::getenv("PRODUCTION");
  // The match is exact: "TRUE" or "1" still sends lines to both the file and standard output.
  if (prod != nullptr && std::strcmp(prod, "true") == 0) {
    log.SetOutput(*w);
  } else {
    log.SetOutput(std::make_shared<pkg::LogOutput>(*w, pkg::Stdout()));
  }
  log.SetLevel(pkg::Level::Info);
}

void SetupAppLog() { SetupAppLog(AppBaseDir()); }

}  // namespace pellora::global
