#include "internal/app/shell/bridge.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json_nesting.h"
#include "base/mutex.h"
#include "internal/app/shell/assets.h"
#include "internal/global/recover.h"
#include "pkg/cmd.h"
#include "pkg/log.h"

namespace pellora::app {
namespace {
enum : int { kRunning, kDone, kPosted };
}  // namespace

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  base::Result<std::string> result;
  // kRunning until either the worker finishes while the main thread still waits (kDone: the
  // main thread replies) or the main thread stops waiting (kPosted: the worker queues it).
  std::atomic<int> state{kRunning};
};

namespace {

// Defines `window.pellora` before any page script runs. The reply arrives as JSON text and is
// parsed here, so the page sees exactly the object the dispatcher wrote.
constexpr const char* kUserScript = R"JS((function () {
  if (window.pellora) return;
  const listeners = new Map();
  const post = (msg) => window.webkit.messageHandlers.pellora.postMessage(JSON.stringify(msg));
  Object.defineProperty(window, "pellora", { value: Object.freeze({
    call(method, args) {
      return post({ method: String(method), args: args === undefined ? [] : args }).then((r) => JSON.parse(r));
    },
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
      return () => { const l = listeners.get(event); const i = l.indexOf(fn); if (i >= 0) l.splice(i, 1); };
    },
    openURL(url) { return post({ method: "pellora.openURL", args: [String(url)] }).then(() => undefined); },
    copy(text) { return post({ method: "pellora.copy", args: [String(text)] }).then(() => undefined); },
    __emit(event, payload) {
      for (const fn of (listeners.get(event) || []).slice()) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  }) });
})();)JS";

bool OwnPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  return u.substr(0, kOrigin.size()) == kOrigin && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

void ServeScheme(WebKitURISchemeRequest* req, gpointer) {
  const char* host = nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::string_view u(uri ? uri : "");
  if (u.substr(0, kOrigin.size()) == kOrigin) host = "ok";
  auto asset = host ? FindAsset(webkit_uri_scheme_request_get_path(req)) : std::nullopt;
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes are static: no copy.
  GInputStream* in = g_memory_input_stream_new_from_data(asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(resp, asset->contentType.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : asset->headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

// How long the main thread waits for a method before it leaves the reply to the main loop.
// Most methods answer in microseconds, and a reply sent at once spares the page a second
// thread hand-off (on a loaded machine a sleeping main loop takes tens of microseconds to
// wake); a slow method costs the main thread no more than this.
constexpr auto kInlineReplyWait = std::chrono::microseconds(250);

gboolean FinishReply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  if (p->result) {
    JSCValue* v = jsc_value_new_string(p->ctx, p->result->c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, p->result.error().Message().c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->ctx);
  delete p;
  return G_SOURCE_REMOVE;
}

void CopyText(const std::string& text) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* s = static_cast<std::string*>(d);
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), s->c_str(), static_cast<gint>(s->size()));
        return G_SOURCE_REMOVE;
      },
      new std::string(text), [](gpointer d) { delete static_cast<std::string*>(d); });
}

}  // namespace

Bridge::Bridge(Dispatcher dispatch) : dispatch_(std::move(dispatch)) {}

Bridge::~Bridge() {
  alive_->store(false);
  {
    // A view kept alive by someone else (a download under way) no longer leads here.
    base::MutexLock lk(mu_);
    for (auto* v : views_) g_object_set_data(G_OBJECT(v), "pellora-bridge", nullptr);
  }
  Stop();
}

void Bridge::RegisterScheme() {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, std::string(kScheme).c_str(), ServeScheme, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  g_signal_connect(ctx, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
}

void Bridge::OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* err, gpointer) {
    g_object_set_data_full(G_OBJECT(d), "pellora-error", g_strdup(err ? err->message : "failed"), g_free);
  }), nullptr);
  // Always emitted, after "failed" when it failed. The view is looked up only now: a page
  // closed meanwhile hears nothing.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(d);
    auto* b = view ? static_cast<Bridge*>(g_object_get_data(G_OBJECT(view), "pellora-bridge")) : nullptr;
    if (!b || !OwnPage(view)) return;
    std::string path;
    if (const char* dest = webkit_download_get_destination(d)) {
      path = dest;
      if (path.starts_with("file://")) {
        gchar* p = g_filename_from_uri(dest, nullptr, nullptr);
        path = p ? p : "";
        g_free(p);
      }
    }
    std::string name;
    if (WebKitURIResponse* r = webkit_download_get_response(d))
      if (const char* n = webkit_uri_response_get_suggested_filename(r)) name = n;
    if (name.empty() && !path.empty()) name = std::filesystem::path(path).filename().string();
    const auto* err = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "pellora-error"));
    if (err) {
      pkg::AppLog().Warnf("网盘下载保存失败 name={} error={}", name, err);
      b->SendMsg("downloadSaved", {{"name", name}, {"error", err}});
      return;
    }
    // Said only once the file at its place is whole; the bridge and view are looked up again
    // then, since either may be gone by that time.
    g_object_ref(view);
    WhenWhole(path, webkit_download_get_received_data_length(d), std::chrono::seconds(60),
              [view, name, path](bool whole) {
                auto* b = static_cast<Bridge*>(g_object_get_data(G_OBJECT(view), "pellora-bridge"));
                if (b && OwnPage(view)) {
                  if (whole) {
                    pkg::AppLog().Infof("网盘下载已保存 path={}", path);
                    b->SendMsg("downloadSaved", {{"name", name}, {"path", path}});
                  } else {
                    pkg::AppLog().Warnf("网盘下载保存失败 name={} error={}", name, "文件未写完整");
                    b->SendMsg("downloadSaved", {{"name", name}, {"error", "文件未写完整"}});
                  }
                }
                g_object_unref(view);
              });
  }), nullptr);
}

void Bridge::WhenWhole(const std::string& path, uint64_t want, std::chrono::milliseconds stall,
                       std::function<void(bool whole)> done) {
  struct Watch {
    std::string path;
    uint64_t want;
    std::chrono::milliseconds stall;
    std::function<void(bool)> done;
    uint64_t last = 0;
    std::chrono::steady_clock::time_point grew = std::chrono::steady_clock::now();
    // 1: whole, 0: stalled short, -1: still growing.
    int Check() {
      std::error_code ec;
      const uint64_t size = std::filesystem::file_size(path, ec);
      if (!ec && size == want) return 1;
      const auto now = std::chrono::steady_clock::now();
      if (!ec && size != last) {
        last = size;
        grew = now;
      }
      return now - grew >= stall ? 0 : -1;
    }
  };
  auto* w = new Watch{path, want, stall, std::move(done)};
  if (w->Check() == 1) {
    w->done(true);
    delete w;
    return;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        const int state = w->Check();
        if (state < 0) return G_SOURCE_CONTINUE;
        w->done(state == 1);
        return G_SOURCE_REMOVE;
      },
      w, [](gpointer p) { delete static_cast<Watch*>(p); });
}

WebKitWebView* Bridge::NewView() {
  RegisterScheme();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "pellora", nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_set_data_full(G_OBJECT(ucm), "pellora-view", view, nullptr);
  g_object_set_data(G_OBJECT(view), "pellora-bridge", this);
  g_signal_connect(ucm, "script-message-with-reply-received::pellora", G_CALLBACK(OnMessage), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_object_unref(ucm);
  {
    base::MutexLock lk(mu_);
    views_.push_back(view);
  }
  g_object_weak_ref(G_OBJECT(view), &Bridge::OnDestroyed, this);
  return view;
}

void Bridge::OnDestroyed(gpointer self, GObject* view) {
  auto* b = static_cast<Bridge*>(self);
  base::MutexLock lk(b->mu_);
  std::erase(b->views_, reinterpret_cast<WebKitWebView*>(view));
}

base::Result<std::pair<std::string, nlohmann::json>> Bridge::ParseCall(const std::string& text) {
  if (text.size() > kMaxCallBytes) return std::unexpected(base::Error("call too large"));
  // Before the parser: the value tree's copies, moves and destruction recurse once per level,
  // and 5,000 levels (10 KB) already overflow a worker's stack.
  if (!base::CheckJSONNesting(text, kMaxCallNesting)) return std::unexpected(base::Error("malformed call"));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("method") || !j["method"].is_string())
    return std::unexpected(base::Error("malformed call"));
  auto method = j["method"].get<std::string>();
  nlohmann::json args = nlohmann::json::array();
  if (auto it = j.find("args"); it != j.end()) args = std::move(*it);
  if (!args.is_array()) return std::unexpected(base::Error(method + ": arguments must be a list"));
  return std::pair{std::move(method), std::move(args)};
}

gboolean Bridge::OnMessage(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* b = static_cast<Bridge*>(self);
  PendingReply* p = nullptr;
  // Nothing may leave a GTK signal handler by an exception: it would end the program. Until a
  // worker holds the call, the reply is still this handler's to give.
  auto refuse = [&](const std::string& why) {
    if (!p) {
      webkit_script_message_reply_return_error_message(reply, why.c_str());
      return;
    }
    p->result = std::unexpected(base::Error(why));
    FinishReply(p);
  };
  try {
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(ucm), "pellora-view"));
    p = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                         std::unexpected(base::Error("not run"))};
    // Another origin (a page navigated away, a frame) never reaches a method.
    if (!view || !OwnPage(view) || !jsc_value_is_string(value)) {
      refuse("refused: not the app's own page");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    auto call = ParseCall(text);
    if (!call) {
      refuse(call.error().Message());
      return TRUE;
    }
    std::string method = call->first;
    auto st = b->calls_.Go(method, [b, p, call = std::move(*call)] { b->Run(p, call.first, call.second); });
    if (!st) {
      refuse(st.error().Message());
      return TRUE;
    }
  } catch (const std::exception& e) {
    refuse(std::string("call failed: ") + e.what());
    return TRUE;
  }
  // Spins rather than sleeps or yields: a sleep costs a wake-up, and a yield on a busy machine
  // hands the CPU to another process for a whole time slice.
  const auto until = std::chrono::steady_clock::now() + kInlineReplyWait;
  while (p->state.load() == kRunning && std::chrono::steady_clock::now() < until) CpuRelax();
  int running = kRunning;
  if (!p->state.compare_exchange_strong(running, kPosted)) FinishReply(p);
  return TRUE;
}

// On a worker: runs the call and hands the reply to whichever of the main thread's wait or
// the main loop comes first.
void Bridge::Run(PendingReply* p, const std::string& method, const nlohmann::json& args) {
  if (method == "pellora.openURL") {
    if (args.size() != 1 || !args[0].is_string()) {
      p->result = std::unexpected(base::Error("openURL: one address expected"));
    } else if (auto st = OpenURL(args[0].get<std::string>()); !st) {
      p->result = std::unexpected(st.error());
    } else {
      p->result = std::string("null");
    }
  } else if (method == "pellora.copy") {
    if (args.size() == 1 && args[0].is_string()) {
      CopyText(args[0].get<std::string>());
      p->result = std::string("null");
    } else {
      p->result = std::unexpected(base::Error("copy: one text expected"));
    }
  } else {
    p->result = dispatch_(method, args);
  }
  int running = kRunning;
  if (p->state.compare_exchange_strong(running, kDone)) return;
  // Always queued to the main loop (g_main_context_invoke would run it right here when the
  // loop happens to be idle, off the main thread).
  g_idle_add_full(G_PRIORITY_DEFAULT, FinishReply, p, nullptr);
}

gboolean Bridge::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string_view u(uri ? uri : "");
  if (u.substr(0, kOrigin.size()) == kOrigin || u == "about:blank") return FALSE;
  // A file the page assembled itself (the disk page's downloads: a link to a blob of its own
  // origin with a file name) is saved by the web view into the user's download folder.
  static const std::string ownBlob = "blob:" + std::string(kOrigin) + "/";
  if (u.substr(0, ownBlob.size()) == ownBlob) {
    webkit_policy_decision_download(d);
    return TRUE;
  }
  // Leaving the app: the page stays, the address opens in the browser.
  webkit_policy_decision_ignore(d);
  std::string url(u);
  if (auto st = OpenURL(url); !st) pkg::AppLog().Warnf("打开外部链接失败: {}", st.error().Message());
  return TRUE;
}

void Bridge::SendMsg(const std::string& name, const nlohmann::json& payload) {
  // JSON is a JavaScript expression; dump escapes what could end the script early.
  std::string script = "window.pellora && window.pellora.__emit(" + nlohmann::json(name).dump(-1, ' ', true) + ", " +
                       payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
  {
    base::MutexLock lk(mu_);
    queue_.push_back(std::move(script));
    if (flushScheduled_) return;
    flushScheduled_ = true;
  }
  // Scheduled outside the lock: waking the main loop is a system call, and the main thread's
  // Flush takes the same lock.
  using Task = std::pair<Bridge*, std::shared_ptr<std::atomic<bool>>>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* t = static_cast<Task*>(d);
        if (t->second->load()) t->first->Flush();
        return G_SOURCE_REMOVE;
      },
      new Task(this, alive_), [](gpointer d) { delete static_cast<Task*>(d); });
}

void Bridge::Flush() {
  std::deque<std::string> batch;
  std::vector<WebKitWebView*> views;
  {
    base::MutexLock lk(mu_);
    batch.swap(queue_);
    views = views_;
    flushScheduled_ = false;
  }
  for (const auto& script : batch)
    for (auto* v : views)
      if (OwnPage(v)) webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Bridge::Stop() { calls_.Stop(); }

base::Status CheckOutsideURL(const std::string& url) {
  std::string_view u(url);
  if (!(u.starts_with("http://") || u.starts_with("https://")))
    return std::unexpected(base::Error("refused address: " + url));
  return {};
}

base::Result<std::optional<DesktopUser>> DesktopUserFor(uid_t euid, const char* pkexec_uid, const char* sudo_uid) {
  if (euid != 0) return std::optional<DesktopUser>{};
  const char* given = pkexec_uid && *pkexec_uid ? pkexec_uid : sudo_uid;
  uint32_t uid = 0;
  std::string_view text(given ? given : "");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == 0)
    return std::unexpected(base::Error("not opened as root: no desktop user to open it as (PKEXEC_UID, SUDO_UID)"));
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return std::unexpected(base::Error("not opened as root: no such user " + std::to_string(uid)));
  return DesktopUser{.uid = pw.pw_uid, .gid = pw.pw_gid, .name = pw.pw_name, .home = pw.pw_dir};
}

base::Status OpenURL(const std::string& url) {
  if (auto st = CheckOutsideURL(url); !st) return st;
  auto user = DesktopUserFor(::geteuid(), std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
  if (!user) return std::unexpected(user.error());
  std::string program = "xdg-open";
  std::vector<std::string> args{url};
  if (*user) {
    // A browser started as root would run the page's code with every right on the machine:
    // it runs as the user at the desktop, in their own environment as far as it is known.
    const DesktopUser& u = **user;
    const std::string id = std::to_string(u.uid);
    args = {"--reuid=" + id, "--regid=" + std::to_string(u.gid), "--init-groups", "--", "env",
            "HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name};
    const std::string runtime = "/run/user/" + id;
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) {
      args.push_back("XDG_RUNTIME_DIR=" + runtime);
      if (std::filesystem::exists(runtime + "/bus", ec)) args.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    args.insert(args.end(), {"xdg-open", url});
    program = "setpriv";
  }
  auto [out, st] = pkg::CmdHelper::RunHiddenCommand(program, args);
  if (!st) return std::unexpected(base::Wrap(st.error(), out));
  return {};
}

}  // namespace pellora::app
