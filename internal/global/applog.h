// The application log: the client's own code writes JSON lines to logs/YYYY/MM/DD/app.log
// through pkg::AppLog(). Set up first thing at start, before the database.
#pragma once

#include <string>

#include "base/clock.h"

namespace pellora::global {

// Points the application logger at "app.log" below <baseDir>/logs (and at standard output
// too, unless PRODUCTION is exactly "true"), level INFO. When the file cannot be made it
// prints "初始化日志旋转器失败: %v" and the logger stays on standard output at INFO.
void SetupAppLog(const std::string& baseDir, base::Clock& clock = base::Clock::Real());
// The same below AppBaseDir().
void SetupAppLog();

}  // namespace pellora::global
