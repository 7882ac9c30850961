// The relay client: links to relay servers (relay_client.cc) and the tunnels to peers through
// them (relay_tunnel.cc). It owns the registry of links, the peers each link carries, the
// reconnects and the per-peer claims of answered tunnels, and reaches the connection manager
// only through RelayLinksHost.
//
// A link is registered in globalRelaySessions_/globalRelayAddrs_ (same index) under
// globalRelayMu_. The lock is never held while the pool is called, an event is emitted or a
// reconnect is scheduled: the lost path collects what to do under the lock and acts after it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/transport/conn_pool.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

// What the relay client needs of the connection manager that owns it, and nothing more.
class RelayLinksHost : public TaskGround {
 public:
  // A pooled transport connection to `address` (scheme://host:port).
  virtual base::Result<base::ConnPtr> getTransportConn(const std::string& address) = 0;
  // This node's ID (empty until it is set) and authentication, for the relay handshake.
  virtual std::string localNodeID() = 0;
  virtual types::AuthManager& authManager() = 0;
  virtual std::shared_ptr<config::ConfigManager> configManager() = 0;
  // EvtRelayConnectionEstablished or EvtRelayConnectionLost, when an emitter exists.
  virtual void emitRelayEvent(bool established, const std::string& addr) = 0;

  // A peer's tables: a tunnel becomes the peer's relay session.
  virtual SessionPtr primarySession(const std::string& peerID) = 0;
  virtual SessionPtr relaySession(const std::string& peerID) = 0;
  virtual void registerRelaySession(const std::string& peerID, const SessionPtr& s) = 0;
  virtual uint64_t ensureSessionID(const SessionPtr& s) = 0;
  virtual std::string describePeerSessionState(const std::string& peerID) = 0;
  virtual const StreamManagerPtr& streamManager() const = 0;
  virtual SessionAcceptor& acceptor() = 0;
  // Connects a peer again (restoring the peers a lost link carried).
  virtual base::Status Connect(const std::string& peerID, const config::PeerConfig& peer) = 0;
};

// Dials of a relay's transport a connect makes before it gives up.
inline constexpr int kRelayDialAttempts = 3;

class RelayLinks {
 public:
  // `pool`: the host's pool of transport connections, under which each link runs; `owner`: the
  // host, held while a pool callback runs (the host owns this object).
  RelayLinks(RelayLinksHost& host, std::shared_ptr<transport::ConnPool> pool, logger::Logger log,
             std::weak_ptr<void> owner);
  RelayLinks(const RelayLinks&) = delete;
  RelayLinks& operator=(const RelayLinks&) = delete;

  // Connects one relay; on failure a background reconnect follows unless `ctx` was cancelled.
  // `ctx` nullptr: a background context.
  base::Status ConnectToRelayContext(const base::Context* ctx, const std::string& addr);
  base::Status UpdateRelayConnections(const std::vector<std::string>& relayAddrs);
  // An address no dial reaches (port 0) fails at once with "address not dialable: <addr>".
  base::Status refuseUndialable(const std::string& addr);
  // `dialAttempts`: dials of the relay's transport, 0.5 s and then 1 s apart, before giving up.
  base::Status connectToRelay(const base::Context& ctx, const std::string& addr, int dialAttempts = kRelayDialAttempts);
  SessionPtr getActiveGlobalRelaySessionByAddr(const std::string& addr);
  SessionPtr getAnyActiveGlobalRelaySession();
  void markGlobalRelaySessionDraining(const std::string& addr, const SessionPtr& link, const std::string& reason);
  void invalidateGlobalRelaySession(const std::string& addr, const SessionPtr& link, const std::string& reason);
  bool probeGlobalRelaySessionHealth(const base::Context* ctx, const SessionPtr& link, base::Duration timeout);
  bool probeRelaySessionHealth(const base::Context& ctx, const SessionPtr& s, base::Duration timeout);
  // Closes every link and its pooled connection (migration); each close takes the lost path.
  void closeLinks();
  base::WallTime relayEstablishedAt();
  bool relayReconnectRunning(const std::string& addr);

  // The addresses of the active links.
  std::vector<std::string> activeAddrs();
  // Every registered link's address, active or not.
  std::vector<std::string> linkAddrs();
  // Registers a link as connectToRelay does, without its tasks.
  void addLink(const SessionPtr& s, const std::string& addr);
  // Unregisters every link; they are returned to close.
  std::vector<SessionPtr> takeLinks();

  // Which link carries a peer, and the relay address it was reached through.
  void storeRelayMapping(const std::string& peerID, const SessionPtr& link, const std::string& addr);
  void setPeerRelayAddr(const std::string& peerID, const std::string& addr);
  std::optional<std::string> peerRelayAddr(const std::string& peerID);
  void forgetPeer(const std::string& peerID);
  void forgetAllPeers();
  void fillRelayStatus(const std::string& peerID, types::PeerConnectionStatus* st);

  // The dialling side of a tunnel: the accepted stream, ready for the tunnel's multiplexer.
  // `ctx` nullptr: the host's; `link` null: any active relay link.
  base::Result<transport::mux::StreamPtr> sendRelayConnectRequest(const base::Context* ctx,
                                                                  const std::string& targetPeerID, SessionPtr link);
  // The relay leg of a connect through one relay address: link, request, tunnel session
  // probed within 3 s, mapping, registration as the peer's relay session, accept loop.
  base::Result<SessionPtr> dialPeerViaRelay(const base::Context& ctx, const std::string& peerID,
                                            const std::string& relayAddr);
  base::Status handleRelayIncomingStream(const transport::mux::StreamPtr& stream, const SessionPtr& link);
  bool handleRelayConnectRequest(const std::string& sourceID, const SessionPtr& link,
                                 const transport::mux::StreamPtr& stream);
  void handleRelayDataStream(const std::string& sourceID, const transport::mux::StreamPtr& stream,
                             const SessionPtr& link);
  // Forgets that `link` carries the peer once `tunnel` ends; returns at once.
  void forgetMappingWhenEnded(const std::string& peerID, const SessionPtr& tunnel, const SessionPtr& link);
  bool markRelayPeerConnecting(const std::string& peerID);
  void clearRelayPeerConnecting(const std::string& peerID);

 private:
  base::Status connectToRelayOnce(const base::Context& ctx, const std::string& addr, int dialAttempts);
  base::Result<SessionPtr> connectToRelayLockFree(const base::Context& ctx, const std::string& addr,
                                                  const std::string& protocol, int dialAttempts);
  void onRelayLinkLost(const std::string& addr, const SessionPtr& link);
  void onRelayLinkEnded(const std::string& addr, const SessionPtr& link);
  void scheduleRelayReconnect(const std::string& addr);
  void restoreDisconnectedRelayPeers();
  void removeGlobalRelaySession(const std::string& addr, const SessionPtr& link);
  void closeDrainedGlobalRelaySessionWhenIdle(const std::string& addr, const SessionPtr& link);

  RelayLinksHost& host_;
  std::shared_ptr<transport::ConnPool> pool_;
  logger::Logger log_;
  std::weak_ptr<void> owner_;

  base::SharedMutex globalRelayMu_;
  std::vector<SessionPtr> globalRelaySessions_ GUARDED_BY(globalRelayMu_);
  std::vector<std::string> globalRelayAddrs_ GUARDED_BY(globalRelayMu_);
  std::string globalRelayProtocol_ GUARDED_BY(globalRelayMu_);
  std::set<const Session*> globalRelayDraining_ GUARDED_BY(globalRelayMu_);
  xmap::Map<SessionPtr> peerRelayMap_;
  xmap::Map<std::string> peerRelayAddrs_;
  base::Mutex relayReconnectMu_;
  std::set<std::string> relayReconnecting_ GUARDED_BY(relayReconnectMu_);
  struct RelayConnectCall;
  base::Mutex relayConnectGroupMu_;
  std::unordered_map<std::string, std::shared_ptr<RelayConnectCall>> relayConnectGroup_ GUARDED_BY(relayConnectGroupMu_);
  base::SharedMutex relayEstablishedMu_;
  base::WallTime relayEstablishedAt_ GUARDED_BY(relayEstablishedMu_){};
  base::Mutex relayPeerConnectingMu_;
  std::unordered_map<std::string, base::TimePoint> relayPeerConnecting_ GUARDED_BY(relayPeerConnectingMu_);
};

}  // namespace vendral::connection
