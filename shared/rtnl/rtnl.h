// A small rtnetlink client: the link, address and route calls the TUN adapter needs, and the
// per-link byte counters the client's traffic speed reads. It needs nothing but base, so both
// the core daemon and the desktop client use it.
// Each call opens its own NETLINK_ROUTE socket, so calls from several threads never share
// state and a call always talks to the network namespace of the thread that makes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace vendral::rtnl {

struct RouteRow {
  int family = 0;
  uint32_t table = 0;
  int oif = 0;
  uint32_t metric = 0;
  uint8_t type = 0;       // RTN_*
  base::IPPrefix dst;     // masked by the kernel; 0/0 for a default route
  base::IP gateway;       // invalid when the route has none
};

// Every error carries the kernel's errno (Error::Errno) and its text ("file exists").

// Sets the link up or down.
base::Status SetLinkUp(int ifindex, bool up);
base::Status SetLinkMTU(int ifindex, int mtu);
base::Status SetLinkAlias(int ifindex, const std::string& alias);
// True when the link exists; its MTU and flags when asked.
struct LinkInfo {
  int mtu = 0;
  unsigned flags = 0;
  std::string name;
};
base::Result<LinkInfo> GetLink(int ifindex);

// One link's byte counters (IFLA_STATS64: 64-bit, unlike the 32-bit ones of getifaddrs).
struct LinkStats {
  int ifindex = 0;
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};
// Every link's counters; no answer within `timeout` fails with "connection timed out".
base::Result<std::vector<LinkStats>> ListLinkStats(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// `prefix` keeps its host bits: they are the address. IPv6 addresses skip duplicate
// address detection, so they are usable at once.
base::Status AddAddr(int ifindex, const base::IPPrefix& prefix);
base::Status DelAddr(int ifindex, const base::IPPrefix& prefix);

// Routes of every table and family.
base::Result<std::vector<RouteRow>> ListRoutes();
// The route the kernel picks for a packet to `dst` (as "ip route get" asks it); its `dst` is
// the address itself. Fails with the kernel's errno ("network is unreachable") when none does.
base::Result<RouteRow> Lookup(const base::IP& dst);
// A route in the main table straight onto the link (no gateway: a TUN link has no
// neighbours). Refused with EEXIST when a route of the same destination and metric exists.
base::Status AddRoute(int ifindex, const base::IPPrefix& dst, uint32_t metric);
// Deletes the route the row names: a field left 0 (metric, oif) matches any; the kernel's
// "no such process" (ESRCH) when none matches.
base::Status DelRoute(const RouteRow& row);

}  // namespace vendral::rtnl
