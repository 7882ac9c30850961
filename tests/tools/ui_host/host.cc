#include "tests/tools/ui_host/host.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "base/mutex.h"
#include "internal/app/shell/assets.h"

namespace pellora::uihost {
namespace {

using nlohmann::json;

std::string RandomToken() {
  std::random_device rd;
  std::string out;
  char hex[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
    out += hex;
  }
  return out;
}

// Compares without stopping at the first difference, so the time taken says nothing about
// how much of a guess was right.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The reply as the log keeps it: the JSON the page got, or the text when it is not JSON.
json Parsed(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  return j.is_discarded() ? json(text) : j;
}

void Fail(httplib::Response& w, int status, const std::string& message) {
  w.status = status;
  w.set_content(message, "text/plain; charset=utf-8");
}

// One text argument of an outside operation ({"url": ...} or {"text": ...}).
base::Result<std::string> TextField(const std::string& body, const char* key) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(key) || !j[key].is_string())
    return std::unexpected(base::Error(std::string("one text expected in \"") + key + "\""));
  return j[key].get<std::string>();
}

// Ends the stream after this long without an event, with a comment line; a page that went away
// is noticed by the failed write and its worker is free again.
constexpr auto kKeepAlive = std::chrono::seconds(1);

}  // namespace

UiHost::UiHost(app::Dispatcher dispatch, Options opts)
    : dispatch_(std::move(dispatch)), token_(opts.token.empty() ? RandomToken() : opts.token), port_(opts.port) {
  // Event streams hold a worker each, and a method may block for many seconds.
  srv_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  srv_.set_payload_max_length(2 * app::kMaxCallBytes);
  Routes();
}

UiHost::~UiHost() { Stop(); }

base::Status UiHost::Start() {
  // The token goes into the page's script as it stands.
  if (token_.empty() || token_.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    return std::unexpected(base::Error("ui_host: the token must be letters and digits"));
  if (port_ == 0) {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) return std::unexpected(base::Error("ui_host: cannot listen on 127.0.0.1"));
  } else if (!srv_.bind_to_port("127.0.0.1", port_)) {
    return std::unexpected(base::Error("ui_host: cannot listen on 127.0.0.1:" + std::to_string(port_)));
  }
  loop_.Start();
  return {};
}

void UiHost::Stop() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  loop_.Stop();
}

std::string UiHost::PageURL(const std::string& route) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_ + "#" + route;
}

bool UiHost::Authorized(const httplib::Request& r) const {
  std::string given = r.has_header("X-Pellora-Token") ? r.get_header_value("X-Pellora-Token") : r.get_param_value("token");
  return SameText(given, token_);
}

void UiHost::Record(const char* list, json entry) {
  base::MutexLock lk(mu_);
  log_[list].push_back(std::move(entry));
}

json UiHost::Log() const {
  base::MutexLock lk(mu_);
  json out = log_;
  out["streams"] = streams_;
  return out;
}

void UiHost::SendMsg(const std::string& name, const json& payload) {
  std::string frame = "data: " +
                      json{{"name", name}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace) +
                      "\n\n";
  base::MutexLock lk(mu_);
  events_.push_back(std::move(frame));
  log_["events"].push_back({{"name", name}, {"payload", payload}});
  cv_.notify_all();
}

void UiHost::Routes() {
  const std::string p = kPrefix;
  srv_.Post(p + "/call", [this](const httplib::Request& r, httplib::Response& w) { ServeCall(r, w); });
  srv_.Get(p + "/events", [this](const httplib::Request& r, httplib::Response& w) {
    if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
    ServeEvents(w);
  });
  srv_.Post(p + "/open", [this](const httplib::Request& r, httplib::Response& w) {
    if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
    auto url = TextField(r.body, "url");
    if (!url) return Fail(w, 400, "openURL: " + url.error().Message());
    if (auto st = app::CheckOutsideURL(*url); !st) return Fail(w, 400, st.error().Message());
    Record("opened", *url);
    w.set_content("null", "application/json");
  });
  srv_.Post(p + "/copy", [this](const httplib::Request& r, httplib::Response& w) {
    if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
    auto text = TextField(r.body, "text");
    if (!text) return Fail(w, 400, "copy: " + text.error().Message());
    Record("copied", *text);
    w.set_content("null", "application/json");
  });
  srv_.Get(p + "/log", [this](const httplib::Request& r, httplib::Response& w) {
    if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
    w.set_content(Log().dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  });
  // The tests' own events ("drop" as a second instance would send it, and the like).
  srv_.Post(p + "/emit", [this](const httplib::Request& r, httplib::Response& w) {
    if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string())
      return Fail(w, 400, "emit: {\"name\": text, \"payload\": any} expected");
    SendMsg(j["name"].get<std::string>(), j.value("payload", json()));
    w.set_content("null", "application/json");
  });

  // The built files; after the host's routes, which this pattern would take too.
  srv_.Get(R"(/(.*))", [this](const httplib::Request& r, httplib::Response& w) {
    auto asset = app::FindAsset(r.path);
    if (!asset) return Fail(w, 404, "not found");
    for (const auto& [k, v] : asset->headers) w.set_header(k, v);
    if (r.path != "/" && r.path != "/index.html") {
      w.set_content(asset->body.data(), asset->body.size(), asset->contentType);
      return;
    }
    // The page itself carries the token: only who already knows it gets the page.
    if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
    std::string html(asset->body);
    std::string script = "<script>" + BridgeScript(token_) + "</script>";
    auto head = html.find("<head>");
    html.insert(head == std::string::npos ? 0 : head + 6, script);
    w.set_content(html, asset->contentType);
  });
}

void UiHost::ServeCall(const httplib::Request& r, httplib::Response& w) {
  if (!Authorized(r)) return Fail(w, 403, "ui_host: token missing or wrong");
  auto call = app::Bridge::ParseCall(r.body);
  if (!call) return Fail(w, 400, call.error().Message());
  auto& [method, args] = *call;
  size_t at;
  {
    base::MutexLock lk(mu_);
    at = log_["calls"].size();
    log_["calls"].push_back({{"method", method}, {"args", args}});
  }
  auto reply = dispatch_(method, args);
  {
    base::MutexLock lk(mu_);
    auto& entry = log_["calls"][at];
    if (reply) entry["reply"] = Parsed(*reply);
    else entry["error"] = reply.error().Message();
  }
  if (!reply) return Fail(w, 422, reply.error().Message());
  w.set_content(*reply, "application/json");
}

void UiHost::ServeEvents(httplib::Response& w) {
  size_t next;
  {
    base::MutexLock lk(mu_);
    next = events_.size();  // what is sent from now on, as a page of the shell hears it
    ++streams_;
  }
  w.set_header("Cache-Control", "no-store");
  w.set_chunked_content_provider(
      "text/event-stream",
      [this, next, opened = false](size_t, httplib::DataSink& sink) mutable {
        std::string out;
        if (!opened) {
          out = ": open\n\n";  // the headers and a first line at once: the page's onopen
          opened = true;
        }
        {
          base::MutexLock lk(mu_);
          const auto until = std::chrono::steady_clock::now() + kKeepAlive;
          if (out.empty())
            while (!stopping_ && events_.size() <= next && cv_.WaitUntil(mu_, until)) {
            }
          if (stopping_) return false;
          for (; next < events_.size(); ++next) out += events_[next];
        }
        if (out.empty()) out = ":\n\n";
        return sink.write(out.data(), out.size());
      },
      [this](bool) {
        base::MutexLock lk(mu_);
        --streams_;
      });
}

std::string BridgeScript(const std::string& token) {
  // The same members as the shell's script; calls and outside operations are posted with the
  // token, events come in order over one event stream per page.
  static constexpr const char* kScript = R"JS((function () {
  if (window.pellora) return;
  const token = "%TOKEN%";
  const listeners = new Map();
  const post = async (path, body) => {
    const r = await fetch("/__host/" + path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Pellora-Token": token },
      body: JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(text || "HTTP " + r.status);
    return text;
  };
  const pellora = Object.freeze({
    call(method, args) {
      return post("call", { method: String(method), args: args === undefined ? [] : args }).then((r) => JSON.parse(r));
    },
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
      return () => { const l = listeners.get(event); const i = l.indexOf(fn); if (i >= 0) l.splice(i, 1); };
    },
    openURL(url) { return post("open", { url: String(url) }).then(() => undefined); },
    copy(text) { return post("copy", { text: String(text) }).then(() => undefined); },
    __emit(event, payload) {
      for (const fn of (listeners.get(event) || []).slice()) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "pellora", { value: pellora });
  // One stream for the page's life; a test waits for __pelloraListening before it sends.
  const events = new EventSource("/__host/events?token=" + token);
  events.onopen = () => { window.__pelloraListening = true; };
  events.onmessage = (e) => { const m = JSON.parse(e.data); pellora.__emit(m.name, m.payload); };
})();)JS";
  std::string s = kScript;
  s.replace(s.find("%TOKEN%"), 7, token);
  return s;
}

}  // namespace pellora::uihost
