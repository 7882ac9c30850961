// The tray: an Ayatana AppIndicator (StatusNotifierItem over D-Bus) with the embedded icon,
// the label "Pellora" and three items. A click on the icon is the indicator's
// secondary-activate target, "显示".
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "internal/app/shell/assets.h"
#include "internal/app/shell/windows.h"
#include "pkg/log.h"

namespace pellora::app {
namespace {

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
  auto* ind = app_indicator_new("Pellora", iconPath_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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
