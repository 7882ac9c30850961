// The peer connection manager: every table that says how this node reaches each peer (its
// primary session, its relay-carried session, up to three direct sessions), the transports and
// their listeners, inbound admission, the addresses the node advertises, and the rules that
// choose a peer's path from RTT evidence.
//
// Path of a peer, derived from the tables (never stored):
//   no path          primary absent or inactive
//   relay            primary is the relay-carried session (relay-only while a record in
//                    relayOnlySince_ exists; a re-probe loop then tries hole punching every 30 s)
//   direct, unverified   a direct primary without a fresh RTT; a 5 s probe runs on it
//   direct, verified     a direct primary with a fresh RTT (mean > 0, last sample <= 30 s old)
//   direct, draining     marked after a failed probe or by the health checks; closed 30 s later
//                        unless a fresh pong clears the mark
// Every decision re-reads the session state it depends on; a later decision overrides an
// earlier one. Within a direct set the set's lock is taken before a session's own lock;
// sessions are closed and streams removed only after the set's lock is released.
//
// Connecting to peers, migration, the send path, ping/pong, hole punching and relays are built
// on top of this (they reach it through the hooks at the end of the public section).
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
#include "p2p-vendral/connection/path_choice/path_choice.h"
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

// How old the last RTT sample may be for the mean to count as evidence.
inline constexpr std::chrono::seconds kFreshRTTAge{30};
inline constexpr std::chrono::seconds kDirectProbeTimeout{5};
inline constexpr std::chrono::milliseconds kDirectProbeCheck{50};
inline constexpr std::chrono::seconds kRelayOnlyReprobeInterval{30};
inline constexpr std::chrono::milliseconds kSTUNWaitStep{500};
inline constexpr int kSTUNWaitSteps = 16;
inline constexpr std::chrono::milliseconds kKCPMuxCheck{500};
inline constexpr std::chrono::seconds kKCPMuxWait{30};
inline constexpr std::chrono::seconds kSTUNQueryInterval{60};
inline constexpr std::chrono::seconds kTCPAcceptPoll{1};
inline constexpr int kAcceptedTCPBuffer = 4 * 1024 * 1024;
// Inbound connections still in the link handshake, in total and from one address: each holds a
// task until it says who it is (at most 10 s, 30 s on kcp). Peers behind one NAT share an address.
inline constexpr size_t kMaxInboundHandshakes = 512;
inline constexpr size_t kMaxInboundHandshakesPerSource = 32;
inline constexpr std::chrono::seconds kStopAllWait{5};

using ListenOptions = types::ListenOptions;

// One run of connectInternal (connect.cc).
struct ConnectCandidates;
struct ConnectResult;
struct ConnectRun;

struct DirectSessionSet {
  std::shared_mutex mu;
  std::map<uint64_t, SessionPtr> sessions;  // guarded by mu
  bool removed = false;                     // set under mu once the set left the table
};
using DirectSessionSetPtr = std::shared_ptr<DirectSessionSet>;

struct ListenerInfo {
  base::ListenerPtr listener;
  std::string protocol;
  std::string address;  // the actual local address, host:port
  base::Context ctx;
  base::CancelFunc cancel;
};
using ListenerInfoPtr = std::shared_ptr<ListenerInfo>;

struct RelayPathStart {
  base::WallTime at;
  std::string reason;
  std::string relay;
};

class Manager final : public types::ConnectionManager,
                      public SessionTables,
                      public HolePunchHost,
                      public RelayLinksHost,
                      public LivenessHost,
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
  std::pair<std::vector<std::string>, std::vector<std::string>> filterSelfDialCandidates(
      const std::string& peerID, const std::vector<std::string>& direct, const std::vector<std::string>& relay);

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

  // The link handshake with this manager's identity.
  base::Result<ServerHandshakeResult> performServerHandshake(const base::ConnPtr& conn);
  base::Result<std::shared_ptr<crypto::SecureConn>> performClientHandshakeWithTimeout(const base::ConnPtr& conn,
                                                                                      const std::string& peerID,
                                                                                      const std::string& protocol,
                                                                                      base::Duration timeout) override;
  // Dials `fullAddr` (scheme://host:port) with its transport, runs the client handshake with
  // `timeout`, builds a client session, starts its accept loop and registers it.
  base::Result<SessionPtr> dialDirect(const std::string& peerID, const std::string& fullAddr,
                                      base::Duration timeout = base::Duration::zero());

  // Control-message dispatch by first byte; always false (the buffer is never kept).
  bool handlePacketFromStream(const StreamContextPtr& sc, std::span<const uint8_t> msg);
  // Installs the handler of one control message type (ping, pong, hole punch).
  void setControlHandler(uint8_t type, ControlMessageHandler h) override;
  std::vector<std::pair<std::string, SessionPtr>> activePrimaries() override;

  // Path selection.
  std::pair<std::chrono::nanoseconds, bool> recentDirectSessionRTT(const SessionPtr& s, base::WallTime now) const;
  struct Evidence {
    std::chrono::nanoseconds rtt{0};
    int64_t count = 0;
    bool present = false;
  };
  Evidence directSessionPromotionEvidence(const SessionPtr& s, base::WallTime now) const;
  Evidence recentDirectSessionRTTCount(const SessionPtr& s, base::WallTime now) const {
    return directSessionPromotionEvidence(s, now);
  }
  std::pair<std::chrono::nanoseconds, bool> directSessionReadyToReplaceRelay(const SessionPtr& s,
                                                                             base::WallTime now) const;
  bool currentAllowsDirectPromotion(const SessionPtr& current, const SessionPtr& candidate,
                                    std::chrono::nanoseconds candRTT, int64_t candCount, base::WallTime now);
  bool candidateRemoteAddrLooksLikeRelayHomed(const SessionPtr& s);
  // The highest loss any of the peer's direct sessions has shown: all of them cross the same
  // path, so a session not measured yet is taken to lose that much.
  std::optional<double> pathLossOf(const std::string& peerID);
  // What the session has shown it delivers: its protocol, the given RTT and its loss so far
  // (`pathLoss` until it has shown its own).
  PathDelivery deliveryOf(const SessionPtr& s, std::chrono::nanoseconds rtt, std::optional<double> pathLoss);
  // Whether `candidate` should carry the peer's traffic instead of `current` (both direct, both
  // with a fresh RTT): the one expected to deliver clearly more, and within that margin the
  // lower RTT.
  bool preferDirect(const SessionPtr& current, std::chrono::nanoseconds curRTT, const SessionPtr& candidate,
                    std::chrono::nanoseconds candRTT, std::optional<double> pathLoss);
  // After a pong of the primary: when the primary has shown loss, pings the peer's other direct
  // sessions so that their pongs weigh them against it.
  void probeStandbysIfLossy(const std::string& peerID, const SessionPtr& primary) override;
  // The same order for picking the best of a peer's direct set; equal RTT and delivery: the
  // newer session.
  bool betterDirectInSet(const SessionPtr& best, std::chrono::nanoseconds bestRTT, const SessionPtr& s,
                         std::chrono::nanoseconds rtt, std::optional<double> pathLoss);
  SessionPtr getActiveDirectSession(const std::string& peerID);
  SessionPtr getAnyActiveDirectSession(const std::string& peerID);
  SessionPtr pickAnotherDirect(const std::string& peerID, const SessionPtr& exclude) override;
  bool hasDrainingDirectSession(const std::string& peerID) override;
  std::pair<SessionPtr, bool> getOrCreateSession(const std::string& peerID) override;
  std::string describePeerSessionState(const std::string& peerID) override;

  void setActiveSession(const std::string& peerID, const SessionPtr& s) override;
  void registerRelaySession(const std::string& peerID, const SessionPtr& s) override;
  void addDirectSession(const std::string& peerID, const SessionPtr& s) override;
  void removeDirectSession(const std::string& peerID, const SessionPtr& s) override;
  uint64_t ensureSessionID(const SessionPtr& s) override;
  bool promoteDirectSessionIfReady(const std::string& peerID, const SessionPtr& s, const std::string& source) override;
  void startDirectSessionProbe(const std::string& peerID, const SessionPtr& s);
  void handleUnverifiedDirectSessionTimeout(const std::string& peerID, const SessionPtr& s);
  void preWarmRelayDataStream(const std::string& peerID, const SessionPtr& relay);
  void recordRelayOnlyStart(const std::string& peerID, const std::string& relay, const std::string& reason);
  void startRelayOnlyReprobeLoop(const std::string& peerID);
  void stopRelayOnlyReprobeLoop(const std::string& peerID);
  void triggerRelayOnlyHolePunch(const std::string& peerID);
  void logRelayToDirectReady(const std::string& peerID, const SessionPtr& s, const StreamContextPtr& stream,
                             const std::string& source);
  void closeStaleClientDirectSessions(const std::string& peerID, const std::vector<std::string>& candidates);
  // One candidate (protocol, address) of each transport none of the peer's active direct
  // sessions runs on, leaving out those being dialled or resting after a failed dial.
  std::vector<std::pair<std::string, std::string>> missingTransportCandidates(
      const std::string& peerID, const std::vector<std::string>& candidates);
  // Dials those in the background; the sessions join the direct set beside the primary.
  void dialMissingTransports(const std::string& peerID, const std::vector<std::string>& candidates);
  // Leaves the transports still missing among `candidates` alone for a while.
  void restMissingTransports(const std::string& peerID, const std::vector<std::string>& candidates);
  void markPlannedRelayClose(const SessionPtr& s);
  bool consumePlannedRelayClose(const SessionPtr& s) override;
  void logPeerPrimaryPath(const std::string& peerID, const std::string& reason, const SessionPtr& s);
  bool shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                              std::chrono::nanoseconds interval) override;

  // Table access for the pieces built on top and for tests.
  SessionPtr primarySession(const std::string& peerID) override;
  SessionPtr relaySession(const std::string& peerID) override;
  std::vector<SessionPtr> directSessions(const std::string& peerID) override;
  bool deletePrimaryIf(const std::string& peerID, const SessionPtr& s) override;
  bool deleteRelayIf(const std::string& peerID, const SessionPtr& s) override;
  void acceleratedHealthCheck(const std::string& peerID) override;
  void emitPeerDisconnected(const std::string& peerID, base::WallTime t) override;

  const StreamManagerPtr& streamManager() const override { return streamManager_; }
  SessionAcceptor& acceptor() override { return *acceptor_; }
  const base::Context& context() const override { return ctx_; }
  base::Clock& clock() const override { return *clock_; }

  // Hooks of the layers built on top: the probe's ping and the accelerated health check.
  // Without them a probe ends unanswered.
  void setProbePinger(std::function<base::Status(const StreamContextPtr&)> f);
  HolePunch& holePunch() { return *holePunch_; }
  bool isHolePunchActive(const std::string& peerID) { return holePunch_->isHolePunchActive(peerID); }
  bool hasActiveHolePunch() { return holePunch_->hasActiveHolePunch(); }
  void setHealthChecker(std::function<void(const std::string&)> f);

  // ConnectionManager.
  void AddExternalAddress(const std::string& protocol, const std::string& hostport) override;
  base::Status Connect(const std::string& peer_id, const config::PeerConfig& peer) override;
  base::Status Disconnect(const std::string& peer_id) override;
  base::Status ForceMigrateAll() override;
  std::vector<std::string> GetListenAddresses() override;
  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peer_id) override;
  std::vector<std::string> GetRelayAddresses() override;
  bool IsConnected(const std::string& peer_id) override;
  bool IsMigrating() override;
  bool IsPeerMigrating(const std::string& peer_id) override;
  bool IsRelayOnly(const std::string& peer_id) override;
  base::WallTime LastMigrationStart() override;
  std::vector<std::string> ListConnections() override;
  base::Status Listen(const std::string& protocol, const std::string& hostport) override;
  base::Status MigrateAll() override;
  base::Status MigratePeer(const std::string& peer_id) override;
  base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) override;
  void PingStreams() override;
  void PromoteDirectSessions() override;
  base::Status SendBatch(const std::string& peer_id, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offsets, std::span<const size_t> lengths) override;
  base::Status SendZeroCopy(const std::string& peer_id, std::span<const uint8_t> buf, size_t offset,
                            size_t length) override;
  base::Status StartHolePunch(const std::string& peer_id) override;
  base::Status StopAllListeners() override;
  base::Status StopListen(const std::string& protocol) override;
  base::Status UpdateRelayConnections(const std::vector<std::string>& relay_addrs) override;

  // ---- connecting, send path, ping/pong and migration (connect.cc, send.cc, ping.cc, migrate.cc) ----
  // The relay leg of a connect run: a relayed client session to `peerID` through the relay at
  // `relayAddr` (link, tunnel request, session and its health ping), already mapped to the relay
  // link, registered as the peer's relay path and with its accept loop running. Unset: the
  // manager's own relay client (dialPeerViaRelay).
  using RelayDialer =
      std::function<base::Result<SessionPtr>(const base::Context& ctx, const std::string& peerID, const std::string& relayAddr)>;
  base::Status connectInternal(const std::string& peerID, const config::PeerConfig& peer, bool migration);
  // The steps of connectInternal, in order.
  base::Result<ConnectCandidates> connectCandidatesFor(const std::string& peerID, const config::PeerConfig& peer,
                                                       bool migration);
  void startDirectAttempt(const std::shared_ptr<ConnectRun>& run, base::Chan<ConnectResult> results,
                          const std::string& cand, const std::string& peerID);
  void startRelayAttempt(const std::shared_ptr<ConnectRun>& run, base::Chan<ConnectResult> results,
                         const std::vector<std::string>& relay, const std::string& peerID);
  base::Status collectConnectResults(const std::string& peerID, bool migration, const std::shared_ptr<ConnectRun>& run,
                                     base::Chan<ConnectResult> results);
  base::Status finishConnect(const std::string& peerID, bool migration, ConnectRun& run, bool anyAccepted,
                             const SessionPtr& firstDirect);
  void emitPeerConnected(const std::string& peerID);
  // The reason is one of a few fixed texts (no allocation on the packet path).
  std::pair<StreamContextPtr, std::string_view> getBestOrPrimaryDataStream(const std::string& peerID);
  void cleanupFallbackLogs(const std::string& peerID);
  base::Status sendPingToStream(const StreamContextPtr& sc) override;
  void fallbackToRelayKeepingDirect(const std::string& peerID, const SessionPtr& s, const std::string& reason) override;
  void degradeUnhealthySession(const std::string& peerID, const SessionPtr& s, const std::string& reason) override;
  bool hasWorkingDirectConnection(const std::string& peerID);
  void verifyConnectionAfterMigration(const std::string& peerID);
  // The peer's active direct sessions whose local address has the host of `local`.
  std::vector<SessionPtr> directSessionsLeavingFrom(const std::string& peerID, const std::string& local);
  // `fresh`, dialled in by the peer, reaches it at another address than the primary `current`:
  // unless `current` answers a ping within a second, it is drained and `fresh` takes over.
  void checkPrimaryAfterPeerMoved(const std::string& peerID, const SessionPtr& current, const SessionPtr& fresh);
  void migrateAll(bool force);

 private:
  void installPingHandlers();
  std::mutex relayDialerMu_;
  RelayDialer relayDialer_;
  base::SingleFlight<base::Status> connectGroup_;
  xmap::Map<config::PeerInfo> providerAddrCache_;
  xmap::Map<std::string> migratePreferredAddrs_;
  std::mutex missingDialsMu_;
  // "peer|protocol" of dialMissingTransports: not before this (max while a dial runs).
  std::unordered_map<std::string, base::TimePoint> missingDialsNotBefore_;
  std::atomic<uint64_t> migrationGeneration_{0};
  std::atomic<bool> migrateRoundInFlight_{false};
  // A round asked for while one runs, run once that one ends (several asks make one round;
  // forced if any of them was). Guarded by migrateMu_.
  bool migrateAgain_ = false;
  bool migrateAgainForce_ = false;
  std::optional<std::vector<std::string>> lastMigrateIPs_;  // guarded by migrateMu_
  std::function<base::Result<std::vector<std::string>>()> localIPsFunc_;  // guarded by migrateMu_
  // ---- end of connecting, send path, ping/pong and migration ----

 private:
  // Tests reach these through ManagerTestSeam (manager_test_seam.h) and nothing else does.
  friend class ManagerTestSeam;
  std::optional<RelayPathStart> relayOnlySince(const std::string& peerID);
  bool reprobeLoopRunning(const std::string& peerID);
  // Replaces the manager's own hole punching in StartHolePunch (tests that only watch the triggers).
  void setHolePunchStarter(std::function<base::Status(const std::string&)> f);
  void setRelayDialer(RelayDialer f);
  // Local addresses compared between migration rounds.
  void setLocalIPsFunc(std::function<base::Result<std::vector<std::string>>()> f);

  Manager() = default;
  bytepool::Pool& bufferPool() override { return bufPool_; }
  std::function<bool(const std::string&)> addressFilter() override;
  HandshakeEnv handshakeEnv();
  std::shared_ptr<config::ConfigManager> configManager() override;
  std::string localNodeID() override;
  types::AuthManager& authManager() override { return *authManager_; }
  void emitRelayEvent(bool established, const std::string& addr) override;
  std::shared_ptr<stun::Client> stunClient();
  void runSTUNSetup(std::vector<std::string> configured, int sample);
  void initSTUNClientForKCP(const std::vector<std::string>& servers);
  void acceptLoop(const ListenerInfoPtr& li);
  void handleInboundConnection(base::ConnPtr conn, const std::string& protocol);
  DirectSessionSetPtr directSet(const std::string& peerID, bool create);
  void closeSessions(const std::vector<SessionPtr>& sessions);
  void go(std::function<void()> fn) override;

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Clock* clock_ = nullptr;

  xmap::Map<SessionPtr> peerSessions_;
  xmap::Map<SessionPtr> relayPeerSessions_;
  xmap::Map<DirectSessionSetPtr> directPeerSessions_;
  std::mutex directSetMu_;  // serialises the removal of an empty set against insertions
  std::atomic<uint64_t> sessionSeq_{0};

  std::shared_ptr<types::AuthManager> authManager_;
  std::mutex mu_;  // the fields below up to addressFilterFunc_, and listener registration
  std::unordered_map<std::string, std::shared_ptr<types::Transport>> transports_;
  std::shared_ptr<types::ProviderService> provider_;
  std::shared_ptr<config::ConfigManager> configManager_;
  std::string localNodeID_;
  std::shared_ptr<types::EventBus> eventBus_;
  std::function<bool(const std::string&)> addressFilterFunc_;
  std::shared_ptr<stun::Client> stunClient_;
  std::shared_ptr<types::Emitter> emitPeerConnected_;
  std::shared_ptr<types::Emitter> emitPeerDisconnected_;
  std::shared_ptr<types::Emitter> emitRelayConnEstablished_;
  std::shared_ptr<types::Emitter> emitRelayConnLost_;
  std::shared_ptr<types::Emitter> emitExternalAddrDiscovered_;

  xmap::Map<ListenerInfoPtr> listeners_;
  base::SourceSlots inboundHandshakes_{kMaxInboundHandshakes, kMaxInboundHandshakesPerSource};
  logger::Throttle inboundRefusedLog_{base::Clock::Real()};  // one refusal line a second at most
  types::InboundPacketHandlerZeroCopy inboundHandlerZeroCopy_;
  base::TaskGroup wg_;
  base::TaskGroup stunTasks_;  // STUN set-up and its periodic query; end with ctx_
  bytepool::Pool bufPool_;
  std::shared_ptr<crypto::CipherWorkers> cipherWorkers_;
  std::shared_ptr<buffer::WaitPool> packetPool_;
  logger::Logger log_;
  std::shared_ptr<FallbackLogTable> fallbackLogs_ = std::make_shared<FallbackLogTable>();  // replaced to clear

  std::shared_ptr<transport::ConnPool> transportConnPool_;
  StreamManagerPtr streamManager_;
  std::unique_ptr<SessionAcceptor> acceptor_;

  std::mutex plannedMu_;
  std::set<const Session*> plannedRelayCloses_;
  xmap::Map<bool> externalAddresses_;
  xmap::Map<bool> localRelayAddresses_;
  xmap::Map<std::string> peerPrimaryLastPath_;
  xmap::Map<uint64_t> peerDataReadySession_;  // the session whose data stream was last said ready
  std::mutex relayOnlyMu_;
  std::unordered_map<std::string, RelayPathStart> relayOnlySince_;
  std::unordered_map<std::string, base::CancelFunc> relayOnlyReprobeCancel_;  // empty function: placeholder

  std::atomic<bool> migrationInProgress_{false};
  std::mutex migrateMu_;
  base::WallTime lastMigrateTime_{};
  xmap::Map<bool> migratingPeers_;

  std::mutex hooksMu_;
  std::array<ControlMessageHandler, 256> controlHandlers_;
  std::function<base::Status(const StreamContextPtr&)> probePinger_;
  std::function<base::Status(const std::string&)> holePunchStarter_;
  std::function<void(const std::string&)> healthChecker_;
  std::unique_ptr<HolePunch> holePunch_;
  std::atomic<bool> closed_{false};

  std::unique_ptr<RelayLinks> relayLinks_;
  std::unique_ptr<Liveness> liveness_;

  // ---- the relay client's entry points (relay_links.h) and peer status (peer_status.cc) ----
 public:
  // Connects one relay; on failure a background reconnect follows unless `ctx` was cancelled.
  // `ctx` nullptr: a background context.
  base::Status ConnectToRelayContext(const base::Context* ctx, const std::string& addr) override;
  base::Status ConnectToRelay(const std::string& addr) { return ConnectToRelayContext(nullptr, addr); }
  base::Status ReconnectRelayConnections(const std::vector<std::string>& addrs);
  // Closes every relay link (migration): the peers' relay sessions as planned closes first.
  void closeRelayTransportConnections();
  void logPeerStatusPathSwitch(const std::string& peerID, const std::string& status, const StreamContextPtr& best,
                               const SessionPtr& primary, base::WallTime now);

 private:
  xmap::Map<std::string> peerStatusLastPath_;
  xmap::Map<base::WallTime> peerStatusPathSince_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// The address-in-use test of ListenWithOptions.
bool isAddrInUseError(const base::Error* err);
// host:port (with any path) of each "scheme://" entry; malformed ones and duplicates dropped.
std::vector<std::string> normalizeAdvertisedAddrs(const std::vector<std::string>& addrs);
// Whether a connect result from `source` is refused because the primary is an active direct one.
bool shouldSkipConnectResultWhenActive(const SessionPtr& current, const std::string& source);
// When two nodes dial each other at once, each finds the other's session as its primary when
// its own result arrives. Both must keep the same one: the session dialed by the node whose ID
// sorts first. True when `current` is the peer's dial and our own dial is that session.
bool ownDialWinsSimultaneousOpen(const SessionPtr& current, std::string_view localID, std::string_view peerID);
bool isSharedRelaySessionFailure(const base::Error* err);
// The STUN server choice.
std::vector<std::string> filterValidSTUNServers(const std::vector<std::string>& servers);
std::vector<std::string> mergeAndSampleSTUNServers(const std::vector<std::string>& servers, int sample,
                                                   std::mt19937_64& rng);

}  // namespace vendral::connection
