/*
 * Builds and runs one node: it joins the TUN device, router, key store, peer connections and event
 * bus, and takes them down again. Start creates the parts in order of dependence and then launches
 * the long-running tasks on wg_. Packets read from the TUN device go out through the packet path,
 * and those from peers come back into it through a callback given to the connection manager. A
 * controller starts at most once. Stop cancels the shared context, closes the parts and waits for
 * the tasks; mu_ guards the running state, errMu_ the stored errors.
 */
#include "p2p-vendral/core/controller.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <semaphore>

#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/connection/filter/filter.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/pkg/netmon/netmon.h"
#include "p2p-vendral/core/relay_addrs.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "p2p-vendral/provider/http_provider.h"
#include "p2p-vendral/stun/client.h"
#include "p2p-vendral/tun/native_tun.h"

namespace vendral::core {
namespace {

constexpr base::Duration kSlowStep = std::chrono::seconds(1);

std::string joinList(const std::vector<std::string>& v) { return "[" + fmt::format("{}", fmt::join(v, " ")) + "]"; }

// A failed lookup gives a null emitter instead of an error, so construction carries on without
// that event.
template <class T>
std::shared_ptr<types::Emitter> emitterOrNull(types::EventBus& bus) {
  auto em = eventbus::EmitterFor<T>(bus);
  return em ? *em : nullptr;
}

}  // namespace

// A null context means the background context, so the controller then ends only through its own
// cancel.
std::shared_ptr<Controller> Controller::NewController(const base::Context* ctx, ControllerOptions opts) {
  return std::shared_ptr<Controller>(new Controller(ctx ? *ctx : base::Background(), std::move(opts)));
}

// The clock is chosen from the member opts_, because the parameter has been moved from by then.
Controller::Controller(const base::Context& ctx, ControllerOptions opts)
    : parentCtx_(ctx),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::Clock::Real()),
      log_(logger::NewLogger("controller")) {
  // The event bus and the tasks use this child context, so cancelling either the parent or cancel_
  // ends them.
  std::tie(ctx_, cancel_) = base::WithCancel(parentCtx_);
  eventBus_ = eventbus::NewEventBus(ctx_, 100);
  emitTUNAddrChanged_ = emitterOrNull<event::EvtTUNAddressChanged>(*eventBus_);
  emitUPnPMapEstablished_ = emitterOrNull<event::EvtUPnPMappingEstablished>(*eventBus_);
  emitUPnPMapFailed_ = emitterOrNull<event::EvtUPnPMappingFailed>(*eventBus_);
  emitExternalAddrDiscovered_ = emitterOrNull<event::EvtExternalAddressDiscovered>(*eventBus_);
  packetPool_ = buffer::WaitPool::NewWaitPool(kPacketPoolLimit);
  if (!opts_.disableBroadcastRelay) winBroadcast_ = winbroadcast::Service::NewService();
  pprofServer_ = std::make_unique<PprofServer>(logger::NewLogger("pprof"));
  bg_.SetLimit(opts_.maxBackgroundTasks);
}

Controller::~Controller() {
  // A fatal read error runs Stop on this group. A second Stop returns at once when running_ is
  // already false, so that first one has to be waited for here before the members go.
  fatalStop_.Wait();
  Stop();
  // Stop does nothing for a controller that never ran or failed to start, so the context is
  // cancelled and the groups are waited for here as well.
  cancel_();
  wg_.Wait();
  bg_.Wait();
  if (connMgr_) connMgr_->Close();
  if (winBroadcast_) (void)winBroadcast_->Stop();
}

// ---- initialisation and keys ----

void Controller::initialize() {
  tunMgr_ = opts_.newTUN ? opts_.newTUN() : std::make_shared<tun::NativeTUN>(logger::NewLogger("tun"), clock_);
  router_ = routing::Router::NewRouter();
  authMgr_ = auth::Manager::NewManager(auth::MemoryPSKStore::NewMemoryPSKStore());

  tun::TUNSetup::Deps sd;
  // These are raw pointers: the TUN manager and the router must outlive tunSetup_.
  sd.tun = tunMgr_.get();
  sd.router = router_.get();
  sd.emitTUNAddrChanged = emitTUNAddrChanged_;
  sd.log = log_;
  sd.clock = &clock_;
  tunSetup_ = std::make_unique<tun::TUNSetup>(sd);

  // The manager names the peer whose session carried each packet, so the source check applies.
  auto inbound = [this](const std::string& peer, types::PacketBuffer b) { return handleInboundFromPeer(peer, b); };
  connMgr_ = opts_.newConnMgr ? opts_.newConnMgr(ctx_, authMgr_, packetPool_, inbound)
                              : connection::Manager::NewManager(&ctx_, authMgr_, packetPool_, inbound);

  PacketPathDeps pd;
  pd.router = router_;
  pd.connMgr = connMgr_;
  pd.pool = packetPool_;
  pd.backoff = &backoff_;
  // The lambda below keeps this raw pointer, so tunSetup_ must not be replaced or destroyed while
  // the packet path can still ask about broadcasts.
  auto* setup = tunSetup_.get();
  pd.isDirectedBroadcast = [setup](std::span<const uint8_t> d) { return setup->IsBroadcast(d); };
  pd.reconnect = [this](const std::string& peer) { reconnectInBackground(peer); };
  pd.probe = [this](const std::string& peer) { probeInBackground(peer); };
  pd.clock = &clock_;
  pd.log = log_;
  packetPath_ = std::make_unique<PacketPath>(std::move(pd));
  packetPath_->setContext(ctx_);

  if (auto pc = cfgMgr()->GetProviderConfig(); pc && pc->Enabled) {
    provider_ = provider::HTTPProvider::NewHTTPProvider(ctx_, *pc);
    connMgr_->SetProvider(provider_);
    log_.Info("Provider service initialized");
  }
  if (auto id = cfgMgr()->GetNodeID(); !id.empty()) {
    connMgr_->SetLocalNodeID(id);
    log_.Infof("Local node ID set: node_id={}", id);
  }
  connMgr_->SetConfigManager(cfgMgr());
  // The packet path has just been created and needs its mode from the current config; ReloadConfig
  // repeats this for a new one.
  refreshBroadcastMode();
}

void Controller::refreshBroadcastMode() {
  auto tc = cfgMgr() ? cfgMgr()->GetTUNConfig() : std::nullopt;
  if (packetPath_) {
    // A missing TUN section is a state of its own and isn't treated as broadcast switched off.
    packetPath_->SetBroadcastMode(!tc ? BroadcastMode::kNoConfig
                                      : (tc->EnableBroadcast ? BroadcastMode::kOn : BroadcastMode::kOff));
  }
}

base::Status Controller::loadConfiguration() {
  const auto nodeID = cfgMgr()->GetNodeID();
  if (nodeID.empty()) {
    log_.Info("Loading configuration");
  } else {
    log_.Infof("Loading configuration: node_id={}", nodeID);
    // The node ID encodes the public key, so no separate key entry is read. A bad local ID ends
    // the load before any peer is registered.
    auto key = crypto::NodeIDToPublicKey(nodeID);
    if (!key) {
      log_.Errorf("Invalid local node ID (not a valid public key): node_id={}, error={}", nodeID, key.error());
      return base::Fail(base::Wrapf(key.error(), "invalid local node ID {}", nodeID));
    }
    if (auto st = authMgr_->AddPeer(nodeID, *key); !st) {
      log_.Errorf("Failed to register local node: node_id={}, error={}", nodeID, st.error());
      return base::Fail(base::Wrapf(st.error(), "failed to register local node {}", nodeID));
    }
  }
  const auto peers = cfgMgr()->GetAllPeerConfigs();
  log_.Infof("Loading peer configurations: count={}", peers.size());
  // A bad entry is reported and skipped: the peers after it still get their keys.
  std::optional<base::Error> first;
  for (const auto& [id, cfg] : peers) {
    // The peer list may contain this node too; its key was registered above.
    if (id == nodeID) continue;
    auto key = crypto::NodeIDToPublicKey(id);
    if (!key) {
      log_.Errorf("Invalid peer ID (not a valid public key): peer_id={}, error={}", id, key.error());
      // Only the first error is returned, the later ones are just logged. If A is bad, B good and
      // C bad, B is registered and the result names A.
      if (!first) first = base::Wrapf(key.error(), "invalid peer ID {}", id);
      continue;
    }
    if (auto st = authMgr_->AddPeer(id, *key); !st) {
      log_.Errorf("Failed to register peer: peer_id={}, error={}", id, st.error());
      if (!first) first = base::Wrapf(st.error(), "failed to register peer {}", id);
    }
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

// ---- start ----

base::Status Controller::Start(std::shared_ptr<config::ConfigManager> cm) {
  // Held until Start returns, so Stop, the accessors that take mu_ and the read loop's isRunning()
  // check wait for the start to finish.
  base::MutexLock lk(mu_);
  if (running_) return base::Fail("controller is already running");
  if (!cm) return base::Fail("config manager cannot be nil");
  if (started_) return base::Fail("controller cannot be started again");
  // Set before any step that can fail, so a controller whose start failed can't be started again
  // either; the caller needs a new one.
  started_ = true;
  log_.Info("Starting controller");
  if (auto dump = cm->DumpYAML()) {
    log_.Infof("Full config:\n{}", *dump);
  } else {
    log_.Warnf("Failed to dump config: error={}", dump.error());
  }
  // Must come before initialize() and loadConfiguration(), which read the config through cfgMgr().
  setCfgMgr(cm);
  initialize();
  if (auto st = loadConfiguration(); !st) log_.Warnf("Failed to load configuration: error={}", st.error());

  // The TUN device and its routes are the steps that can fail the start. Later failures are logged
  // and the node runs on without that part.
  if (auto st = tunSetup_->StartTUN(cfgMgr()->GetTUNConfig()); !st) {
    log_.Errorf("Failed to start TUN: error={}", st.error());
    undoFailedStart();
    return base::Fail(base::Wrap(st.error(), "failed to start TUN"));
  }
  std::vector<tun::ConfiguredRoute> routes;
  for (const auto& r : cfgMgr()->GetRoutes()) routes.push_back({r.CIDR, r.PeerID, r.Metric});
  if (auto st = tunSetup_->SetupRoutes(routes); !st) {
    log_.Errorf("Failed to setup routes: error={}", st.error());
    undoFailedStart();
    return base::Fail(base::Wrap(st.error(), "failed to setup routes"));
  }
  applyGatewayShares();
  if (auto st = tunSetup_->VerifyAndFixTUNAddress(cfgMgr()->GetTUNConfig()); !st) {
    log_.Warnf("Failed to verify/fix TUN address after route setup: error={}", st.error());
  }
  startListeners();
  if (auto st = startLocalRelay(); !st) log_.Warnf("Failed to start local relay service: error={}", st.error());
  if (auto st = connectToGlobalRelay(); !st) log_.Warnf("Failed to connect to global relay: error={}", st.error());
  startUPnP();
  if (winBroadcast_) {
    if (auto st = winBroadcast_->Start(); !st) log_.Warnf("Failed to start WinIPBroadcast service: {}", st.error());
  }
  connectPeers();

  // Set before the read loop is launched, as that loop gets isRunning() as its condition.
  running_ = true;
  log_.Info("Controller started successfully");
  if (auto pc = cfgMgr()->GetPprofConfig()) {
    if (auto st = pprofServer_->Start(&*pc); !st) log_.Warnf("Failed to start pprof server: error={}", st.error());
  }

  wg_.Go([this] {
    auto st = packetPath_->packetReadLoop(ctx_, *tunMgr_, [this] { return isRunning(); });
    // An ok status is a normal end of the loop; only an error stops the controller.
    if (st) return;
    {
      base::MutexLock g(errMu_);
      // Stored before Stop is launched, so Err() can already give the cause while the shutdown
      // runs.
      fatalErr_ = base::Wrap(st.error(), "TUN read loop failed");
    }
    log_.Errorf("Stopping controller after a fatal TUN read error: error={}", st.error());
    // Stop waits for wg_, and this task belongs to wg_, so calling it directly would wait for
    // itself. It runs on a separate group instead.
    fatalStop_.Go([this] { Stop(); });
  });
  wg_.Go([this] { packetPath_->packetWriteLoop(ctx_, *tunMgr_); });
  wg_.Go([this] { packetPath_->inboundDiagnosticsLoop(ctx_); });

  connMgr_->SetEventBus(eventBus_);
  connMgr_->SetAddressFilterFunc([this](const std::string& a) { return allowPeerAddress(a); });
  addressReporter_ = AddressReporter::NewAddressReporter(
      ctx_, eventBus_, [this] { return reportSelfAddresses(); }, kReportInterval, kReportDebounce, clock_);
  if (auto st = addressReporter_->Start(); !st) log_.Warnf("Failed to start address reporter: error={}", st.error());
  startSTUNMigrationListener();
  if (opts_.startNetworkMonitor) {
    stopNetworkMonitor_ = opts_.startNetworkMonitor([this] { onNetworkChanged(); });
  } else {
    netmon::NetworkMonitor::Options mo;
    mo.onChange = [this] { onNetworkChanged(); };
    mo.clock = &clock_;
    auto mon = netmon::NetworkMonitor::NewNetworkMonitor(std::move(mo));
    if (auto st = mon->Start(ctx_); !st) {
      log_.Debugf("Network monitor not started: {}", st.error());
    } else {
      // The lambda shares ownership, so the monitor lives until it is stopped. After a failed
      // start the function stays empty and shutdown skips it.
      stopNetworkMonitor_ = [mon] { (void)mon->Stop(); };
    }
  }
  // Subscribed here, not in the task: a disconnect right after the start is not missed.
  auto disc = eventbus::SubscribeTo<event::EvtPeerDisconnected>(*eventBus_);
  if (!disc) log_.Errorf("Failed to subscribe to EvtPeerDisconnected: error={}", disc.error());
  // When the subscription failed the loop is still started, with a null one.
  wg_.Go([this, sub = disc ? *disc : nullptr] { connectionLoop(sub); });
  log_.Info("Controller initialization complete, system is ready");
  return base::Ok();
}

void Controller::undoFailedStart() {
  // Nothing of a failed start stays behind: the routes already added and the adapter go.
  tunSetup_->CleanupRoutes();
  // Stop would not do this, because running_ is still false after a failed start.
  if (auto st = tunMgr_->Close(); !st) log_.Warnf("Error closing TUN interface: error={}", st.error());
}

bool Controller::allowPeerAddress(const std::string& addr) {
  std::string_view rest = addr;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) rest = rest.substr(pos + 3);
  std::string host(rest);
  // Without a port the split fails and the whole rest is tried as the host.
  if (auto hp = base::SplitHostPort(rest)) host = hp->host;
  auto ip = base::IP::Parse(host);
  // Host names are not resolved here, so they pass.
  if (!ip) return true;
  auto routes = tunSetup_ ? tunSetup_->AddedRoutes() : nullptr;
  if (!routes) return true;
  for (const auto& r : *routes) {
    const auto& p = r.prefix;
    if (p.Contains(*ip) || p.Contains(ip->Unmap())) {
      log_.Warnf("Blocking connection to {} due to routing conflict (in VPN range): {}", ip->String(), p.String());
      return false;
    }
  }
  return true;
}

void Controller::startListeners() {
  auto tc = cfgMgr()->GetTransportConfig();
  if (!tc) return;
  struct L {
    const char* proto;
    bool enabled;
    int port;
    bool autoPort;
    const char* failText;
  };
  const L ls[] = {
      {"tcp", tc->TCP.Enabled, tc->TCP.Port, tc->TCP.AutoPort, "Failed to start TCP listener: {}"},
      {"kcp", tc->KCP.Enabled, tc->KCP.Port, tc->KCP.AutoPort, "Failed to start KCP listener: {}"},
      {"ws", tc->WebSocket.Enabled, tc->WebSocket.Port, tc->WebSocket.AutoPort, "Failed to start WebSocket listener: {}"},
  };
  std::vector<std::string> failed;
  for (const auto& l : ls) {
    // A disabled transport is skipped and doesn't appear among the listener errors.
    if (!l.enabled) continue;
    types::ListenOptions o;
    o.AutoPort = l.autoPort;
    // Peers are offered every address of the host, IPv6 ones too: one dual-stack socket
    // answers on all of them (and only on IPv4 where the host has no IPv6).
    if (auto st = connMgr_->ListenWithOptions(l.proto, "[::]:" + std::to_string(l.port), o); !st) {
      // The format text comes from the table at run time, so fmt needs the runtime wrapper to
      // accept it.
      log_.Warn(fmt::format(fmt::runtime(l.failText), st.error()));
      failed.push_back(fmt::format("{}: {}", l.proto, st.error()));
    }
  }
  // The list is gathered first and swapped in under the lock, so ListenerErrors() never sees half
  // of it.
  base::MutexLock g(errMu_);
  listenerErrors_ = std::move(failed);
}

std::vector<std::string> Controller::ListenerErrors() const {
  base::MutexLock g(errMu_);
  return listenerErrors_;
}

// ---- stop ----

void Controller::applyGatewayShares() {
  if (opts_.disableGateway || !cfgMgr()) return;
  std::vector<config::RouteConfig> shares = cfgMgr()->GetLocalRoutes();
  // Shares from the config come first and win: a network share is added only if its CIDR text
  // isn't in the list yet, which also drops repeats among the network shares.
  for (const auto& r : networkShares_)
    if (std::none_of(shares.begin(), shares.end(), [&](const config::RouteConfig& s) { return s.CIDR == r.CIDR; }))
      shares.push_back(r);
  if (gatewayForwarder_) {
    // An existing forwarder only gets the new list and stays attached to the packet path.
    gatewayForwarder_->SetRoutes(shares);
    return;
  }
  gatewayForwarder_ =
      gateway::InitGatewayForwarder(logger::NewLogger("gateway"), std::move(shares), router_, gateway::SenderFor(connMgr_));
  if (gatewayForwarder_) packetPath_->SetGateway(gatewayForwarder_);
}

void Controller::Stop(std::source_location caller) { shutdown(true, caller); }

void Controller::shutdown(bool logCaller, const std::source_location& caller) {
  {
    base::MutexLock lk(mu_);
    // The first caller clears running_ and does the work; a later one returns here without waiting
    // for it.
    if (!running_) return;
    const std::string where = caller.file_name() && *caller.file_name()
                                  ? fmt::format("{}:{}", caller.file_name(), caller.line())
                                  : std::string("unknown");
    if (logCaller) log_.Infof("Stopping controller: tun={}, caller={}", tunMgr_ ? tunMgr_->Name() : "", where);
    // The lock is released right after this. Tasks that call isRunning() need mu_, and waiting for
    // them with it held would deadlock.
    running_ = false;
  }
  stopped_ = true;
  // Every task of this controller ends with its context; Stop returns only once they have.
  cancel_();
  pprofServer_->Stop();
  if (stopNetworkMonitor_) stopNetworkMonitor_();
  if (addressReporter_) {
    if (auto st = addressReporter_->Stop(); !st) log_.Warnf("Error stopping address reporter: error={}", st.error());
  }
  (void)connMgr_->StopAllListeners();
  // Left on the gateway, the mappings would forward its ports to a stopped node.
  stopUPnP();
  // Listed after the listeners have been stopped, so that they don't let in further peers behind
  // the list.
  if (auto peers = connMgr_->ListConnections(); !peers.empty()) {
    log_.Infof("Disconnecting peers: count={}", peers.size());
    for (const auto& p : peers) {
      if (auto st = connMgr_->Disconnect(p); !st) {
        log_.Warnf("Failed to disconnect peer: peer_id={}, error={}", p, st.error());
      }
    }
  }
  if (auto st = tunMgr_->Close(); !st) log_.Warnf("Error closing TUN interface: error={}", st.error());
  tunSetup_->CleanupRoutes();
  std::vector<std::shared_ptr<relay::Service>> relays;
  {
    // Taken out under the lock but stopped outside it, so Status() isn't blocked by a slow relay
    // and sees an empty list.
    base::MutexLock lk(mu_);
    relays.swap(relayServices_);
  }
  for (auto& r : relays) (void)r->Stop();
  // Left running, every re-created daemon would repeat each broadcast once more.
  if (winBroadcast_) (void)winBroadcast_->Stop();
  if (auto st = eventBus_->Close(); !st) log_.Warnf("Error closing event bus: error={}", st.error());
  if (gatewayForwarder_) {
    // Detached first, so the packet path is no longer set to use the forwarder when it closes.
    packetPath_->SetGateway(nullptr);
    (void)gatewayForwarder_->Close();
  }
  // The limit only decides when the warning is logged; the wait after it has no limit.
  if (!wg_.WaitFor(kStopWait)) {
    log_.Warnf("Controller tasks did not finish within {}, still waiting", base::DurationText(kStopWait));
    wg_.Wait();
  }
  bg_.Wait();
  log_.Info("Controller stopped");
}

// Empty unless the TUN read loop ended with an error.
std::optional<base::Error> Controller::Err() const {
  base::MutexLock g(errMu_);
  return fatalErr_;
}

// ---- reload, status, accessors ----

base::Status Controller::ReloadConfig(std::shared_ptr<config::ConfigManager> cm) {
  base::MutexLock lk(mu_);
  if (!cm) return base::Fail("config manager cannot be nil");
  // Copied before the new manager is installed, because the pprof and relay reloads compare old
  // with new.
  std::optional<config::PprofConfig> oldPprof = cfgMgr() ? cfgMgr()->GetPprofConfig() : std::nullopt;
  std::optional<config::RelayConfig> oldRelay = cfgMgr() ? cfgMgr()->GetRelayConfig() : std::nullopt;
  setCfgMgr(std::move(cm));
  log_.Info("Reloading configuration...");
  refreshBroadcastMode();
  // There is no key store before Start, so a reload that early only replaces the config.
  if (authMgr_) {
    // On an error the new config and broadcast mode stay in place, but pprof and the relay are not
    // reloaded.
    if (auto st = loadConfiguration(); !st) return st;
  }
  auto newPprof = cfgMgr()->GetPprofConfig();
  pprofServer_->Reload(oldPprof ? &*oldPprof : nullptr, newPprof ? &*newPprof : nullptr);
  reloadLocalRelay(oldRelay);
  return base::Ok();
}

bool Controller::isRunning() {
  base::ReaderMutexLock lk(mu_);
  return running_;
}

types::SystemStatus Controller::Status() {
  base::ReaderMutexLock lk(mu_);
  types::SystemStatus s;
  // A stopped controller reports the default values, as the parts may not exist.
  if (running_) {
    s.ActivePeers = connMgr_->ListConnections();
    // Counts the configured routes, not those installed on the system.
    s.ActiveRoutes = static_cast<int>(cfgMgr()->GetRoutes().size());
    if (auto tc = cfgMgr()->GetTUNConfig()) s.TUNInterface = tc->Name;
    s.RelayEnabled = std::any_of(relayServices_.begin(), relayServices_.end(), [](auto& r) { return r->IsRunning(); });
    if (auto nc = cfgMgr()->GetNATConfig()) s.NATTraversalEnabled = nc->Enabled;
  }
  log_.Debugf("Status: {{TUNInterface:{} ActivePeers:{} ActiveRoutes:{} RelayEnabled:{} NATTraversalEnabled:{}}}",
              s.TUNInterface, joinList(s.ActivePeers), s.ActiveRoutes, s.RelayEnabled, s.NATTraversalEnabled);
  return s;
}

std::shared_ptr<types::ConnectionManager> Controller::ConnMgr() {
  // The caller gets a shared pointer and uses it without mu_, so a slow ping or migration doesn't
  // hold up Start or Stop. It is null until Start has built the manager.
  base::ReaderMutexLock lk(mu_);
  return connMgr_;
}

namespace {
base::Error NoConnMgr() { return base::Error("connection manager not available"); }
}  // namespace

base::Status Controller::MigrateAll(bool force) {
  auto cm = ConnMgr();
  if (!cm) return base::Fail(NoConnMgr());
  return force ? cm->ForceMigrateAll() : cm->MigrateAll();
}

base::Result<base::WallTime> Controller::LastMigrationStart() {
  auto cm = ConnMgr();
  if (!cm) return base::Fail(NoConnMgr());
  return cm->LastMigrationStart();
}

std::vector<std::string> Controller::ListConnections() {
  auto cm = ConnMgr();
  return cm ? cm->ListConnections() : std::vector<std::string>{};
}

base::Result<base::Duration> Controller::Ping(const std::string& peer_id, base::Duration timeout) {
  auto cm = ConnMgr();
  if (!cm) return base::Fail(NoConnMgr());
  return cm->Ping(peer_id, timeout);
}

std::shared_ptr<types::Router> Controller::Router() {
  base::ReaderMutexLock lk(mu_);
  return router_;
}

std::string Controller::LocalID() {
  base::ReaderMutexLock lk(mu_);
  return cfgMgr() ? cfgMgr()->GetNodeID() : std::string();
}

types::DeviceInfo Controller::Device() {
  base::ReaderMutexLock lk(mu_);
  // Before Start there is no device, and the result is an empty DeviceInfo.
  if (!tunMgr_) {
    log_.Debug("Device info requested but TUN manager is nil");
    return {};
  }
  log_.Debug("Retrieving device info");
  return types::DeviceInfo{tunMgr_->Name(), tunMgr_->MTU(), tunMgr_->Addresses()};
}

std::vector<config::PeerConfig> Controller::PeerRoutes() {
  base::ReaderMutexLock lk(mu_);
  std::vector<config::PeerConfig> out;
  if (!cfgMgr()) return out;
  // Copies each entry, so the result stays valid when the config is replaced.
  for (const auto& [id, p] : cfgMgr()->GetAllPeerConfigs()) out.push_back(*p);
  log_.Debugf("Retrieving peer routes, count={}", out.size());
  return out;
}

bool Controller::handleInboundPacketZeroCopy(types::PacketBuffer buf) {
  // No lock is taken: Start holds mu_ while it opens listeners and connects, and packets arriving
  // then would have to wait. Without a packet path the result is false.
  auto* pp = packetPath_.get();
  return pp ? pp->handleInboundPacketZeroCopy(buf) : false;
}

bool Controller::handleInboundFromPeer(const std::string& peer, types::PacketBuffer buf) {
  auto* pp = packetPath_.get();
  return pp ? pp->handleInboundFromPeer(peer, buf) : false;
}

}  // namespace vendral::core
