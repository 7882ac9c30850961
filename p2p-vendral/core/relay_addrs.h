// Which addresses this node offers to others as relay candidates and reports to the peer
// directory: only public IP addresses (or host names written in the configuration), never
// addresses of virtual, excluded or private interfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace vendral::core {

// False for invalid, unspecified, loopback, link-local unicast, multicast and private addresses.
bool isAdvertisableRelayIP(const base::IP& ip);
// An interface name that belongs to a virtual adapter (docker, veth, tun, "lo…", …).
bool isVirtualRelayInterface(std::string_view name);
// The TUN adapter itself (any case) or a name starting with one of `excluded` (any case).
bool isExcludedRelayInterface(std::string_view name, std::string_view tun_name,
                              const std::vector<std::string>& excluded);
// A transport address whose host is a public IP, or a name, or that does not split.
bool isAdvertisableRelayAddr(std::string_view addr);
// A relay address written with an IP that is never offered to peers (private, loopback,
// link-local, multicast); an unspecified IP (a listener on every address) and a name are not.
bool isUnofferedRelayAddr(std::string_view addr);
// The lists' entries in order of first appearance, without empty, repeated or refused ones.
std::vector<std::string> mergeRelayAddrs(const std::vector<std::vector<std::string>>& lists);

// What the candidates of one relay listener are built from.
struct RelayListenerFacts {
  std::vector<base::IP> interface_ips;            // the node's usable interface addresses
  std::optional<std::string> upnp_external;       // ip:port of a UPnP mapping of the listen port
  std::vector<std::string> stun_addrs;            // ip:port learned through a KCP relay socket
};
// The relay candidate addresses ("proto://host:port") of a listener on `listen_addr`.
std::vector<std::string> relayCandidatesForListener(const std::string& protocol, const std::string& listen_addr,
                                                    const RelayListenerFacts& facts);
// Whether the relay address `relay_addr` reaches this node's own relay listener on `listen_addr`
// (both "proto://host:port"): the same protocol and port on a loopback or unspecified address, on
// the listener's own host, or on one of `own_ips`.
bool isOwnRelayAddr(std::string_view relay_addr, std::string_view listen_addr, const std::vector<base::IP>& own_ips);

}  // namespace vendral::core
