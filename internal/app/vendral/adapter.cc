/*
 * Answers questions about one daemon by forwarding them to the control client with the daemon's
 * handle. Client and handle are set separately and shared under mu_; the query methods take both
 * from Target first and treat a null client or a zero handle as no daemon. LocalID and Device log
 * a failed call and return something empty, while PeerStatus and Connections hand the error on.
 */
#include "internal/app/vendral/adapter.h"


#include "base/mutex.h"
#include "internal/app/vendral/manager_log.h"

namespace pellora::vendral {

void DaemonAdapter::SetHandle(uint64_t handle) {
  base::MutexLock lk(mu_);
  handle_ = handle;
}

void DaemonAdapter::SetClient(Client* client) {
  base::MutexLock lk(mu_);
  client_ = client;
}

uint64_t DaemonAdapter::Handle() const {
  base::ReaderMutexLock lk(mu_);
  return handle_;
}

Client* DaemonAdapter::GetClient() const {
  base::ReaderMutexLock lk(mu_);
  return client_;
}

std::string DaemonAdapter::LocalID() const {
  auto [c, h] = Target();
  if (!c || h == 0) return "";
  auto id = c->GetLocalID(h);
  if (!id) {
    CoreLogger().Errorf("daemon 适配器获取本地节点 ID 失败: {}", id.error());
    return "";
  }
  return *id;
}

deviceInfoAdapter DaemonAdapter::Device() const {
  auto [c, h] = Target();
  if (!c || h == 0) return {};
  auto info = c->GetDeviceInfo(h);
  if (!info) {
    CoreLogger().Errorf("daemon 适配器获取设备信息失败: {}", info.error());
    return {};
  }
  std::vector<base::IP> addrs;
  // An address text that does not parse as a prefix is left out; the others are kept.
  for (const auto& text : info->addresses)
    if (auto p = base::IPPrefix::Parse(text)) addrs.push_back(p->Addr());
  return deviceInfoAdapter(info->name, std::move(addrs));
}

namespace {
constexpr const char* kNoDaemon = "vendral 子进程未连接或 daemon 句柄无效";
}  // namespace

base::Result<PeerStatusResult> DaemonAdapter::PeerStatus(const std::string& peer_id) const {
  auto [c, h] = Target();
  if (!c || h == 0) return base::Fail(kNoDaemon);
  return c->GetPeerStatus(h, peer_id);
}

base::Result<std::vector<std::string>> DaemonAdapter::Connections() const {
  auto [c, h] = Target();
  if (!c || h == 0) return base::Fail(kNoDaemon);
  return c->ListConnections(h);
}

// Copies the pair under one lock, which is released before the request goes out, so a slow daemon
// does not block the setters. The pointer is not owned: the client must outlive the calls made
// through it.
std::pair<Client*, uint64_t> DaemonAdapter::Target() const {
  base::ReaderMutexLock lk(mu_);
  return {client_, handle_};
}

}  // namespace pellora::vendral
