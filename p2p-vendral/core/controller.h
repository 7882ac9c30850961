// The controller runs one mesh node: it owns the node's components (TUN adapter and routes,
// routing trie, authentication manager, connection manager, peer directory client, local
// relay services, event bus, address reporter, LAN gateway, profiling server, broadcast
// relay and the packet pool), starts them in a fixed order, keeps the peer set connected and
// stops everything again.
//
// Lifetime: every task the controller starts runs in one of its task groups and reaches the
// controller through `this`. Stop cancels the controller's own context (a child of the one
// given to NewController) and joins every task before it returns, so no task outlives a
// stopped controller; the destructor does the same for a controller that was never stopped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <source_location>
#include <string>
#include <utility>
#include <vector>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/core/address_reporter.h"
#include "p2p-vendral/core/packet_path.h"
#include "p2p-vendral/core/pprof.h"
#include "p2p-vendral/gateway/forwarder.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/nat/upnp/client.h"
#include "p2p-vendral/pkg/buffer/pool.h"
#include "p2p-vendral/pkg/winbroadcast/winbroadcast.h"
#include "p2p-vendral/relay/selector.h"
#include "p2p-vendral/relay/server.h"
#include "p2p-vendral/routing/router.h"
#include "p2p-vendral/tun/setup.h"
#include "p2p-vendral/types/types.h"

namespace vendral::core {

inline constexpr int kPacketPoolLimit = 4096;
// Connects to peers at once, from every source together (the start's and the periodic rounds'
// dials, reconnects for events and waiting packets): a connect to a member that does not answer
// holds a few threads for its dials' time-outs, so the node's threads stay the same whatever
// the number of members, reachable or not. Liveness probes (a second each) have a bound of their own.
inline constexpr int kMaxParallelConnects = 10;
inline constexpr int kMaxParallelProbes = 10;
inline constexpr base::Duration kStopWait = std::chrono::seconds(5);
inline constexpr base::Duration kReportInterval = std::chrono::seconds(300);
inline constexpr base::Duration kReportDebounce = std::chrono::seconds(3);
inline constexpr base::Duration kMaintenanceInterval = std::chrono::seconds(60);
inline constexpr base::Duration kMaintenanceMigrating = std::chrono::seconds(3);
inline constexpr base::Duration kRelaySTUNInterval = std::chrono::seconds(60);
inline constexpr base::Duration kGlobalRelayTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kRelayPingTimeout = std::chrono::seconds(5);
// Tasks the controller runs at once for what the peers and their events cause (reconnects,
// liveness probes, dials, a relay peer's directory refresh, hole punches, disconnects): like
// the connection manager's waiting tasks, far above what a node with a thousand peers runs
// together (a probe ends within a second and comes at most every 5 s a peer) and far below the
// shared pool's ceiling (base::Workers::kMaxThreads).
inline constexpr size_t kMaxBackgroundTasks = 256;
// What a dial refused for want of a task reports: "too many controller tasks at once".
extern const base::Error& ErrTooManyTasks;

// What the controller builds or reaches beyond its own package. Every field may stay unset:
// the defaults are the real components.
struct ControllerOptions {
  base::Clock* clock = nullptr;  // the real clock when unset
  // The connection manager; default: connection::Manager.
  std::function<std::shared_ptr<types::ConnectionManager>(const base::Context&, std::shared_ptr<types::AuthManager>,
                                                          std::shared_ptr<buffer::WaitPool>,
                                                          types::InboundPacketHandlerZeroCopy)>
      newConnMgr;
  // The TUN adapter; default: tun::NativeTUN.
  std::function<std::shared_ptr<types::TUNManager>()> newTUN;
  // Connects the node to one global relay; unset: the connection manager's relay client
  // (`ConnectToRelayContext`).
  std::function<base::Status(const base::Context&, const std::string& addr)> connectToRelay;
  // Measures the round trip to a relay host for the relay selector; unset: ICMP echo.
  relay::RTTProbe relayProbe;
  // Starts the network monitor with the change callback and returns its stop; unset:
  // netmon::NetworkMonitor.
  std::function<std::function<void()>(std::function<void()> onChange)> startNetworkMonitor;
  // The broadcast relay; unset: winbroadcast::Service.
  bool disableBroadcastRelay = false;
  // The LAN gateway; off for tests that run without the host's networks.
  bool disableGateway = false;
  // Interface addresses for the relay candidates; unset: the system's (netif).
  std::function<std::vector<std::pair<std::string, base::IP>>()> listInterfaceAddrs;
  // The most background tasks at once; tests lower it to reach it with a few peers.
  size_t maxBackgroundTasks = kMaxBackgroundTasks;
};

class Controller {
 public:
  static std::shared_ptr<Controller> NewController(const base::Context* ctx, ControllerOptions opts = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Status Start(std::shared_ptr<config::ConfigManager> cm);
  void Stop(std::source_location caller = std::source_location::current());
  base::Status ReloadConfig(std::shared_ptr<config::ConfigManager> cm);
  types::SystemStatus Status();

  std::shared_ptr<types::ConnectionManager> ConnMgr();
  // The connection manager's work as the daemon facade offers it; "connection manager not
  // available" (ListConnections: empty) while there is none.
  base::Status MigrateAll(bool force);
  base::Result<base::WallTime> LastMigrationStart();
  std::vector<std::string> ListConnections();
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout);
  std::shared_ptr<types::Router> Router();
  std::string LocalID();
  types::DeviceInfo Device();
  std::vector<config::PeerConfig> PeerRoutes();
  const base::Context& Context() const { return parentCtx_; }
  // The failure that stopped the controller by itself (a lost TUN adapter), if any.
  std::optional<base::Error> Err() const;
  // The transports whose listener could not be opened at start, each as "<protocol>: <error>";
  // the node runs on the others.
  std::vector<std::string> ListenerErrors() const;

  // The peer set.
  base::Status UpdatePeers(const std::vector<config::PeerConfig>& peers);
  base::Status UpdateRelays(const std::vector<config::RelayServerConfig>& relays);
  base::Status DeletePeerRoutes(const std::string& peer_id);
  std::pair<types::PeerConnectionStatus, base::Status> GetPeerStatus(const std::string& peer_id);
  void KickDisconnectedPeers();

  // The inbound callbacks handed to the connection manager.
  bool handleInboundPacketZeroCopy(types::PacketBuffer buf);
  bool handleInboundFromPeer(const std::string& peer, types::PacketBuffer buf);

  // Allow or refuse a candidate peer address: refused inside a route this node installed.
  bool allowPeerAddress(const std::string& addr);
  // One report to the peer directory.
  base::Status reportSelfAddresses();
  // Whether a local relay listens, and its candidate addresses sorted.
  std::pair<bool, std::vector<std::string>> localRelayStatus();
  bool replaceRelayKCPStunAddrs(const std::vector<std::string>& hostports);
  bool isRunning();

  PacketPath* packetPath() { return packetPath_.get(); }
  ReconnectBackoff& backoff() { return backoff_; }
  std::shared_ptr<buffer::WaitPool> packetPool() const { return packetPool_; }
  std::shared_ptr<types::EventBus> eventBus() const { return eventBus_; }

 private:
  Controller(const base::Context& ctx, ControllerOptions opts);

  void initialize();
  base::Status loadConfiguration();
  void startListeners();
  base::Status startLocalRelay() REQUIRES(mu_);
  void reloadLocalRelay(const std::optional<config::RelayConfig>& old) REQUIRES(mu_);
  void runRelayKCPSTUN(std::shared_ptr<relay::Service> svc);
  base::Status connectToGlobalRelay() REQUIRES(mu_);
  void startUPnP();
  void publishUPnP(const std::shared_ptr<upnp::Client>& client);
  void stopUPnP();
  // The external ip:port of this node's UPnP mapping of ("TCP"/"UDP", local port), if any.
  std::optional<std::string> upnpExternalFor(const std::string& protocol, uint16_t port) const;
  std::vector<base::IP> localRelayInterfaceIPs();
  // Warns, once per address for this controller's life, of each configured relay address
  // (`key` names where it is configured) that is never offered to peers.
  void warnUnofferedRelays(const std::vector<std::string>& addrs, std::string_view key);
  // `addrs` without those of this node's own relay service (under mu_): a relay keeps its node's
  // ID from every client, so dialling it would be refused and retried for as long as it runs,
  // and a network's relay list names every member's relay, this node's among them.
  std::vector<std::string> withoutOwnRelay(const std::vector<std::string>& addrs) REQUIRES_SHARED(mu_);
  std::vector<std::string> localRelayCandidatesForListener(const std::string& protocol, const std::string& addr);
  void connectPeers();
  // Dials each peer on a task of its own, at most kMaxParallelConnects at a time, handing each
  // outcome to `report`; blocks while every slot is taken. The group is done once all have ended.
  std::shared_ptr<base::WaitGroup> dialBounded(const std::vector<std::pair<std::string, config::PeerConfigPtr>>& peers,
                                               std::function<void(const std::string&, const base::Status&)> report);
  void connectionLoop(std::shared_ptr<types::Subscription> sub);
  void checkAndReconnectPeers();
  void refreshRelayPeerAddresses(const std::string& peer_id, const config::PeerConfig& cfg);
  void eventDrivenReconnect(const std::string& peer_id, config::PeerConfig cfg);
  void startSTUNMigrationListener();
  void onNetworkChanged();
  void reconnectInBackground(const std::string& peer_id);
  // Runs the disconnects of members the network removed as a task, or by the caller when none
  // can be had.
  void disconnectRemoved(const std::function<void()>& fn);
  // One TCP connect to the peer's first tcp or ws address; an answer starts a full round at once.
  void probeInBackground(const std::string& peer_id);
  // Under mu_: the trie and the system routes become those of the stored peers, changing only
  // what differs (see TUNSetup::SyncRoutes).
  tun::RouteChanges syncPeerRoutes();
  // Under mu_: the gateway serves what this node shares (its `local_routes` and the routes the
  // network gives it), made on the first share.
  void applyGatewayShares();
  void registerPeerKey(const std::string& peer_id, const char* invalidText, const char* refusedText);
  void refreshBroadcastMode();
  void undoFailedStart();
  void shutdown(bool logCaller, const std::source_location& caller);
  // The peers one kind of background work runs for: asked for again while it runs, it is not
  // started a second time.
  struct PeerWork {
    base::Mutex mu;
    std::set<std::string> peers GUARDED_BY(mu);
    // Shared with other kinds of work where set: without a free slot the work is not started.
    std::counting_semaphore<>* slots = nullptr;
  };
  enum class Started { kYes, kRunning, kRefused };
  // Work of a number the program fixes, on a thread of its own: the local relay listeners'
  // starts and their STUN loops, the start's wait for its dials, a reconnection round (one at a
  // time). False when no thread could be had.
  bool go(std::function<void()> fn) { return bg_.Go(std::move(fn)); }
  // Work whose number follows the peers or what befalls them, on the shared pool within
  // kMaxBackgroundTasks. False, and `fn` never runs, when refused: that work is not done, and
  // one line a second at most says so, naming `what`.
  bool submit(const char* what, std::function<void()> fn);
  // As submit, for one kind of work for one peer: while one runs for `peer`, asking again
  // starts nothing (kRunning) instead of holding a second task.
  Started submitFor(PeerWork& kind, const std::string& peer, const char* what, std::function<void()> fn);
  // The configuration manager; replaced by ReloadConfig while tasks read it.
  std::shared_ptr<config::ConfigManager> cfgMgr() const {
    base::MutexLock g(cfgMu_);
    return configMgr_;
  }
  void setCfgMgr(std::shared_ptr<config::ConfigManager> cm) {
    base::MutexLock g(cfgMu_);
    configMgr_ = std::move(cm);
  }

  // Fixed at construction.
  base::Context parentCtx_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  ControllerOptions opts_;
  base::Clock& clock_;
  logger::Logger log_;
  std::shared_ptr<buffer::WaitPool> packetPool_;
  std::shared_ptr<types::EventBus> eventBus_;
  std::shared_ptr<types::Emitter> emitTUNAddrChanged_, emitUPnPMapEstablished_, emitUPnPMapFailed_,
      emitExternalAddrDiscovered_;
  std::shared_ptr<winbroadcast::Service> winBroadcast_;
  std::unique_ptr<PprofServer> pprofServer_;

  mutable base::SharedMutex mu_;  // running_ and the peer-set changes
  bool running_ = false;
  bool started_ = false;  // Start passed its first step once; a stopped controller is not started again
  std::atomic<bool> stopped_{false};

  // Set in initialize (under mu_, before any task runs), read afterwards.
  std::shared_ptr<types::TUNManager> tunMgr_;
  std::shared_ptr<routing::Router> router_;
  std::shared_ptr<auth::Manager> authMgr_;
  std::shared_ptr<types::ConnectionManager> connMgr_;
  std::shared_ptr<types::ProviderService> provider_;
  mutable base::Mutex cfgMu_;
  std::shared_ptr<config::ConfigManager> configMgr_;
  std::unique_ptr<tun::TUNSetup> tunSetup_;
  std::unique_ptr<PacketPath> packetPath_;
  std::shared_ptr<gateway::GatewayForwarder> gatewayForwarder_;
  // The routes the network gives this node (its own entry of a peer update), under mu_.
  std::vector<config::RouteConfig> networkShares_;
  std::shared_ptr<AddressReporter> addressReporter_;
  std::function<void()> stopNetworkMonitor_;
  std::atomic<std::shared_ptr<upnp::Client>> upnpClient_;  // set by the start when UPnP is on

  std::vector<std::shared_ptr<relay::Service>> relayServices_ GUARDED_BY(mu_);
  std::shared_ptr<base::WaitGroup> relayStarts_ GUARDED_BY(mu_);  // their start tasks
  base::Mutex relayKCPStunMu_;
  std::set<std::string> relayKCPStunAddrs_ GUARDED_BY(relayKCPStunMu_);
  base::Mutex unofferedMu_;
  std::set<std::string> unofferedWarned_ GUARDED_BY(unofferedMu_);

  ReconnectBackoff backoff_;
  std::counting_semaphore<> connectSlots_{kMaxParallelConnects};  // every connect to a peer
  std::counting_semaphore<> probeSlots_{kMaxParallelProbes};
  PeerWork reconnecting_{.slots = &connectSlots_};  // a reconnect, from a disconnect event or from packets waiting
  PeerWork probing_{.slots = &probeSlots_};         // a liveness probe
  PeerWork relayRefreshing_;  // a relay-only peer's directory refresh
  std::atomic<bool> reconnectRound_{false};  // a periodic reconnection round is under way

  mutable base::Mutex errMu_;
  std::optional<base::Error> fatalErr_ GUARDED_BY(errMu_);
  std::vector<std::string> listenerErrors_ GUARDED_BY(errMu_);

  base::TaskGroup wg_;       // the long-lived loops
  base::TaskGroup bg_;       // go and submit: connects, reconnects, probes, refreshes, hole punches, relay starts
  logger::Throttle refusedLog_{base::Clock::Real()};  // submit's refusals
  base::TaskGroup fatalStop_;  // a stop the packet path asks for after losing the adapter
  base::TaskGroup upnpTask_;   // the UPnP publication; joined before its mappings are released
};

}  // namespace vendral::core
