// The client's windows and tray. Three web-view windows show the app's pages: the main
// window, the small upload window at the bottom-right corner, and the settings window made on
// first use. No window is ever closed: a close request hides it; the client ends only from the
// tray's "退出". Every public call may come from any thread; the work runs on the GTK main
// thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/shell/bridge.h"

namespace pellora::app {

struct ShellOptions {
  // Hide the main window whenever its page has loaded (started at logon).
  bool autostart = false;
  int width = 1000, height = 700;
  // Where the pages come from; tests may point at another origin.
  std::string baseUri = "pellora://app.localhost/";
  // Saves the main window's size after a resize settles (200 ms).
  std::function<void(int, int)> saveSize;
  // The tray's "退出": clean-up and the end of the main loop are the caller's.
  std::function<void()> onQuit;
  bool tray = true;
  // How long the settings window, made on first use, waits for its page to show text before it
  // shows anyway (a page that never draws must not keep the window away for good).
  std::chrono::milliseconds pageWait = std::chrono::seconds(20);
  // Runs every window, tray and page-load handler: the caller's panic guard (a panic there
  // ends the client through its normal shut-down). Without one, handlers run bare.
  std::function<void(const std::function<void()>&)> guard;
};

class Shell {
 public:
  Shell(ShellOptions opts, Dispatcher dispatch);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the main and upload windows and the tray; main thread.
  void Build();

  void ShowMainWindow();
  void HideMainWindow();
  void ShowUploadWindow();
  void HideUploadWindow();
  void ShowSettingsWindow();
  // True when there is no main window or it is not visible.
  bool MainWindowHidden() const;
  // The second launch: "第二次启动" and the main window to the front.
  void OnSecondLaunch(const std::string& data);

  // Events to every page.
  void SendMsg(const std::string& name, const nlohmann::json& payload);
  // Shows the main window, hides the upload window, then sends "drop" with the paths.
  void SendDrop(const std::vector<std::string>& paths);
  // How many file drags the upload window has taken (counted as each drop lands, before its
  // files are read). Any thread.
  uint64_t UploadDrops() const { return uploadDrops_.load(); }
  // Counts one; the upload view's drop handler, and tests standing in for a real drag.
  void NoteUploadDrop() { uploadDrops_.fetch_add(1); }

  // Runs `body` as the body of an async function in the page of window "main", "upload" or
  // "settings" (once shown) and hands `done` the JSON text of what it returned, or the
  // script's error. Any thread; `done` runs on the main thread, and never when the shell
  // went away first. The automation socket's engine (docs/automation.md).
  using EvalDone = std::function<void(base::Result<std::string>)>;
  void Eval(const std::string& window, const std::string& body, EvalDone done);

  GtkWindow* MainWindow() const { return main_; }
  GtkWindow* UploadWindow() const { return upload_; }
  GtkWindow* SettingsWindow() const { return settings_; }
  WebKitWebView* MainView() const { return mainView_; }
  WebKitWebView* UploadView() const { return uploadView_; }
  WebKitWebView* SettingsView() const { return settingsView_; }
  Bridge& PageBridge() { return bridge_; }
  // The tray's current AppIndicator (a GObject), or null.
  void* TrayIndicator() const { return indicator_; }

 private:
  struct Spec;
  GtkWindow* MakeWindow(const Spec& spec, WebKitWebView** viewOut);
  void PositionBottomRight(GtkWindow* w);
  void BuildTray();
  void MakeIndicator();
  void DropIndicator();
  // Registers the icon again when a panel is there and the icon is still not shown by it.
  static gboolean CheckTray(gpointer self);
  struct TrayAsk {
    Shell* shell;
    std::shared_ptr<std::atomic<bool>> alive;
    std::string me;  // this program's name on the session bus
  };
  static void OnTrayItems(GObject* source, GAsyncResult* result, gpointer ask);
  // Queues `fn` to the main loop; dropped when the shell is gone by then.
  void RunOnMain(std::function<void()> fn);
  static void Raise(GtkWindow* w);
  // Runs `then` on the main thread once `view`'s page shows text, or after `bound` at the
  // latest; never when the shell went away first.
  void WhenPageShows(WebKitWebView* view, std::chrono::milliseconds bound, std::function<void()> then);
  // Puts `view` (the child of `w`) under a note with `text`; returns the note, to destroy when
  // the page shows.
  static GtkWidget* CoverWithNote(GtkWindow* w, GtkWidget* view, const char* text);
  static gboolean OnDeleteHide(GtkWidget* w, GdkEvent*, gpointer);
  static gboolean OnConfigure(GtkWidget* w, GdkEvent*, gpointer self);
  static void OnLoadChanged(WebKitWebView* v, WebKitLoadEvent e, gpointer self);
  // The upload window's native file drop (file_drop.cc).
  void InstallFileDrop(WebKitWebView* view);

  const ShellOptions opts_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  Bridge bridge_;
  GtkWindow* main_ = nullptr;
  GtkWindow* upload_ = nullptr;
  GtkWindow* settings_ = nullptr;
  WebKitWebView* mainView_ = nullptr;
  WebKitWebView* uploadView_ = nullptr;
  WebKitWebView* settingsView_ = nullptr;
  std::atomic<bool> mainVisible_{false};
  bool mainShown_ = false;  // brought forward since the start (main thread)
  std::atomic<uint64_t> uploadDrops_{0};
  guint saveTimer_ = 0;
  int lastW_ = 0, lastH_ = 0;
  void* indicator_ = nullptr;
  std::string iconPath_;
  guint trayCheck_ = 0;
  guint watcherWatch_ = 0;
  bool watcherPresent_ = false;
  int trayMisses_ = 0;
  int strayIndicators_ = 0;  // indicators let go of that something else still held
};

}  // namespace pellora::app
