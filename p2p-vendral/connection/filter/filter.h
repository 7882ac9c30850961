// Filters on the addresses a node advertises and dials.
//
// Two kinds of address must never be advertised or dialled: those of interfaces that are no
// real network path (this node's TUN adapter, other tunnels, container bridges, loopback) and
// those inside the virtual network's own routes, which would loop the tunnel's traffic back
// into the tunnel. Everything here is a plain function without state; what cannot be parsed is
// dropped, never reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace vendral::connection {

// Splits at the first "://": scheme before it, everything after it as the rest (either may be
// empty). Fails with "invalid address format: %s" when there is none.
base::Result<std::pair<std::string, std::string>> parseAddress(std::string_view addr);

// Whether the addresses of an interface with this name are never used (tunnels, container
// bridges and virtual Ethernet; "br-lan" bridges are real LANs).
bool shouldSkipInterfaceName(std::string_view name);

// What getUsableIPs needs to know of one system interface.
struct InterfaceAddrs {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<base::IP> addrs;
};

// The system's interfaces in their order, grouped by name.
base::Result<std::vector<InterfaceAddrs>> listInterfaces();

// The usable IPs of `ifaces`: up, not loopback, not excluded by a name prefix (exact bytes) or
// by shouldSkipInterfaceName; IPv4 (link-local included) and global unicast IPv6, minus the IP
// texts in `excludeIPs`. Interface order and address order are kept.
std::vector<base::IP> usableIPsOf(const std::vector<InterfaceAddrs>& ifaces,
                                  const std::vector<std::string>& excludePrefixes,
                                  const std::vector<std::string>& excludeIPs);
// usableIPsOf over the system's interfaces; fails only when they cannot be listed.
base::Result<std::vector<base::IP>> getUsableIPs(const std::vector<std::string>& excludePrefixes,
                                                 const std::vector<std::string>& excludeIPs);

// The full addresses a peer could really use: parsable, not on an unspecified, loopback,
// link-local or multicast IP, first of duplicates kept, order kept.
std::vector<std::string> SanitizeAdvertisableAddresses(const std::vector<std::string>& addrs);

// A CIDR (masked) or a bare IP as a single-host network; none when it does not parse.
std::optional<base::IPPrefix> parseCIDROrIP(std::string_view text);
// The texts that parse, in order.
std::vector<base::IPPrefix> parseVPNCIDRs(const std::vector<std::string>& texts);

// The IP of an end point's address text ("1.2.3.4:5", "[::1]:5" or a bare IP); none otherwise.
std::optional<base::IP> extractIPFromAddr(std::string_view addr);
// Whether the end point's IP lies in one of the networks.
bool addrInCIDRs(std::string_view addr, const std::vector<base::IPPrefix>& cidrs);

// The host of "scheme://host:port[/path]"; none without a scheme or a port.
std::optional<std::string> extractHostFromFullAddr(std::string_view addr);
// The addresses whose host does not lie in any network. Without addresses or networks the list
// comes back unchanged; with networks, an address without a host is dropped.
std::vector<std::string> filterFullAddrsByCIDRs(const std::vector<std::string>& addrs,
                                                const std::vector<base::IPPrefix>& cidrs);

// Multicast (224.0.0.0/4, ff00::/8).
bool isMulticastIP(const base::IP& ip);
// Neither unspecified, loopback, multicast nor link-local (v4 also not the broadcast address).
bool isGlobalUnicastIP(const base::IP& ip);

}  // namespace vendral::connection
