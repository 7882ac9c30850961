// Crash logs: one file per kind of caught panic, below logs/crash/YYYY/MM/DD. Writing one
// never fails the caller: a folder that cannot be made is said on standard error, a file
// that cannot be opened is skipped.
#pragma once

#include <string>

#include "base/clock.h"

namespace pellora::global {

// Today's crash folder below AppBaseDir().
std::string CrashLogDir();
// Appends "\n=== <name> ===\n时间: 2025-03-07 14:05:09\n<text>\n" to today's <name>.
void WriteCrashLog(const std::string& name, const std::string& text);

// The same below `baseDir`, at the clock's time.
std::string CrashLogDirIn(const std::string& baseDir, base::WallTime now);
void WriteCrashLogIn(const std::string& baseDir, const std::string& name, const std::string& text, base::WallTime now);

}  // namespace pellora::global
