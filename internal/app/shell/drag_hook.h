// The drag pop-up: while the user drags files out of a file manager or off the desktop, the
// small upload window shows at the bottom right; a drop anywhere but on it hides it again. The
// drag itself is seen by the hook library libuntitled.so (docs/drag.md), loaded at run time
// from beside the executable; without it the client runs on without the pop-up.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::app {

class Shell;

class DragHook {
 public:
  virtual ~DragHook() = default;
  // Starts watching drags for `app`'s upload window `window`. Every failure is logged and
  // leaves the client without the pop-up; the result says no error either way.
  virtual base::Status Start(Shell* app, GtkWindow* window) = 0;
  // Ends the watching; no callback runs after it returns. Safe to call more than once.
  virtual void Stop() = 0;
};

// For displays the library cannot watch (Wayland, no display).
class noopDragHook final : public DragHook {
 public:
  base::Status Start(Shell*, GtkWindow*) override { return {}; }
  void Stop() override {}
};

// The library's exports. The callbacks run on the library's own thread.
using DragStartCallback = uintptr_t (*)();
using DragDropCallback = uintptr_t (*)(uintptr_t window);
using ListenDragStartFn = int (*)(DragStartCallback);
using ListenDragDropFn = int (*)(DragDropCallback);
using StopListeningFn = int (*)();

struct DragLibrary {
  void* handle = nullptr;  // never closed: the library's monitor thread outlives any owner
  ListenDragStartFn listenStart = nullptr;
  ListenDragDropFn listenDrop = nullptr;
  StopListeningFn stopListening = nullptr;
};

inline constexpr const char* kDragLibName = "libuntitled.so";

// The absolute path of libuntitled.so in `exeDir`, else in `exeDir`/testApp. The working
// folder is never searched: the client would load code from wherever it was started.
base::Result<std::string> ResolveDragLibPath(const std::string& exeDir);
// One load: dlopen(RTLD_NOW) by that path, then the three exports in order.
base::Result<DragLibrary> LoadDragLib(const std::string& path);
// Up to three loads, 1 s after the first failure and 2 s after the second, on `clock`.
base::Result<DragLibrary> LoadDragLibWithRetry(const std::string& path, base::Clock& clock);

struct X11DragHookOptions {
  std::string exeDir;            // empty: the executable's folder
  base::Clock* clock = nullptr;  // null: the real clock
  // The transfer-window switch of the identity row; null reads it from the database.
  std::function<base::Result<bool>()> transferWindow;
};

// The binding for an X11 display. One per process: the library keeps the first callbacks.
class x11DragHook final : public DragHook {
 public:
  explicit x11DragHook(X11DragHookOptions opts = {});
  ~x11DragHook() override;
  x11DragHook(const x11DragHook&) = delete;
  x11DragHook& operator=(const x11DragHook&) = delete;

  base::Status Start(Shell* app, GtkWindow* window) override;
  void Stop() override;

  struct State;

 private:
  X11DragHookOptions opts_;
  std::shared_ptr<State> state_;
  DragLibrary lib_;
  bool stopped_ = false;
};

// The binding for the display GTK runs on: x11DragHook on X11, noopDragHook elsewhere.
std::unique_ptr<DragHook> NewDragHook();

}  // namespace pellora::app
