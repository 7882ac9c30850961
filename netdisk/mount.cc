/*
 * Builds the network disk on an HTTP server: it prepares the data folders, opens the stores, and
 * registers the access control and the routes that use them. A request first runs through the
 * router's chain, where AccessControl may answer it, and then reaches a route with its guards. The
 * data folder path and the clean-up flag are shared by the whole process, while the stores belong
 * to the Disk that MountRoutes returns. Stop ends the clean-up task before the stores go away.
 */
#include "netdisk/mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/mutex.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/perm/perm.h"

namespace netdisk {
namespace {

namespace fs = std::filesystem;
using api::Json;
using httplib::Request;
using httplib::Response;
using HR = httplib::Server::HandlerResponse;

// Guards the string behind DataDirRef. DataDir returns a copy, so no reference to it outlives the
// lock.
base::Mutex g_data_mu;

// Falls back to a path relative to the working directory when the link to the executable cannot be
// read.
std::string DefaultDataDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "data";
  return (exe.parent_path() / "data").string();
}

std::string& DataDirRef() {
  static std::string dir = DefaultDataDir();
  return dir;
}

// One clean-up task per process, started by the first mount.
std::atomic<bool> g_gc_started{false};

// 2592000 seconds are 30 days of 86400 seconds.
constexpr auto kTrashMaxAge = std::chrono::seconds(2'592'000);
constexpr int64_t kTrashMaxSize = int64_t{10} << 30;

}  // namespace

void SetDataDir(std::string dir) {
  base::MutexLock lk(g_data_mu);
  DataDirRef() = std::move(dir);
}

std::string DataDir() {
  base::MutexLock lk(g_data_mu);
  return DataDirRef();
}

// The handler keeps this pointer, so the router must outlive the server's use of it. chain_ is
// read without a lock, so add middlewares before requests are served.
Router::Router(httplib::Server& srv) : srv_(srv) {
  srv_.set_pre_routing_handler([this](const Request& req, Response& res) {
    // httplib would cut every reply to the ranges it parsed, and a reply streamed from a file
    // to its whole length past them; the routes that serve ranges read the header themselves
    // (api::ParseByteRange) and every other reply is whole.
    const_cast<Request&>(req).ranges.clear();
    for (const auto& mw : chain_) {
      if (mw(req, res) == HR::Handled) return HR::Handled;
    }
    return HR::Unhandled;
  });
}

// The tests run from the request's headers to its connection: Host, Origin, fetch site, then the
// kind of caller. Each refusal replies 403 and returns Handled, so no route runs; Unhandled lets
// the request go on.
httplib::Server::HandlerWithResponse AccessControl(std::vector<std::string> page_origins) {
  return [origins = std::move(page_origins)](const Request& req, Response& res) {
    const auto deny = [&res](const char* why) {
      api::Reply(res, 403, Json{{"error", why}});
      return HR::Handled;
    };
    // A page of another name that its DNS pointed at this machine still says its own name.
    if (!perm::IsAllowedHost(req.get_header_value("Host"))) return deny("host not allowed");
    const std::string origin = req.get_header_value("Origin");
    // Origins are compared as whole strings, so a different scheme or port is a different origin.
    const bool page = !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
    if (!origin.empty() && !page) return deny("origin not allowed");
    // A browser sends no Origin on a cross-site navigation or embed, but says where it comes from.
    if (const std::string site = req.get_header_value("Sec-Fetch-Site");
        origin.empty() && !site.empty() && site != "same-origin" && site != "none")
      return deny("origin not allowed");
    // Set before the caller test below, so that a listed page can also read the 403 that test may
    // give.
    if (page) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, HEAD, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, Content-Length, Authorization");
      res.set_header("Access-Control-Max-Age", "86400");
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    // A preflight ends here, before the caller is classified, and never reaches a route.
    if (req.method == "OPTIONS") {
      res.status = 204;
      return HR::Handled;
    }
    const perm::Caller who = perm::Classify(perm::ConnOf(req));
    // Another user of this machine is refused whatever the share switch says; a member is refused
    // only while sharing is off.
    if (who == perm::Caller::kOtherUser || (who == perm::Caller::kMember && !perm::Shared())) return deny("access denied");
    return HR::Unhandled;
  };
}

api::Guards BuildGuards(std::function<bool(const Request&)> is_owner) {
  auto action = [is_owner](std::string a) -> api::Guard {
    // The permission is looked up on each request, so a change applies without mounting again. The
    // owner passes even when the action is disabled.
    return [is_owner, a](const Request& req, Response& res) {
      if (perm::Allowed(a) || is_owner(req)) return true;
      api::Reply(res, 403, Json{{"error", "peer disabled this action: " + a}, {"action", a}});
      return false;
    };
  };
  api::Guards g;
  g.Upload = action("upload");
  g.Download = action("download");
  g.Delete = action("delete");
  g.Move = action("move");
  g.LocalOnly = [is_owner](const Request& req, Response& res) {
    if (is_owner(req)) return true;
    api::Reply(res, 403, Json{{"error", "local only"}});
    return false;
  };
  return g;
}

// Every failure returns before the first middleware or route is added, so a failed mount leaves
// the router as it was. The order matters: folders come before the stores that open them, and
// tasks are loaded before the upload sweep asks for them.
base::Result<std::unique_ptr<Disk>> MountRoutes(Router& router, MountOptions opts) {
  std::error_code ec;
  std::string data = DataDir();
  if (auto abs = fs::absolute(data, ec); !ec) {
    // Normalising keeps a trailing slash: "/srv/./data/" becomes "/srv/data/", and the next line
    // cuts it to "/srv/data". A lone "/" stays.
    data = abs.lexically_normal().string();
    if (data.size() > 1 && data.back() == '/') data.pop_back();
    SetDataDir(data);
  }
  auto sub = [&](const char* name) { return data + "/" + name; };
  for (const char* name : {"files", "uploads", "tasks", "records", "trash"}) {
    fs::create_directories(sub(name), ec);
    if (ec) return base::Fail(names::PathError("mkdir", sub(name), ec.value()));
  }
  // Other users of this machine have no business below the data folder: the shared files are
  // served to whom the disk admits, never read behind its back.
  for (const char* name : {"", "files", "uploads", "tasks", "records", "trash"}) {
    const std::string p = name[0] ? sub(name) : data;
    // A failed chmod is logged and the mount goes on, unlike a failed mkdir above.
    if (::chmod(p.c_str(), 0700) != 0)
      api::Log(fmt::format("netdisk: chmod {}: {}", p, base::ErrnoText(errno)));
  }
  auto disk = std::unique_ptr<Disk>(new Disk());
  auto s3h = s3::Handler::New(data);
  if (!s3h) return base::Fail(s3h.error());
  disk->s3_ = std::move(*s3h);
  auto tasks = task::Registry::New(sub("tasks"), *opts.clock);
  if (!tasks) return base::Fail(tasks.error());
  disk->tasks_ = std::move(*tasks);
  auto files = api::Root::Open(sub("files"));
  if (!files) return base::Fail(files.error());
  disk->files_ = std::make_unique<api::Root>(std::move(*files));
  // The manager is given a reference to the root, so files_ is filled first; Disk also declares it
  // earlier, which destroys it later.
  disk->uploads_ = std::make_unique<api::UploadManager>(sub("uploads"), *disk->files_);
  fs::create_directories(sub("records"), ec);
  if (ec) return base::Fail(names::PathError("mkdir", sub("records"), ec.value()));
  disk->records_ = std::make_unique<record::Store>(sub("records"), *opts.clock);
  disk->trash_ = std::make_unique<api::Trash>(sub("trash"), *opts.clock);

  if (int n = disk->trash_->Repair(); n > 0) api::Log(fmt::format("netdisk: 回收站修复 {} 条中断的删除或还原", n));
  task::Registry* reg = disk->tasks_.get();
  // An upload ID counts as live when the registry has a task under it.
  if (auto st = disk->uploads_->SweepOrphans([reg](const std::string& id) { return reg->Get(id).has_value(); }); !st)
    api::Log(fmt::format("netdisk: 启动清扫 staging 孤儿未完成(不影响挂载): {}", st.error().Message()));

  const auto is_owner = [](const Request& req) { return perm::IsLocalCaller(perm::ConnOf(req)); };
  api::Guards guards = BuildGuards(is_owner);
  router.Use(AccessControl(opts.page_origins));
  // These are plain pointers into stores the disk owns. Returning the disk moves only its
  // unique_ptr, so they stay valid while it lives.
  api::Deps deps;
  deps.DataDir = data;
  deps.Files = disk->files_.get();
  deps.Uploads = disk->uploads_.get();
  deps.Tasks = disk->tasks_.get();
  deps.Records = disk->records_.get();
  deps.Trash = disk->trash_.get();
  deps.G = guards;
  deps.Clock = opts.clock;
  deps.IsOwner = is_owner;
  api::Register(router.Server(), deps);
  router.Server().Get("/api/permissions", [](const Request&, Response& res) {
    Json allow;
    for (auto a : perm::kActions) allow[std::string(a)] = perm::Allowed(a);
    api::Reply(res, 200, Json{{"shared", perm::Shared()}, {"allow", allow}});
  });

  // S3 sees "/<bucket>/<key>": the router's own prefix ("/") joined with "/s3" is stripped.
  disk->s3_->Mount(router.Server(), "/s3", s3::ActionGuard);

  // exchange returns the old value, so of several mounts at once only one sees false and starts
  // the task.
  if (!g_gc_started.exchange(true)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    disk->cancel_ = cancel;
    disk->owns_gc_ = true;
    // Copied into locals because the task outlives this call and opts with it.
    api::Trash* trash = disk->trash_.get();
    base::Clock* clock = opts.clock;
    base::Duration every = opts.gc_interval;
    disk->gc_.Go([ctx, trash, clock, every] {
      // The wait comes first, so the first pass runs one interval after the mount.
      while (clock->Sleep(ctx, every)) {
        int n = trash->Enforce(kTrashMaxAge, kTrashMaxSize);
        if (n > 0) api::Log(fmt::format("netdisk: 回收站淘汰 {} 条", n));
      }
    });
  }
  return disk;
}

// Stopping here, before the members are destroyed, keeps the clean-up task from using a trash
// store that is gone.
Disk::~Disk() { Stop(); }

// Cancelling must come before waiting, since the task loops until its sleep reports the end.
void Disk::Stop() {
  if (cancel_) cancel_();
  gc_.Wait();
  // A later mount (a web server started again after a stop) runs the clean-up again.
  if (owns_gc_) {
    // Only the disk that started the task clears the flag, and only once the task has finished, so
    // two never overlap. Clearing owns_gc_ keeps a second Stop, such as the destructor's, from
    // resetting a later mount's flag.
    owns_gc_ = false;
    g_gc_started.store(false);
  }
}

}  // namespace netdisk
