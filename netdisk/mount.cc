#include "netdisk/mount.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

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

std::mutex g_data_mu;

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

constexpr auto kTrashMaxAge = std::chrono::seconds(2'592'000);
constexpr int64_t kTrashMaxSize = int64_t{10} << 30;

}  // namespace

void SetDataDir(std::string dir) {
  std::lock_guard lk(g_data_mu);
  DataDirRef() = std::move(dir);
}

std::string DataDir() {
  std::lock_guard lk(g_data_mu);
  return DataDirRef();
}

Router::Router(httplib::Server& srv) : srv_(srv) {
  srv_.set_pre_routing_handler([this](const Request& req, Response& res) {
    for (const auto& mw : chain_) {
      if (mw(req, res) == HR::Handled) return HR::Handled;
    }
    return HR::Unhandled;
  });
}

httplib::Server::HandlerWithResponse AccessControl() {
  return [](const Request& req, Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && !perm::IsAllowedCORSHost(origin)) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, HEAD, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Content-Length, Authorization");
    res.set_header("Access-Control-Max-Age", "86400");
    res.set_header("Access-Control-Allow-Private-Network", "true");
    if (req.method == "OPTIONS") {
      res.status = 204;
      return HR::Handled;
    }
    if (!perm::Shared() && !perm::IsLocalCaller(req.remote_addr)) {
      api::Reply(res, 403, Json{{"error", "access denied"}});
      return HR::Handled;
    }
    return HR::Unhandled;
  };
}

api::Guards BuildGuards(std::function<bool(const std::string&)> is_local) {
  auto action = [is_local](std::string a) -> api::Guard {
    return [is_local, a](const Request& req, Response& res) {
      if (is_local(req.remote_addr) || perm::Allowed(a)) return true;
      api::Reply(res, 403, Json{{"error", "peer disabled this action: " + a}, {"action", a}});
      return false;
    };
  };
  api::Guards g;
  g.Upload = action("upload");
  g.Download = action("download");
  g.Delete = action("delete");
  g.Move = action("move");
  g.LocalOnly = [is_local](const Request& req, Response& res) {
    if (is_local(req.remote_addr)) return true;
    api::Reply(res, 403, Json{{"error", "local only"}});
    return false;
  };
  return g;
}

base::Result<std::unique_ptr<Disk>> MountRoutes(Router& router, MountOptions opts) {
  std::error_code ec;
  std::string data = DataDir();
  if (auto abs = fs::absolute(data, ec); !ec) {
    data = abs.lexically_normal().string();
    if (data.size() > 1 && data.back() == '/') data.pop_back();
    SetDataDir(data);
  }
  auto sub = [&](const char* name) { return data + "/" + name; };
  for (const char* name : {"files", "uploads", "tasks", "records", "trash"}) {
    fs::create_directories(sub(name), ec);
    if (ec) return base::Fail(names::PathError("mkdir", sub(name), ec.value()));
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
  disk->uploads_ = std::make_unique<api::UploadManager>(sub("uploads"), *disk->files_);
  fs::create_directories(sub("records"), ec);
  if (ec) return base::Fail(names::PathError("mkdir", sub("records"), ec.value()));
  disk->records_ = std::make_unique<record::Store>(sub("records"), *opts.clock);
  disk->trash_ = std::make_unique<api::Trash>(sub("trash"), *opts.clock);

  task::Registry* reg = disk->tasks_.get();
  if (auto st = disk->uploads_->SweepOrphans([reg](const std::string& id) { return reg->Get(id).has_value(); }); !st)
    api::Log(fmt::format("netdisk: 启动清扫 staging 孤儿未完成(不影响挂载): {}", st.error().Message()));

  api::Guards guards = BuildGuards([](const std::string& addr) { return perm::IsLocalCaller(addr); });
  router.Use(AccessControl());
  api::Deps deps;
  deps.DataDir = data;
  deps.Files = disk->files_.get();
  deps.Uploads = disk->uploads_.get();
  deps.Tasks = disk->tasks_.get();
  deps.Records = disk->records_.get();
  deps.Trash = disk->trash_.get();
  deps.G = guards;
  deps.Clock = opts.clock;
  api::Register(router.Server(), deps);
  router.Server().Get("/api/permissions", [](const Request&, Response& res) {
    Json allow;
    for (auto a : perm::kActions) allow[std::string(a)] = perm::Allowed(a);
    api::Reply(res, 200, Json{{"shared", perm::Shared()}, {"allow", allow}});
  });

  // S3 sees "/<bucket>/<key>": the router's own prefix ("/") joined with "/s3" is stripped.
  disk->s3_->Mount(router.Server(), "/s3", s3::ActionGuard);

  if (!g_gc_started.exchange(true)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    disk->cancel_ = cancel;
    disk->owns_gc_ = true;
    api::Trash* trash = disk->trash_.get();
    base::Clock* clock = opts.clock;
    base::Duration every = opts.gc_interval;
    disk->gc_.Go([ctx, trash, clock, every] {
      while (clock->Sleep(ctx, every)) {
        int n = trash->Enforce(kTrashMaxAge, kTrashMaxSize);
        if (n > 0) api::Log(fmt::format("netdisk: 回收站淘汰 {} 条", n));
      }
    });
  }
  return disk;
}

Disk::~Disk() { Stop(); }

void Disk::Stop() {
  if (cancel_) cancel_();
  gc_.Wait();
  // A later mount (a web server started again after a stop) runs the clean-up again.
  if (owns_gc_) {
    owns_gc_ = false;
    g_gc_started.store(false);
  }
}

}  // namespace netdisk
