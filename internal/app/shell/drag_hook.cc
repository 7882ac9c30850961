#include "internal/app/shell/drag_hook.h"

#include <dlfcn.h>

#include <atomic>
#include <exception>
#include <filesystem>

#include "base/mutex.h"
#include "internal/app/shell/windows.h"
#include "internal/app/shell/x11_window.h"
#include "internal/global/folders.h"
#include "internal/models/records.h"
#include "pkg/log.h"
#include "pkg/panicreport/reporter.h"

namespace pellora::app {

namespace fs = std::filesystem;

base::Result<std::string> ResolveDragLibPath(const std::string& exeDir) {
  std::error_code ec;
  fs::path dir = fs::absolute(exeDir, ec);
  if (ec) dir = exeDir;
  for (const fs::path& p : {dir / kDragLibName, dir / "testApp" / kDragLibName})
    if (fs::exists(p, ec)) return p.lexically_normal().string();
  return std::unexpected(base::Error(std::string("未找到拖拽动态库 ") + kDragLibName));
}

namespace {

std::string DlError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

base::Result<DragLibrary> LoadOnce(const std::string& path) {
  ::dlerror();
  DragLibrary lib;
  lib.handle = ::dlopen(path.c_str(), RTLD_NOW);
  if (!lib.handle) return std::unexpected(base::Error(DlError()));
  struct Export {
    const char* name;
    void** slot;
  };
  for (Export e : {Export{"listen_drag_start", reinterpret_cast<void**>(&lib.listenStart)},
                   Export{"listen_drag_drop", reinterpret_cast<void**>(&lib.listenDrop)},
                   Export{"stop_listening", reinterpret_cast<void**>(&lib.stopListening)}}) {
    ::dlerror();
    *e.slot = ::dlsym(lib.handle, e.name);
    if (!*e.slot) {
      // The library stays mapped: a half-bound library may already run code of its own.
      base::Error cause(DlError());
      return std::unexpected(
          base::Error::WithCause(fmt::format("解析导出函数 {} 失败: {}", e.name, cause.Message()), cause));
    }
  }
  return lib;
}

}  // namespace

base::Result<DragLibrary> LoadDragLib(const std::string& path) {
  try {
    return LoadOnce(path);
  } catch (const std::exception& e) {
    panicreport::Report("app", e.what());
    return std::unexpected(base::Error(fmt::format("加载动态库异常: {}", e.what())));
  } catch (...) {
    panicreport::Report("app", "unknown exception");
    return std::unexpected(base::Error("加载动态库异常: unknown exception"));
  }
}

base::Result<DragLibrary> LoadDragLibWithRetry(const std::string& path, base::Clock& clock) {
  constexpr int kAttempts = 3;
  base::Error last("");
  for (int n = 1; n <= kAttempts; ++n) {
    auto lib = LoadDragLib(path);
    if (lib) return lib;
    last = lib.error();
    pkg::AppLog().Warnf("加载拖拽动态库 {} 失败(第{}次): {}", path, n, last.Message());
    if (n < kAttempts) (void)clock.Sleep(base::Background(), std::chrono::seconds(n));
  }
  return std::unexpected(base::Error::WithCause(
      fmt::format("加载拖拽动态库 {} 失败，已重试{}次: {}", path, kAttempts, last.Message()), last));
}

struct x11DragHook::State {
  Shell* app = nullptr;
  GtkWindow* window = nullptr;
  std::function<base::Result<bool>()> transferWindow;
  // Written at each drag start and drop; nothing reads it.
  std::atomic<bool> dropInside{false};
  // The upload window's count of drops taken, as the drag started.
  std::atomic<uint64_t> uploadDropsAtStart{0};
  // Set by Stop: work the callbacks queued to the main loop is dropped after it.
  std::atomic<bool> stopped{false};
};

namespace {

// The library keeps plain function pointers without a context: the running binding is found
// here. Callbacks hold their own reference while they run.
base::Mutex g_mu;
std::shared_ptr<x11DragHook::State> g_state;

std::shared_ptr<x11DragHook::State> Current() {
  base::MutexLock lk(g_mu);
  return g_state;
}

void RunOnMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

base::Result<bool> TransferWindowFromDB() {
  auto db = models::TheDB();
  if (!db) return std::unexpected(base::Error("database not open"));
  auto u = models::FirstUuid(*db);
  if (!u) return std::unexpected(u.error());
  if (!*u) return std::unexpected(base::Error("record not found"));
  return (*u)->TransferWindow;
}

// Library thread: the window work goes to the main loop and the call returns at once.
uintptr_t OnDragStart() {
  auto s = Current();
  if (!s) return 0;
  s->dropInside.store(false);
  if (s->app) s->uploadDropsAtStart.store(s->app->UploadDrops());
  if (!s->window) {
    pkg::AppLog().Warnf("drag-hook: onDragStart skip, window nil");
    return 0;
  }
  auto on = s->transferWindow();
  if (!on || *on) {
    pkg::AppLog().Infof("drag-hook: onDragStart -> showUploadWindow");
    s->app->ShowUploadWindow();
  } else {
    pkg::AppLog().Warnf("drag-hook: onDragStart skip, TransferWindow=false");
  }
  return 0;
}

uintptr_t OnDragDrop(uintptr_t hwnd) {
  pkg::AppLog().Infof("drag-hook: onDragDrop hwnd=0x{:x}", hwnd);
  auto s = Current();
  if (!s || !s->window) return 0;
  RunOnMain([s, hwnd] {
    if (s->stopped.load()) return;
    unsigned long xid = XidOf(s->window);
    if (xid == 0) {
      s->app->HideUploadWindow();
      return;
    }
    // Top-levels on both sides: a drop on any child of the upload window, or on the frame a
    // window manager put around it, is a drop on it. The library names the window under the
    // pointer when its thread gets to look, and by then the upload window's own drop may have
    // brought the main window over the spot: a drop the upload window took is inside whatever
    // is there now (the window took it before this runs, as it is what raised the other).
    unsigned long own = TopLevelOf(xid);
    unsigned long at = TopLevelOf(hwnd);
    const bool taken = s->app->UploadDrops() != s->uploadDropsAtStart.load();
    if ((own != 0 && at == own) || taken) {
      s->dropInside.store(true);
      pkg::AppLog().Infof("drag-hook: drop inside app window, dropInside=true");
      return;
    }
    s->dropInside.store(false);
    s->app->HideUploadWindow();
    pkg::AppLog().Infof("drag-hook: drop outside, hide upload window");
  });
  return 0;
}

}  // namespace

x11DragHook::x11DragHook(X11DragHookOptions opts) : opts_(std::move(opts)), state_(std::make_shared<State>()) {
  state_->transferWindow = opts_.transferWindow ? opts_.transferWindow : TransferWindowFromDB;
}

x11DragHook::~x11DragHook() { Stop(); }

base::Status x11DragHook::Start(Shell* app, GtkWindow* window) {
  if (!app || !window) return {};
  auto path = ResolveDragLibPath(opts_.exeDir.empty() ? global::AppBaseDir() : opts_.exeDir);
  if (!path) {
    pkg::AppLog().Errorf("跳过拖拽动态库加载: {}", path.error().Message());
    return {};
  }
  auto lib = LoadDragLibWithRetry(*path, opts_.clock ? *opts_.clock : base::Clock::Real());
  if (!lib) {
    pkg::AppLog().Errorf("跳过拖拽动态库加载: {}", lib.error().Message());
    return {};
  }
  lib_ = *lib;
  state_->app = app;
  state_->window = window;
  {
    base::MutexLock lk(g_mu);
    g_state = state_;
  }
  (void)lib_.listenStart(&OnDragStart);
  (void)lib_.listenDrop(&OnDragDrop);
  return {};
}

void x11DragHook::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The library waits until its thread is out of every callback.
  if (lib_.stopListening) (void)lib_.stopListening();
  state_->stopped.store(true);
  base::MutexLock lk(g_mu);
  if (g_state == state_) g_state.reset();
}

std::unique_ptr<DragHook> NewDragHook() {
  if (OnX11()) return std::make_unique<x11DragHook>();
  return std::make_unique<noopDragHook>();
}

}  // namespace pellora::app
