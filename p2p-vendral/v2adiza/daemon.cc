/*
 * Turns a configuration into a running node and wraps it in the handle callers hold. New and
 * NewFromFile load a manager and meet in NewFromManager, which sets up logging, derives a context
 * from the signal context, asks the factory for a node and starts it before a DaemonImpl takes it
 * over. Route updates read the manager's stored peers and send the node a complete new set, under
 * one lock. Close and the watch task can both end the daemon; whichever sets closed_ first stops
 * the node, and Complete then releases Wait.
 */
#include "p2p-vendral/v2adiza/daemon.h"

#include <mutex>
#include <utility>

#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/setup.h"
#include "p2p-vendral/v2adiza/controller_node.h"
#include "p2p-vendral/v2adiza/signals.h"

namespace vendral::v2adiza {
namespace {

// At most one daemon is being built at a time in the process: the construction
// re-initialises the process-wide logger, and a controller start can take many seconds.
base::Mutex g_create_mu;

// Separate from g_create_mu, so replacing the factory does not wait for a controller start in
// progress.
base::Mutex g_factory_mu;
NodeFactory g_factory GUARDED_BY(g_factory_mu);

NodeFactory CurrentFactory() {
  base::MutexLock lk(g_factory_mu);
  return g_factory ? g_factory : ControllerNodeFactory();
}

std::vector<config::RouteConfig> ToRouteConfigs(const RouteTable& routes) {
  std::vector<config::RouteConfig> out;
  out.reserve(routes.size());
  for (const auto& [prefix, metric] : routes) out.push_back({prefix.String(), metric});
  return out;
}

class DaemonImpl final : public Daemon {
 public:
  DaemonImpl(std::shared_ptr<Node> node, std::shared_ptr<config::Manager> mgr, base::Context ctx,
             base::CancelFunc cancel)
      : node_(std::move(node)), mgr_(std::move(mgr)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {
    // Not a child of ctx_: Wait must return after the node has stopped, not as soon as
    // cancellation begins.
    std::tie(done_, fire_done_) = base::WithCancel(base::Background());
  }

  ~DaemonImpl() override {
    // Dropped without Close: the watch stops the node on the cancellation.
    cancel_();
    // The watch task uses this object's members, so it has to end before they are destroyed.
    tasks_.Wait();
  }

  void StartWatch() {
    tasks_.Go([this] { WatchSignals(); });
  }

  // The first call returns the result of Stop; a later one returns success at once, even if that
  // Stop is still running. closed_ is set before the cancellation, so the woken watch task sees it
  // and leaves the stop to this call. mu_ is released first because Complete takes it again.
  base::Status Close() override {
    {
      base::MutexLock lk(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
    }
    cancel_();
    auto st = node_->Stop();
    // A failed Stop goes to the caller of Close alone; Wait still reports success.
    Complete(std::nullopt);
    return st;
  }

  // Takes mu_ so that a deletion cannot fall between the read and the write of a route update,
  // which would bring the peer back.
  void DeletePeerRoutes(const std::string& peer_id) override {
    base::MutexLock lk(mu_);
    if (peer_id.empty()) {
      logger::NewLogger("v2adiza").Warn("DeletePeerRoutes skipped: empty peer_id");
      return;
    }
    if (auto st = node_->DeletePeerRoutes(peer_id); !st) {
      logger::NewLogger("v2adiza").Warnf("Failed to delete peer routes: peer_id={}, error={}", peer_id,
                                         st.error());
    }
  }

  DeviceInfo Device() override {
    DeviceInfo info;
    info.name = node_->TUNInterface();
    if (auto tun = mgr_->GetTUNConfig(); tun && !tun->Address.empty()) {
      if (auto p = base::IPPrefix::Parse(tun->Address)) info.addresses.push_back(*p);
    }
    return info;
  }

  base::Status ForceMigrateAll() override {
    if (auto st = CheckOpen(); !st) return st;
    // MigrateAll can succeed without beginning a round, so the start times before and after are
    // compared, and only a change kicks the waiting peers.
    auto before = node_->LastMigrationStart();
    if (!before) return base::Fail(before.error());
    if (auto st = node_->MigrateAll(true); !st) return st;
    // A round that began also retries the peers waiting for a reconnect.
    if (auto after = node_->LastMigrationStart(); after && *after != *before) node_->KickDisconnectedPeers();
    return base::Ok();
  }

  std::vector<std::string> ListConnections() override { return node_->ListConnections(); }
  std::vector<std::string> ListenerErrors() override { return node_->ListenerErrors(); }

  std::string LocalID() override { return mgr_->GetNodeID(); }

  base::Status MigrateAll() override {
    if (auto st = CheckOpen(); !st) return st;
    return node_->MigrateAll(false);
  }

  std::vector<config::PeerConfig> PeerRoutes() override {
    std::vector<config::PeerConfig> out;
    for (const auto& [id, p] : mgr_->GetAllPeerConfigs()) {
      if (p) out.push_back(*p);
    }
    return out;
  }

  std::string PeerState(const std::string& peer_id) override {
    auto st = GetPeerStatus(peer_id);
    if (!st) return "disconnected";
    return st->Status;
  }

  // Only an empty ID is an error; when the node has no status to give, the answer is a successful
  // "Disconnected" with no addresses.
  base::Result<PeerStatus> GetPeerStatus(const std::string& peer_id) override {
    if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
    auto st = node_->GetPeerStatus(peer_id);
    if (!st) return PeerStatus{"Disconnected", "", {}};
    return PeerStatus{st->Status, st->BestAddr, st->ActiveAddrs};
  }

  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) override {
    if (auto st = CheckOpen(); !st) return base::Fail(st.error());
    return node_->Ping(peer_id, timeout);
  }

  // UpdatePeers wants the complete set, so the work starts from the stored peers. With a and b
  // stored and a batch for a and c, the node gets a with its new routes, b unchanged and c with
  // just an ID and routes. Holding mu_ throughout keeps two updates from overwriting each other.
  base::Status SetBatchPeerRoutes(const BatchRoutes& batch) override {
    base::MutexLock lk(mu_);
    if (batch.empty()) return base::Ok();
    std::map<std::string, config::PeerConfig> work;
    for (const auto& [id, p] : mgr_->GetAllPeerConfigs()) {
      if (p) work[id] = *p;
    }
    // Only the routes of a listed peer change: its addresses and relay fields are what the
    // node dials, and a periodic route push must not wipe them.
    for (const auto& [id, routes] : batch) {
      auto& entry = work[id];
      entry.ID = id;
      entry.Routes = ToRouteConfigs(routes);
    }
    std::vector<config::PeerConfig> peers;
    peers.reserve(work.size());
    for (auto& [id, p] : work) peers.push_back(std::move(p));
    return node_->UpdatePeers(peers);
  }

  base::Status SetPeerRoutes(const std::string& peer_id, const RouteTable& routes) override {
    base::MutexLock lk(mu_);
    if (peer_id.empty()) {
      logger::NewLogger("v2adiza").Warn("SetPeerRoutes skipped: empty peer_id");
      return base::Ok();
    }
    auto stored = mgr_->GetAllPeerConfigs();
    config::PeerConfig updated;
    if (auto it = stored.find(peer_id); it != stored.end() && it->second) updated = *it->second;
    updated.ID = peer_id;
    updated.Routes = ToRouteConfigs(routes);
    std::vector<config::PeerConfig> peers;
    peers.reserve(stored.size() + 1);
    // Records match on their own ID, not the map key; a peer that is absent or stored as null
    // matches nothing and is appended.
    bool matched = false;
    for (const auto& [id, p] : stored) {
      if (!p) continue;
      if (p->ID == peer_id) {
        peers.push_back(updated);
        matched = true;
      } else {
        peers.push_back(*p);
      }
    }
    if (!matched) peers.push_back(std::move(updated));
    return node_->UpdatePeers(peers);
  }

  base::Status SetRelayList(const std::vector<std::string>& addrs) override {
    base::MutexLock lk(mu_);
    std::vector<config::RelayServerConfig> relays;
    relays.reserve(addrs.size());
    for (const auto& a : addrs) relays.push_back({a, 0});
    mgr_->SetRelayServers(relays);
    return node_->UpdateRelays(relays);
  }

  base::Status Wait() override {
    done_.Wait();
    base::ReaderMutexLock lk(mu_);
    if (stop_err_) return base::Fail(*stop_err_);
    return base::Ok();
  }

 private:
  base::Status CheckOpen() {
    base::ReaderMutexLock lk(mu_);
    if (closed_) return base::Fail("daemon is closed");
    return base::Ok();
  }

  void WatchSignals() {
    ctx_.Wait();
    {
      base::MutexLock lk(mu_);
      // Woken by Close, which stops the node itself.
      if (closed_) return;
      closed_ = true;
    }
    auto st = node_->Stop();
    if (!st) {
      Complete(st.error());
    } else {
      // A clean stop after a signal still makes Wait return an error, such as "context canceled".
      Complete(ctx_.Err().value_or(base::ErrCanceled));
    }
  }

  void Complete(std::optional<base::Error> err) {
    std::call_once(stop_once_, [&] {
      {
        base::MutexLock lk(mu_);
        stop_err_ = std::move(err);
      }
      logger::ClearCallbackSink();
      fire_done_();
    });
  }

  base::SharedMutex mu_;
  // Set when the daemon is made, before anything else can see it, and never replaced.
  std::shared_ptr<Node> node_;
  std::shared_ptr<config::Manager> mgr_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Context done_;
  base::CancelFunc fire_done_;
  std::once_flag stop_once_;
  std::optional<base::Error> stop_err_;
  base::TaskGroup tasks_;
};

base::Result<std::shared_ptr<Daemon>> NewFromManager(std::shared_ptr<config::Manager> mgr) {
  base::MutexLock create(g_create_mu);
  logger::ClearCallbackSink();
  if (auto section = mgr->GetLogConfig()) {
    if (auto st = logger::InitDaemonLogging(*section, mgr->GetNodeID()); !st) return base::Fail(st.error());
  }
  // A signal reaches this context through its parent, while cancel ends just this daemon's own.
  auto [ctx, cancel] = base::WithCancel(SignalContext());
  auto factory = CurrentFactory();
  std::shared_ptr<Node> node = factory ? factory(ctx) : nullptr;
  if (!node) {
    // No DaemonImpl exists yet to cancel in its destructor, so the failure paths do it themselves.
    cancel();
    return base::Fail("failed to start controller: controller not available");
  }
  if (auto st = node->Start(mgr); !st) {
    cancel();
    return base::Fail(base::Wrap(st.error(), "failed to start controller"));
  }
  auto d = std::make_shared<DaemonImpl>(std::move(node), std::move(mgr), ctx, cancel);
  d->StartWatch();
  return std::shared_ptr<Daemon>(std::move(d));
}

}  // namespace

// An empty function brings back the controller's factory; an empty result means that one was in
// use.
NodeFactory SetNodeFactory(NodeFactory f) {
  base::MutexLock lk(g_factory_mu);
  return std::exchange(g_factory, std::move(f));
}

base::Result<std::shared_ptr<Daemon>> New(const config::Config* cfg) {
  if (!cfg) return base::Fail("config cannot be nil");
  auto mgr = std::make_shared<config::Manager>();
  // Loading comes before NewFromManager, so a bad configuration fails without touching the
  // process-wide logger.
  if (auto st = mgr->LoadFromConfig(cfg); !st) return base::Fail(base::Wrap(st.error(), "failed to load config"));
  return NewFromManager(std::move(mgr));
}

base::Result<std::shared_ptr<Daemon>> NewFromFile(const std::string& path) {
  auto mgr = std::make_shared<config::Manager>();
  if (auto st = mgr->Load(path); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to load config from {}", path));
  }
  return NewFromManager(std::move(mgr));
}

}  // namespace vendral::v2adiza
