// The web UI over plain HTTP, for browser tests: the embedded built files and a `window.pellora`
// whose calls are posted to this server and whose events arrive as server-sent events, all on
// 127.0.0.1 behind a random token. Calls go to a dispatcher (the client's `ApiServer::Call` in
// the program, a small one in the host's own tests); `openURL` and `copy` are only recorded.
// docs/webui.md says how to run it.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "internal/app/shell/bridge.h"

namespace pellora::uihost {

// Where the host's own routes live; the built files never use this prefix.
inline constexpr const char* kPrefix = "/__host";

struct Options {
  int port = 0;       // 0: any free port
  std::string token;  // empty: 32 random hexadecimal digits (letters and digits only)
};

class UiHost {
 public:
  explicit UiHost(app::Dispatcher dispatch, Options opts = {});
  ~UiHost();
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  // Listens on 127.0.0.1 and serves on a thread of its own.
  base::Status Start();
  // Ends the event streams, then the server; calls still running are waited for.
  void Stop();

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // The page's address for a route ("/link"): the token rides in the query, the route in the hash.
  std::string PageURL(const std::string& route = "/") const;

  // Hands one event to every open page, in the order of the calls; any thread.
  void SendMsg(const std::string& name, const nlohmann::json& payload);

  // {"calls": [{"method","args","reply"|"error"}...] in order of arrival (the reply or error
  //  added when known), "events": [{"name","payload"}...] as sent, "opened": [...],
  //  "copied": [...], "streams": the event streams open now}.
  nlohmann::json Log() const;

 private:
  bool Authorized(const httplib::Request& r) const;
  void Routes();
  void ServeCall(const httplib::Request& r, httplib::Response& w);
  void ServeEvents(httplib::Response& w);
  void Record(const char* list, nlohmann::json entry);

  const app::Dispatcher dispatch_;
  std::string token_;
  int port_;
  httplib::Server srv_;
  base::ServeLoop loop_{srv_};

  mutable base::Mutex mu_;  // everything below
  base::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);  // every event frame sent, in order
  nlohmann::json log_ GUARDED_BY(mu_) = {{"calls", nlohmann::json::array()}, {"events", nlohmann::json::array()},
                                         {"opened", nlohmann::json::array()}, {"copied", nlohmann::json::array()}};
  int streams_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// The script that defines `window.pellora` for a page of the host, with its token.
std::string BridgeScript(const std::string& token);

}  // namespace pellora::uihost
