/*
 * Turns an escaped exception into text, then records it and, depending on the guard, stops the
 * socket server and ends the application. The hooks are shared by all threads behind one mutex and
 * may be unset, so each is tested before its call.
 */
#include "cmd/guards.h"

#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/stack.h"
#include "internal/global/crashlog.h"
#include "internal/global/recover.h"
#include "pkg/log.h"
#include "pkg/panicreport/reporter.h"

namespace pellora::cmd {
namespace {

base::Mutex hooksMu;
GuardHooks hooks GUARDED_BY(hooksMu);

// Returns a copy so that the hooks run with the mutex released; a hook that itself calls
// SetGuardHooks would otherwise deadlock.
GuardHooks Hooks() {
  base::MutexLock lk(hooksMu);
  return hooks;
}

// Runs `fn`; the panic's value when an exception escaped it.
std::optional<std::string> Catch(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    // A thrown value not derived from std::exception, such as `throw 1`, carries no text to read.
    return std::string("unknown panic");
  }
}

std::string Now() { return base::LocalTimeText(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

void EndApp(const std::string& text) {
  auto h = Hooks();
  pkg::AppLog().Errorf("{}", text);
  if (!h.destroyApp) return;
  // The wait blocks the thread that panicked, and is skipped when there is no application to end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  h.destroyApp();
}

}  // namespace

void SetGuardHooks(GuardHooks h) {
  base::MutexLock lk(hooksMu);
  hooks = std::move(h);
}

void RecoverMainAppPanic(const std::function<void()>& fn) {
  auto v = Catch(fn);
  if (!v) return;
  // stopIPC comes before the reporting and the one-second wait in EndApp.
  if (auto h = Hooks(); h.stopIPC) h.stopIPC();
  panicreport::Report("app", *v);
  std::string text = fmt::format("主进程崩溃 - Panic: {}\n堆栈信息:\n{}", *v, base::StackTrace());
  global::WriteCrashLog("main-process-crash.log", text);
  EndApp(text);
  std::cerr << fmt::format("\n=== 主进程崩溃 ===\n时间: {}\n{}\n", Now(), text) << std::flush;
}

void RecoverFromPanic(const std::function<void()>& fn) {
  if (auto v = Catch(fn)) global::RecordPanic(*v, "应用崩溃", "app-crash.log");
}

void RecoverAndExit(const std::function<void()>& fn) {
  auto v = Catch(fn);
  if (!v) return;
  if (auto h = Hooks(); h.stopIPC) h.stopIPC();
  EndApp(global::RecordPanic(*v, "应用崩溃", "app-crash.log"));
}

}  // namespace pellora::cmd
