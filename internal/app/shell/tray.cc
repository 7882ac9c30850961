// The tray: an Ayatana AppIndicator (StatusNotifierItem over D-Bus) with the embedded icon,
// the label "Pellora" and three items. A click on the icon is the indicator's
// secondary-activate target, "显示".
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/app/shell/assets.h"
#include "internal/app/shell/windows.h"
#include "pkg/log.h"

namespace pellora::app {
namespace {

constexpr guint kTrayCheckSeconds = 5;

struct Item {
  Shell* shell;
  std::function<void()> action;
};

void Activate(GtkMenuItem*, gpointer data) {
  auto* it = static_cast<Item*>(data);
  it->action();
}

}  // namespace

void Shell::BuildTray() {
  // AppIndicator takes an icon by file: the embedded PNG goes to a private folder of this run.
  char* dir = g_dir_make_tmp("pellora-tray-XXXXXX", nullptr);
  if (!dir) return;
  iconPath_ = std::string(dir) + "/pellora-tray.png";
  g_free(dir);
  auto png = TrayIconPng();
  if (!g_file_set_contents(iconPath_.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr)) {
    pkg::AppLog().Warnf("托盘图标写入失败: {}", iconPath_);
    return;
  }
  MakeIndicator();
  // The indicator registers with the panel by itself when the panel appears, but not again
  // when a registration with a panel that is there fails (a busy desktop at log-in, say): the
  // check below does that.
  watcherWatch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Shell*>(self)->watcherPresent_ = true; },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Shell*>(self)->watcherPresent_ = false; }, this,
      nullptr);
  trayCheck_ = g_timeout_add_seconds(kTrayCheckSeconds, CheckTray, this);
}

// What the panel lists is the only sure sign that the icon is shown: the indicator's own
// "connected" stays true after the panel refused it.
gboolean Shell::CheckTray(gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (!s->watcherPresent_) {
    s->trayMisses_ = 0;
    return G_SOURCE_CONTINUE;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // the indicator's own connection
  if (!bus) return G_SOURCE_CONTINUE;
  auto* ask = new TrayAsk{s, s->alive_, g_dbus_connection_get_unique_name(bus)};
  g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, OnTrayItems, ask);
  g_object_unref(bus);
  return G_SOURCE_CONTINUE;
}

void Shell::OnTrayItems(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<TrayAsk> ask(static_cast<TrayAsk*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // the panel did not answer: nothing to judge by
  bool listed = false;
  GVariant* items = nullptr;
  g_variant_get(reply, "(v)", &items);
  if (g_variant_is_of_type(items, G_VARIANT_TYPE("as"))) {
    GVariantIter it;
    const gchar* entry = nullptr;
    g_variant_iter_init(&it, items);
    // An entry is the registering connection's name, with the item's path after it.
    while (g_variant_iter_next(&it, "&s", &entry))
      if (std::string_view e = entry; e == ask->me || e.starts_with(ask->me + "/")) listed = true;
  }
  g_variant_unref(items);
  g_variant_unref(reply);
  if (!ask->alive->load()) return;
  Shell* s = ask->shell;
  // Two misses in a row: a registration under way is given one period to finish.
  if (listed || ++s->trayMisses_ < 2) {
    if (listed) s->trayMisses_ = 0;
    return;
  }
  s->trayMisses_ = 0;
  pkg::AppLog().Warnf("托盘图标未在面板注册，重新注册");
  s->DropIndicator();
  s->MakeIndicator();
}

// Lets go of the indicator. One that something else still holds keeps its object on the bus
// at the path its id names, so the next indicator takes another id (see MakeIndicator).
// libayatana-appindicator holds one itself for a bus answer that never comes when it asked for
// the watcher before its connection was there (seen on a loaded machine: "g_dbus_proxy_new:
// assertion 'G_IS_DBUS_CONNECTION (connection)' failed"). Disposing it instead is no way out:
// its dispose, run twice, lets go of its members twice.
void Shell::DropIndicator() {
  if (!indicator_) return;
  gpointer alive = indicator_;
  g_object_add_weak_pointer(G_OBJECT(alive), &alive);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  if (alive) {
    g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
    ++strayIndicators_;
  }
}

void Shell::MakeIndicator() {
  // The id names the icon's object path: while an earlier indicator lives on at "Pellora",
  // this one takes "Pellora_<n>". Title and label stay "Pellora".
  const std::string id = strayIndicators_ == 0 ? "Pellora" : "Pellora_" + std::to_string(strayIndicators_);
  auto* ind = app_indicator_new(id.c_str(), iconPath_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(ind, "Pellora");
  app_indicator_set_label(ind, "Pellora", "Pellora");
  GtkWidget* menu = gtk_menu_new();
  auto guarded = [this](std::function<void()> fn) {
    return [this, fn = std::move(fn)] {
      if (opts_.guard) opts_.guard(fn);
      else fn();
    };
  };
  GtkWidget* show = nullptr;
  for (auto& [label, fn] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"隐藏", [this] { HideMainWindow(); }},
           {"显示", [this] { ShowMainWindow(); }},
           {"退出", [this] { if (opts_.onQuit) opts_.onQuit(); }},
       }) {
    GtkWidget* mi = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(mi, "activate", G_CALLBACK(Activate), new Item{this, guarded(fn)},
                          [](gpointer d, GClosure*) { delete static_cast<Item*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    if (std::string_view(label) == "显示") show = mi;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(ind, show);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = ind;
}

}  // namespace pellora::app
