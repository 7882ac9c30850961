/*
 * Turns a panic into a crash log entry and a report under the source "app". RecoverIn runs the
 * function itself, and hands its caller false in place of the exception; RecordPanic takes the
 * text of a panic that was already caught, and also prints it on standard error.
 */
#include "internal/global/recover.h"

#include <ctime>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/stack.h"
#include "internal/global/crashlog.h"
#include "internal/global/folders.h"
#include "pkg/panicreport/reporter.h"

namespace pellora::global {

bool RecoverIn(const std::string& baseDir, const std::string& crashLog, const std::function<void()>& fn) {
  std::string value;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    // Copied into a string because the exception object is gone once the handler ends, and the
    // recording happens after it.
    value = e.what();
  } catch (...) {
    value = "unknown panic";
  }
  WriteCrashLogIn(baseDir, crashLog, base::PanicText(value), base::WallClock::now());
  panicreport::Report("app", value);
  return false;
}

std::string RecordPanic(const std::string& value, const std::string& kind, const std::string& crashLog,
                        const std::string& baseDir, base::WallTime now) {
  panicreport::Report("app", value);
  std::string text = fmt::format("{} - Panic: {}\n堆栈信息:\n{}", kind, value, base::StackTrace());
  WriteCrashLogIn(baseDir.empty() ? AppBaseDir() : baseDir, crashLog, text, now);
  const std::string at = base::LocalTimeText(base::WallClock::to_time_t(now), "%Y-%m-%d %H:%M:%S");
  // This heading carries the kind, while the entry in the crash log is headed by the log's file
  // name.
  std::cerr << fmt::format("\n=== {} ===\n时间: {}\n{}\n", kind, at, text) << std::flush;
  return text;
}

bool Recover(const std::string& crashLog, const std::function<void()>& fn) {
  return RecoverIn(AppBaseDir(), crashLog, fn);
}

}  // namespace pellora::global
