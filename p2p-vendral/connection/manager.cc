// Set-up of the connection manager, its transports, the STUN client and the advertised addresses.
#include "p2p-vendral/connection/manager.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/pkg/addr/addr.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/transport/tcp/tcp.h"
#include "p2p-vendral/transport/websocket/websocket.h"

namespace vendral::connection {

// Builds the connection manager, wires its parts together and then mostly forwards calls to them.
// Outbound dials go from the address through getTransport to the connection pool, while control
// messages arrive from the stream manager and go to the handler set for their type. Settings,
// emitters and the STUN client are guarded by mu_, hooks and handlers by hooksMu_; emitters, hooks
// and handlers are copied out under the lock and called after it. Set the provider before the
// config manager, whose background STUN task reads it once. Close cancels first, then closes
// sessions, joins tasks and drops the transports.
std::shared_ptr<Manager> Manager::NewManager(const base::Context* ctx, std::shared_ptr<types::AuthManager> authManager,
                                             std::shared_ptr<buffer::WaitPool> packetPool,
                                             types::InboundPacketHandlerZeroCopy inbound, base::Clock* clock) {
  std::shared_ptr<Manager> m(new Manager());
  // The manager gets a child context: cancelling it in Close leaves the caller's context alone,
  // while cancelling the caller's context also ends the work here. With a null ctx only cancel_
  // can end it.
  std::tie(m->ctx_, m->cancel_) = base::WithCancel(ctx != nullptr ? *ctx : base::Background());
  m->clock_ = clock != nullptr ? clock : &base::Clock::Real();
  m->authManager_ = std::move(authManager);
  // A null handler is replaced by one that returns false for each packet, so the stream manager is
  // given something callable in either case.
  m->inboundHandlerZeroCopy_ =
      inbound ? std::move(inbound) : [](const std::string&, types::PacketBuffer) { return false; };
  m->packetPool_ = packetPool ? std::move(packetPool) : buffer::WaitPool::NewWaitPool(0);
  m->log_ = logger::NewLogger("connection");

  m->mu_.Lock();  // nobody else sees the manager yet: taken for the analysis' sake
  m->transports_["tcp"] =
      transport::tcp::Transport::NewTransport(transport::tcp::Dialer{std::chrono::seconds(5)}, logger::NewLogger("tcp_transport"));
  transport::websocket::Upgrader up{transport::websocket::AcceptAnyOrigin};
  m->transports_["ws"] = transport::websocket::Transport::NewTransport({}, up);
  m->transports_["wss"] = transport::websocket::Transport::NewTransport({}, up);
  auto kcpT = transport::kcp::Transport::NewTransport(transport::kcp::DefaultConfig());
  // A forged datagram opens a kcp conversation: it waits in kcp's own small pool, not in the
  // handshake slots every transport shares, until the whole link request is there.
  kcpT->SetInbound(linkRequestReady);
  m->transports_["kcp"] = kcpT;
  m->mu_.Unlock();
  m->transportConnPool_ = transport::ConnPool::NewConnPool(logger::NewLogger("conn_pool"));
  m->cipherWorkers_ = std::make_shared<crypto::CipherWorkers>(crypto::CipherWorkers::DefaultHelpers());
  // The workers run before the connector and listeners exist, because handshakeEnv hands this pool
  // to each handshake.
  m->cipherWorkers_->Start();

  // The tables first: the stream tables' check below and every other part read them.
  m->paths_ = std::make_unique<PathTables>(*m, m->log_);
  // The callbacks capture a raw pointer on purpose. A captured shared_ptr would let the manager
  // own itself through its stream manager, and the destructor would not run.
  Manager* self = m.get();
  m->streamManager_ = StreamManager::NewStreamManager(
      m->ctx_, &m->bufPool_, m->packetPool_,
      [self](const StreamContextPtr& sc, bytepool::Buffer& msg) { return self->handlePacketFromStream(sc, msg.span()); },
      m->inboundHandlerZeroCopy_, m->clock_);
  m->streamManager_->SetRelayHomedDirectCheck(
      [self](const SessionPtr& s) { return self->paths_->candidateRemoteAddrLooksLikeRelayHomed(s); });
  // Two groups with separate limits: tasks that sit waiting, such as health checks, cannot use up
  // the slots of the short ones.
  m->wg_.SetLimit(kMaxShortTasks);
  m->waits_.SetLimit(kMaxWaitingTasks);
  m->sender_ = std::make_unique<Sender>(*m->paths_, m->streamManager_, *m->clock_, m->log_);
  m->acceptor_ = std::make_unique<SessionAcceptor>(m->ctx_, *m, m->streamManager_, &m->bufPool_, m->clock_);
  m->connector_ = std::make_unique<Connector>(*m, *m->paths_, m->log_);
  m->listeners_ = std::make_unique<Listeners>(*m, m->log_);
  m->liveness_ = std::make_unique<Liveness>(*m, m->log_);
  m->installPingHandlers();
  m->holePunch_ = std::make_unique<HolePunch>(*m);
  // The weak pointer lets the relay links find out whether the manager still exists without
  // keeping it alive.
  m->relayLinks_ = std::make_unique<RelayLinks>(*m, m->transportConnPool_, m->log_, std::weak_ptr<void>(m));
  m->holePunch_->installHandlers();
  // The migrator takes references to the parts built above, so it has to come after them: a
  // unique_ptr that is still empty must not be dereferenced.
  m->migrator_ = std::make_unique<Migrator>(*m, *m->paths_, *m->connector_, *m->liveness_, *m->relayLinks_,
                                            *m->holePunch_, m->log_);
  // With a test clock the test starts the health loop itself, so that its sleeps do not mix
  // with the ones the test waits for.
  if (m->clock_ == &base::Clock::Real()) {
    m->liveness_->startHealthCheck();
    m->paths_->startLossWatch();
  }
  return m;
}

Manager::~Manager() {
  // This returns at once if the owner has already called Close, so the waits are repeated below
  // instead of relying on the ones inside it.
  Close();
  // A task may have been started after Close joined the others (a failing relay handshake
  // schedules its reconnect as the node closes); it sees the cancelled context and ends at
  // once, but must be joined before the tables it touches are destroyed.
  waitTasks();
  stunTasks_.Wait();
}

void Manager::Close() {
  // The first caller does the work. A second caller returns at once, possibly while the first is
  // still waiting for tasks, so a return from Close does not by itself prove that the shutdown has
  // finished.
  if (closed_.exchange(true)) return;
  // Cancel first: probes and re-probe loops end at once instead of holding up the wait below.
  if (cancel_) cancel_();
  (void)StopAllListeners();
  if (streamManager_) streamManager_->Close();
  // The sessions' clean-up, which the cancel above brings about, may still start tasks.
  if (acceptor_) acceptor_->Wait();
  waitTasks();
  // The STUN tasks hold a raw this and belong to neither of the two groups above, so they need a
  // join of their own.
  stunTasks_.Wait();
  std::unordered_map<std::string, std::shared_ptr<types::Transport>> transports;
  {
    base::MutexLock lk(mu_);
    // The map is emptied under the lock but the transports are closed outside it, so a slow Close
    // does not block users of mu_. From here on getTransport answers "not supported" for the old
    // names. StopAllListeners has already closed the same transports once but left them
    // registered.
    transports.swap(transports_);
  }
  for (auto& [name, t] : transports) (void)t->Close();
  // Links that outlive the manager seal and open on their own threads from here on.
  if (cipherWorkers_) cipherWorkers_->Stop();
  // Values replaced in or deleted from the lock-free tables live on in retired cells until the
  // reclamation next runs, which only a later burst of table changes anywhere would bring: the
  // streams and sessions this manager dropped would keep their memory and their unjoined
  // finished threads. Reclaim now, with every task of this manager ended.
  xmap::detail::Epoch::Collect();
}

// The plain way into wg_: a refusal is only returned to the caller, whereas submit also notes it
// for the log.
bool Manager::go(std::function<void()> fn) { return wg_.Go(std::move(fn)); }

bool Manager::submit(const char* what, std::function<void()> fn) { return submitTo(wg_, what, std::move(fn)); }

bool Manager::submitWaiting(const char* what, std::function<void()> fn) {
  return submitTo(waits_, what, std::move(fn));
}

// A caller that gets false must undo what it prepared for the task, as acceleratedHealthCheck does
// with its table entry. When Note returns zero, this refusal gets no log line, but the result is
// still false.
bool Manager::submitTo(base::TaskGroup& group, const char* what, std::function<void()> fn) {
  if (group.Submit(std::move(fn))) return true;
  if (auto n = refusedLog_.Note())
    log_.Warnf("Too many connection tasks at once, refused: task={}, refused={}", what, n);
  return false;
}

void Manager::waitTasks() {
  // A task of one group may start one in the other: wait until both are empty together.
  do {
    // Example: wg_ is empty and this wait returns, then the last waiting task submits a short one
    // and ends. The next wait returns too, but Running() is now 1, so the loop goes round again
    // and joins it.
    wg_.Wait();
    waits_.Wait();
  } while (wg_.Running() != 0);
}

void Manager::SetProvider(std::shared_ptr<types::ProviderService> p) {
  base::MutexLock lk(mu_);
  provider_ = std::move(p);
}

void Manager::SetLocalNodeID(const std::string& id) {
  base::MutexLock lk(mu_);
  localNodeID_ = id;
}

void Manager::SetAddressFilterFunc(std::function<bool(const std::string&)> f) {
  base::MutexLock lk(mu_);
  addressFilterFunc_ = std::move(f);
}

// Returns a copy, so the caller runs the filter without holding mu_. The function may be empty,
// and the caller has to test it before calling.
std::function<bool(const std::string&)> Manager::addressFilter() {
  base::MutexLock lk(mu_);
  return addressFilterFunc_;
}

bool Manager::isLocalPeerID(const std::string& id) {
  // Before SetLocalNodeID the stored ID is itself empty. Without this check an empty peer ID would
  // then count as the local node.
  if (id.empty()) return false;
  base::MutexLock lk(mu_);
  return id == localNodeID_;
}

// The returned shared_ptr keeps the configuration alive for the caller even if SetConfigManager
// replaces it meanwhile. It is null until one is set.
std::shared_ptr<config::ConfigManager> Manager::configManager() {
  base::MutexLock lk(mu_);
  return configManager_;
}

std::string Manager::localNodeID() {
  base::MutexLock lk(mu_);
  return localNodeID_;
}

std::shared_ptr<stun::Client> Manager::stunClient() {
  base::MutexLock lk(mu_);
  return stunClient_;
}

void Manager::SetEventBus(std::shared_ptr<types::EventBus> bus) {
  base::MutexLock lk(mu_);
  eventBus_ = bus;
  // The old emitters go first, so passing a null bus detaches the manager: the emit functions find
  // null and do nothing. As the whole change runs under mu_, an emit on another thread does not
  // see a half-changed set.
  emitPeerConnected_.reset();
  emitPeerDisconnected_.reset();
  emitRelayConnEstablished_.reset();
  emitRelayConnLost_.reset();
  emitExternalAddrDiscovered_.reset();
  if (bus) {
    auto make = [&](types::EventType t) -> std::shared_ptr<types::Emitter> {
      auto e = bus->Emitter(t);
      // If the bus cannot supply an emitter, that one stays null and its event is skipped, while
      // the other events still work.
      return e ? *e : nullptr;
    };
    emitPeerConnected_ = make(types::EventTypeOf<event::EvtPeerConnected>());
    emitPeerDisconnected_ = make(types::EventTypeOf<event::EvtPeerDisconnected>());
    emitRelayConnEstablished_ = make(types::EventTypeOf<event::EvtRelayConnectionEstablished>());
    emitRelayConnLost_ = make(types::EventTypeOf<event::EvtRelayConnectionLost>());
    emitExternalAddrDiscovered_ = make(types::EventTypeOf<event::EvtExternalAddressDiscovered>());
  }
  streamManager_->SetEventBus(bus);
  if (stunClient_) stunClient_->SetEventBus(bus);
}

void Manager::emitPeerDisconnected(const std::string& peerID, base::WallTime t) {
  std::shared_ptr<types::Emitter> em;
  {
    base::MutexLock lk(mu_);
    // Copied under the lock and used after it, because a subscriber may call back into the
    // manager, for example into localNodeID, which takes mu_ itself.
    em = emitPeerDisconnected_;
  }
  if (em) (void)em->Emit(event::EvtPeerDisconnected{peerID, "", t});
}

// ---- STUN ----

std::vector<std::string> filterValidSTUNServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : servers) {
    auto hp = base::SplitHostPort(s);
    // Order is kept and duplicates are found by exact text. Given "a:1", "a", ":1", "a:1", only
    // the first remains: the second has no port, the third no host, and the fourth has been seen.
    if (!hp || hp->host.empty() || hp->port.empty()) continue;
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Picks a random subset of the list that runSTUNSetup has already merged. A sample of zero or less
// means no limit. With five servers and a sample of 2 the copy is shuffled and cut to its first
// two; with two servers and a sample of 2 the list comes back in its own order.
std::vector<std::string> mergeAndSampleSTUNServers(const std::vector<std::string>& servers, int sample,
                                                   std::mt19937_64& rng) {
  if (servers.empty() || sample <= 0 || static_cast<size_t>(sample) >= servers.size()) return servers;
  std::vector<std::string> copy = servers;
  std::shuffle(copy.begin(), copy.end(), rng);
  copy.resize(static_cast<size_t>(sample));
  return copy;
}

void Manager::SetConfigManager(std::shared_ptr<config::ConfigManager> cm) {
  {
    base::MutexLock lk(mu_);
    configManager_ = cm;
  }
  // A null configuration is stored, which clears the old one, but starts no STUN set-up and does
  // not stop a client that is already running.
  if (!cm) return;
  auto nat = cm->GetNATConfig();
  if (!nat || !nat->Enabled) return;
  // Runs in the background because the provider's answer and the wait for the kcp socket may take
  // long. The server list is captured by value, so it does not depend on nat after this method
  // returns.
  stunTasks_.Go([this, servers = nat->STUNServers, sample = nat->MaxSTUNServers] { runSTUNSetup(servers, sample); });
}

void Manager::runSTUNSetup(std::vector<std::string> configured, int sample) {
  // Seeded from the manager's clock, so a test clock that stands at a fixed time gives the same
  // choice on each run.
  std::mt19937_64 rng(static_cast<uint64_t>(clock_->WallNow().time_since_epoch().count()));
  std::shared_ptr<types::ProviderService> provider;
  {
    base::MutexLock lk(mu_);
    provider = provider_;
  }
  std::vector<std::string> list = configured;
  if (provider) {
    auto more = provider->GetSTUNServers();
    if (!more) {
      // A provider failure is not fatal: the configured servers are still used.
      log_.Warnf("Failed to fetch STUN servers from provider: {}", more.error());
    } else {
      list.insert(list.end(), more->begin(), more->end());
    }
  }
  // Filtering comes before sampling, so that bad or repeated entries take no place in the sample.
  // With a:1, a:1, x and b:2 and a sample of 2, the filter leaves a:1 and b:2, and both are
  // chosen; sampling first could have picked a:1 twice.
  auto chosen = mergeAndSampleSTUNServers(filterValidSTUNServers(list), sample, rng);
  log_.Debugf("Selected STUN servers for initialization: [{}]", fmt::join(chosen, " "));
  if (chosen.empty()) {
    log_.Debug("STUN client not initialized: no usable STUN servers");
    return;
  }
  initSTUNClientForKCP(chosen);
}

void Manager::initSTUNClientForKCP(const std::vector<std::string>& servers) {
  std::shared_ptr<types::Transport> t;
  {
    base::MutexLock lk(mu_);
    auto it = transports_.find("kcp");
    if (it != transports_.end()) t = it->second;
  }
  if (!t) {
    log_.Warn("KCP transport not found, skipping STUN init");
    return;
  }
  // The client has to share kcp's own socket. A NAT maps each local port separately, so an address
  // learned through another socket would not lead peers to the kcp listener.
  std::shared_ptr<types::SharedDatagramSocket> mux;
  const base::TimePoint start = clock_->Now();
  while (!mux) {
    // Each round tests the time limit, sleeps, then asks for the socket. The first look therefore
    // comes after one kKCPMuxCheck, and a socket that appears during the last sleep is still
    // taken, since a non-null mux ends the loop before the limit is tested again.
    if (clock_->Now() - start >= kKCPMuxWait) {
      log_.Errorf("KCP mux not ready after {}, STUN client will NOT be available — P2P hole punching across Internet will fail",
                  base::DurationText(kKCPMuxWait));
      return;
    }
    // Sleep returns false when the context is cancelled. Leaving here lets Close join this task
    // without sitting out the rest of kKCPMuxWait.
    if (!clock_->Sleep(ctx_, kKCPMuxCheck)) {
      log_.Info("Context cancelled while waiting for KCP mux, aborting STUN init");
      return;
    }
    mux = t->SharedSocket();
  }
  log_.Infof("KCP mux ready, initializing STUN client with {} servers", servers.size());
  auto client = stun::Client::NewClient(servers, mux);
  std::shared_ptr<types::EventBus> bus;
  {
    base::MutexLock lk(mu_);
    stunClient_ = client;
    bus = eventBus_;
    // Whichever of this and SetEventBus runs second connects the client to the bus.
    if (bus) client->SetEventBus(bus);
  }
  // Started after the bus is attached, so that a bus which is already set is in place for the
  // first query. Cancelling ctx_ in Close is what ends the queries.
  client->StartPeriodicQuery(ctx_, kSTUNQueryInterval);
}

// ---- self-dial ----

std::pair<std::vector<std::string>, std::vector<std::string>> Manager::filterSelfDialCandidates(
    const std::string& peerID, const std::vector<std::string>& direct, const std::vector<std::string>& relay) {
  std::string local;
  {
    base::MutexLock lk(mu_);
    local = localNodeID_;
  }
  // When the target is this node both lists come back empty, whatever addresses were offered. An
  // unset local ID skips this test and leaves only the comparison by address.
  if (!local.empty() && local == peerID) {
    log_.Warnf("Skipping self dial by peer ID: peer_id={}, local_peer_id={}, reason=target_is_local_peer",
               logger::FormatPeerID(peerID), logger::FormatPeerID(local));
    return {};
  }
  std::unordered_map<std::string, std::string> self;
  // Maps each own address to the reason shown in the log. Later sources overwrite earlier ones:
  // GetListenAddresses may already contain an external address, which then ends up labelled
  // local_external_address.
  for (const auto& a : GetListenAddresses()) self[a] = "local_listen_address";
  externalAddresses_.Range([&](const std::string& k, const bool&) {
    self[k] = "local_external_address";
    return true;
  });
  localRelayAddresses_.Range([&](const std::string& k, const bool&) {
    self[k] = "local_relay_advertised_address";
    return true;
  });
  if (!direct.empty() || !relay.empty()) {
    log_.Debugf("Self dial candidate filtering started: peer_id={}, local_peer_id={}, direct_count={}, relay_count={}, self_addr_count={}",
                logger::FormatPeerID(peerID), logger::FormatPeerID(local), direct.size(), relay.size(), self.size());
  }
  bool dropped = false;
  auto filter = [&](const std::vector<std::string>& in, const char* kind) {
    std::vector<std::string> out;
    for (const auto& a : in) {
      auto it = self.find(a);
      if (it == self.end()) {
        out.push_back(a);
        continue;
      }
      dropped = true;
      log_.Warnf("Skipping self dial candidate address: peer_id={}, local_peer_id={}, kind={}, addr={}, reason={}",
                 logger::FormatPeerID(peerID), logger::FormatPeerID(local), kind, a, it->second);
    }
    return out;
  };
  auto d = filter(direct, "direct");
  auto r = filter(relay, "relay");
  if (dropped) {
    log_.Infof("Self dial candidate filtering completed: peer_id={}, direct_before={}, direct_after={}, relay_before={}, relay_after={}",
               logger::FormatPeerID(peerID), direct.size(), d.size(), relay.size(), r.size());
  }
  return {std::move(d), std::move(r)};
}

// ---- transports and addresses ----

void Manager::RegisterTransport(const std::string& protocol, std::shared_ptr<types::Transport> t) {
  base::MutexLock lk(mu_);
  // An existing entry of the same name is replaced, including one set up by NewManager. A dial
  // that already holds the old transport keeps it alive through its own shared_ptr.
  transports_[protocol] = std::move(t);
}

base::Result<std::shared_ptr<types::Transport>> Manager::getTransport(const std::string& protocol) {
  base::MutexLock lk(mu_);
  auto it = transports_.find(protocol);
  if (it == transports_.end()) return base::Fail(base::Errorf("transport protocol {} not supported", protocol));
  return it->second;
}

base::Result<base::ConnPtr> Manager::getTransportConn(const std::string& address) {
  auto parsed = addr::ParseAddress(address);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "failed to parse address {}", address));
  const auto& [proto, hostport] = *parsed;
  auto t = getTransport(proto);
  if (!t) return base::Fail(base::Wrapf(t.error(), "failed to get transport for protocol {}", proto));
  std::string dial = hostport;
  if (proto == "ws" || proto == "wss") {
    dial = proto + "://" + hostport;
    auto sep = address.find("://");
    if (sep != std::string::npos) {
      auto slash = address.find('/', sep + 3);
      if (slash != std::string::npos) dial += address.substr(slash);
    }
  }
  auto transport = *t;
  // The pool key is the full address, so two paths on one host count as different connections. The
  // lambda captures by value and stays valid even if it runs after this method has returned.
  return transportConnPool_->GetConn(address, [transport, dial] { return transport->Dial(dial); });
}

std::vector<base::IPPrefix> Manager::getRouteCIDRs() {
  auto cm = configManager();
  if (!cm) return {};
  std::vector<std::string> texts;
  for (const auto& r : cm->GetRoutes()) {
    // Routes without a CIDR are left out. An empty result, also given when there is no
    // configuration, turns off the route filter in GetListenAddresses.
    if (!r.CIDR.empty()) texts.push_back(r.CIDR);
  }
  return parseVPNCIDRs(texts);
}

// Combines each open listener with each usable local IP, then adds STUN and external addresses and
// filters the whole list. The result is computed afresh on each call and is also what
// filterSelfDialCandidates treats as our own.
std::vector<std::string> Manager::GetListenAddresses() {
  std::vector<std::string> excludeNames;
  std::vector<std::string> excludeIPs;
  if (auto cm = configManager()) {
    if (auto tun = cm->GetTUNConfig()) {
      if (!tun->Name.empty()) excludeNames.push_back(tun->Name);
      if (!tun->Address.empty()) {
        // The tunnel address may be written with or without a prefix length: an address with /24
        // yields the bare IP, and text that is not a prefix is tried as a plain IP. Text that is
        // neither excludes nothing.
        if (auto p = base::IPPrefix::Parse(tun->Address)) {
          excludeIPs.push_back(p->Addr().String());
        } else if (auto ip = base::IP::Parse(tun->Address)) {
          excludeIPs.push_back(ip->String());
        }
      }
    }
    if (auto prov = cm->GetProviderConfig()) {
      excludeNames.insert(excludeNames.end(), prov->ExcludedInterfaces.begin(), prov->ExcludedInterfaces.end());
    }
  }
  const auto cidrs = getRouteCIDRs();
  const auto lis = listeners_->Open();
  auto fromListeners = [&] {
    std::vector<std::string> out;
    for (const auto& [protocol, address] : lis) out.push_back(protocol + "://" + address);
    return out;
  };
  auto routeFilter = [&](std::vector<std::string> in) {
    if (cidrs.empty()) return in;
    auto out = filterFullAddrsByCIDRs(in, cidrs);
    if (out.size() != in.size()) {
      log_.Debugf("Filtered {} addresses in VPN CIDRs", in.size() - out.size());
      if (out.empty() && !in.empty())
        log_.Warn("All listen addresses filtered by VPN CIDRs; falling back to relay-only connectivity");
    }
    return out;
  };

  auto ips = getUsableIPs(excludeNames, excludeIPs);
  // Without the interface list the listeners' own addresses are returned after the route filter
  // alone; STUN and external addresses are not added on this path.
  if (!ips) {
    log_.Warnf("Failed to get usable IPs: {}", ips.error());
    return routeFilter(fromListeners());
  }
  std::vector<std::string> out;
  if (!ips->empty()) {
    for (const auto& [protocol, address] : lis) {
      auto hp = base::SplitHostPort(address);
      if (!hp || hp->port.empty()) continue;
      // Only the listener's port is used, since its host may be a wildcard that peers cannot dial.
      // Two listeners and three IPs give six addresses.
      for (const auto& ip : *ips) out.push_back(protocol + "://" + base::JoinHostPort(ip.String(), hp->port));
    }
  } else {
    log_.Warn("No usable IPs found, using original listen addresses");
    out = fromListeners();
  }
  // STUN learned these addresses on kcp's socket, so they are offered only while kcp is listening.
  // The candidate addresses serve as a substitute when there is no public one.
  if (auto sc = stunClient(); sc && listeners_->IsListening("kcp")) {
    auto pub = sc->GetPublicAddrs();
    if (pub.empty()) pub = sc->GetCandidateAddrs();
    for (const auto& a : pub) out.push_back("kcp://" + a.String());
  }
  externalAddresses_.Range([&](const std::string& k, const bool&) {
    out.push_back(k);
    return true;
  });
  // The route filter runs after the STUN and external addresses have been added, so an address
  // inside a VPN route is dropped whichever source it came from.
  return SanitizeAdvertisableAddresses(routeFilter(std::move(out)));
}

void Manager::AddExternalAddress(const std::string& protocol, const std::string& hostport) {
  const std::string key = protocol + "://" + hostport;
  // LoadOrStore reports whether the key was already there in one step, so when two threads add the
  // same address only one of them logs it and emits the event.
  if (externalAddresses_.LoadOrStore(key, true).second) return;
  log_.Infof("New external address added: {}", key);
  emitExternalAddressDiscovered("external_address", key);
}

void Manager::emitExternalAddressDiscovered(const std::string& source, const std::string& addr) {
  std::shared_ptr<types::Emitter> em;
  {
    base::MutexLock lk(mu_);
    em = emitExternalAddrDiscovered_;
  }
  if (em) (void)em->Emit(event::EvtExternalAddressDiscovered{source, addr, clock_->WallNow()});
}

// Kept for self-dial filtering alone: GetListenAddresses does not read this table, so an address
// added here is not advertised by it. Blank input is ignored, and trimming makes " a " and "a" one
// entry.
void Manager::AddLocalRelayAddress(const std::string& a) {
  const std::string t(base::TrimSpace(a));
  if (t.empty()) return;
  if (localRelayAddresses_.LoadOrStore(t, true).second) return;
  log_.Infof("New local relay address added for self-dial filtering: {}", t);
}

std::vector<std::string> Manager::GetRelayAddresses() { return relayLinks_->activeAddrs(); }

// Needs liveness_ and paths_ to exist already. The health checker goes in through the same hook
// that setHealthChecker offers to others, so a later call replaces it and acceleratedHealthCheck
// uses the new one.
void Manager::installPingHandlers() {
  liveness_->installHandlers();
  paths_->setProbePinger([this](const StreamContextPtr& sc) { return liveness_->sendPingToStream(sc); });
  setHealthChecker([this](const std::string& peerID) { liveness_->acceleratedPing(peerID); });
}

std::vector<std::pair<std::string, SessionPtr>> Manager::activePrimaries() {
  auto out = paths_->primaries();
  // Null and inactive sessions are removed from the returned list only; the path tables are left
  // as they are.
  std::erase_if(out, [](const auto& kv) { return !kv.second || !kv.second->IsActive(); });
  return out;
}

base::Status Manager::ConnectToRelayContext(const base::Context* ctx, const std::string& addr) {
  return relayLinks_->ConnectToRelayContext(ctx, addr);
}

base::Status Manager::UpdateRelayConnections(const std::vector<std::string>& relayAddrs) {
  return relayLinks_->UpdateRelayConnections(relayAddrs);
}

void Manager::emitRelayEvent(bool established, const std::string& addr) {
  std::shared_ptr<types::Emitter> em;
  {
    base::MutexLock lk(mu_);
    em = established ? emitRelayConnEstablished_ : emitRelayConnLost_;
  }
  if (!em) return;
  if (established) {
    (void)em->Emit(event::EvtRelayConnectionEstablished{addr, clock_->WallNow()});
  } else {
    (void)em->Emit(event::EvtRelayConnectionLost{addr, "", clock_->WallNow()});
  }
}

std::vector<std::string> Manager::ListConnections() {
  std::vector<std::string> out;
  for (const auto& [peer, s] : activePrimaries()) out.push_back(peer);
  return out;
}

// An active primary or an active relay session is enough. A direct session that is merely on
// standby is not looked at here.
bool Manager::IsConnected(const std::string& peerID) {
  if (auto s = primarySession(peerID); s && s->IsActive()) return true;
  auto r = relaySession(peerID);
  return r && r->IsActive();
}

// ---- handshake and dialling ----

HandshakeEnv Manager::handshakeEnv() {
  HandshakeEnv e;
  // The node ID and the configuration are passed as functions, so a handshake reads the values
  // current when it asks. They capture this, so the environment must not be used after the manager
  // is gone.
  e.localNodeID = [this] {
    base::MutexLock lk(mu_);
    return localNodeID_;
  };
  e.configManager = [this] { return configManager(); };
  e.authManager = authManager_;
  e.bufPool = &bufPool_;
  e.clock = clock_;
  e.cipherWorkers = cipherWorkers_;
  e.log = log_;
  return e;
}

base::Result<ServerHandshakeResult> Manager::performServerHandshake(const base::ConnPtr& conn) {
  return connection::performServerHandshake(handshakeEnv(), conn);
}

base::Result<std::shared_ptr<crypto::SecureConn>> Manager::performClientHandshakeWithTimeout(
    const base::ConnPtr& conn, const std::string& peerID, const std::string& protocol, base::Duration timeout) {
  return connection::performClientHandshakeWithTimeout(handshakeEnv(), conn, peerID, protocol, timeout);
}

base::Result<SessionPtr> Manager::dialDirect(const std::string& peerID, const std::string& fullAddr,
                                             base::Duration timeout) {
  return connector_->dialDirect(peerID, fullAddr, timeout);
}

base::Status Manager::Connect(const std::string& peerID, const config::PeerConfig& peer) {
  return connector_->Connect(peerID, peer);
}

void Manager::emitPeerConnected(const std::string& peerID) {
  std::shared_ptr<types::Emitter> em;
  {
    base::MutexLock lk(mu_);
    em = emitPeerConnected_;
  }
  if (em) (void)em->Emit(event::EvtPeerConnected{peerID, clock_->WallNow()});
}

std::shared_ptr<types::ProviderService> Manager::provider() {
  base::MutexLock lk(mu_);
  return provider_;
}

base::Result<SessionPtr> Manager::dialPeerViaRelay(const base::Context& ctx, const std::string& peerID,
                                                   const std::string& relayAddr) {
  return relayLinks_->dialPeerViaRelay(ctx, peerID, relayAddr);
}

// ---- operations of the parts: GetPeerStatus in peer_status.cc; ping, migration and the send
// path forward to their parts in manager.h ----
base::Status Manager::Disconnect(const std::string& peerID) {
  auto st = migrator_->Disconnect(peerID);
  // The sender's state for the peer is dropped after the migrator has finished, and also when the
  // migrator reports an error, which is still returned.
  sender_->forgetPeer(peerID);
  return st;
}

// True only on the side that opened the relay session, and only without an active direct one. If
// the peer opened the relay link to us, IsClient is false and so is the answer. The last two lines
// cover a primary that is not itself a client relay session while a separate active one exists.
bool Manager::IsRelayOnly(const std::string& peerID) {
  if (paths_->getActiveDirectSession(peerID)) return false;
  auto p = primarySession(peerID);
  if (!p || !p->IsActive() || p->IsDraining()) return false;
  if (p->Protocol() == "relay" && p->IsClient()) return true;
  auto r = relaySession(peerID);
  return r && r->IsActive() && r->IsClient();
}

void Manager::setHolePunchStarter(std::function<base::Status(const std::string&)> f) {
  base::MutexLock lk(hooksMu_);
  holePunchStarter_ = std::move(f);
}
void Manager::setHealthChecker(std::function<void(const std::string&)> f) {
  base::MutexLock lk(hooksMu_);
  healthChecker_ = std::move(f);
}

base::Status Manager::StartHolePunch(const std::string& peerID) {
  std::function<base::Status(const std::string&)> f;
  {
    base::MutexLock lk(hooksMu_);
    f = holePunchStarter_;
  }
  // A starter set through setHolePunchStarter takes the place of the built-in hole punch. Setting
  // an empty function brings the built-in one back.
  if (f) return f(peerID);
  return holePunch_->StartHolePunch(peerID);
}

void Manager::dialMissingTransportsNow(const std::string& peerID) { connector_->dialMissingTransportsNow(peerID); }

void Manager::acceleratedHealthCheck(const std::string& peerID) {
  // One check of a peer at a time, and one more when asked for while it runs: every ask is
  // followed by a ping sent after it, however often a peer's sessions give cause (a member that
  // opens and ends relay tunnels gives one with each end), and a peer that does not answer
  // holds one waiting task, not one for each ask.
  {
    base::MutexLock lk(healthMu_);
    // The entry's presence means a check is queued or running, and its value means another was
    // asked for since. Three asks close together give two pings: the first inserts false, the
    // others set true, and the loop clears that flag once and pings again.
    auto [it, fresh] = healthChecks_.try_emplace(peerID, false);
    if (!fresh) {
      it->second = true;
      return;
    }
  }
  auto run = [this, peerID] {
    for (;;) {
      std::function<void(const std::string&)> f;
      {
        base::MutexLock lk(hooksMu_);
        f = healthChecker_;
      }
      if (f && !ctx_.Done()) f(peerID);
      // Testing the flag and erasing the entry happen under one lock. Otherwise an ask arriving
      // between the two would set the flag on an entry about to vanish, and its ping would be
      // lost.
      base::MutexLock lk(healthMu_);
      auto it = healthChecks_.find(peerID);
      if (it == healthChecks_.end() || !it->second || ctx_.Done()) {
        if (it != healthChecks_.end()) healthChecks_.erase(it);
        return;
      }
      it->second = false;
    }
  };
  if (!submitWaiting("health_check", std::move(run))) {
    // If the task is refused the entry must go. Left in place, it would make later asks set the
    // flag and return, with no task there to answer them.
    base::MutexLock lk(healthMu_);
    healthChecks_.erase(peerID);
  }
}

// ---- control-message dispatch, listeners and the teardown at node stop ----

void Manager::setControlHandler(uint8_t type, ControlMessageHandler h) {
  base::MutexLock lk(hooksMu_);
  // One handler per type: a later registration replaces the earlier one, and an empty function
  // removes it.
  controlHandlers_[type] = std::move(h);
}

bool Manager::handlePacketFromStream(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  if (msg.empty() || !sc) return false;
  const uint8_t type = msg[0];
  // Only the types listed here reach a handler. A new message type needs a case as well as a
  // setControlHandler call, or it is logged as unknown even with a handler registered.
  switch (type) {
    case kMsgPing:
    case kMsgPong:
    case kMsgHolePunchInit:
    case kMsgHolePunchReply:
    case kMsgHolePunchStart: {
      ControlMessageHandler h;
      {
        base::MutexLock lk(hooksMu_);
        h = controlHandlers_[type];
      }
      if (h) {
        // The handler runs without hooksMu_, so it may itself set handlers. It gets a view of the
        // stream's buffer, not a copy, and must copy whatever it wants to keep after returning.
        h(sc, msg);
      } else {
        log_.Debugf("Control message without handler: type={}, peer_id={}, stream_id={}", type,
                    logger::FormatPeerID(sc->PeerID()), sc->StreamID());
      }
      return false;
    }
    default:
      log_.Warnf("Unknown control message type: {}, peer_id={}, stream_id={}", type, logger::FormatPeerID(sc->PeerID()),
                 sc->StreamID());
      return false;
  }
}

base::Status Manager::Listen(const std::string& protocol, const std::string& hostport) {
  return ListenWithOptions(protocol, hostport, ListenOptions{true});
}

base::Status Manager::ListenWithOptions(const std::string& protocol, const std::string& address, ListenOptions opts) {
  return listeners_->Listen(protocol, address, opts);
}

std::string Manager::ListenerAddress(const std::string& protocol) { return listeners_->Address(protocol); }

base::Status Manager::StopListen(const std::string& protocol) {
  // Stop gives no result, so this reports Ok even for a protocol that was not listening.
  listeners_->Stop(protocol);
  return base::Ok();
}

void Manager::inboundSessionAccepted(const std::string& peerID, const SessionPtr& s) {
  // The accept loop is set going before the session becomes active, so that streams the peer opens
  // are being taken by the time other code can choose this session.
  acceptor_->runAcceptStreamLoop(peerID, s);
  setActiveSession(peerID, s);
}

base::Status Manager::StopAllListeners() {
  listeners_->StopAll();
  // Hole punches are cancelled before the sessions are collected, so that they do not add new ones
  // behind the clean-up.
  if (holePunch_) holePunch_->cancelAll();

  std::vector<std::shared_ptr<types::Transport>> transports;
  {
    base::MutexLock lk(mu_);
    for (auto& [name, t] : transports_) transports.push_back(t);
  }
  for (auto& t : transports) {
    if (auto st = t->Close(); !st) log_.Debugf("Error closing transport: error={}", st.error());
  }

  // The tables are emptied before the sessions are closed, so code that reacts to one closing does
  // not find another doomed session there to switch to.
  std::vector<SessionPtr> collected = paths_->takeAll();
  relayLinks_->forgetAllPeers();
  closeSessions(collected);
  closeSessions(relayLinks_->takeLinks());
  sender_->forgetAll();

  // This wait is bounded and covers the short tasks only. Running out of time is logged and the
  // result is still Ok; when Close is the caller, it later waits for both groups without a limit.
  if (!wg_.WaitFor(kStopAllWait)) {
    log_.Warnf("Timed out after {} waiting for connection tasks to stop; some tasks may still be running",
               base::DurationText(kStopAllWait));
  }
  return base::Ok();
}

// ---- the path tables' entry points (paths/) ----

SessionPtr Manager::primarySession(const std::string& peerID) { return paths_->primarySession(peerID); }
// The forwarding methods here use paths_ without mu_: NewManager sets the pointer before it builds
// the parts that call back through the manager.
SessionPtr Manager::relaySession(const std::string& peerID) { return paths_->relaySession(peerID); }
std::vector<SessionPtr> Manager::directSessions(const std::string& peerID) { return paths_->directSessions(peerID); }
bool Manager::deletePrimaryIf(const std::string& peerID, const SessionPtr& s) {
  return paths_->deletePrimaryIf(peerID, s);
}
bool Manager::deleteRelayIf(const std::string& peerID, const SessionPtr& s) { return paths_->deleteRelayIf(peerID, s); }
SessionPtr Manager::pickAnotherDirect(const std::string& peerID, const SessionPtr& exclude) {
  return paths_->pickAnotherDirect(peerID, exclude);
}
bool Manager::hasDrainingDirectSession(const std::string& peerID) { return paths_->hasDrainingDirectSession(peerID); }
std::pair<SessionPtr, bool> Manager::getOrCreateSession(const std::string& peerID) {
  return paths_->getOrCreateSession(peerID);
}
std::string Manager::describePeerSessionState(const std::string& peerID) {
  return paths_->describePeerSessionState(peerID);
}
void Manager::setActiveSession(const std::string& peerID, const SessionPtr& s) { paths_->setActiveSession(peerID, s); }
void Manager::registerRelaySession(const std::string& peerID, const SessionPtr& s) {
  paths_->registerRelaySession(peerID, s);
}
void Manager::addDirectSession(const std::string& peerID, const SessionPtr& s) { paths_->addDirectSession(peerID, s); }
void Manager::removeDirectSession(const std::string& peerID, const SessionPtr& s) {
  paths_->removeDirectSession(peerID, s);
}
uint64_t Manager::ensureSessionID(const SessionPtr& s) { return paths_->ensureSessionID(s); }
bool Manager::promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s, const std::string& source) {
  return paths_->promoteDirectSessionIfReady(peerID, s, source);
}
void Manager::PromoteDirectSessions() { paths_->PromoteDirectSessions(); }
void Manager::probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary) {
  paths_->probeStandbysIfLossy(peerID, primary);
}
void Manager::fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
  paths_->fallbackToRelayKeepingDirect(peerID, s, reason);
}
void Manager::degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason) {
  paths_->degradeUnhealthySession(peerID, s, reason);
}
bool Manager::consumePlannedRelayClose(const SessionPtr& s) { return paths_->consumePlannedRelayClose(s); }

bool Manager::shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                                     std::chrono::nanoseconds interval) {
  return sender_->shouldLogFallbackEvent(key, fingerprint, now, interval);
}

void Manager::relayPeerForgotten(const std::string& peerID) { relayLinks_->forgetPeer(peerID); }

// The peer ID is ignored: every peer is given the same list, the addresses of the relay links this
// node has.
std::vector<std::string> Manager::relayAddrsFor(const std::string&) { return relayLinks_->linkAddrs(); }

}  // namespace vendral::connection
