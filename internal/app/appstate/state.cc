/*
 * Every connect, leave and cloud push ends up in changeLocked, which runs with mu_ held through
 * all its side effects, so a second transition waits until the first has finished or rolled back.
 * The state, link start and close deadline are atomics, and the network id has its own lock, so
 * getters need not wait for a slow leave. idMu_ and eventMu_ are taken inside mu_, not the other
 * way round. Cloud pushes arrive only once InstallSessionHooks has run.
 */
#include "internal/app/appstate/state.h"

#include "base/mutex.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/records.h"
#include "pkg/log.h"
#include "pkg/notify/toast.h"
#include "pkg/panicreport/reporter.h"

namespace pellora::app {

namespace {

using pkg::Log;

}  // namespace

AppState::AppState(Deps deps)
    : deps_(std::move(deps)), daemon_([this] {
        // The caller's daemon settings are copied, then state and clock are overwritten. daemon_
        // is the last member declared, so deps_ and state_ already exist when this lambda runs.
        auto d = deps_.daemon;
        d.state = [this] { return state_.load(); };
        d.clock = deps_.clock;
        return d;
      }()) {}

std::string AppState::NetworkId() const {
  base::MutexLock lk(idMu_);
  return networkId_;
}

void AppState::SetNetworkId(const std::string& id) {
  base::MutexLock lk(idMu_);
  networkId_ = id;
}

int64_t AppState::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock->WallNow().time_since_epoch()).count();
}

void AppState::sendMsg(const std::string& name, const nlohmann::json& payload) {
  // Held across the callback, so events from transitions and device counts reach the page one at a
  // time.
  base::MutexLock lk(eventMu_);
  if (deps_.emit) deps_.emit(name, payload);
}

void AppState::SendDrop(const std::vector<std::string>& paths) {
  if (deps_.dropPreHook) deps_.dropPreHook();
  sendMsg("drop", paths);
}

bool AppState::netdiskShared() {
  if (deps_.netdiskShare) return deps_.netdiskShare();
  auto db = models::TheDB();
  if (!db) return true;
  auto row = models::FirstUuid(*db);
  if (!row || !*row) return true;
  return (*row)->NetdiskShare;
}

base::Status AppState::changeStateEx(int to, bool resetConnectType) {
  base::MutexLock lk(mu_);
  return changeLocked(to, resetConnectType);
}

bool AppState::TryChangeState(int from, int to) {
  base::MutexLock lk(mu_);
  // Compared under mu_: when several callers ask for 0 to 1 at once, the first moves the state and
  // the others find 1 and get false.
  if (state_.load() != from) return false;
  // A refused leave put the state back; the caller still sees its move as made, as it was.
  (void)changeLocked(to, true);
  return true;
}

base::Status AppState::changeLocked(int to, bool resetConnectType) {
  if (to != 0) {
    sendMsg("change", std::to_string(to));
    state_.store(to);
  }
  if (to == 2 || to == 4) {
    linkStart_.store(std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->WallNow().time_since_epoch()).count());
    // A new connection drops the mark of an earlier leave; otherwise a real close push within ten
    // seconds of that leave would be ignored.
    localCloseUntil_.store(0);
    auto c = saas::CurrentClient();
    // Entering 2 again on a network that still has its daemon builds no second one.
    if (auto cur = c ? c->Cur() : nullptr; cur && !cur->GetDaemon()) daemon_.initVendralDaemon();
    if (netdiskShared()) daemon_.reportNetdiskEndpoint();
    else daemon_.clearNetdiskEndpoint();
  }
  if (to != 0) return {};

  const int now = state_.load();
  // The state to return to if the leave is refused: 4 goes back to 4, while 1 goes to 2.
  const int previous = (now == 2 || now == 4) ? now : 2;
  state_.store(3);
  sendMsg("change", "3");
  daemon_.closeVendralDaemon();
  if (const std::string id = NetworkId(); !id.empty()) {
    if (auto c = saas::CurrentClient()) {
      if (auto s = c->CloseNetwork(id); !s) {
        Log().Errorf("退出网络失败: {}", s.error().Message());
        // A failed leave is undone only while the client still holds a network. With none left,
        // the disconnect carries on to idle.
        if (c->Cur()) {
          localCloseUntil_.store(0);
          state_.store(previous);
          sendMsg("change", std::to_string(previous));
          // The connection stays: it gets back the daemon closed a moment ago.
          daemon_.initVendralDaemon();
          // Returning here keeps the network id, name, member list and connection type for the
          // connection that stays.
          return s;
        }
      }
    } else {
      Log().Infof("saas.Client为nil，跳过CloseNetwork");
    }
  }
  if (resetConnectType) {
    saas::SetConnectType(0);
    saas::SetDeviceId(0);
  }
  daemon_.clearNetdiskEndpoint();
  resetNetList();
  state_.store(0);
  SetNetworkId("");
  name_->Set("");
  // Sent last, so a page that reads the state, id or name on this event finds them already
  // cleared.
  sendMsg("change", "0");
  return {};
}

void AppState::resetNetList() {
  if (deps_.resetNetList) deps_.resetNetList();
  else if (auto* l = netList_.load()) l->ResetNetList();
}

// Failure shows only in the log or panic report; after a refused leave the state is not 0.
void AppState::resetAutoConnectState() {
  try {
    if (auto s = changeStateEx(0, false); !s) Log().Errorf("自动连接失败后复位运行态失败: {}", s.error().Message());
  } catch (const std::exception& e) {
    panicreport::Report("app", e.what());
  }
}

void AppState::MarkLocalClose() {
  localCloseUntil_.store(nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLocalCloseWindow).count());
}

void AppState::onServerClosedNetwork() {
  try {
    // A mark set at 100 s gives a deadline of 110 s: a push at 109 s is dropped, one at 110 s is
    // acted on. A deadline of 0 drops nothing.
    if (nowNanos() < localCloseUntil_.load()) {
      Log().Infof("忽略本地主动断开后的服务端关闭组网回推");
      return;
    }
    const int s = state_.load();
    if (s != 2 && s != 4) return;
    Log().Infof("服务端下发关闭组网信号，自动退出当前组网");
    leaveForServer();
  } catch (const std::exception& e) {
    panicreport::Report("app", e.what());
  }
}

void AppState::leaveForServer() {
  if (auto st = changeStateEx(0, true); !st) Log().Errorf("服务端关闭组网后自动退出失败: {}", st.error().Message());
  const bool hidden = deps_.mainWindowHidden ? deps_.mainWindowHidden() : true;
  if (!hidden) return;
  auto st = deps_.notify ? deps_.notify("Pellora", "设备组网已被关闭") : notify::ShowToast("Pellora", "设备组网已被关闭");
  if (!st) Log().Errorf("发送系统通知失败: {}", st.error().Message());
  else Log().Infof("窗口隐藏中，已发送系统通知：设备组网已被关闭");
}

void AppState::onServerJoinedNetwork(const std::string& uid, const std::shared_ptr<saascli::CurrentNetwork>& joined) {
  try {
    if (!joined) {
      // The session dropped the old network before the join call: nothing is left to stay
      // connected to.
      if (state_.load() != 2) return;
      Log().Errorf("服务端下发加入组网 {} 失败，原组网已退出，断开连接", uid);
      leaveForServer();
      return;
    }
    // Held for the whole move, which is why changeLocked is called below and not changeStateEx,
    // which takes mu_ itself.
    base::MutexLock lk(mu_);
    const std::string old = NetworkId();
    if (state_.load() != 2 || old == joined->Uid) return;
    Log().Infof("服务端下发加入组网，当前组网由 {} 切换为 {}", old, joined->Uid);
    // The daemon still carries the old network's address; the new network gets its own.
    daemon_.closeVendralDaemon();
    resetNetList();
    // Id and name change before changeLocked sends "2". The state stays 2 throughout, so the page
    // sees a single change event, with no 3 or 0.
    SetNetworkId(joined->Uid);
    name_->Set(joined->Name);
    (void)changeLocked(2, true);
  } catch (const std::exception& e) {
    panicreport::Report("app", e.what());
  }
}

void AppState::onDeviceCount(int64_t online, int64_t total, const std::string& ip, const std::string& networkName) {
  sendMsg("deviceNetWorkInfo", nlohmann::json{{"count", std::to_string(online)},
                                              {"sum", std::to_string(total)},
                                              {"ip", ip},
                                              {"networkName", networkName}});
}

void AppState::InstallSessionHooks() {
  // The hooks capture this, so they must be replaced or cleared before the object is destroyed.
  saas::SetOnNetworkClosedByServer([this] { onServerClosedNetwork(); });
  saas::SetOnNetworkJoinedByServer(
      [this](const std::string& uid, const std::shared_ptr<saascli::CurrentNetwork>& joined) {
        onServerJoinedNetwork(uid, joined);
      });
  saas::SetOnDeviceCount([this](int64_t online, int64_t total, const std::string& ip, const std::string& name) {
    onDeviceCount(online, total, ip, name);
  });
}

}  // namespace pellora::app
