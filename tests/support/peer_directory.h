// The peer directory the core daemon's nodes report to and look each other up in, served by a
// test: what each node reports is kept and handed to whoever asks for its id, in the directory's
// envelope {"code","message","data"}. No STUN servers are listed. A lookup can be held
// unanswered, as by a directory whose answer cannot reach a node that moved meanwhile.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_server.h"
#include "base/mutex.h"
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
      base::MutexLock lk(mu_);
      peers_[rec["id"].get<std::string>()] = rec;
      Reply(res, nullptr);
    });
    srv_.Get("/provider/get", [this](const httplib::Request& req, httplib::Response& res) {
      base::MutexLock lk(mu_);
      if (holdNext_) {
        holdNext_ = false;
        held_ = true;
        changed_.notify_all();
        while (held_) changed_.Wait(mu_);
        return;  // no answer that could still arrive
      }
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
    ReleaseHeld();
    loop_.Stop();
  }
  PeerDirectory(const PeerDirectory&) = delete;
  PeerDirectory& operator=(const PeerDirectory&) = delete;

  bool ok() const { return bound_; }
  bool Knows(const std::string& id) {
    base::MutexLock lk(mu_);
    return peers_.contains(id);
  }
  // Records a node as if it had reported `addresses` itself.
  void Record(const std::string& id, const std::vector<std::string>& addresses) {
    base::MutexLock lk(mu_);
    peers_[id] = nlohmann::json{{"id", id}, {"addresses", addresses}, {"can_relay", false}, {"relay_addrs", nullptr}};
  }
  // The next lookup is held unanswered until ReleaseHeld (or the directory's end), as by a
  // directory whose answer cannot come back; WaitHeld waits, at most `bound`, until it came.
  void HoldNextQuery() {
    base::MutexLock lk(mu_);
    holdNext_ = true;
  }
  bool WaitHeld(std::chrono::milliseconds bound) {
    base::MutexLock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!held_)
      if (!changed_.WaitUntil(mu_, deadline)) return held_;
    return true;
  }
  void ReleaseHeld() {
    base::MutexLock lk(mu_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  static void Reply(httplib::Response& res, const nlohmann::json& data) {
    res.set_content(nlohmann::json{{"code", 0}, {"message", "ok"}, {"data", data}}.dump(), "application/json");
  }
  httplib::Server srv_;
  base::ServeLoop loop_{srv_};
  bool bound_ = false;
  base::Mutex mu_;
  std::map<std::string, nlohmann::json> peers_ GUARDED_BY(mu_);
  base::CondVar changed_;
  bool holdNext_ GUARDED_BY(mu_) = false, held_ GUARDED_BY(mu_) = false;
};

}  // namespace vendral::testsupport
