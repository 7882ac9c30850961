/*
 * Runs the device-mesh calls on the published client and records their outcome in the identity
 * row. Getters read that row afresh at each call, so no copy in memory can go stale. The cloud is
 * asked first when binding and unbinding, and the row follows only on success. Row writes made
 * through the two setters report failures only to the log, so a call can succeed while the stored
 * values lag behind.
 */
#include "internal/app/saas/device.h"

#include "internal/app/saas/client.h"
#include "internal/app/saas/session.h"
#include "internal/models/records.h"
#include "pkg/log.h"
#include "saascliRpc/metadata.h"

namespace pellora::saas {

namespace {

using pkg::Log;

// Callers must handle the error case: it covers a closed database as well as a failed read.
base::Result<models::Uuid> ReadIdentity() {
  auto db = models::TheDB();
  if (!db) return base::Fail("database not open");
  models::Uuid u;
  if (auto s = u.GetConfig(*db); !s) return std::unexpected(s.error());
  return u;
}

// Sets one number column of the identity row; failures are only logged, with the caller's texts.
void SetIdentityNumber(const char* column, int64_t v, const char* readFailed, const char* writeFailed) {
  auto u = ReadIdentity();
  if (!u) {
    Log().Log(pkg::Level::Error, std::string(readFailed) + u.error().Message());
    return;
  }
  // Only the named column changes; the rest of the row is left as it is.
  if (auto s = models::UpdateUUID(*models::TheDB(), u->ID, {{column, v}}); !s)
    Log().Errorf("{}{}, error: {}", writeFailed, v, s.error().Message());
}

// Waits until the client's connection is ready and its control stream active.
base::Status WaitStreamReady() {
  constexpr auto kLimit = std::chrono::seconds(15);
  constexpr auto kStep = std::chrono::milliseconds(200);
  base::Clock& clock = *CurrentSettings().clock;
  const auto deadline = clock.Now() + kLimit;
  for (;;) {
    // Fetched again in each round, so a client closed meanwhile ends the wait with an error and a
    // replaced one is picked up.
    auto c = CurrentClient();
    if (!c) return base::Fail("客户端未初始化");
    // Tested before the deadline, so a connection that becomes ready during the last 200 ms step
    // still counts as success.
    if (c->GetGrpcStatus() && c->GetStreamStatus()) return {};
    if (clock.Now() >= deadline) return base::Fail("等待 grpc/长连接就绪超时(15s)");
    // Cancelling the call waits ends this sleep with an error, so a shutdown need not sit out the
    // 15 seconds.
    if (auto s = clock.Sleep(CallWaits(), kStep); !s) return s;
  }
}

}  // namespace

base::Status BindDevice(const std::string& bindCode) {
  auto c = CurrentClient();
  if (!c) return base::Fail("服务尚未初始化");
  auto r = c->BindDevice(bindCode, std::string(saascli::kPlatformOS));
  if (!r) {
    Log().Errorf("绑定设备失败: {}", r.error().Message());
    return std::unexpected(r.error());
  }
  const int64_t id = r->id();
  // The cloud has already accepted the binding, so a failed local write is logged and the call
  // still succeeds.
  if (auto u = ReadIdentity()) {
    if (auto s = models::UpdateUUID(*models::TheDB(), u->ID, {{"device_id", id}}); !s)
      Log().Errorf("绑定设备后写入 device_id 失败: device_id={}, error: {}", id, s.error().Message());
  }
  SetConnectType(2);
  SetDeviceId(id);
  return {};
}

base::Status UnbindDevice() {
  if (auto s = EnsureClientContext(CallWaits()); !s) return s;
  // Checked again although the client was ready a moment ago: CloseClient may have run in between.
  auto c = CurrentClient();
  if (!c) return base::Fail("服务尚未初始化");
  if (auto s = c->UnbindDevice(); !s) {
    Log().Errorf("设备主动解绑失败: {}", s.error().Message());
    return s;
  }
  // Reached only after the cloud agreed; a failed unbind leaves the stored device in place.
  SetConnectType(0);
  SetDeviceId(0);
  return {};
}

base::Status OnLineDevice(int64_t deviceId) {
  auto c = CurrentClient();
  if (!c) return base::Fail("服务尚未初始化");
  c->OnLineDevice(deviceId);
  // Stored before the wait, so a timeout returns an error but leaves the row at type 2 with this
  // device number.
  SetConnectType(2);
  SetDeviceId(deviceId);
  if (auto s = WaitStreamReady(); !s) {
    Log().Errorf("设备组网上线后长连接未就绪: deviceId={}, error: {}", deviceId, s.error().Message());
    return s;
  }
  return {};
}

base::Result<saascli::DeviceTunnelStatus> HasDeviceTunnel() {
  if (auto s = EnsureClientContext(CallWaits()); !s) return std::unexpected(s.error());
  auto c = CurrentClient();
  if (!c) return base::Fail("服务尚未初始化");
  return c->HasDeviceTunnel();
}

std::map<std::string, std::string> DeviceNetWorkCount() {
  auto c = CurrentClient();
  // All four keys are present without a client too, so callers can look them up unconditionally;
  // the node id is then blank even if the row has one.
  if (!c) return {{"count", "0"}, {"sum", "0"}, {"ip", ""}, {"nodeId", ""}};
  auto [online, total] = c->DeviceCounts();
  auto u = ReadIdentity();
  return {{"count", std::to_string(online)},
          {"sum", std::to_string(total)},
          {"ip", c->GetPublicIp()},
          {"nodeId", u ? u->UUid : ""}};
}

std::string GetGrpcAddress() {
  auto u = ReadIdentity();
  if (!u || u->GrpcAddress.empty()) return CurrentSettings().defaultGrpcAddress;
  return u->GrpcAddress;
}

base::Status UpdateGrpcAddress(const std::string& address) {
  auto db = models::TheDB();
  if (!db) return base::Fail("database not open");
  auto rows = models::LiveUuids(*db);
  if (!rows) return std::unexpected(rows.error());
  // Rows are updated one at a time and the first failure returns, leaving the earlier rows with
  // the new address.
  for (const auto& u : *rows)
    if (auto s = models::UpdateUUID(*db, u.ID, {{"grpc_address", address}}); !s) return s;
  return {};
}

void MigrateEmptyGrpcAddress() {
  const std::string address = GetGrpcAddress();
  auto db = models::TheDB();
  if (!db) return;
  int changed = 0;
  auto s = db->Write([&](SQLite::Database& c) {
    // Touches live rows whose address is empty or NULL. The statement answers the number of rows
    // changed: three such rows log 3, and a repeat run finds none and logs nothing.
    SQLite::Statement st(c,
                         "UPDATE `tokens` SET `grpc_address`=? WHERE `deleted_at` IS NULL AND "
                         "(`grpc_address` = '' OR `grpc_address` IS NULL)");
    st.bind(1, address);
    changed = st.exec();
  });
  if (!s) {
    Log().Errorf("迁移空grpc地址token失败: {}", s.error().Message());
    return;
  }
  if (changed > 0) Log().Infof("已将 {} 条历史token的grpc地址补默认值: {}", changed, address);
}

void SetConnectType(int64_t t) {
  SetIdentityNumber("connect_type", t, "设置连接类型失败：读取设备配置失败: ", "设置连接类型失败: connect_type=");
}
void SetDeviceId(int64_t id) {
  SetIdentityNumber("device_id", id, "设置设备ID失败：读取设备配置失败: ", "设置设备ID失败: device_id=");
}

int64_t ConnectType() {
  // 0 also stands for an unreadable row, so callers cannot tell that from a cleared connection.
  auto u = ReadIdentity();
  return u ? u->ConnectType : 0;
}
int64_t GetDeviceId() {
  auto u = ReadIdentity();
  return u ? u->DeviceId : 0;
}

}  // namespace pellora::saas
