#include "internal/app/diskserver/disk_server.h"

#include <future>

#include "base/mutex.h"
#include "internal/models/records.h"
#include "netdisk/internal/perm/perm.h"
#include "pkg/log.h"

namespace pellora::diskserver {

bool netdiskShareEnabled() {
  auto db = models::TheDB();
  if (!db) return true;
  auto row = models::FirstUuid(*db);
  if (!row || !*row) return true;
  return (**row).NetdiskShare;
}

DiskServer::DiskServer() : DiskServer(Options{}) {}

DiskServer::DiskServer(Options opts) : opts_(std::move(opts)) {
  if (!opts_.shareEnabled) opts_.shareEnabled = netdiskShareEnabled;
}

DiskServer::~DiskServer() {
  StopWebServer();
  draining_.Wait();
}

void DiskServer::StartWebServer(int port) {
  port_.store(port);
  netdisk::perm::SetShared(opts_.shareEnabled());

  base::ReleasableLock lk(mu_);
  if (server_) {
    lk.Unlock();
    pkg::AppLog().Infof("本地网盘服务已在运行,端口: {}", port);
    return;
  }
  netdisk::ServerOptions so;
  so.port = port;
  so.mount = opts_.mount;
  so.admit = [this](const std::string& ip) { return sources_.Admit(ip); };
  // Serving that ends on its own is logged and the server let go, so that a later start can
  // run; after a stop the server is no longer held and nothing happens.
  so.on_end = [this](netdisk::WebServer& self, const base::Status& ended) {
    if (!ended) pkg::AppLog().Errorf("本地网盘服务异常退出: {}", ended.error().Message());
    std::unique_ptr<netdisk::WebServer> mine;
    {
      base::MutexLock lk(mu_);
      if (server_.get() == &self) mine = std::move(server_);
    }
    // This runs on the server's own serving thread, which its Stop joins.
    if (mine) draining_.Go([srv = std::shared_ptr<netdisk::WebServer>(std::move(mine))] { srv->Stop(); });
  };
  auto srv = std::make_unique<netdisk::WebServer>(std::move(so));
  // Binding and mounting happen under the lock so that two starts cannot both bind; neither
  // blocks on the network.
  if (auto st = srv->Start(); !st) {
    lk.Unlock();
    if (st.error().Is(netdisk::ErrListen)) {
      pkg::AppLog().Errorf("本地网盘服务端口 {} 绑定失败: {}", port, st.error().Message());
    } else {
      pkg::AppLog().Errorf("本地网盘初始化失败: {}", st.error().Message());
    }
    return;
  }
  server_ = std::move(srv);
  lk.Unlock();
  pkg::AppLog().Infof("本地网盘服务已启动,端口: {},数据目录: {}", port, netdisk::DataDir());
}

void DiskServer::StopWebServer() {
  std::unique_ptr<netdisk::WebServer> srv;
  {
    base::MutexLock lk(mu_);
    srv = std::move(server_);
  }
  if (!srv) return;
  // The listening socket closes at once; requests still running are waited for a while and
  // then left to end on their own, so a stuck peer cannot hold up the client's shutdown.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  draining_.Go([srv = std::shared_ptr<netdisk::WebServer>(std::move(srv)), done] {
    srv->Stop();
    done->set_value();
  });
  if (ended.wait_for(opts_.stopWait) != std::future_status::ready) {
    pkg::AppLog().Errorf("本地网盘服务关闭失败: {}", "context deadline exceeded");
  }
}

int DiskServer::BoundPort() const {
  base::MutexLock lk(mu_);
  return server_ ? server_->Port() : 0;
}

bool DiskServer::Serving() const {
  base::MutexLock lk(mu_);
  return server_ != nullptr;
}

}  // namespace pellora::diskserver
