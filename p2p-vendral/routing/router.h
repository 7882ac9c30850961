// Longest-prefix routing from destination addresses to peer node IDs.
//
// Addresses are 128-bit; IPv4 addresses and prefixes live under the IPv4-mapped branch
// (::ffff:0:0/96), so 0.0.0.0/0 catches every IPv4 destination and ::/0 catches everything.
// Lookups walk a multibit trie (8 bits per level) and take no lock: a writer builds the changed
// nodes off to the side under a mutex and publishes the new version with one atomic store; a
// reader walks whichever version it loaded, and replaced nodes are freed by epoch-based
// reclamation once no reader can still see them.
//
// Prefixes are stored as given (host bits are not cleared); only the first Bits() bits decide
// where a route lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "p2p-vendral/types/types.h"

namespace vendral::routing {

class Router : public types::Router {
 public:
  static std::shared_ptr<Router> NewRouter();

  Router();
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

  // Internals, defined in router.cc.
  struct Peer;  // the text of one peer ID, shared by all its routes; what lookups read
  struct Version;
  struct Place {
    uint64_t hi = 0, lo = 0;  // the masked prefix, most significant bit first
    int depth = 0;
    auto operator<=>(const Place&) const = default;
  };
  struct Route {
    std::shared_ptr<const types::RouteEntry> entry;
    const Peer* peer = nullptr;
  };
  using Table = std::map<Place, Route>;

 private:
  struct PeerRef {
    Peer* peer;
    int routes;
  };

  const Peer* InternLocked(const std::string& id) REQUIRES(mu_);
  // Drops one route's hold on `peer`; the last one hands it to `dead`.
  void ReleaseLocked(const Peer* peer, std::vector<Peer*>& dead) REQUIRES(mu_);
  // Rebuilds the trie of `family` after its table changed at `changed` and publishes the
  // result; `dead` is freed once no reader can still see it.
  void PublishLocked(int family, const Place& changed, std::vector<Peer*> dead);

  base::Mutex mu_;    // serialises writers
  Table tables_[2] GUARDED_BY(mu_);  // what the published version holds, by family (IPv4, IPv6)
  std::map<std::string, PeerRef, std::less<>> peers_ GUARDED_BY(mu_);
  std::atomic<Version*> version_;  // never null
};

}  // namespace vendral::routing
