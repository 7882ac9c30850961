// The peer directory the core daemon's nodes report to and look each other up in, served by a
// test: what each node reports is kept and handed to whoever asks for its id, in the directory's
// envelope {"code","message","data"}. No STUN servers are listed.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http_server.h"
#include "tests/support/netns.h"

namespace vendral::testsupport {

class PeerDirectory {
 public:
  // Listens on `addr`:`port` inside namespace `ns` (the test's own when empty); check ok().
  PeerDirectory(const std::string& ns, const std::string& addr, int port) {
    using nlohmann::json;
    srv_.Post("/provider/report", [this](const httplib::Request& req, httplib::Response& res) {
      auto rec = json::parse(req.body, nullptr, false);
      if (!rec.is_object() || !rec.contains("id") || !rec["id"].is_string()) {
        res.status = 400;
        return;
      }
      std::lock_guard lk(mu_);
      peers_[rec["id"].get<std::string>()] = rec;
      Reply(res, nullptr);
    });
    srv_.Get("/provider/get", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = peers_.find(req.get_param_value("id"));
      Reply(res, it == peers_.end() ? json(nullptr) : it->second);
    });
    srv_.Get("/provider/stun", [](const httplib::Request&, httplib::Response& res) { Reply(res, json::array()); });
    auto bind = [&] { bound_ = srv_.bind_to_port(addr, port); };
    if (ns.empty()) {
      bind();
    } else {
      InNetns(ns, bind);
    }
    if (bound_) loop_.Start();
  }
  ~PeerDirectory() {
    loop_.Stop();
  }
  PeerDirectory(const PeerDirectory&) = delete;
  PeerDirectory& operator=(const PeerDirectory&) = delete;

  bool ok() const { return bound_; }
  bool Knows(const std::string& id) {
    std::lock_guard lk(mu_);
    return peers_.contains(id);
  }

 private:
  static void Reply(httplib::Response& res, const nlohmann::json& data) {
    res.set_content(nlohmann::json{{"code", 0}, {"message", "ok"}, {"data", data}}.dump(), "application/json");
  }
  httplib::Server srv_;
  base::ServeLoop loop_{srv_};
  bool bound_ = false;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> peers_;
};

}  // namespace vendral::testsupport
