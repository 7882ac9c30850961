// Mounting the network disk on an HTTP server: storage folders, stores, access control,
// guards, every route, and the recycle bin's clean-up task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/s3/s3.h"

namespace netdisk {

// The data folder: "data" beside the running executable until set otherwise; MountRoutes
// makes it absolute.
void SetDataDir(std::string dir);
std::string DataDir();

// The middlewares in front of every route, run in the order added; the first that answers
// ends the request. httplib has one pre-routing hook, so the chain lives here.
class Router {
 public:
  explicit Router(httplib::Server& srv);
  void Use(httplib::Server::HandlerWithResponse mw) { chain_.push_back(std::move(mw)); }
  httplib::Server& Server() { return srv_; }

 private:
  httplib::Server& srv_;
  std::vector<httplib::Server::HandlerWithResponse> chain_;
};

// The access-control middleware: CORS origin test and headers, preflights, the share switch.
httplib::Server::HandlerWithResponse AccessControl();
// Upload, Download, Delete, Move (action permissions) and LocalOnly, over the local-caller test.
api::Guards BuildGuards(std::function<bool(const std::string& remote_addr)> is_local);

struct MountOptions {
  base::Clock* clock = &base::Clock::Real();
  // Clean-up pass interval of the recycle bin.
  base::Duration gc_interval = std::chrono::minutes(30);
};

// What a mount built; it lives as long as the routes it registered. The first mount of the
// process runs the recycle bin's clean-up task until Stop.
class Disk {
 public:
  ~Disk();
  void Stop();
  api::Trash& Trash() { return *trash_; }

 private:
  friend base::Result<std::unique_ptr<Disk>> MountRoutes(Router& router, MountOptions opts);
  Disk() = default;

  std::unique_ptr<api::Root> files_;
  std::unique_ptr<task::Registry> tasks_;
  std::unique_ptr<api::UploadManager> uploads_;
  std::unique_ptr<record::Store> records_;
  std::unique_ptr<api::Trash> trash_;
  std::unique_ptr<s3::Handler> s3_;
  base::CancelFunc cancel_;
  bool owns_gc_ = false;
  base::TaskGroup gc_;
};

base::Result<std::unique_ptr<Disk>> MountRoutes(Router& router, MountOptions opts = {});

}  // namespace netdisk
