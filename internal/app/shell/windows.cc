#include "internal/app/shell/windows.h"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#include "internal/app/shell/assets.h"
#include "pkg/log.h"

namespace pellora::app {

struct Shell::Spec {
  const char* title;  // nullptr: none
  const char* page;
  int width, height, minW, minH, maxW, maxH;  // max 0: none
  bool onTop, resizable, decorated, hidden, skipTaskbar;
};

namespace {

const GdkRGBA kWhite{1, 1, 1, 1};

}  // namespace

Shell::Shell(ShellOptions opts, Dispatcher dispatch) : opts_(std::move(opts)), bridge_(std::move(dispatch)) {}

Shell::~Shell() {
  alive_->store(false);
  if (saveTimer_) g_source_remove(saveTimer_);
  for (GtkWindow* w : {settings_, upload_, main_})
    if (w) gtk_widget_destroy(GTK_WIDGET(w));
  if (trayCheck_) g_source_remove(trayCheck_);
  if (watcherWatch_) g_bus_unwatch_name(watcherWatch_);
  DropIndicator();
  if (!iconPath_.empty()) {
    g_remove(iconPath_.c_str());
    char* d = g_path_get_dirname(iconPath_.c_str());
    g_rmdir(d);
    g_free(d);
  }
  bridge_.Stop();
}

void Shell::RunOnMain(std::function<void()> fn) {
  // Queued in order behind the events already sent; never run on the calling thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([alive = alive_, fn = std::move(fn)] {
        if (alive->load()) fn();
      }),
      [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

GtkWindow* Shell::MakeWindow(const Spec& s, WebKitWebView** viewOut) {
  auto* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w, s.title ? s.title : "");
  gtk_window_set_default_size(w, s.width, s.height);
  GdkGeometry g{};
  g.min_width = s.minW;
  g.min_height = s.minH;
  int hints = GDK_HINT_MIN_SIZE;
  if (s.maxW > 0) {
    g.max_width = s.maxW;
    g.max_height = s.maxH;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(w, nullptr, &g, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(w, s.resizable);
  gtk_window_set_decorated(w, s.decorated);
  gtk_window_set_keep_above(w, s.onTop);
  gtk_window_set_skip_taskbar_hint(w, s.skipTaskbar);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  WebKitWebView* view = bridge_.NewView();
  webkit_web_view_set_background_color(view, &kWhite);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  g_signal_connect(w, "delete-event", G_CALLBACK(OnDeleteHide), this);
  std::string uri = opts_.baseUri;
  if (!uri.empty() && uri.back() == '/' && s.page[0] == '/') uri.pop_back();
  uri += s.page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (!s.hidden) gtk_widget_show(GTK_WIDGET(w));
  if (viewOut) *viewOut = view;
  return w;
}

void Shell::Build() {
  // The application id on X11 is WM_CLASS: the desktop groups and names the windows by it.
  g_set_prgname("Pellora");
  gdk_set_program_class("Pellora");
  main_ = MakeWindow({"Pellora", "/", opts_.width, opts_.height, 800, 600, 0, 0, false, true, true, false, false},
                     &mainView_);
  mainVisible_.store(true);
  lastW_ = opts_.width;
  lastH_ = opts_.height;
  g_signal_connect(mainView_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(main_, "configure-event", G_CALLBACK(OnConfigure), this);
  upload_ = MakeWindow({nullptr, "/#/upload", 400, 300, 400, 300, 400, 300, true, false, false, true, true},
                       &uploadView_);
  InstallFileDrop(uploadView_);
  gtk_window_set_position(upload_, GTK_WIN_POS_NONE);
  gtk_window_move(upload_, 0, 0);
  PositionBottomRight(upload_);
  if (opts_.tray) BuildTray();
}

void Shell::PositionBottomRight(GtkWindow* w) {
  if (!w) return;
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int ww = 0, wh = 0;
  gtk_window_get_size(w, &ww, &wh);
  gtk_window_move(w, r.x + r.width - ww, r.y + r.height - wh);
}

void Shell::Raise(GtkWindow* w) {
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_keep_above(w, FALSE);
  gtk_window_present(w);
}

void Shell::ShowMainWindow() {
  RunOnMain([this] {
    if (!main_) return;
    mainShown_ = true;
    Raise(main_);
    mainVisible_.store(true);
  });
}

void Shell::HideMainWindow() {
  RunOnMain([this] {
    if (!main_) return;
    gtk_widget_hide(GTK_WIDGET(main_));
    mainVisible_.store(false);
  });
}

void Shell::ShowUploadWindow() {
  RunOnMain([this] {
    if (!upload_) return;
    PositionBottomRight(upload_);
    Raise(upload_);
  });
}

void Shell::HideUploadWindow() {
  RunOnMain([this] {
    if (upload_) gtk_widget_hide(GTK_WIDGET(upload_));
  });
}

void Shell::ShowSettingsWindow() {
  RunOnMain([this] {
    if (settings_) {
      Raise(settings_);
      return;
    }
    // A new web view draws nothing until its web process has started and the page has run
    // (seconds on a loaded machine). The window shows at once with a note GTK draws itself over
    // the page, and the note goes once the page shows text: never a blank window, and the view
    // is mapped all along, so the page has drawn by then.
    settings_ = MakeWindow({"基础设置", "/#/settings", 460, 400, 460, 400, 0, 0, false, true, true, true, false},
                           &settingsView_);
    GtkWidget* loading = CoverWithNote(settings_, GTK_WIDGET(settingsView_), "正在加载…");
    Raise(settings_);
    WhenPageShows(settingsView_, opts_.pageWait, [loading] { gtk_widget_destroy(loading); });
  });
}

GtkWidget* Shell::CoverWithNote(GtkWindow* w, GtkWidget* view, const char* text) {
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w), view);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  g_object_unref(view);
  // An event box paints its background: the page under it does not show through.
  GtkWidget* note = gtk_event_box_new();
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #ffffff; color: #6b7280; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(note), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(note), gtk_label_new(text));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), note);
  gtk_container_add(GTK_CONTAINER(w), overlay);
  gtk_widget_show_all(overlay);
  return note;
}

void Shell::WhenPageShows(WebKitWebView* view, std::chrono::milliseconds bound, std::function<void()> then) {
  struct Watch {
    WebKitWebView* view;
    std::shared_ptr<std::atomic<bool>> alive;
    gint64 until;
    std::function<void()> then;
    bool asking = false, done = false;
    void Finish() {
      if (done) return;
      done = true;
      if (alive->load()) then();
    }
  };
  auto w = std::make_shared<Watch>(Watch{view, alive_, g_get_monotonic_time() + bound.count() * 1000, std::move(then)});
  constexpr const char* kShowsText = "!!(document.body && document.body.innerText.trim().length > 0)";
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 30,
      [](gpointer d) -> gboolean {
        auto& w = *static_cast<std::shared_ptr<Watch>*>(d);
        if (w->done || !w->alive->load()) return G_SOURCE_REMOVE;
        if (g_get_monotonic_time() >= w->until) {
          w->Finish();
          return G_SOURCE_REMOVE;
        }
        if (w->asking) return G_SOURCE_CONTINUE;
        w->asking = true;
        webkit_web_view_evaluate_javascript(
            w->view, kShowsText, -1, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer d) {
              std::unique_ptr<std::shared_ptr<Watch>> w(static_cast<std::shared_ptr<Watch>*>(d));
              (*w)->asking = false;
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
              if (!v) return;  // not loaded yet: asked again on the next tick
              const bool shows = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
              g_object_unref(v);
              if (shows) (*w)->Finish();
            },
            new std::shared_ptr<Watch>(w));
        return G_SOURCE_CONTINUE;
      },
      new std::shared_ptr<Watch>(w), [](gpointer d) { delete static_cast<std::shared_ptr<Watch>*>(d); });
}

bool Shell::MainWindowHidden() const { return !main_ || !mainVisible_.load(); }

void Shell::OnSecondLaunch(const std::string& data) {
  pkg::AppLog().Infof("第二次启动 data={}", data);
  ShowMainWindow();
}

void Shell::SendMsg(const std::string& name, const nlohmann::json& payload) { bridge_.SendMsg(name, payload); }

void Shell::SendDrop(const std::vector<std::string>& paths) {
  ShowMainWindow();
  HideUploadWindow();
  SendMsg("drop", paths);
}

gboolean Shell::OnDeleteHide(GtkWidget* w, GdkEvent*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  auto hide = [&] {
    gtk_widget_hide(w);
    if (GTK_WINDOW(w) == s->main_) s->mainVisible_.store(false);
  };
  if (s->opts_.guard) s->opts_.guard(hide);
  else hide();
  return TRUE;  // the close is cancelled: windows only hide
}

gboolean Shell::OnConfigure(GtkWidget*, GdkEvent* e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  int w = e->configure.width, h = e->configure.height;
  if (w == s->lastW_ && h == s->lastH_) return FALSE;
  s->lastW_ = w;
  s->lastH_ = h;
  if (s->saveTimer_) g_source_remove(s->saveTimer_);
  // Only a size that stays 200 ms is stored: a drag of the border writes once.
  s->saveTimer_ = g_timeout_add(
      200,
      [](gpointer self) -> gboolean {
        auto* s = static_cast<Shell*>(self);
        s->saveTimer_ = 0;
        int cw = 0, ch = 0;
        gtk_window_get_size(s->main_, &cw, &ch);
        if (s->opts_.saveSize) s->opts_.saveSize(cw, ch);
        return G_SOURCE_REMOVE;
      },
      s);
  return FALSE;
}

void Shell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Only until the window is first brought forward: the page reloads itself once after the
  // start, and a hidden page's scripts are held back until one of the windows shows, so that
  // reload may end only after the user (or a drop) opened the window: hiding it then would
  // take it away from under them.
  if (e != WEBKIT_LOAD_FINISHED || !s->opts_.autostart || s->mainShown_) return;
  pkg::AppLog().Infof("自启动：页面加载完成，隐藏主窗口");
  auto hide = [s] {
    gtk_widget_hide(GTK_WIDGET(s->main_));
    s->mainVisible_.store(false);
  };
  if (s->opts_.guard) s->opts_.guard(hide);
  else hide();
}

}  // namespace pellora::app
