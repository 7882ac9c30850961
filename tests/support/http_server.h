// A real HTTP server on the loopback for tests of HTTP clients: served by its own thread, it
// records every request it is sent and answers with what the test set. Header-only: its users
// link cpp-httplib (PkgConfig::HTTPLIB) and base.
//
// It answers one request at a time, in order of arrival, so a held request keeps the next one
// waiting. (Two of httplib's workers at once make ThreadSanitizer report races inside the
// library, which it cannot see synchronise.)
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"

namespace vendral::testsupport {

class HttpServer {
 public:
  struct Request {
    std::string method, path, target, body;  // target: the path and query as sent
    httplib::Headers headers;
    httplib::Params params;  // the query, decoded

    std::string Header(const std::string& key) const {
      auto it = headers.find(key);
      return it == headers.end() ? "" : it->second;
    }
    std::string Param(const std::string& key) const {
      auto it = params.find(key);
      return it == params.end() ? "" : it->second;
    }
  };

  // A certificate and its key (PEM files, e.g. srv.pem and srv.key of MakeTestPki): the
  // server speaks HTTPS.
  struct Tls {
    std::string cert, key;
  };

  // `routes` may add handlers of the test's own; they come before the recording one, which
  // takes every other GET, POST, PUT and DELETE. Listens on 127.0.0.1, any free port.
  explicit HttpServer(const std::function<void(httplib::Server&)>& routes = nullptr, const std::optional<Tls>& tls = {})
      : srv_(tls ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str()))
                 : std::make_unique<httplib::Server>()),
        scheme_(tls ? "https" : "http") {
    httplib::Server& srv = *srv_;
    srv.new_task_queue = [] { return new httplib::ThreadPool(1); };
    if (routes) routes(srv);
    auto record = [this](const httplib::Request& r, httplib::Response& w) {
      base::MutexLock lk(mu_);
      seen_.push_back(Request{r.method, r.path, r.target, r.body, r.headers, r.params});
      cv_.notify_all();
      const uint64_t released = released_;
      while (hold_ && released_ == released) cv_.Wait(mu_);
      w.status = status_;
      if (!next_.empty()) {
        w.status = next_.front();
        next_.pop_front();
      }
      if (!body_.empty()) w.set_content(body_, content_type_);
    };
    srv.Get(".*", record);
    srv.Post(".*", record);
    srv.Put(".*", record);
    srv.Delete(".*", record);
    port_ = srv.bind_to_any_port("127.0.0.1");
    loop_.Start();
  }
  ~HttpServer() {
    Hold(false);
    loop_.Stop();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string URL(std::string_view path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The answer to recorded requests from now on (at first 200 with no body).
  void Reply(int status, std::string body = "", std::string content_type = "application/json") {
    base::MutexLock lk(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // Statuses for the next requests, one each, before the standing answer again.
  void ReplyNext(const std::vector<int>& statuses) {
    base::MutexLock lk(mu_);
    next_.insert(next_.end(), statuses.begin(), statuses.end());
  }
  // While on, recorded requests wait before they are answered; turning it off lets every
  // waiting one go, even when it is turned on again at once.
  void Hold(bool on) {
    base::MutexLock lk(mu_);
    hold_ = on;
    if (!on) ++released_;
    cv_.notify_all();
  }
  // Waits (up to 20 s) until at least `n` requests were recorded; returns all so far.
  std::vector<Request> WaitRequests(size_t n) {
    base::MutexLock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.size() < n && cv_.WaitUntil(mu_, deadline)) {
    }
    return seen_;
  }
  std::vector<Request> Requests() { return WaitRequests(0); }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  int port_ = 0;
  base::ServeLoop loop_{*srv_};
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Request> seen_ GUARDED_BY(mu_);
  std::deque<int> next_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 200;
  std::string body_ GUARDED_BY(mu_), content_type_ GUARDED_BY(mu_);
  bool hold_ GUARDED_BY(mu_) = false;
  uint64_t released_ GUARDED_BY(mu_) = 0;
};

}  // namespace vendral::testsupport
