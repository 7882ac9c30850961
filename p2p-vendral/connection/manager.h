// The peer connection manager: the facade `core/` reaches the connection layer through. It
// holds the transports, the addresses the node advertises, the STUN client and the parts that do
// the work (listeners, path tables, dialling, liveness, relay links, hole punching, migration and
// the send path), each behind the host interface it needs or handed the parts it works on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/wire/control_msg.h"
#include "p2p-vendral/connection/filter/filter.h"
#include "p2p-vendral/connection/wire/handshake.h"
#include "p2p-vendral/connection/holepunch/holepunch.h"
#include "p2p-vendral/connection/liveness/liveness.h"
#include "p2p-vendral/connection/listeners/listeners.h"
#include "p2p-vendral/connection/dialing/connector.h"
#include "p2p-vendral/connection/migration/migrator.h"
#include "p2p-vendral/connection/sending/sender.h"
#include "p2p-vendral/connection/paths/paths.h"
#include "p2p-vendral/connection/relay_links/relay_links.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/pkg/buffer/pool.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/stun/client.h"
#include "p2p-vendral/transport/conn_pool.h"
#include "p2p-vendral/transport/kcp/transport.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

inline constexpr std::chrono::milliseconds kKCPMuxCheck{500};
inline constexpr std::chrono::seconds kKCPMuxWait{30};
inline constexpr std::chrono::seconds kSTUNQueryInterval{60};
inline constexpr std::chrono::seconds kStopAllWait{5};
// Tasks from submit (short) and from submitWaiting (probes that wait for an answer) at once.
// Far above what a node with a thousand peers runs together, far below the shared pool's ceiling
// (base::Workers::kMaxThreads), so that however fast peers make work, the manager holds at most
// this many pool threads and the waiting kind never takes the short kind's.
inline constexpr size_t kMaxShortTasks = 128;
inline constexpr size_t kMaxWaitingTasks = 256;

class Manager final : public types::ConnectionManager,
                      public SessionTables,
                      public HolePunchHost,
                      public RelayLinksHost,
                      public LivenessHost,
                      public ListenersHost,
                      public PathTablesHost,
                      public ConnectorHost,
                      public MigrationHost,
                      public std::enable_shared_from_this<Manager> {
 public:
  // `ctx` nullptr: a context that never ends. `inbound` empty: every packet is refused.
  // `clock` decides evidence ages, probe and re-probe timing (nullptr: the real clock).
  static std::shared_ptr<Manager> NewManager(const base::Context* ctx, std::shared_ptr<types::AuthManager> authManager,
                                             std::shared_ptr<buffer::WaitPool> packetPool,
                                             types::InboundPacketHandlerZeroCopy inbound,
                                             base::Clock* clock = nullptr);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ends the manager: listeners, sessions and transports closed, every task joined. The
  // destructor calls it; tasks reach the manager through `this` until they are joined.
  void Close() override;

  // Set-up.
  void SetProvider(std::shared_ptr<types::ProviderService> p) override;
  void SetConfigManager(std::shared_ptr<config::ConfigManager> cm) override;
  void SetEventBus(std::shared_ptr<types::EventBus> bus) override;
  void SetLocalNodeID(const std::string& id) override;
  void SetAddressFilterFunc(std::function<bool(const std::string&)> f) override;
  bool isLocalPeerID(const std::string& id) override;

  // Transports and addresses.
  void RegisterTransport(const std::string& protocol, std::shared_ptr<types::Transport> t);
  base::Result<std::shared_ptr<types::Transport>> getTransport(const std::string& protocol) override;
  base::Result<base::ConnPtr> getTransportConn(const std::string& address) override;
  std::vector<base::IPPrefix> getRouteCIDRs() override;
  void AddLocalRelayAddress(const std::string& addr) override;

  // Listeners.
  base::Status ListenWithOptions(const std::string& protocol, const std::string& address, ListenOptions opts) override;
  // The actual local address of the protocol's listener; empty without one.
  std::string ListenerAddress(const std::string& protocol) override;

  // Dials `fullAddr` (scheme://host:port) with its transport, runs the client handshake with
  // `timeout`, builds a client session, starts its accept loop and registers it (dialling's).
  base::Result<SessionPtr> dialDirect(const std::string& peerID, const std::string& fullAddr,
                                      base::Duration timeout = base::Duration::zero());

  // Installs the handler of one control message type (ping, pong, hole punch).
  void setControlHandler(uint8_t type, ControlMessageHandler h) override;

  // The tables and the path decisions are the path tables' (paths/); these serve the parts'
  // host interfaces, and tests call them on the manager.
  SessionPtr primarySession(const std::string& peerID) override;
  SessionPtr relaySession(const std::string& peerID) override;
  std::vector<SessionPtr> directSessions(const std::string& peerID) override;
  SessionPtr pickAnotherDirect(const std::string& peerID, const SessionPtr& exclude) override;
  bool hasDrainingDirectSession(const std::string& peerID) override;
  std::pair<SessionPtr, bool> getOrCreateSession(const std::string& peerID) override;
  std::string describePeerSessionState(const std::string& peerID) override;
  void setActiveSession(const std::string& peerID, const SessionPtr& s) override;
  void addDirectSession(const std::string& peerID, const SessionPtr& s) override;
  void removeDirectSession(const std::string& peerID, const SessionPtr& s) override;
  bool promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s, const std::string& source) override;
  void probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary) override;
  void degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason) override;
  void dialMissingTransportsNow(const std::string& peerID) override;
  bool consumePlannedRelayClose(const SessionPtr& s) override;
  bool shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                              std::chrono::nanoseconds interval) override;

  const StreamManagerPtr& streamManager() const override { return streamManager_; }

  // ConnectionManager.
  void AddExternalAddress(const std::string& protocol, const std::string& hostport) override;
  base::Status Connect(const std::string& peer_id, const config::PeerConfig& peer) override;
  base::Status Disconnect(const std::string& peer_id) override;
  base::Status ForceMigrateAll() override {
    migrator_->MigrateAll(true);
    return base::Ok();
  }
  std::vector<std::string> GetListenAddresses() override;
  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peer_id) override;
  std::vector<std::string> GetRelayAddresses() override;
  bool IsConnected(const std::string& peer_id) override;
  bool IsMigrating() override { return migrator_->IsMigrating(); }
  bool IsPeerMigrating(const std::string& peer_id) override { return migrator_->IsPeerMigrating(peer_id); }
  bool IsRelayOnly(const std::string& peer_id) override;
  base::WallTime LastMigrationStart() override { return migrator_->LastMigrationStart(); }
  std::vector<std::string> ListConnections() override;
  base::Status Listen(const std::string& protocol, const std::string& hostport) override;
  base::Status MigrateAll() override {
    migrator_->MigrateAll(false);
    return base::Ok();
  }
  base::Status MigratePeer(const std::string& peer_id) override { return migrator_->MigratePeer(peer_id); }
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) override {
    return liveness_->Ping(peer_id, timeout);
  }
  void PingStreams() override { liveness_->PingStreams(); }
  void PromoteDirectSessions() override;
  base::Status SendBatch(const std::string& peer_id, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offsets, std::span<const size_t> lengths) override {
    return sender_->SendBatch(peer_id, bufs, offsets, lengths);
  }
  base::Status SendZeroCopy(const std::string& peer_id, std::span<const uint8_t> buf, size_t offset,
                            size_t length) override {
    return sender_->SendZeroCopy(peer_id, buf, offset, length);
  }
  base::Status StartHolePunch(const std::string& peer_id) override;
  base::Status StopAllListeners() override;
  base::Status StopListen(const std::string& protocol) override;
  base::Status UpdateRelayConnections(const std::vector<std::string>& relay_addrs) override;

  // ---- the parts, each through its own interface (as streamManager()), and the hooks that
  // replace a behaviour: what reaches past the connection manager's interface, the tests
  // that read state which shows only in later behaviour among them ----
  PathTables& paths() { return *paths_; }
  Liveness& liveness() { return *liveness_; }
  RelayLinks& relayLinks() { return *relayLinks_; }
  HolePunch& holePunch() { return *holePunch_; }
  Connector& connector() { return *connector_; }
  Migrator& migrator() { return *migrator_; }
  // Null until the STUN set-up has made one.
  std::shared_ptr<stun::Client> stunClient() override;
  // Control-message dispatch by first byte; always false (the buffer is never kept).
  bool handlePacketFromStream(const StreamContextPtr& sc, std::span<const uint8_t> msg);
  std::pair<std::vector<std::string>, std::vector<std::string>> filterSelfDialCandidates(
      const std::string& peerID, const std::vector<std::string>& direct, const std::vector<std::string>& relay) override;
  // Replaces the manager's own hole punching in StartHolePunch.
  void setHolePunchStarter(std::function<base::Status(const std::string&)> f);
  // Replaces the accelerated health check's ping (the asks are still coalesced per peer).
  void setHealthChecker(std::function<void(const std::string&)> f);

 private:
  // Only the manager's own files reach what follows.
  // Entries of the parts' host interfaces that only the parts call.
  std::vector<std::pair<std::string, SessionPtr>> activePrimaries() override;
  bool deletePrimaryIf(const std::string& peerID, const SessionPtr& s) override;
  bool deleteRelayIf(const std::string& peerID, const SessionPtr& s) override;
  void registerRelaySession(const std::string& peerID, const SessionPtr& s) override;
  uint64_t ensureSessionID(const SessionPtr& s) override;
  void fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s, const std::string& reason) override;
  void acceleratedHealthCheck(const std::string& peerID) override;
  void emitPeerDisconnected(const std::string& peerID, base::WallTime t) override;
  // The link handshake with this manager's identity.
  base::Result<std::shared_ptr<crypto::SecureConn>> performClientHandshakeWithTimeout(const base::ConnPtr& conn,
                                                                                      const std::string& peerID,
                                                                                      const std::string& protocol,
                                                                                      base::Duration timeout) override;
  SessionAcceptor& acceptor() override { return *acceptor_; }
  const base::Context& context() const override { return ctx_; }
  base::Clock& clock() const override { return *clock_; }

  // What dialling needs of the manager beside the entries above.
  void emitPeerConnected(const std::string& peerID) override;
  std::shared_ptr<types::ProviderService> provider() override;
  base::Result<SessionPtr> dialPeerViaRelay(const base::Context& ctx, const std::string& peerID,
                                            const std::string& relayAddr) override;

  base::Status sendPingToStream(const StreamContextPtr& sc) override { return liveness_->sendPingToStream(sc); }
  // Migration's (migration/migrate.cc).
  void checkPrimaryAfterPeerMoved(const std::string& peerID, const SessionPtr& current, const SessionPtr& fresh) override {
    migrator_->checkPrimaryAfterPeerMoved(peerID, current, fresh);
  }
  void installPingHandlers();

  Manager() = default;
  bytepool::Pool& bufferPool() override { return bufPool_; }
  std::function<bool(const std::string&)> addressFilter() override;
  HandshakeEnv handshakeEnv();
  std::shared_ptr<config::ConfigManager> configManager() override;
  std::string localNodeID() override;
  types::AuthManager& authManager() override { return *authManager_; }
  void emitRelayEvent(bool established, const std::string& addr) override;
  bool closing() const override { return closed_.load(); }
  void relayPeerForgotten(const std::string& peerID) override;
  std::vector<std::string> relayAddrsFor(const std::string& peerID) override;
  void runSTUNSetup(std::vector<std::string> configured, int sample);
  void initSTUNClientForKCP(const std::vector<std::string>& servers);
  base::Result<ServerHandshakeResult> performServerHandshake(const base::ConnPtr& conn) override;
  void inboundSessionAccepted(const std::string& peerID, const SessionPtr& s) override;
  void emitExternalAddressDiscovered(const std::string& source, const std::string& addr) override;
  bool go(std::function<void()> fn) override;
  bool submit(const char* what, std::function<void()> fn) override;
  bool submitWaiting(const char* what, std::function<void()> fn) override;
  bool submitTo(base::TaskGroup& group, const char* what, std::function<void()> fn);
  // Joins every task of the manager, including those its tasks start meanwhile in another group.
  void waitTasks();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Clock* clock_ = nullptr;
  // Declared before the parts and the stream tables that reach it, so it outlives them.
  std::unique_ptr<PathTables> paths_;

  std::shared_ptr<types::AuthManager> authManager_;
  base::Mutex mu_;  // the fields below up to addressFilterFunc_, and listener registration
  std::unordered_map<std::string, std::shared_ptr<types::Transport>> transports_ GUARDED_BY(mu_);
  std::shared_ptr<types::ProviderService> provider_ GUARDED_BY(mu_);
  std::shared_ptr<config::ConfigManager> configManager_ GUARDED_BY(mu_);
  std::string localNodeID_ GUARDED_BY(mu_);
  std::shared_ptr<types::EventBus> eventBus_ GUARDED_BY(mu_);
  std::function<bool(const std::string&)> addressFilterFunc_ GUARDED_BY(mu_);
  std::shared_ptr<stun::Client> stunClient_;
  std::shared_ptr<types::Emitter> emitPeerConnected_;
  std::shared_ptr<types::Emitter> emitPeerDisconnected_;
  std::shared_ptr<types::Emitter> emitRelayConnEstablished_;
  std::shared_ptr<types::Emitter> emitRelayConnLost_;
  std::shared_ptr<types::Emitter> emitExternalAddrDiscovered_;

  types::InboundPacketHandlerZeroCopy inboundHandlerZeroCopy_;
  base::TaskGroup wg_;     // fixed loops (Go) and short per-event tasks (Submit, kMaxShortTasks)
  base::TaskGroup waits_;  // per-event tasks that wait (Submit, kMaxWaitingTasks)
  logger::Throttle refusedLog_{base::Clock::Real()};
  // Peers whose accelerated health check is queued or running; true: asked for again meanwhile.
  base::Mutex healthMu_;
  std::unordered_map<std::string, bool> healthChecks_ GUARDED_BY(healthMu_);
  base::TaskGroup stunTasks_;  // STUN set-up and its periodic query; end with ctx_
  bytepool::Pool bufPool_;
  std::shared_ptr<crypto::CipherWorkers> cipherWorkers_;
  std::shared_ptr<buffer::WaitPool> packetPool_;
  logger::Logger log_;

  std::shared_ptr<transport::ConnPool> transportConnPool_;
  StreamManagerPtr streamManager_;
  std::unique_ptr<SessionAcceptor> acceptor_;

  xmap::Map<bool> externalAddresses_;
  xmap::Map<bool> localRelayAddresses_;

  base::Mutex hooksMu_;
  std::array<ControlMessageHandler, 256> controlHandlers_ GUARDED_BY(hooksMu_);
  std::function<base::Status(const std::string&)> holePunchStarter_ GUARDED_BY(hooksMu_);
  std::function<void(const std::string&)> healthChecker_ GUARDED_BY(hooksMu_);
  std::unique_ptr<HolePunch> holePunch_;
  std::atomic<bool> closed_{false};

  std::unique_ptr<RelayLinks> relayLinks_;
  std::unique_ptr<Liveness> liveness_;
  std::unique_ptr<Listeners> listeners_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<Migrator> migrator_;
  std::unique_ptr<Sender> sender_;

  // ---- the relay client's entry points (relay_links.h) and peer status (peer_status.cc) ----
 public:
  // Connects one relay; on failure a background reconnect follows unless `ctx` was cancelled.
  // `ctx` nullptr: a background context.
  base::Status ConnectToRelayContext(const base::Context* ctx, const std::string& addr) override;
  base::Status ConnectToRelay(const std::string& addr) { return ConnectToRelayContext(nullptr, addr); }
};
using ManagerPtr = std::shared_ptr<Manager>;

// The STUN server choice.
std::vector<std::string> filterValidSTUNServers(const std::vector<std::string>& servers);
std::vector<std::string> mergeAndSampleSTUNServers(const std::vector<std::string>& servers, int sample,
                                                   std::mt19937_64& rng);

}  // namespace vendral::connection
