/*
 * Restores the last connection in a loop that reads the stored identity afresh on each attempt, so
 * a choice changed during a wait is followed. The connection type picks the call: 2 with a device
 * id goes to the device mesh, 0 or 1 to the newest stored network. Failed calls are retried after
 * a wait; a missing record or an unsuitable type ends the loop at once. It blocks its thread while
 * waiting, so it belongs on a task of its own.
 */
#include "cmd/reconnect.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/models/records.h"
#include "pkg/log.h"

namespace pellora::cmd {

namespace {

// The most recently connected remembered network of `address` that names a network.
base::Result<std::string> NewestNetwork(models::DB& db, const std::string& address) {
  auto tokens = models::TokensOf(db, address);
  if (!tokens) return std::unexpected(tokens.error());
  std::optional<models::Token> best;
  for (auto& t : *tokens) {
    if (t.AreaId.empty()) continue;
    // Newest first; a network never connected comes after every connected one.
    if (!best || (t.LastLink && (!best->LastLink || *t.LastLink > *best->LastLink))) best = t;
  }
  // Reached when there are no records or none names a network; the caller treats it as nothing to
  // do.
  if (!best) return base::Fail("record not found");
  return best->AreaId;
}

}  // namespace

void autoConnectWithRetry(const AutoConnect& deps, const base::Context& stop) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto db = deps.db ? deps.db : models::TheDB();
    if (!db) {
      pkg::AppLog().Errorf("自动连接：读取配置失败: {}", "database not open");
      return;
    }
    auto row = models::FirstUuid(*db);
    if (!row || !*row) {
      pkg::AppLog().Errorf("自动连接：读取配置失败: {}", row ? "record not found" : row.error().Message());
      return;
    }
    const int64_t connectType = (*row)->ConnectType, deviceId = (*row)->DeviceId;
    pkg::AppLog().Infof("自动连接(第{}次): connectType={}, deviceId={}", attempt, connectType, deviceId);
    if (connectType == 2 && deviceId > 0) {
      service::Result r = deps.autoLinkDevice(deviceId);
      if (r.Code == 1) {
        pkg::AppLog().Infof("自动连接设备组网成功");
        return;
      }
      pkg::AppLog().Errorf("自动连接设备组网失败(第{}次): {}", attempt, r.Msg);
    } else if (connectType == 0 || connectType == 1) {
      auto id = NewestNetwork(*db, deps.grpcAddress ? deps.grpcAddress() : "");
      if (!id) {
        // A first start, or a cloud address never joined before: nothing to reconnect, no fault.
        pkg::AppLog().Infof("自动连接：无可用网络记录: {}", id.error().Message());
        return;
      }
      (void)deps.autoLinkNetWorks(*id);
      // The call's result is ignored: only a non-zero application state counts as joined.
      if (deps.state() != 0) {
        pkg::AppLog().Infof("自动连接网络组网成功");
        return;
      }
      pkg::AppLog().Errorf("自动连接网络组网失败(第{}次)", attempt);
    } else {
      return;
    }
    if (attempt == kAttempts) break;
    auto wait = attempt == 1 ? std::chrono::seconds(3) : std::chrono::seconds(6);
    // A false result means that stop ended the wait, so no further attempt is made.
    if (!deps.clock->Sleep(stop, wait)) return;
  }
  pkg::AppLog().Errorf("自动连接失败，已重试{}次", kAttempts);
}

}  // namespace pellora::cmd
