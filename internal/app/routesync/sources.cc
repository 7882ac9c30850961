/*
 * Adapts the core daemon's control client and the cloud session to what a Syncer asks for on each
 * tick. Daemon calls pass straight through with their errors unaltered, which the later check on
 * an error's wording relies on.
 */
#include "internal/app/routesync/sources.h"

#include "internal/app/saas/client.h"

namespace pellora::routesync {

base::Status VendralDaemon::DeletePeerRoutes(uint64_t handle, const std::string& peer_id) {
  return client_.DeletePeerRoutes(handle, peer_id);
}
base::Status VendralDaemon::SetBatchPeerRoutes(uint64_t handle,
                                               const std::map<std::string, std::vector<RouteInput>>& peers) {
  return client_.SetBatchPeerRoutes(handle, peers);
}
base::Status VendralDaemon::SetPeerRoutes(uint64_t handle, const std::string& peer_id,
                                          const std::vector<RouteInput>& routes) {
  return client_.SetPeerRoutes(handle, peer_id, routes);
}
base::Status VendralDaemon::SetRelayList(uint64_t handle, const std::vector<std::string>& relays) {
  return client_.SetRelayList(handle, relays);
}
// Matches only at the start of the message: an error wrapped with a prefix would count as an
// answer, and Tick would then not resend the relay list.
bool VendralDaemon::Unreached(const base::Error& err) const { return err.Message().starts_with("请求 vendral 失败("); }

CloudView CloudOf(const std::shared_ptr<saascli::Client>& client) {
  if (!client) return {};
  CloudView v{.client = true, .network = client->Cur() != nullptr, .fetch = {}};
  // The captured shared_ptr keeps the session client alive until the view's last copy is gone.
  v.fetch = [client]() -> MapResult { return client->RefreshNetworkConfigShared(); };
  return v;
}

CloudView CurrentCloud() { return CloudOf(saas::CurrentClient()); }

}  // namespace pellora::routesync
