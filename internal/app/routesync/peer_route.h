// One peer's desired routes and the pure steps of a synchronisation: the network map turned
// into entries (one per stable identity), the comparison with what was pushed last, and the
// route list the daemon gets for an entry.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "internal/app/vendral/client.h"
#include "saascliRpc/proto.h"

namespace pellora::routesync {

using RouteInput = vendral::RouteInput;

// Every address of a peer is pushed with this metric, every routed prefix with kRouteMetric.
inline constexpr int kAddrMetric = 100;
inline constexpr int kRouteMetric = 200;

struct peerRoute {
  std::string P2PID;     // the peer's node ID in the core daemon; the key of its route calls
  std::string StableID;  // node_id, or p2p_id when node_id is empty
  std::vector<base::IPPrefix> Addrs;
  std::map<base::IPPrefix, int> Routes;
  std::string Name;
};

// Trims blanks; the address as one host (/32, /128), whatever length the text gives it.
base::Result<base::IPPrefix> parseTunPrefix(std::string_view s);

// The map as entries sorted by StableID (bytewise), entries of one identity merged.
std::vector<peerRoute> normalizeResponse(const saascli::pb::GetNetworkMapResponse& resp);
std::vector<peerRoute> mergeByStableID(std::vector<peerRoute> entries);

// Addresses compare as sets (both ways, so a duplicate cannot hide a change).
bool peerRouteEq(const peerRoute& a, const peerRoute& b);

struct Diff {
  std::vector<peerRoute> added;    // order of the new list
  std::vector<peerRoute> removed;  // order of the old list
  // Each changed entry with the one it replaces (order of the new list).
  std::vector<std::pair<peerRoute, peerRoute>> changed;  // {old, new}
  bool Empty() const { return added.empty() && removed.empty() && changed.empty(); }
};
// Both lists sorted by StableID.
Diff diffRoutes(const std::vector<peerRoute>& old_list, const std::vector<peerRoute>& new_list);

// Addresses first (metric 100), then routes; a prefix already listed is skipped.
std::vector<RouteInput> routeInputs(const peerRoute& p);

// Relay entries as the daemon takes them: "tcp://" before an entry without a scheme.
std::vector<std::string> relayAddrs(const google::protobuf::RepeatedPtrField<std::string>& relays);

}  // namespace pellora::routesync
