// Longest-prefix routing from destination addresses to peer node IDs.
//
// A binary trie over 128-bit addresses, path-compressed; IPv4 addresses and prefixes live under
// the IPv4-mapped branch (::ffff:0:0/96), so 0.0.0.0/0 catches every IPv4 destination and ::/0
// catches everything. Lookups take no lock: writers copy the changed path under a mutex and
// publish the new root with one atomic store; a reader walks whichever version it loaded, and
// replaced nodes are freed by epoch-based reclamation once no reader can still see them.
//
// Prefixes are stored as given (host bits are not cleared); only the first Bits() bits decide
// where a route lives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "p2p-vendral/types/types.h"

namespace vendral::routing {

struct Key;  // a 128-bit address, defined where it is used

class Router : public types::Router {
 public:
  static std::shared_ptr<Router> NewRouter();

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  // No call may be running; versions already replaced are freed by the reclamation.
  ~Router() override;

  // Adds or replaces the route of `prefix`. Errors: "CIDR cannot be nil", "peer ID cannot be
  // empty", "invalid CIDR: <prefix>" (a prefix length outside the address).
  base::Status AddRoute(const base::IPPrefix& prefix, const std::string& peer_id) override;
  void ClearRoutes() override;
  // The peer of the longest matching prefix. Errors: "destination IP cannot be nil",
  // "no route found for <ip>".
  base::Result<std::string> FindRoute(const base::IP& ip) override;
  // The same lookup for the packet path: copies the peer ID into `peer_id` (reusing its
  // storage, so a warm string allocates nothing) and returns false when no route matches.
  bool FindRouteInto(const base::IP& ip, std::string& peer_id) const;
  // Every route, longest prefix first.
  std::vector<types::RouteEntry> ListRoutes() override;
  // Errors: "CIDR cannot be nil", "route not found: <prefix>".
  base::Status RemoveRoute(const base::IPPrefix& prefix) override;

  struct Node;

 private:
  struct Garbage;

  // The entry of the longest prefix covering `addr`, or nullptr; the caller holds a guard.
  static const types::RouteEntry* Match(const Node* root, const Key& addr);
  // Publishes `root` and retires what the change replaced.
  void PublishLocked(Node* root, std::vector<Node*> garbage);

  std::mutex mu_;  // serialises writers
  std::atomic<Node*> root_{nullptr};  // absent for an empty table
};

}  // namespace vendral::routing
