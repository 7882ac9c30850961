// The remaining operations of the session: binding the device, the network list and map, member
// status, quick access, the control stream's restart and the device-tunnel query.
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

// Carries out session requests as cloud calls through unary or unaryByName, and applies what
// succeeds to local state. A failed cloud call comes back as an error, except from GetQuickAccess,
// which gives an empty list. The network map readers share one cached reply under networkMapMu_,
// kept for the time below. Binding gives the stream manager its device ID before starting it, and
// GetPeerStatus asks the current network's daemon instead of the cloud.
constexpr auto kNetworkMapTTL = std::chrono::seconds(4);

}  // namespace

base::Result<pb::BindDeviceResponse> Client::BindDevice(const std::string& bindCode, const std::string& deviceType) {
  // Looked up before the code is checked, so an empty code still asks for the address; the binding
  // test counts on this order.
  const std::string publicIp = GetPublicIp();
  if (bindCode.empty()) return base::Fail("BindCode request is nil");
  pb::BindDeviceRequest req;
  req.set_device_type(deviceType);
  req.set_bind_code(bindCode);
  req.set_public_ip(publicIp);
  auto r = unary<pb::BindDeviceResponse>(&PeerStub::BindDevice, req);
  if (!r) return r;
  streamMgr_->SetDeviceID(r->id());
  streamMgr_->Start();
  return r;
}

void Client::OnLineDevice(int64_t deviceId) {
  streamMgr_->SetDeviceID(deviceId);
  streamMgr_->Start();
}

base::Status Client::UnbindDevice() {
  if (!Conn()) return base::Fail("client not ready");
  ::device::service::v1::UnbindDeviceRequest req;
  req.set_node_id(nodeId_);
  auto r = unaryByName(tamselcloud::api::kUnbindDevice, req);
  // A refused unbind leaves the current network, the map cache and the device ID as they were.
  if (!r) return std::unexpected(r.error());
  // The cloud has already let the device go, so a failed local close is only logged and the
  // clean-up below still runs.
  if (auto cur = Cur()) {
    if (auto st = CloseNetwork(cur->Uid); !st)
      CliLogger().Warnf("unbind: close local network failed: {}", st.error().Message());
  }
  clearNetworkMapCache();
  streamMgr_->SetDeviceID(0);
  return {};
}

base::Result<std::vector<pb::Network>> Client::GetNetworks() {
  auto r = unary<pb::GetNetworksResponse>(&PeerStub::GetNetworks, pb::GetNetworksRequest{});
  if (!r) return std::unexpected(r.error());
  return std::vector<pb::Network>(r->networks().begin(), r->networks().end());
}

std::pair<std::string, base::Status> Client::GetPeerStatus(const std::string& peerId) {
  // A member that has not yet registered its node has no ID to ask the daemon about.
  if (peerId.empty()) return {"unknown", base::Fail("peer id is empty")};
  auto cur = Cur();
  if (!cur) return {"unknown", base::Fail("current network not connected")};
  auto d = cur->GetDaemon();
  if (!d) return {"unknown", base::Fail("daemon not initialized")};
  auto r = d->PeerStatus(peerId);
  if (!r) return {"unknown", std::unexpected(r.error())};
  return {r->Status, {}};
}

OtherMembers Client::GetOtherMembers() {
  auto cur = Cur();
  if (!cur) return {};
  return *cur->GetOtherMembers();
}

base::Result<std::shared_ptr<const pb::GetNetworkMapResponse>> Client::fetchNetworkMap() {
  auto cur = Cur();
  // Read once and used for the check, the request and the store, so a reply is filed under the
  // network it was asked for even if the current one changes meanwhile. 0 means no current
  // network.
  const int64_t id = cur ? cur->id : 0;
  // Held across the call, so concurrent callers share one fresh answer.
  base::MutexLock lk(networkMapMu_);
  // The age must be below 4 s: at 3999 ms the cached map is returned, at 4000 ms the cloud is
  // asked. A different network ID misses at any age.
  if (networkMapCache_ && networkMapNetWorkID_ == id && clock_->Now() - networkMapCachedAt_ < kNetworkMapTTL)
    return networkMapCache_;
  pb::GetNetworkMapRequest req;
  req.set_network_id(id);
  auto r = unary<pb::GetNetworkMapResponse>(&PeerStub::GetNetworkMap, req);
  if (!r) return std::unexpected(r.error());
  // Shared, not copied: a large network's map is thousands of messages, read every few seconds.
  networkMapCache_ = std::make_shared<const pb::GetNetworkMapResponse>(std::move(*r));
  // The age counts from the reply's arrival, so a slow call does not shorten the 4 s.
  networkMapCachedAt_ = clock_->Now();
  networkMapNetWorkID_ = id;
  return networkMapCache_;
}

base::Result<OnlineMembers> Client::RefreshNetworkData() {
  auto r = fetchNetworkMap();
  if (!r) return std::unexpected(r.error());
  return OnlineMembers((*r)->members().begin(), (*r)->members().end());
}

base::Result<pb::GetNetworkMapResponse> Client::RefreshNetworkConfig() {
  auto r = fetchNetworkMap();
  if (!r) return std::unexpected(r.error());
  // Copies the whole message, so the caller may change it without touching the reply others share.
  return **r;
}

base::Result<std::shared_ptr<const pb::GetNetworkMapResponse>> Client::RefreshNetworkConfigShared() {
  return fetchNetworkMap();
}

std::vector<QuickAccess> Client::GetQuickAccess() {
  if (auto l = quickAssess_.load()) return *l;
  auto r = unary<pb::GetQuickAccessListResponse>(&PeerStub::GetQuickAccessList, pb::GetQuickAccessListRequest{});
  // The caller cannot tell a failure from an empty list; neither is cached.
  if (!r) return {};
  auto list = std::make_shared<std::vector<QuickAccess>>();
  for (const auto& q : r->list())
    list->push_back({q.name(), q.addr_type(), q.address(), q.icon(), q.has_port() ? q.port() : 0});
  // An empty list is not kept: the next call asks again.
  if (list->empty()) return {};
  quickAssess_.store(list);
  return *list;
}

bool Client::ResetConnect() {
  if (streamMgr_->IsRunning()) streamMgr_->Stop();
  streamMgr_->Start();
  return true;
}

base::Result<DeviceTunnelStatus> Client::HasDeviceTunnel() {
  auto r = unaryByName(tamselcloud::api::kHasDeviceTunnel, pb::GetNetworksRequest{});
  if (!r) return std::unexpected(r.error());
  return deviceTunnelStatusFromReply(r->msg());
}

DeviceTunnelStatus deviceTunnelStatusFromReply(std::string_view msg) {
  DeviceTunnelStatus out;
  if (msg.empty()) return out;
  // The false turns exceptions off: bad text gives a discarded value, which the object check below
  // rejects along with arrays and plain numbers.
  auto j = nlohmann::json::parse(msg, nullptr, false);
  if (!j.is_object()) return out;  // undecodable: what was read stands
  // Keys come in sorted order with capitals first, so for {"Bound":true,"bound":false} the later
  // "bound" wins and Bound ends false.
  for (auto& [k, v] : j.items()) {
    const std::string key = base::ToLower(k);
    if (key == "bound" && v.is_boolean()) out.Bound = v.get<bool>();
    // A wrongly typed value is skipped by itself: {"bound":1,"count":2} gives false and 2, while a
    // count of 2.0 stays 0.
    if (key == "count" && v.is_number_integer()) out.Count = v.get<int64_t>();
  }
  return out;
}

}  // namespace saascli
