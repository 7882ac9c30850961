/*
 * Handles four kinds of pushed cloud events by updating the identity row and calling the hooks the
 * session holds. Each handler returns the response unchanged, also when it ignores it, so its
 * effects lie wholly in the row and the hooks. Each hook is fetched as a copy and called after the
 * session's lock is released, so it may use the session's settings and hooks itself.
 */
#include "internal/app/saas/callbacks.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "pkg/log.h"

namespace pellora::saas {

namespace pb = saascli::pb;

namespace {
std::string Trim(const std::string& s) { return std::string(base::TrimSpace(s)); }
}  // namespace

pb::StreamResponse CloseConnectCallback::Call(const pb::StreamResponse& resp) {
  if (resp.eventtype() == pb::EVENT_TYPE_CLOSE_CONNECT) {
    SetConnectType(0);
    SetDeviceId(0);
  }
  return resp;
}

pb::StreamResponse CloseNetworkCallback::Call(const pb::StreamResponse& resp) {
  if (resp.eventtype() != pb::EVENT_TYPE_CLOSE_NETWORK) return resp;
  std::string uid = resp.has_close_network_commands() ? Trim(resp.close_network_commands().network_uid()) : "";
  if (auto c = CurrentClient()) {
    auto cur = c->Cur();
    // Ignored only when both ids are known and differ. With current network "a", a push for "b" is
    // dropped, while a push with a blank id, or one arriving when there is no current network,
    // still closes.
    if (cur && !cur->Uid.empty() && !uid.empty() && cur->Uid != uid) {
      pkg::AppLog().Warnf("忽略非当前组网的关闭信号: {} (当前: {})", uid, cur->Uid);
      return resp;
    }
  }
  pkg::AppLog().Infof("收到服务端关闭组网信号: {}", uid);
  SetConnectType(0);
  SetDeviceId(0);
  // The row is cleared first, so the hook already sees the disconnected state.
  if (auto hook = OnNetworkClosedByServer()) hook();
  return resp;
}

pb::StreamResponse JoinNetworkCallback::Call(const pb::StreamResponse& resp) {
  if (resp.eventtype() != pb::EVENT_TYPE_JOIN_NETWORK || !resp.has_select_network_commands()) return resp;
  const std::string uid = Trim(resp.select_network_commands().network_uid());
  auto c = CurrentClient();
  if (uid.empty() || !c) return resp;
  auto cur = c->Cur();
  // A current network other than the pushed one: the push changed nothing.
  if (cur && cur->Uid != uid) return resp;
  // The hook gets a null `cur` when the client is in no network after the push.
  if (auto hook = OnNetworkJoinedByServer()) hook(uid, cur);
  return resp;
}

pb::StreamResponse DeviceCountCallback::Call(const pb::StreamResponse& resp) {
  if (resp.eventtype() != pb::EVENT_TYPE_DEVICE_COUNT || !resp.has_network_combination_sum_command()) return resp;
  std::string ip, networkName;
  std::string msg = Trim(resp.msg());
  if (!msg.empty()) {
    // Parsing without exceptions turns malformed text into a non-object; address and name then
    // stay empty and the counts are still delivered.
    auto j = nlohmann::json::parse(msg, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("ip"); it != j.end() && it->is_string()) ip = it->get<std::string>();
      if (auto it = j.find("network_name"); it != j.end() && it->is_string()) networkName = it->get<std::string>();
    }
  }
  if (auto hook = OnDeviceCount()) {
    const auto& cmd = resp.network_combination_sum_command();
    hook(cmd.online_count(), cmd.sum_count(), ip, networkName);
  }
  return resp;
}

void RegisterCallbacks() {
  saascli::RegisterStreamCallback(std::make_shared<CloseConnectCallback>());
  saascli::RegisterStreamCallback(std::make_shared<JoinNetworkCallback>());
  saascli::RegisterStreamCallback(std::make_shared<CloseNetworkCallback>());
  saascli::RegisterStreamCallback(std::make_shared<DeviceCountCallback>());
}

}  // namespace pellora::saas
