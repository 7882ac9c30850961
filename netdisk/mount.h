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
#include "netdisk/internal/perm/perm.h"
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

// The origin of the client's own pages: the only page allowed to call the disk cross-origin.
inline constexpr const char* kPageOrigin = "pellora://app.localhost";

// The access-control middleware: the Host and Origin tests (a page other than `page_origins`
// gets nothing), CORS headers for those pages, preflights, refusal of other users of this
// machine, the share switch.
httplib::Server::HandlerWithResponse AccessControl(std::vector<std::string> page_origins);
// Upload, Download, Delete, Move (action permissions) and LocalOnly, over the owner test.
api::Guards BuildGuards(std::function<bool(const httplib::Request&)> is_owner);

struct MountOptions {
  base::Clock* clock = &base::Clock::Real();
  // Clean-up pass interval of the recycle bin.
  base::Duration gc_interval = std::chrono::minutes(30);
  // Page origins served cross-origin (tests add the origin they serve the page from).
  std::vector<std::string> page_origins = {kPageOrigin};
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
