/*
 * Creates a daemon on the control client from the current network's address, the private key and
 * the relay list, then hangs it on the network object, where route sync looks it up. A connect
 * comes in through initVendralDaemon; after a process exit the daemon is taken off the network,
 * and the restart callback queues a recovery. Both paths end in buildAndAttachVendralDaemon.
 * Building, closing and dropping run under mu_, so they do not overlap. Route sync starts after
 * the daemon is attached and stops before it is let go.
 */
#include "internal/app/appstate/daemon.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "base/mutex.h"
#include "internal/app/saas/client.h"
#include "pkg/log.h"

namespace pellora::app {

namespace {

using pkg::Log;

// Presents the adapter's device information through the cloud library's interface, turning each IP
// into its string form.
class deviceInfo : public saascli::DeviceInfo {
 public:
  explicit deviceInfo(vendral::deviceInfoAdapter d) : d_(std::move(d)) {}
  std::vector<std::string> Addresses() override {
    std::vector<std::string> out;
    for (const auto& ip : d_.Addresses()) out.push_back(ip.String());
    return out;
  }
  std::string Name() override { return d_.Name(); }

 private:
  vendral::deviceInfoAdapter d_;
};

}  // namespace

VendralAccess::VendralAccess(vendral::Client& client, uint64_t handle) : routes_(client) {
  adapter_.SetClient(&client);
  adapter_.SetHandle(handle);
}

std::shared_ptr<saascli::DeviceInfo> VendralAccess::Device() { return std::make_shared<deviceInfo>(adapter_.Device()); }

std::string VendralAccess::LocalID() { return adapter_.LocalID(); }

base::Result<saascli::PeerStatusResult> VendralAccess::PeerStatus(const std::string& peerId) {
  auto r = adapter_.PeerStatus(peerId);
  if (!r) return std::unexpected(r.error());
  return saascli::PeerStatusResult{r->status, r->best_addr, r->active_addrs};
}

nlohmann::json DaemonConfig(const std::string& privateKey, const std::string& address,
                                    const std::vector<std::string>& relays) {
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& r : relays) servers.push_back({{"addr", "tcp://" + r}});
  nlohmann::json tun;
  tun["name"] = "tun0";
  tun["mtu"] = 1500;
  tun["address"] = address;
  nlohmann::json relay;
  relay["enabled"] = true;
  relay["relay_servers"] = std::move(servers);
  nlohmann::json c;
  c["private_key"] = privateKey;
  c["tun"] = std::move(tun);
  c["relay"] = std::move(relay);
  return c;
}

// The syncer gets a lookup rather than a daemon, so a rebuilt daemon is found without making a new
// syncer. The poller's callback uses syncer_, which is therefore created first and, by member
// order, destroyed last.
Attachment::Attachment(Deps deps) : deps_(std::move(deps)) {
  syncer_ = std::make_unique<routesync::Syncer>([this] { return attachedRoutes(); },
                                                [] { return routesync::CurrentCloud(); });
  poller_ = std::make_unique<routesync::Poller>(routesync::kRouteSyncInterval, [this] { return syncer_->Tick(); },
                                                *deps_.clock);
}

Attachment::~Attachment() { Close(); }

void Attachment::Close() {
  {
    // The lock is released again before the wait below: a recovery takes mu_ itself, so waiting
    // for it with the lock held would deadlock.
    base::MutexLock lk(mu_);
    closed_ = true;
  }
  // The recovery first (it builds daemons and starts route sync, under the daemon lock), then
  // the poller: a build that was already under way has started it.
  stop_.second();
  tasks_.Wait();
  base::MutexLock lk(mu_);
  stopRouteSync();
}

// States 2 and 4 count as connected; without a state reader the state is taken as 0, so exit and
// restart callbacks do nothing.
bool Attachment::connected() const {
  const int s = deps_.state ? deps_.state() : 0;
  return s == 2 || s == 4;
}

// Returns an empty reference when the client, the network or a VendralAccess on it is absent. It
// must not take mu_: startRouteSync ticks with that lock held, and stopRouteSync waits for the
// poller under it.
routesync::DaemonRef Attachment::attachedRoutes() {
  auto c = saas::CurrentClient();
  auto cur = c ? c->Cur() : nullptr;
  if (!cur) return {};
  auto access = std::dynamic_pointer_cast<VendralAccess>(cur->GetDaemon());
  if (!access) return {};
  // The access stays alive while the tick runs: the poller is stopped before it is dropped.
  return access->Routes();
}

// The lock covers both the check for an existing daemon and the build, so two callers cannot each
// create one. The build's result can be dropped because a failed create is logged there.
void Attachment::initVendralDaemon() {
  base::MutexLock lk(mu_);
  auto c = saas::CurrentClient();
  auto cur = c ? c->Cur() : nullptr;
  Log().Debugf("debug-vendral-call-order: initVendralDaemon enter state={} networkId={}", deps_.state ? deps_.state() : 0,
               cur ? cur->Uid : "");
  if (!Control()) {
    Log().Warnf("vendral 客户端未就绪，跳过 daemon 初始化");
    return;
  }
  if (!cur) {
    Log().Warnf("saas 客户端未就绪，跳过 daemon 初始化");
    return;
  }
  const bool has = cur->GetDaemon() != nullptr;
  Log().Debugf("debug-vendral-call-order: current network uid={} ip={} daemonSet={}", cur->Uid, cur->Ip, has);
  if (has) {
    Log().Debugf("debug-vendral-call-order: daemon already exists, skip init");
    return;
  }
  (void)buildAndAttachVendralDaemon(false);
}

// An error comes back only when CreateDaemon fails. A closed object or a missing client, network,
// address, key or relay gives Ok, which recovery takes as the end of its work and does not retry.
base::Status Attachment::buildAndAttachVendralDaemon(bool cleanStaleAdapter) {
  if (closed_) return {};
  // Only recovery asks for this. The configuration uses the fixed name tun0, so an interface left
  // by a killed process would stand in the new one's way; a failed removal is logged and the build
  // still goes on.
  if (cleanStaleAdapter) {
    if (deps_.removeStaleTun) {
      deps_.removeStaleTun();
    } else if (if_nametoindex("tun0") != 0) {
      if (auto s = DeleteLink("tun0"); s) Log().Infof("已清理残留 TUN 适配器 tun0");
      else Log().Warnf("清理残留 TUN 适配器 tun0 失败（继续尝试重建 daemon）: {}, {}", s.error().Message(), "");
    }
  }
  auto c = saas::CurrentClient();
  auto cur = c ? c->Cur() : nullptr;
  // Read once, so the null check and the later calls use the same pointer even if SetControl runs
  // meanwhile.
  vendral::Client* control = Control();
  if (!c || !cur || !control) return {};
  if (cur->Ip.empty()) {
    Log().Warnf("当前网络 IP 为空，跳过 daemon 初始化");
    return {};
  }
  const std::string key = c->PrivateKey();
  if (key.empty()) {
    Log().Warnf("私钥为空，跳过 daemon 初始化");
    return {};
  }
  const auto relays = deps_.relays ? deps_.relays() : saascli::RelayServers();
  if (relays.empty()) {
    Log().Warnf("Relay 服务器列表为空，跳过 daemon 初始化");
    return {};
  }
  Log().Debugf("debug-vendral-call-order: create daemon config ip={} relays={} privateKeySet={}", cur->Ip, relays.size(),
               true);
  const auto config = DaemonConfig(key, cur->Ip, relays);
  Log().Debugf("debug-vendral-call-order: daemon config relay enabled=true servers={}", relays.size());
  auto handle = control->CreateDaemon(config);
  if (!handle) {
    Log().Errorf("创建 vendral daemon 失败: {}", handle.error().Message());
    return std::unexpected(handle.error());
  }
  auto access = std::make_shared<VendralAccess>(*control, *handle);
  cur->SetDaemon(access);
  Log().Infof("vendral daemon 创建成功，handle: {}", *handle);
  Log().Infof("vendral DaemonAdapter 已注入 saas 客户端");
  // A second owner beside the network object: closeVendralDaemon can still reach the handle when
  // the current network is gone.
  attached_ = access;
  // Each build reports the ID, a rebuild included. A missing ID or a failed report is logged and
  // leaves the daemon attached.
  if (auto id = access->LocalID(); !id.empty()) {
    Log().Debugf("debug-vendral-call-order: localID fetched len={}", id.size());
    if (auto s = c->UpdateMemberP2PID(id); !s) Log().Errorf("上报 vendral 本地节点 ID 失败: {}", s.error().Message());
    else Log().Debugf("debug-vendral-call-order: UpdateMemberP2PID success");
  } else {
    Log().Warnf("debug-vendral-call-order: localID empty");
  }
  Log().Debugf("debug-vendral-call-order: startRouteSync call");
  // Has to follow SetDaemon, because the first tick finds the daemon through the current network.
  startRouteSync();
  return {};
}

void Attachment::closeVendralDaemon() {
  base::MutexLock lk(mu_);
  // The poller first: a tick under way still uses the access about to go.
  stopRouteSync();
  auto c = saas::CurrentClient();
  auto cur = c ? c->Cur() : nullptr;
  // The local copy keeps the access alive until the end, after both owners have let go of it. The
  // network's own daemon is used only when attached_ is empty.
  auto access = attached_;
  if (!access && cur) access = std::dynamic_pointer_cast<VendralAccess>(cur->GetDaemon());
  if (!access) return;
  auto& a = access->Adapter();
  // Handle 0 is treated as no daemon, so no close request is sent for it.
  if (a.GetClient() && a.Handle() != 0) {
    if (auto s = a.GetClient()->CloseDaemon(a.Handle()); !s) Log().Warnf("关闭 vendral daemon 失败: {}", s.error().Message());
    else Log().Infof("vendral daemon 已关闭, handle: {}", a.Handle());
  }
  if (cur) cur->SetDaemon(nullptr);
  attached_.reset();
}

// No CloseDaemon here, as the process that held the handle is gone. Clearing the network's daemon
// matters for what follows: recovery rebuilds only while none is set.
void Attachment::OnVendralSubprocessExit() {
  base::MutexLock lk(mu_);
  if (!connected()) return;
  Log().Errorf("vendral 子进程意外退出，标记 daemon 失效并停止路由同步，等待子进程自动恢复");
  stopRouteSync();
  auto c = saas::CurrentClient();
  if (auto cur = c ? c->Cur() : nullptr) cur->SetDaemon(nullptr);
}

void Attachment::OnVendralSubprocessRestarted() {
  if (!connected()) return;
  // Under the daemon lock, so a recovery either starts before `Close` marks the end (and is
  // joined there) or not at all.
  base::MutexLock lk(mu_);
  if (closed_) return;
  // Run as a task because the recovery locks mu_ itself and may wait for many seconds.
  tasks_.Go([this] { recoverVendralDaemon(); });
}

void Attachment::recoverVendralDaemon() {
  base::Clock& clock = *deps_.clock;
  bool healthy = false;
  // Five tries, each with a 3 s limit and a 2 s pause after a failure, so about 5 × (3 + 2) = 25 s
  // at the longest. A control client not yet set counts as a failed try; a cancelled pause ends
  // the recovery.
  for (int i = 0; i < 5 && !healthy; ++i) {
    auto* control = Control();
    if (control && control->HealthWithTimeout(std::chrono::seconds(3))) {
      healthy = true;
      break;
    }
    if (!clock.Sleep(stop_.first, std::chrono::seconds(2))) return;
  }
  if (!healthy) {
    Log().Errorf("vendral 子进程已重启但健康检查持续未通过，放弃本次 daemon 重建（待下次重启或重连触发）");
    return;
  }
  // Asked again under the lock before each build, since a disconnect or another build may have
  // come in during the waits.
  auto stillNeeded = [this] {
    auto c = saas::CurrentClient();
    auto cur = c ? c->Cur() : nullptr;
    return connected() && Control() && cur && !cur->GetDaemon();
  };
  {
    base::MutexLock lk(mu_);
    if (!stillNeeded()) return;
    Log().Infof("vendral 子进程已恢复，开始重建 daemon");
  }
  base::Status last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The pause comes before taking the lock, so a disconnect can get in between attempts. Tries 2
    // and 3 wait 5 s each.
    if (attempt > 1 && !clock.Sleep(stop_.first, std::chrono::seconds(5))) return;
    base::MutexLock lk(mu_);
    if (!stillNeeded()) return;
    last = buildAndAttachVendralDaemon(true);
    if (last) return;
  }
  Log().Errorf("vendral daemon 重建已重试3次仍失败，P2P 功能不可用（可尝试断开后重连）: {}", last.error().Message());
}

void Attachment::startRouteSync() {
  Log().Debugf("debug-vendral-call-order: routeSyncer.Tick begin");
  // The first sync runs at once instead of waiting for an interval; if it fails, the poller is
  // started all the same.
  if (auto s = syncer_->Tick(); !s) Log().Errorf("routesync 首次同步失败: {}", s.error().Message());
  Log().Debugf("debug-vendral-call-order: routeSyncer.Tick end, start poller");
  poller_->Start();
}

// The reset first: the tick under way makes no more calls, so the stop (a quit among them) does
// not wait for each change it still had to push; once more after, for a tick begun meanwhile.
void Attachment::stopRouteSync() {
  syncer_->Reset();
  poller_->Stop();
  syncer_->Reset();
}

// The port has a lock of its own, so reading it does not wait for a daemon build holding mu_.
int Attachment::getNetdiskPort() const {
  base::ReaderMutexLock lk(portMu_);
  return netdiskPort_;
}

void Attachment::setNetdiskPort(int port) {
  base::MutexLock lk(portMu_);
  netdiskPort_ = port;
}

void Attachment::reportNetdiskEndpoint() {
  auto c = saas::CurrentClient();
  auto cur = c ? c->Cur() : nullptr;
  if (!cur || cur->Ip.empty()) {
    Log().Infof("IP 尚未就绪,跳过网盘端口上报");
    return;
  }
  const std::string endpoint = cur->Ip.substr(0, cur->Ip.find('/')) + ":" + std::to_string(getNetdiskPort());
  if (auto s = c->UpdateEndpoint(endpoint); !s) Log().Errorf("网盘端口上报失败: {}", s.error().Message());
}

void Attachment::clearNetdiskEndpoint() {
  auto c = saas::CurrentClient();
  if (!c) return;
  if (auto s = c->UpdateEndpoint(""); !s) Log().Errorf("网盘端口清空失败: {}", s.error().Message());
}

void Attachment::ClearNetdiskEndpoint() {
  if (endpointWithdrawn_.exchange(true)) return;
  // Shared with the task, which may still be running when the wait below gives up after 2 s and
  // this frame is gone.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  tasks_.Go([this, done] {
    clearNetdiskEndpoint();
    done->set_value();
  });
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) Log().Infof("清空网盘端口上报超时,继续退出流程");
}

// Looks up the index, sends one RTM_DELLINK request and reads the kernel's answer. Errors go into
// `out` so that the socket is closed on each path after it was opened.
base::Status DeleteLink(const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return {};
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(std::string("netlink socket: ") + std::strerror(errno));
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof(req);
  req.h.nlmsg_type = RTM_DELLINK;
  // NLM_F_ACK makes the kernel answer on success too, so the recv below has something to read.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = static_cast<int>(index);
  base::Status out;
  if (send(fd, &req, sizeof(req), 0) < 0) {
    out = base::Fail(std::string("netlink send: ") + std::strerror(errno));
  } else {
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n < 0) {
      out = base::Fail(std::string("netlink recv: ") + std::strerror(errno));
    } else if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == NLMSG_ERROR) {
      // The acknowledgement arrives as NLMSG_ERROR with 0 for success or a negative errno: -1
      // becomes 1 (EPERM) and fails. ENODEV passes, as the interface vanished between lookup and
      // request.
      int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err != 0 && err != ENODEV) out = base::Fail("delete link " + name + ": " + std::strerror(err));
    }
  }
  close(fd);
  return out;
}

}  // namespace pellora::app
