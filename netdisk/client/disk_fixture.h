// A network disk for the transfer-client tests: the disk's own routes over a data folder on a
// loopback port, restartable on the same port and folder (tasks and staging survive, as they
// do when the disk's process restarts). A test can hold a request of a route at the server.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/http_server.h"
#include "base/mutex.h"
#include "netdisk/client/api.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/api/root.h"
#include "netdisk/internal/api/trash.h"
#include "netdisk/internal/api/uploads.h"
#include "netdisk/internal/record/record.h"
#include "netdisk/internal/task/registry.h"

namespace netdisk::client::testing {

class DiskServer {
 public:
  explicit DiskServer(std::string data) : data_(std::move(data)) {
    for (const char* d : {"files", "uploads", "tasks", "records", "trash"})
      std::filesystem::create_directories(data_ + "/" + d);
    Start();
  }
  ~DiskServer() { Stop(); }

  std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Files() const { return data_ + "/files"; }
  task::Registry& Tasks() { return *tasks_; }

  // Requests of `path` after the first `pass` of them wait until Release (or Stop).
  void HoldAfter(const std::string& path, int pass) {
    base::MutexLock lk(mu_);
    hold_path_ = path;
    hold_pass_ = pass;
    held_ = 0;
  }
  int Held() {
    base::MutexLock lk(mu_);
    return held_;
  }
  void Release() {
    base::MutexLock lk(mu_);
    hold_path_.clear();
    cv_.notify_all();
  }
  // Called before each request is routed, with the path and how many of that path came so far
  // (this one included).
  void OnRequest(std::function<void(const std::string& path, int n)> hook) {
    base::MutexLock lk(mu_);
    hook_ = std::move(hook);
  }
  // Counts requests per path.
  int Count(const std::string& path) {
    base::MutexLock lk(mu_);
    return counts_[path];
  }

  void Restart() {
    Stop();
    Start();
  }

  void Stop() {
    if (!srv_) return;
    {
      base::MutexLock lk(mu_);
      stopping_ = true;
    }
    Release();
    // Idle kept-alive connections would hold the server's workers until their time-out.
    SharedHttp().CloseIdleConnections();
    loop_->Stop();
    loop_.reset();
    srv_.reset();
    base::MutexLock lk(mu_);
    stopping_ = false;
  }

 private:
  void Start() {
    auto root = api::Root::Open(data_ + "/files");
    root_ = std::make_unique<api::Root>(std::move(*root));
    tasks_ = std::move(*task::Registry::New(data_ + "/tasks"));
    uploads_ = std::make_unique<api::UploadManager>(data_ + "/uploads", *root_);
    records_ = std::make_unique<record::Store>(data_ + "/records");
    trash_ = std::make_unique<api::Trash>(data_ + "/trash");
    srv_ = std::make_unique<base::HttpServer>();
    srv_->set_keep_alive_timeout(1);
    srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      base::ReleasableLock lk(mu_);
      int n = ++counts_[req.path];
      if (!hold_path_.empty() && req.path == hold_path_ && hold_pass_-- <= 0) {
        held_++;
        while (!hold_path_.empty()) cv_.Wait(mu_);
        if (stopping_) {
          // The disk went away under this request.
          res.status = 503;
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      auto hook = hook_;
      lk.Unlock();
      if (hook) hook(req.path, n);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    api::Deps deps;
    deps.DataDir = data_;
    deps.Files = root_.get();
    deps.Uploads = uploads_.get();
    deps.Tasks = tasks_.get();
    deps.Records = records_.get();
    deps.Trash = trash_.get();
    api::Register(*srv_, deps);
    if (port_ == 0) {
      port_ = srv_->bind_to_any_port("127.0.0.1");
    } else {
      srv_->bind_to_port("127.0.0.1", port_);
    }
    loop_ = std::make_unique<base::ServeLoop>(*srv_);
    loop_->Start();
  }

  std::string data_;
  int port_ = 0;
  std::unique_ptr<api::Root> root_;
  std::unique_ptr<task::Registry> tasks_;
  std::unique_ptr<api::UploadManager> uploads_;
  std::unique_ptr<record::Store> records_;
  std::unique_ptr<api::Trash> trash_;
  std::unique_ptr<base::HttpServer> srv_;
  std::unique_ptr<base::ServeLoop> loop_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string hold_path_ GUARDED_BY(mu_);
  int hold_pass_ GUARDED_BY(mu_) = 0, held_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::function<void(const std::string&, int)> hook_;
  std::map<std::string, int> counts_;
};

}  // namespace netdisk::client::testing
