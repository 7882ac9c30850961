// A private desktop for one test process: its own Xvfb, its own D-Bus session bus on a path
// socket, a private runtime folder, and GTK opened on them. Helpers run the GTK main loop
// until something holds and run scripts in a page.
//
// GTK opens its display once per process and ends the process when that display goes away, so
// the Xvfb and the bus are started by the first `Start` and kept until the process ends; every
// `Desktop` still gets a fresh folder and runtime folder, so tests run one after another in one
// process as they do one per process.
#pragma once

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/xdisplay.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// From gdk/gdkx.h, whose X11 macros (Status, None, Bool) break the test headers.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace pellora::app::testing {

namespace ts = vendral::testsupport;

class Desktop {
 public:
  // False when a part could not start (the test then fails with the reason).
  bool Start(std::string* why) {
    auto& shared = Shared();
    runtime_ = dir_.path() + "/run";
    ::mkdir(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    if (shared.ready) return true;
    auto x = ts::Xvfb::Start("1024x768x24");
    if (!x) return *why = x.error().Message(), false;
    shared.xvfb = std::move(*x);
    auto d = ts::SessionBus::Start(shared.dir.path());
    if (!d) return *why = d.error().Message(), false;
    shared.dbus = std::move(*d);
    ::setenv("DISPLAY", shared.xvfb->Display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", shared.dbus->Address().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // No GPU under Xvfb.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // No accessibility bus on the private session bus: GTK would wait up to 25 s for one.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) return *why = "gtk_init failed on " + Display(), false;
    return shared.ready = true;
  }

  const std::string& Display() const { return Shared().xvfb->Display(); }
  const std::string& Runtime() const { return runtime_; }
  const std::string& Dir() const { return dir_.path(); }

  // Runs the GTK main loop until `cond` holds (bounded generously). The loop blocks as the
  // client's does, so a page's message is handled as soon as it arrives; a 2 ms tick wakes it
  // to look at conditions that other threads change.
  static bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    guint tick = g_timeout_add(2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = true;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) {
        held = false;
        break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return held;
  }

  // Runs `body` as an async function in the page; its return value as text, or the error as
  // "error: <message>".
  static std::optional<std::string> Js(WebKitWebView* view, const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          auto* o = static_cast<Out*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (err) {
            o->text = std::string("error: ") + err->message;
            g_error_free(err);
          } else {
            char* s = jsc_value_to_string(v);
            o->text = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          o->done = true;
        },
        &out);
    if (!Pump([&] { return out.done; })) return std::nullopt;
    return out.text;
  }

  // Waits until the page has loaded and has the bridge.
  static bool PageReady(WebKitWebView* view) {
    return Pump([&] {
      if (webkit_web_view_is_loading(view)) return false;
      auto r = Js(view, "return document.readyState === 'complete' && typeof window.pellora === 'object' ? 'yes' : 'no'");
      return r && *r == "yes";
    });
  }

  // `xwininfo -id` of a window: x, y, width, height and whether it is mapped.
  struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
  };
  Geometry Info(GtkWindow* w) {
    Geometry g;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) return g;
    gdk_display_sync(gdk_display_get_default());
    const ts::WindowInfo i = ts::Xwininfo(Display(), std::to_string(gdk_x11_window_get_xid(gw)));
    g.x = i.x, g.y = i.y, g.width = i.width, g.height = i.height, g.viewable = i.viewable;
    return g;
  }

 private:
  struct Process {
    ts::TempDir dir;
    std::unique_ptr<ts::Xvfb> xvfb;
    std::unique_ptr<ts::SessionBus> dbus;
    bool ready = false;
  };
  static Process& Shared() {
    static Process p;
    return p;
  }

  ts::TempDir dir_;
  std::string runtime_;
};

}  // namespace pellora::app::testing
