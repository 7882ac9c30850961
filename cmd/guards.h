// The panic guards of the shell: an exception escaping a task or handler is this program's
// panic. Each guard runs `fn`, and after a panic records it (crash log, reporter "app",
// standard error) and does what its boundary requires.
#pragma once

#include <functional>

namespace pellora::cmd {

// What the guards stop and end: set by the main application once each exists.
struct GuardHooks {
  std::function<void()> stopIPC;
  // Ends the application's run loop (its normal shut-down follows).
  std::function<void()> destroyApp;
};
void SetGuardHooks(GuardHooks hooks);

// The main application function: "主进程崩溃" in main-process-crash.log, stopIPC, the app ended.
void RecoverMainAppPanic(const std::function<void()>& fn);
// The socket server and each hand-over: "应用崩溃" in app-crash.log; the client keeps running.
void RecoverFromPanic(const std::function<void()>& fn);
// Every other task and handler: as RecoverFromPanic, then stopIPC and, 1 s later, the app ended.
void RecoverAndExit(const std::function<void()>& fn);

}  // namespace pellora::cmd
