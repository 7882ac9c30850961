// Dialling and the connect run: a direct dial of one address, and the run that connects a peer
// (every direct candidate dialled at once, the relay candidates one after another beside them,
// the first usable result becomes the peer's path), with the dials of the transports a
// connected peer still lacks. It owns the run's single-flight per peer, the directory's cached
// answers, the migration's preferred addresses, the rests of missing transports and the relay
// dialer, changes the peer's tables through the path tables, and reaches the rest of the
// connection manager only through ConnectorHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/paths/paths.h"
#include "p2p-vendral/crypto/secure_conn.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

// One run of connectInternal.
struct ConnectCandidates;
struct ConnectResult;
struct ConnectRun;

// What dialling needs of the connection manager that owns it, and nothing more.
class ConnectorHost : public TaskGround {
 public:
  virtual const StreamManagerPtr& streamManager() const = 0;
  virtual SessionAcceptor& acceptor() = 0;
  // This node: its ID, its configuration and directory, the networks it routes (never dialled)
  // and the filter every dialled address passes (empty: every address may be dialled).
  virtual std::string localNodeID() = 0;
  virtual std::shared_ptr<config::ConfigManager> configManager() = 0;
  virtual std::shared_ptr<types::ProviderService> provider() = 0;
  virtual std::vector<base::IPPrefix> getRouteCIDRs() = 0;
  virtual std::function<bool(const std::string&)> addressFilter() = 0;
  // Drops this node's own addresses from a peer's candidates.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> filterSelfDialCandidates(
      const std::string& peerID, const std::vector<std::string>& direct, const std::vector<std::string>& relay) = 0;
  // The dial itself and the link handshake with the host's identity.
  virtual base::Result<std::shared_ptr<types::Transport>> getTransport(const std::string& protocol) = 0;
  virtual base::Result<std::shared_ptr<crypto::SecureConn>> performClientHandshakeWithTimeout(
      const base::ConnPtr& conn, const std::string& peerID, const std::string& protocol, base::Duration timeout) = 0;
  // The relay client's leg of a run (see Connector::RelayDialer).
  virtual base::Result<SessionPtr> dialPeerViaRelay(const base::Context& ctx, const std::string& peerID,
                                                    const std::string& relayAddr) = 0;
  virtual bool IsRelayOnly(const std::string& peerID) = 0;
  // The relays this node holds a live link to (its configured ones).
  virtual std::vector<std::string> GetRelayAddresses() = 0;
  // Emits EvtPeerConnected when an emitter exists.
  virtual void emitPeerConnected(const std::string& peerID) = 0;
};

class Connector {
 public:
  // The relay leg of a connect run: a relayed client session to `peerID` through the relay at
  // `relayAddr` (link, tunnel request, session and its health ping), already mapped to the relay
  // link, registered as the peer's relay path and with its accept loop running. Unset: the
  // host's relay client (dialPeerViaRelay).
  using RelayDialer =
      std::function<base::Result<SessionPtr>(const base::Context& ctx, const std::string& peerID, const std::string& relayAddr)>;

  Connector(ConnectorHost& host, PathTables& paths, logger::Logger log);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Connects the peer (its configuration from the host's when `peer` is empty); concurrent calls
  // for one peer share one run.
  base::Status Connect(const std::string& peerID, const config::PeerConfig& peer);
  // The run of a migration; the address last given to preferOnMigration is dialled first.
  base::Status ConnectForMigration(const std::string& peerID, const config::PeerConfig& peer);
  void preferOnMigration(const std::string& peerID, const std::string& addr);
  // This node's addresses changed: the directory's requests in flight are failed, and a run
  // begun before the change that fails is run once more at once, on the network as it is now
  // (it had queried the directory and dialled from addresses that may have gone; otherwise it,
  // and every caller that joined it since, waited for the next reconnect round).
  void networkChanged();
  // Dials `fullAddr` (scheme://host:port) with its transport, runs the client handshake with
  // `timeout`, builds a client session, starts its accept loop and registers it.
  base::Result<SessionPtr> dialDirect(const std::string& peerID, const std::string& fullAddr,
                                      base::Duration timeout = base::Duration::zero());
  void setRelayDialer(RelayDialer f);
  // The peer's primary stopped carrying and nothing else answers: the transports missing
  // beside it, and every transport at the peer's addresses on other hosts than those its
  // sessions reach, are dialled at once, whatever rest a failed dial of them left.
  void dialMissingTransportsNow(const std::string& peerID);

 private:
  base::Status connectInternal(const std::string& peerID, const config::PeerConfig& peer, bool migration);
  // connectInternal outside a migration, once more when it failed across a network change.
  base::Status connectAcrossNetworkChange(const std::string& peerID, const config::PeerConfig& peer);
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
  // One candidate (protocol, address) of each transport none of the peer's active direct
  // sessions runs on, leaving out those being dialled or resting after a failed dial; a
  // session at a host that stopped answering counts for nothing, and its host is dialled last.
  std::vector<std::pair<std::string, std::string>> missingTransportCandidates(
      const std::string& peerID, const std::vector<std::string>& candidates);
  // Dials those in the background; the sessions join the direct set beside the primary.
  void dialMissingTransports(const std::string& peerID, const std::vector<std::string>& candidates);
  // Leaves the transports still missing among `candidates` alone for a while.
  void restMissingTransports(const std::string& peerID, const std::vector<std::string>& candidates);

  ConnectorHost& host_;
  PathTables& paths_;
  logger::Logger log_;
  base::Mutex relayDialerMu_;
  RelayDialer relayDialer_ GUARDED_BY(relayDialerMu_);
  base::SingleFlight<base::Status> connectGroup_;
  std::atomic<uint64_t> networkChanges_{0};
  xmap::Map<config::PeerInfo> providerAddrCache_;
  xmap::Map<std::string> migratePreferredAddrs_;
  base::Mutex missingDialsMu_;
  // "peer|protocol" of dialMissingTransports: not before this (max while a dial runs).
  std::unordered_map<std::string, base::TimePoint> missingDialsNotBefore_ GUARDED_BY(missingDialsMu_);
  // Per peer: dialMissingTransportsNow clears the rests again only from this time on.
  std::unordered_map<std::string, base::TimePoint> missingDialsWoken_ GUARDED_BY(missingDialsMu_);
};

// Whether a connect result from `source` is refused because the primary is an active direct one.
bool shouldSkipConnectResultWhenActive(const SessionPtr& current, const std::string& source);
// When two nodes dial each other at once, each finds the other's session as its primary when
// its own result arrives. Both must keep the same one: the session dialed by the node whose ID
// sorts first. True when `current` is the peer's dial and our own dial is that session.
bool ownDialWinsSimultaneousOpen(const SessionPtr& current, std::string_view localID, std::string_view peerID);
bool isSharedRelaySessionFailure(const base::Error* err);

}  // namespace vendral::connection
