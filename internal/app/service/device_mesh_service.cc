/*
 * Carries out the device-mesh operations: binding, linking, unbinding, reconnecting and reading
 * counts and quick-access entries. Each operation that returns a Result runs inside Guard. Linking
 * moves the shell's state to 1, waits for a client, brings the device online and ends in state 4,
 * or goes through resetState on failure. Unbinding changes the state first and tells the cloud
 * second.
 */
#include "internal/app/service/device_mesh_service.h"

#include <algorithm>

#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/records.h"
#include "pkg/log.h"

namespace pellora::service {

namespace {
using pkg::Log;
}  // namespace

// Returns a reference, so the step can be replaced by assignment. The object is never freed and
// stays usable during process exit. Assignment takes no lock, so replace it only while no link is
// running.
std::function<base::Status(const base::Context&)>& EnsureClientFn() {
  static auto* f = new std::function<base::Status(const base::Context&)>(saas::EnsureClientContext);
  return *f;
}
std::function<base::Status(int64_t)>& OnLineDeviceFn() {
  static auto* f = new std::function<base::Status(int64_t)>(saas::OnLineDevice);
  return *f;
}

// Succeeds once the bind itself has; a failed link afterwards is logged and resets the state but
// doesn't change this result.
Result DeviceMeshService::BindDevice(const std::string& bindCode) {
  return Guard(
      [&] {
        if (auto s = saas::BindDevice(bindCode); !s) {
          Log().Errorf("BindDevice failed: {}", s.error().Message());
          return Failure(s.error().Message());
        }
        // The bind stands whatever the connection does next.
        if (int64_t id = saas::GetDeviceId(); id > 0) (void)AutoLinkDevice(id);
        return Success();
      },
      [&](const std::string& what) { Log().Errorf("BindDevice panic - bindCode: {}, panic: {}", bindCode, what); });
}

// Gives the client the device name of the most recently linked token that has one. Every failure
// leaves the current name and doesn't disturb the link.
void DeviceMeshService::restoreDeviceName() {
  auto db = models::TheDB();
  auto c = saas::CurrentClient();
  if (!db || !c) return;
  auto tokens = models::TokensOf(*db, saas::GetGrpcAddress());
  if (!tokens) return;
  const models::Token* best = nullptr;
  for (const auto& t : *tokens) {
    if (t.DeviceName.empty()) continue;
    // A token without a link time counts as the default time. The comparison is strict, so on a
    // tie the earlier token stays.
    if (!best || t.LastLink.value_or(base::WallTime{}) > best->LastLink.value_or(base::WallTime{})) best = &t;
  }
  if (!best) return;
  if (auto s = c->UpdateName(best->DeviceName); !s) Log().Errorf("设备组网自动设置设备名失败, error: {}", s.error().Message());
}

Result DeviceMeshService::AutoLinkDevice(int64_t deviceId) {
  return Guard(
      [&] {
        (void)h_.changeState(1);
        auto [ctx, cancel] = base::WithCancel(base::Background());
        // Ends the context on every way out, including the early return.
        struct Cancel {
          base::CancelFunc& f;
          ~Cancel() { f(); }
        } cancelAtEnd{cancel};
        base::Status s = EnsureClientFn()(ctx);
        // `s` keeps the first failure, so the device isn't brought online without a client.
        if (s) s = OnLineDeviceFn()(deviceId);
        if (!s) {
          Log().Errorf("设备组网连接失败 - deviceId: {}, error: {}", deviceId, s.error().Message());
          resetState();
          return Failure(s.error().Message());
        }
        restoreDeviceName();
        (void)h_.changeState(4);
        return Success();
      },
      [&](const std::string& what) {
        Log().Errorf("AutoLinkDevice panic - deviceId: {}, panic: {}", deviceId, what);
        // A panic may strike after state 1 was set, so it needs the same reset as a failure.
        resetState();
      });
}

Result DeviceMeshService::UnbindDevice() {
  return Guard(
      [&] {
        // Must come before the state change, which can make the server push a close that should
        // count as the user's own.
        if (h_.markLocalClose) h_.markLocalClose();
        // Stops here on failure, so the device stays bound while the network couldn't be left.
        if (auto s = h_.changeState(0); !s) return Failure("断开网络失败: " + s.error().Message());
        if (auto s = saas::UnbindDevice(); !s) return Failure(s.error().Message());
        return Success();
      },
      [](const std::string& what) { Log().Errorf("UnbindDevice panic: {}", what); });
}

// Reconnects an existing client only; it doesn't create one.
Result DeviceMeshService::ResetConnect() {
  return Guard([] {
    auto c = saas::CurrentClient();
    if (!c) return Failure("客户端未初始化");
    return c->ResetConnect() ? Success() : Failure("重连失败");
  });
}

Result DeviceMeshService::GetQuickAccess() {
  return Guard(
      [] {
        nlohmann::json list = nlohmann::json::array();
        auto c = saas::CurrentClient();
        // Without a current network the list stays an empty array, not null.
        if (c && c->Cur()) {
          for (const auto& q : c->GetQuickAccess())
            list.push_back({{"Name", q.Name}, {"AddrType", q.AddrType}, {"Address", q.Address}, {"Icon", q.Icon},
                            {"Port", q.Port}});
        }
        return Success(list);
      },
      [](const std::string& what) { Log().Errorf("GetQuickAccess panic: {}", what); },
      Success(nlohmann::json::array()));
}

Result DeviceMeshService::DeviceNetWorkCount() {
  return Guard([] { return Success(saas::DeviceNetWorkCount()); });
}

Result DeviceMeshService::GetConnectType() {
  return Guard([] { return Success(saas::ConnectType()); });
}

Result DeviceMeshService::GetDeviceId() {
  return Guard([] { return Success(saas::GetDeviceId()); });
}

}  // namespace pellora::service
