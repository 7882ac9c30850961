// Where a synchroniser's two sides come from in the running client: the core daemon's control
// client, and the cloud session's current network and its map.
#pragma once

#include <memory>

#include "internal/app/routesync/syncer.h"
#include "internal/app/vendral/client.h"
#include "saascliRpc/client.h"

namespace pellora::routesync {

// The control client as the synchroniser's daemon. The client must outlive it.
class VendralDaemon : public DaemonClient {
 public:
  explicit VendralDaemon(vendral::Client& client) : client_(client) {}
  base::Status DeletePeerRoutes(uint64_t handle, const std::string& peer_id) override;
  base::Status SetBatchPeerRoutes(uint64_t handle, const std::map<std::string, std::vector<RouteInput>>& peers) override;
  base::Status SetPeerRoutes(uint64_t handle, const std::string& peer_id, const std::vector<RouteInput>& routes) override;
  base::Status SetRelayList(uint64_t handle, const std::vector<std::string>& relays) override;
  // The control client words a request that got no answer "请求 vendral 失败(...)"; every
  // other failure is an answer of the daemon (a status, or a body it could not read).
  bool Unreached(const base::Error& err) const override;

 private:
  vendral::Client& client_;
};

// The view of one cloud session client: its current network, and the map through
// `RefreshNetworkConfigShared` (the session's cached reply, shared for a few seconds with its
// other readers, without a copy).
CloudView CloudOf(const std::shared_ptr<saascli::Client>& client);
// The view of the session the process publishes (none before the set-up and after close).
CloudView CurrentCloud();

}  // namespace pellora::routesync
