// The core daemon's daemon for the current network: built through the control API when the
// client connects, attached to the cloud session's current network (where the member list and
// the route synchroniser find it), closed on disconnect and rebuilt after the core daemon
// process was restarted. Also reports and withdraws the network-disk endpoint in the cloud.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "internal/app/routesync/poller.h"
#include "internal/app/routesync/sources.h"
#include "internal/app/routesync/syncer.h"
#include "internal/app/vendral/adapter.h"
#include "internal/app/vendral/client.h"
#include "saascliRpc/client.h"

namespace pellora::app {

// The daemon of the core daemon as the cloud session's current network holds it: the adapter
// (control client and handle) plus the route calls on the same client.
class VendralAccess : public saascli::Daemon {
 public:
  VendralAccess(vendral::Client& client, uint64_t handle);
  std::shared_ptr<saascli::DeviceInfo> Device() override;
  std::string LocalID() override;
  base::Result<saascli::PeerStatusResult> PeerStatus(const std::string& peerId) override;
  base::Result<std::vector<std::string>> Connections() override { return adapter_.Connections(); }

  vendral::DaemonAdapter& Adapter() { return adapter_; }
  routesync::DaemonRef Routes() { return {&routes_, adapter_.Handle()}; }

 private:
  vendral::DaemonAdapter adapter_;
  routesync::VendralDaemon routes_;
};

// The configuration a create request carries: the private key, tun0 with the address, and
// every relay as "tcp://<entry>". Relaying stays enabled whatever the user's relay setting.
nlohmann::json DaemonConfig(const std::string& privateKey, const std::string& address,
                                    const std::vector<std::string>& relays);

class Attachment {
 public:
  struct Deps {
    std::function<int()> state;  // the application state (0..4)
    base::Clock* clock = &base::Clock::Real();
    // The relay list; none: the session's (saascli::RelayServers).
    std::function<std::vector<std::string>()> relays{};
    // Removes a tun0 left over by a killed core daemon; none: by rtnetlink.
    std::function<void()> removeStaleTun{};
  };
  explicit Attachment(Deps deps);
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  // The control client, set once the core daemon's supervisor runs (null: none yet). It must
  // outlive this object or `Close` must have returned before it goes.
  void SetControl(vendral::Client* c) { control_.store(c); }
  vendral::Client* Control() const { return control_.load(); }

  void initVendralDaemon();
  void closeVendralDaemon();
  // The supervisor's callbacks.
  void OnVendralSubprocessExit();
  void OnVendralSubprocessRestarted();

  int getNetdiskPort() const;
  void setNetdiskPort(int port);
  void reportNetdiskEndpoint();
  void clearNetdiskEndpoint();
  // For shut-down: the withdrawal, given up after 2 s, asked once (the tray's 退出 and the normal
  // end both run the shut-down: a cloud that did not answer would hold the quit twice).
  void ClearNetdiskEndpoint();

  // Pushes the network's routes to the core daemon now rather than at the next tick (the cloud
  // pushed a change of members); nothing when no daemon is attached.
  void SyncRoutesNow() { poller_->Kick(); }

  // Waits for the recovery tasks started so far.
  void Wait() { tasks_.Wait(); }

  // The shut-down, before the control client goes: from now on no daemon is built and neither
  // recovery nor route sync starts; the recovery under way ends and the route-sync poller is
  // joined, so nothing here calls the control client once it returned. Idempotent.
  void Close();

 private:
  base::Status buildAndAttachVendralDaemon(bool cleanStaleAdapter) REQUIRES(mu_);
  void recoverVendralDaemon();
  void startRouteSync();
  void stopRouteSync();
  bool connected() const;
  routesync::DaemonRef attachedRoutes();

  Deps deps_;
  std::atomic<vendral::Client*> control_{nullptr};
  base::Mutex mu_;  // the daemon lock
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<VendralAccess> attached_;
  mutable base::SharedMutex portMu_;
  int netdiskPort_ GUARDED_BY(portMu_) = 0;
  std::atomic<bool> endpointWithdrawn_{false};
  std::unique_ptr<routesync::Syncer> syncer_;
  std::unique_ptr<routesync::Poller> poller_;
  // Ends the recovery's waits when this object goes.
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Background());
  base::TaskGroup tasks_;
};

// Deletes the network interface `name` through rtnetlink. Ok when it did not exist.
base::Status DeleteLink(const std::string& name);

}  // namespace pellora::app
