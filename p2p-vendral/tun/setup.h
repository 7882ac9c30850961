// The controller's side of the TUN adapter: creating and addressing it at start, publishing
// the directed broadcast address for the packet path, checking the address again once the
// routes are in, and installing the configured peer routes both in the routing trie and as
// system routes through the adapter, with the list of system routes this node added so they
// can be removed again.
//
// The controller serialises the calls that change routes (its start, its peer-set updates
// under its lock, its stop). The list of added routes is published as an immutable snapshot,
// so a reader outside the controller's lock (the peer-address filter) always sees one
// complete version.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::tun {

// One configured route: prefix text, the peer node ID that serves it, and its metric.
struct ConfiguredRoute {
  std::string CIDR;
  std::string PeerID;
  int Metric = 0;
};

// One system route the node added: the prefix as written and its metric.
struct SystemRoute {
  base::IPPrefix prefix;
  uint32_t metric = 0;
  bool operator==(const SystemRoute&) const = default;
};

// What a SyncRoutes call did, counted by destination network.
struct RouteChanges {
  size_t added = 0;      // had no route before
  size_t changed = 0;    // another peer or another metric
  size_t removed = 0;    // has no route now
  size_t unchanged = 0;
};

// A metric of 0 stands for this one in every system route the node adds.
inline constexpr uint32_t kDefaultRouteMetric = 100;
inline uint32_t SystemRouteMetric(int metric) {
  return metric == 0 ? kDefaultRouteMetric : static_cast<uint32_t>(metric);
}

// The address of an IPv4 prefix shorter than /32 with every host bit set; none for /32 and
// for IPv6.
std::optional<base::IP> DirectedBroadcast(const base::IPPrefix& prefix);

class TUNSetup {
 public:
  struct Deps {
    types::TUNManager* tun = nullptr;  // required
    types::Router* router = nullptr;   // required by the route operations
    std::shared_ptr<types::Emitter> emitTUNAddrChanged;  // EvtTUNAddressChanged; may be unset
    logger::Logger log;
    base::Clock* clock = nullptr;  // the real clock when unset
  };

  explicit TUNSetup(Deps deps);

  // Creates the adapter, replaces its addresses with the configured one and brings it up.
  base::Status StartTUN(const std::optional<config::TUNConfig>& cfg);
  // Puts the configured address back when the adapter lost it.
  base::Status VerifyAndFixTUNAddress(const std::optional<config::TUNConfig>& cfg);
  // Fills the routing trie from `routes` and adds their system routes.
  base::Status SetupRoutes(const std::vector<ConfiguredRoute>& routes);
  // Makes the trie and the system routes those of `routes`, the whole desired set, touching
  // only what differs. A route kept is left as it is; a changed one changes in place (the trie
  // entry is replaced, a route of a new metric goes in before the old one goes), and every
  // route gained is in before any is taken away: an address that keeps a route is never
  // without one. Routes with an invalid prefix are skipped.
  RouteChanges SyncRoutes(const std::vector<ConfiguredRoute>& routes);
  // The metric is passed on as given: callers turn 0 into 100.
  void AddSystemRoute(const base::IPPrefix& prefix, uint32_t metric);
  void RemoveSystemRoute(const base::IPPrefix& prefix, uint32_t metric);
  // Deletes every added system route, last added first, and empties the list.
  void CleanupRoutes();

  // A route in the trie and through the adapter. `network` is the masked prefix.
  base::Status AddRoute(const base::IPPrefix& network, const std::string& peer_id, uint32_t metric);
  base::Status RemoveRoute(const base::IPPrefix& network);

  // The system routes added, in order of addition (a route may appear more than once).
  std::shared_ptr<const std::vector<SystemRoute>> AddedRoutes() const { return added_.load(); }
  std::optional<base::IP> BroadcastAddr() const;
  // Lock-free test of an IPv4 destination (4 bytes) against the published broadcast address.
  bool IsBroadcast(std::span<const uint8_t> dst4) const;

 private:
  void PublishBroadcast(const base::IPPrefix& prefix);
  void AppendAdded(const SystemRoute& route);
  // Removes the first entry equal to `route`, or every entry of `prefix` (any metric).
  void RemoveAdded(const SystemRoute& route, bool all);
  // Deletes each of `addrs` from the adapter; a failure is logged and the next one tried.
  void DeleteAllAddresses(const std::vector<base::IPPrefix>& addrs, bool during_fix);

  Deps deps_;
  base::Clock& clock_;
  logger::Logger& log_;

  base::Mutex added_mu_;  // serialises the copy-on-write updates of added_
  std::atomic<std::shared_ptr<const std::vector<SystemRoute>>> added_;
  // 0: none; else bit 32 set and the address in the low 32 bits (network order bytes as read).
  std::atomic<uint64_t> broadcast_{0};
};

}  // namespace vendral::tun
