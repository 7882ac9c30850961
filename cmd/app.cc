#include "cmd/app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/guards.h"
#include "cmd/ipc.h"
#include "internal/app/shell/drag_hook.h"
#include "internal/app/shell/size.h"
#include "internal/app/shell/windows.h"
#include "pkg/log.h"

namespace pellora::cmd {
namespace {

// Until the methods exist: the version, and a clear refusal for everything else.
base::Result<std::string> StandinDispatch(const std::string& method, const nlohmann::json& args) {
  if (method == "GetVersion" && args.empty()) {
    nlohmann::ordered_json r{{"Code", 1}, {"Msg", "获取成功"}, {"Date", kVersion}};
    return r.dump();
  }
  return std::unexpected(base::Error("unknown method: " + method));
}

// The single-instance lock: held by the running client for its whole life.
int TakeInstanceLock(const std::string& dir) {
  int fd = ::open((dir + "/tamselNet.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells the holder of the lock that another start happened; its main window comes forward.
void NotifyRunningInstance(const std::string& dir) {
  if (!IsAppRunning(dir + "/tamselNet.sock")) return;
  (void)SendTo(dir + "/tamselNet.sock", "Pellora");
}

}  // namespace

int RunMainApp(const Flags& flags) {
  auto dir = IpcSocketDir();
  if (!dir) {
    pkg::AppLog().Errorf("监听socket失败 error={}", dir.error().Message());
    return 1;
  }
  // Before anything that starts children: a second start must never replace the running
  // instance's.
  int lock = TakeInstanceLock(*dir);
  if (lock < 0) {
    NotifyRunningInstance(*dir);
    return 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    pkg::AppLog().Errorf("应用运行失败 error={}", "cannot open display");
    ::close(lock);
    return 1;
  }
  auto [w, h] = app::GetWidthAndHeight();
  std::unique_ptr<IpcServer> ipc, second;
  std::unique_ptr<app::DragHook> dragHook;  // the drag pop-up (docs/drag.md)
  bool quitting = false;
  auto stopIPC = [&] {
    if (ipc) ipc->Stop();
    if (second) second->Stop();
  };
  auto cleanup = [&] {
    stopIPC();
    // Later: the endpoint withdrawal, the disk server, the cloud session, the supervisors.
    std::string legacy = LegacyIpcSocketPath();
    if (!legacy.empty() && IsOwnSocket(legacy)) ::unlink(legacy.c_str());
  };
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    cleanup();
    if (dragHook) dragHook->Stop();
    gtk_main_quit();
  };
  app::ShellOptions opts;
  opts.autostart = flags.autostart;
  opts.width = w;
  opts.height = h;
  opts.saveSize = [](int cw, int ch) { app::SaveWidthAndHeight(cw, ch); };
  opts.onQuit = quit;
  opts.guard = [](const std::function<void()>& fn) { RecoverAndExit(fn); };
  if (const char* base = std::getenv("PELLORA_PAGE_BASE"); base && *base) opts.baseUri = base;
  auto shell = std::make_unique<app::Shell>(opts, StandinDispatch);
  SetGuardHooks({stopIPC, [] { g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr); }});
  shell->Build();

  ipc = std::make_unique<IpcServer>(*dir + "/tamsel.sock", [&shell](const std::string& msg) {
    RecoverFromPanic([&] {
      std::string path = TrimPath(msg);
      std::error_code ec;
      if (path.empty() || !std::filesystem::exists(std::filesystem::path(path), ec)) {
        pkg::AppLog().Infof("对应路径文件不存在");
        return;
      }
      pkg::AppLog().Infof("IPC收到文件路径: {}", path);
      shell->ShowUploadWindow();
      shell->SendDrop({path});
    });
  });
  if (auto st = ipc->Start(); !st) {
    pkg::AppLog().Errorf("监听socket失败 error={}", st.error().Message());
    std::exit(1);
  }
  second = std::make_unique<IpcServer>(*dir + "/tamselNet.sock",
                                       [&shell](const std::string& msg) { RecoverAndExit([&] { shell->OnSecondLaunch(msg); }); });
  if (auto st = second->Start(); !st) pkg::AppLog().Warnf("第二次启动监听失败: {}", st.error().Message());

  // SIGTERM and SIGINT end the client like the tray's "退出".
  auto onSignal = [](gpointer q) -> gboolean {
    (*static_cast<std::function<void()>*>(q))();
    return G_SOURCE_CONTINUE;
  };
  std::function<void()> quitFn = quit;
  guint s1 = g_unix_signal_add(SIGTERM, onSignal, &quitFn);
  guint s2 = g_unix_signal_add(SIGINT, onSignal, &quitFn);

  // The application has started: the drag pop-up begins watching.
  RecoverAndExit([&] {
    dragHook = app::NewDragHook();
    if (auto st = dragHook->Start(shell.get(), shell->UploadWindow()); !st)
      pkg::AppLog().Errorf("初始化拖拽监听失败 error={}", st.error().Message());
  });

  RecoverMainAppPanic([] { gtk_main(); });
  if (dragHook) dragHook->Stop();
  g_source_remove(s1);
  g_source_remove(s2);
  cleanup();
  SetGuardHooks({});
  ipc.reset();
  second.reset();
  shell.reset();
  ::close(lock);
  return 0;
}

}  // namespace pellora::cmd
