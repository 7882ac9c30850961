/*
 * Joins, leaves and restores the app's network connection and reports its state. The state number
 * held by app_ steers the flow: 0 is idle, 1 a connection attempt under way, 2 a joined network
 * and 4 a restored device link. Login, linkNetWork and GetAuto claim an attempt by swapping 0 for
 * 1 before they call joinNetWork, which talks to the cloud and swaps 1 for 2. A disconnect in
 * between moves the state away from 1, and the join detects that when its own swap fails.
 */
#include "internal/app/service/network_service.h"

#include <algorithm>

#include "base/text.h"

#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/records.h"
#include "pkg/log.h"

namespace pellora::service {

// Compared with Is, so callers can tell a user's disconnect from a real failure; wrapping it in a
// new message would lose that identity.
const base::Error& ErrJoinCancelled = base::Sentinel("连接已取消");

namespace {

using pkg::Log;

// Only the message survives the conversion, so a check for ErrJoinCancelled has to come before it.
Result FromStatus(const base::Status& s) { return s ? Success() : Failure(s.error().Message()); }

// A failed join reply: the cancellation as it is, anything else with the caller's prefix.
std::string JoinFailureText(const base::Error& e, const char* prefix) {
  return e.Is(ErrJoinCancelled) ? e.Message() : prefix + e.Message();
}

}  // namespace

// Expects the caller to have set state 1 already. Its failure paths put 1 back to 0 themselves,
// except on cancellation, where the state already belongs to whoever changed it.
base::Status NetworkService::joinNetWork(const std::string& uid) {
  if (app_->GetState() != 1) return std::unexpected(ErrJoinCancelled);
  if (auto s = saas::EnsureClientContext(saas::CallWaits()); !s) {
    app_->TryChangeState(1, 0);
    return s;
  }
  auto client = saas::CurrentClient();
  if (!client) {
    app_->TryChangeState(1, 0);
    return base::Fail("服务尚未初始化");
  }
  base::Clock& clock = *saas::CurrentSettings().clock;
  constexpr int kTries = 4;
  base::Status joined;
  // Up to four attempts with a two-second pause between them, so at most three pauses, or 6
  // seconds of waiting. The last attempt breaks out before sleeping, and an interrupted sleep ends
  // the loop with the latest failure still in joined.
  for (int i = 1; i <= kTries; ++i) {
    joined = client->JointNetwork(uid);
    if (joined || i == kTries) break;
    if (!clock.Sleep(saas::CallWaits(), std::chrono::seconds(2))) break;
  }
  if (!joined) {
    app_->TryChangeState(1, 0);
    // The frozen peer is recognised by the exact error text; any other wording falls through to
    // the general message.
    if (joined.error().Message() == "peer is frozen") return base::Fail("当前设备已被冻结");
    return base::Fail("加入网络失败:" + joined.error().Message());
  }
  // The user may have disconnected while the cloud answered: their choice stands, and the
  // network the cloud just joined is left again.
  if (!app_->TryChangeState(1, 2)) {
    if (auto s = client->CloseNetwork(uid); !s) Log().Errorf("退出网络失败: {}", s.error().Message());
    return std::unexpected(ErrJoinCancelled);
  }
  // ReStart reads these two values: type 1 sends it down the network path, and device id 0 means
  // there is no device to reconnect.
  saas::SetConnectType(1);
  saas::SetDeviceId(0);
  rememberNetwork(uid);
  return {};
}

// Best effort: a missing database or a failed write never undoes the join.
void NetworkService::rememberNetwork(const std::string& uid) {
  auto db = models::TheDB();
  if (!db) return;
  const std::string address = saas::GetGrpcAddress();
  auto found = models::FindToken(*db, uid, address);
  std::string deviceName;
  // Three outcomes: an existing record is refreshed, a successful lookup without a record creates
  // one, and a failed lookup writes nothing.
  if (found && *found) {
    models::Token t;
    t.AreaId = uid;
    t.LastLink = db->Now();
    t.GrpcAddress = address;
    if (auto s = models::UpdateToken(*db, (*found)->ID, t); !s)
      Log().Errorf("token更新失败：{}", s.error().Message());
    else
      Log().Infof("更新最新连接成功: {}", uid);
    deviceName = (*found)->DeviceName;
  } else if (found) {
    models::Token t;
    t.AreaId = uid;
    t.AreaName = name_->Get();
    t.LastLink = db->Now();
    t.GrpcAddress = address;
    (void)models::CreateToken(*db, t);
  }
  // Only an existing record can supply a name, so a first join stops here.
  if (deviceName.empty()) return;
  Log().Infof("自动设置设备名: {}", deviceName);
  if (auto c = saas::CurrentClient()) {
    if (auto s = c->UpdateName(deviceName); !s) Log().Errorf("自动设置设备名失败: {}", s.error().Message());
  }
}

Result NetworkService::Login(const std::string& typed) {
  return Guard([&] {
    // Blanks around a pasted code are dropped, as the page drops them.
    const std::string code(base::TrimSpace(typed));
    // Claiming the state before any other check turns away a second login while one is running.
    // From here each failure must release the claim; joinNetWork does so for its own failures.
    if (!app_->TryChangeState(0, 1)) return Failure("请先断开连接");
    // Length is counted in bytes after trimming, so " 123456789 " passes and "12345678" does not.
    if (code.size() != 9) {
      app_->TryChangeState(1, 0);
      Log().Infof("识别码错误");
      return Failure("识别码错误");
    }
    if (auto s = saas::EnsureClientContext(saas::CallWaits()); !s) {
      app_->TryChangeState(1, 0);
      Log().Errorf("连接失败,请检查网络情况后再试: {}", s.error().Message());
      return Failure("连接失败,请检查网络情况后再试");
    }
    auto client = saas::CurrentClient();
    auto ref = client ? client->GetNetworkByIdentifier(code)
                      : base::Result<saascli::Client::NetworkRef>(base::Fail("服务尚未初始化"));
    Log().Infof("network name: {}, id: {}", ref ? ref->name : "", ref ? ref->uuid : "");
    if (!ref) {
      Log().Errorf("获取网络信息失败 - 识别码: {}, error: {}", code, ref.error().Message());
      app_->TryChangeState(1, 0);
      return Failure("获取网络信息失败：" + ref.error().Message());
    }
    // Set before the join because rememberNetwork copies this name into a newly created record.
    name_->Set(ref->name);
    app_->SetNetworkId(ref->uuid);
    if (auto s = joinNetWork(ref->uuid); !s) {
      Log().Errorf("加入网络失败 - 网络 ID: {}, error: {}", ref->uuid, s.error().Message());
      return Failure(s.error().Message());
    }
    if (!ref->name.empty()) {
      if (auto db = models::TheDB()) {
        models::Token t;
        t.AreaName = ref->name;
        t.AreaId = ref->uuid;
        t.NickName = client->Name();
        t.GrpcAddress = saas::GetGrpcAddress();
        t.UpdatedAt = db->Now();
        if (auto s = models::DBHelper(db).CreateOrUpdateToken(t, ref->uuid); !s)
          Log().Errorf("token信息更新失败: {}", s.error().Message());
      }
    }
    return Success(nlohmann::json::object(), "连接成功");
  });
}

base::Status NetworkService::linkNetWork(const std::string& uid) {
  if (!app_->TryChangeState(0, 1)) {
    // This second read only picks the message; the refusal was already decided by the failed swap.
    if (app_->GetState() == 1) return base::Fail("正在连接中,请稍后");
    return base::Fail("请先断开当前连接");
  }
  if (auto s = joinNetWork(uid); !s) {
    Log().Errorf("加入网络失败123");
    // Returned unprefixed and without touching the state, which the disconnect has already set.
    if (s.error().Is(ErrJoinCancelled)) return s;
    app_->TryChangeState(1, 0);
    return base::Fail(JoinFailureText(s.error(), "加入网络失败:"));
  }
  app_->SetNetworkId(uid);
  auto client = saas::CurrentClient();
  // The name the page shows: the join's reply carries it (a recent-connection entry or a
  // reconnection comes without one, and leaving cleared the old one).
  if (auto cur = client ? client->Cur() : nullptr; cur && !cur->Name.empty()) name_->Set(cur->Name);
  // The list itself is not used: fetching it checks that the joined network answers, and a failure
  // drops the connection.
  auto nets = client ? client->GetNetworks()
                     : base::Result<std::vector<saascli::pb::Network>>(base::Fail("服务尚未初始化"));
  if (!nets) {
    Log().Errorf("获取网络失败");
    (void)app_->ChangeState(0);
    return base::Fail("获取网络失败:" + nets.error().Message());
  }
  return {};
}

Result NetworkService::LinkNets(const std::string& uid) {
  return Guard([&] { return FromStatus(linkNetWork(uid)); });
}

Result NetworkService::Logout() {
  return Guard([&] {
    int st = app_->GetState();
    // State 1 is accepted too, so a join in progress can be cancelled; joinNetWork then returns
    // ErrJoinCancelled.
    if (st != 1 && st != 2) return Failure("连接未开始");
    app_->MarkLocalClose();
    return FromStatus(app_->ChangeState(0));
  });
}

Result NetworkService::ReStart() {
  return Guard([&] {
    if (saas::ConnectType() == 2) {
      // Read before Logout, so the reconnect does not depend on what the teardown leaves behind.
      const int64_t deviceId = saas::GetDeviceId();
      (void)Logout();
      if (deviceId <= 0) return Success();
      (void)app_->ChangeState(1);
      base::Status s = saas::EnsureClientContext(saas::CallWaits());
      if (s) s = saas::OnLineDevice(deviceId);
      if (!s) {
        Log().Errorf("设备组网重连失败 - deviceId: {}, error: {}", deviceId, s.error().Message());
        (void)app_->ChangeState(0);
        return Failure(s.error().Message());
      }
      saas::SetConnectType(2);
      saas::SetDeviceId(deviceId);
      (void)app_->ChangeState(4);
      return Success();
    }
    const std::string uid = app_->GetNetworkId();
    (void)Logout();
    // The rejoin's failure is the reply: a reconnect that did not connect is no success.
    return LinkNets(uid);
  });
}

// Joins the most recently created record for the current server address. The reply is success even
// when nothing was joined or the join failed, so the outcome has to be read from the state.
Result NetworkService::GetAuto() {
  return Guard([&] {
    auto db = models::TheDB();
    if (!db) return Success();
    auto tokens = models::TokensOf(*db, saas::GetGrpcAddress());
    if (!tokens || tokens->empty()) return Success();
    auto newest = std::max_element(tokens->begin(), tokens->end(),
                                   [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
    // Only from idle: joining over a connection would bypass its teardown.
    if (!newest->AreaId.empty() && app_->TryChangeState(0, 1)) (void)joinNetWork(newest->AreaId);
    return Success();
  });
}

// Starts no connection; it only tells whether the state is idle.
Result NetworkService::AutoLink() {
  return Guard([&] {
    if (app_->GetState() != 0) {
      Log().Infof("已开始连接");
      return Failure("已开始连接");
    }
    return Success();
  });
}

Result NetworkService::GetNowState() {
  return Guard([&] { return Success(app_->GetState()); });
}

Result NetworkService::GetLinkState() {
  return Guard([&] {
    auto c = saas::CurrentClient();
    // Without a client both flags read false, the same as two dropped links.
    return Success({{"grpc", c ? c->GetGrpcStatus() : false}, {"stream", c ? c->GetStreamStatus() : false}});
  });
}

}  // namespace pellora::service
