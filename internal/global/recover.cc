#include "internal/global/recover.h"

#include <exception>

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
    value = e.what();
  } catch (...) {
    value = "unknown panic";
  }
  WriteCrashLogIn(baseDir, crashLog, base::PanicText(value), base::WallClock::now());
  panicreport::Report("app", value);
  return false;
}

bool Recover(const std::string& crashLog, const std::function<void()>& fn) {
  return RecoverIn(AppBaseDir(), crashLog, fn);
}

}  // namespace pellora::global
