// The page bridge: how the app's own pages call the client and hear from it.
//
// A user script gives every page `window.pellora` (call, on, openURL, copy). A call is posted
// to the script message handler "pellora" with a reply; the bridge runs it on a worker thread
// (a method may block for many seconds and must never stall the GTK main thread) and answers
// the page's promise with the dispatcher's JSON text. Events are queued in order and handed to
// every attached page on the main thread. docs/bridge.md is the page's side of this contract.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "internal/app/shell/call_workers.h"

namespace pellora::app {

struct PendingReply;

// Runs one method: name and positional arguments -> the reply as JSON text (a `Result`, or
// `NetdiskPort`'s bare number). An error fails the page's promise with its message; nothing
// of the method has run then.
using Dispatcher = std::function<base::Result<std::string>(const std::string& method, const nlohmann::json& args)>;

inline constexpr size_t kMaxCallBytes = 1 << 20;
// The deepest nesting of arrays and objects a call may carry; a page's calls nest a few levels.
inline constexpr size_t kMaxCallNesting = 64;

class Bridge {
 public:
  explicit Bridge(Dispatcher dispatch);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the URI scheme on the default web context; once per process, main thread. A
  // download saved for an app page is announced to the pages as "downloadSaved" with the
  // file's `name` and the `path` it was saved to, or an `error` (docs/bridge.md).
  static void RegisterScheme();
  // A web view whose pages get `window.pellora`; main thread. The bridge answers only pages
  // of the app's own origin and sends them every event.
  WebKitWebView* NewView();
  // Queues an event; any thread. Events reach each page in the order they were sent.
  void SendMsg(const std::string& name, const nlohmann::json& payload);
  // Waits for the calls under way; the views must be gone or detached first.
  void Stop();

  // Parses and checks one posted call: {"method": text, "args": array}. Text over
  // kMaxCallBytes is "call too large"; text that is not such an object, or nests deeper than
  // kMaxCallNesting, is "malformed call".
  static base::Result<std::pair<std::string, nlohmann::json>> ParseCall(const std::string& text);

  // Calls `done(true)` on the main loop once the file at `path` holds `want` bytes (at once when
  // it does already), or `done(false)` when it stops growing short of that for `stall`. A web
  // view's download may report finished while the file at its place is still being written; a
  // page told "saved" then would hand on a file that is not whole yet.
  static void WhenWhole(const std::string& path, uint64_t want, std::chrono::milliseconds stall,
                        std::function<void(bool whole)> done);

 private:
  static gboolean OnMessage(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static void OnDestroyed(gpointer self, GObject* view);
  // A download the web view saved for one of the app's pages: the page hears where it went.
  static void OnDownloadStarted(WebKitWebContext* ctx, WebKitDownload* download, gpointer);
  void Flush();
  void Run(PendingReply* p, const std::string& method, const nlohmann::json& args);

  const Dispatcher dispatch_;
  base::Mutex mu_;
  std::vector<WebKitWebView*> views_ GUARDED_BY(mu_);
  std::deque<std::string> queue_ GUARDED_BY(mu_);  // scripts to run, in order
  bool flushScheduled_ GUARDED_BY(mu_) = false;
  CallWorkers calls_;
  // Main-loop tasks queued by the bridge run only while it lives.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Whether the page may open `url` outside: http and https addresses only.
base::Status CheckOutsideURL(const std::string& url);

// The user at the desktop whom a client running as root opens addresses for.
struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home;
};
// Who opens outside addresses for a process of effective user `euid`: nobody else (empty)
// when that is not root; as root, the user who started it through pkexec or sudo, as their
// documented PKEXEC_UID or SUDO_UID names (pkexec's first). A failure when neither names a
// user other than root: a browser never runs as root.
base::Result<std::optional<DesktopUser>> DesktopUserFor(uid_t euid, const char* pkexec_uid, const char* sudo_uid);

// Opens an outside address in the user's browser (xdg-open with an argument list); only
// what CheckOutsideURL admits, and as root only for DesktopUserFor's user (through setpriv,
// with that user's groups, HOME, USER, LOGNAME and session folder).
base::Status OpenURL(const std::string& url);

}  // namespace pellora::app
