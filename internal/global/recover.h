// The boundary of a task or handler: an exception that escapes it is this program's panic.
// It is written to a crash log with the stack and handed to the panic reporter as "app".
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"

namespace pellora::global {

// Runs `fn`; true when it ended normally. An escaping exception's text (its what(), or
// "unknown panic") becomes "panic: <value>\nstack:\n..." in crash log `crashLog` ("app-crash.log",
// "api-crash.log", ...) below AppBaseDir().
bool Recover(const std::string& crashLog, const std::function<void()>& fn);
// The same with the crash logs below `baseDir`.
bool RecoverIn(const std::string& baseDir, const std::string& crashLog, const std::function<void()>& fn);

// Records a panic a shell guard caught: reported to the panic reporter as "app",
// "<kind> - Panic: <value>\n堆栈信息:\n<stack>" appended to crash log `crashLog` below `baseDir`
// ("" = AppBaseDir()), and "\n=== <kind> ===\n时间: <local time>\n<text>\n" on standard error.
// Returns the text.
std::string RecordPanic(const std::string& value, const std::string& kind, const std::string& crashLog,
                        const std::string& baseDir = "", base::WallTime now = base::WallClock::now());

}  // namespace pellora::global
