// The daemon facade: the one way the core daemon program runs a mesh node. It turns a
// configuration (a YAML file or a record in memory) into a started node, offers the
// operations the control API needs on it, and stops it on Close or on a process signal.
//
//   auto d = v2adiza::NewFromFile("/etc/vendral/node.yaml");
//   if (!d) return d.error();            // "failed to start controller: ..."
//   (*d)->SetPeerRoutes(peer, routes);
//   (*d)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/types/types.h"

namespace vendral::v2adiza {

// Prefix -> metric of the routes one peer serves.
using RouteTable = std::map<base::IPPrefix, uint8_t>;
// Peer ID -> its routes.
using BatchRoutes = std::map<std::string, RouteTable>;

// What the facade uses of the node's controller. The controller's adapter implements it;
// NewNode is called on the daemon's context, Start with the filled configuration manager.
class Node {
 public:
  virtual ~Node() = default;
  virtual base::Status Start(std::shared_ptr<config::Manager> mgr) = 0;
  virtual base::Status Stop() = 0;
  // The TUN interface name of the status snapshot; empty while the node does not run.
  virtual std::string TUNInterface() = 0;
  // The transports that could not listen at start, each as "<protocol>: <error>".
  virtual std::vector<std::string> ListenerErrors() = 0;
  // The connection work the facade offers, done by the controller; each fails with
  // "connection manager not available" (ListConnections: empty) while the node has none.
  virtual base::Status MigrateAll(bool force) = 0;
  virtual base::Result<base::WallTime> LastMigrationStart() = 0;
  virtual std::vector<std::string> ListConnections() = 0;
  virtual base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) = 0;
  virtual base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peer_id) = 0;
  // The complete desired peer set.
  virtual base::Status UpdatePeers(const std::vector<config::PeerConfig>& peers) = 0;
  virtual base::Status DeletePeerRoutes(const std::string& peer_id) = 0;
  virtual base::Status UpdateRelays(const std::vector<config::RelayServerConfig>& relays) = 0;
  virtual void KickDisconnectedPeers() = 0;
};

// Builds the node of one daemon on `ctx` (which ends on Close or a signal).
using NodeFactory = std::function<std::shared_ptr<Node>(const base::Context& ctx)>;
// Replaces the process-wide node factory (unset: the real controller); returns the previous
// one. A factory that builds no node fails the construction with
// "failed to start controller: controller not available".
NodeFactory SetNodeFactory(NodeFactory f);

struct DeviceInfo {
  std::string name;
  std::vector<base::IPPrefix> addresses;
  const std::string& Name() const { return name; }
  const std::vector<base::IPPrefix>& Addresses() const { return addresses; }
};

struct PeerStatus {
  std::string Status;
  std::string BestAddr;
  std::vector<std::string> ActiveAddrs;
};

class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual base::Status Close() = 0;
  virtual void DeletePeerRoutes(const std::string& peer_id) = 0;
  virtual DeviceInfo Device() = 0;
  virtual base::Status ForceMigrateAll() = 0;
  virtual std::vector<std::string> ListConnections() = 0;
  // The node's listeners that failed at start (Node::ListenerErrors); it runs on the others.
  virtual std::vector<std::string> ListenerErrors() = 0;
  virtual std::string LocalID() = 0;
  virtual base::Status MigrateAll() = 0;
  virtual std::vector<config::PeerConfig> PeerRoutes() = 0;
  virtual std::string PeerState(const std::string& peer_id) = 0;
  virtual base::Result<PeerStatus> GetPeerStatus(const std::string& peer_id) = 0;
  virtual base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) = 0;
  // Both route updates report the controller's refusal, so a caller never takes a failed
  // update for an applied one.
  virtual base::Status SetBatchPeerRoutes(const BatchRoutes& batch) = 0;
  virtual base::Status SetPeerRoutes(const std::string& peer_id, const RouteTable& routes) = 0;
  virtual base::Status SetRelayList(const std::vector<std::string>& addrs) = 0;
  // Blocks until the daemon has stopped; the error it stopped with (none after Close).
  virtual base::Status Wait() = 0;
};

// Builds and starts a daemon from a record held in memory ("config cannot be nil" without one).
base::Result<std::shared_ptr<Daemon>> New(const config::Config* cfg);
// The same from a YAML file; a missing file is written with defaults and a new key pair.
base::Result<std::shared_ptr<Daemon>> NewFromFile(const std::string& path);

}  // namespace vendral::v2adiza
