// SSDP: finding gateway devices on the LAN by multicast and unicast search.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace vendral::upnp {

inline constexpr const char* kSSDPAddr = "239.255.255.250:1900";

// One answer to a search.
struct DiscoResponse {
  std::string Location;
  std::string Server;  // empty for multicast answers
  std::string USN;
  std::string ST;
  // The address the answer came from. A description or control URL is only ever fetched
  // from this host, so a stray answer cannot point the node at another machine.
  std::string From;
};

// The M-SEARCH request for one search target.
std::string BuildSearchRequest(std::string_view st);

// The unicast answer parser: LOCATION/Location, USN, ST/st, SERVER/Server lines with their
// exact case; fails with "invalid SSDP response" without a location or USN.
base::Result<DiscoResponse> ParseDiscoResponse(std::string_view text);

using LogFunc = std::function<void(const std::string&)>;

// Multicast search for one device type from every up, multicast-capable, non-loopback IPv4
// address: sent 3 times 5 ms apart, answers collected for `window` or until ctx ends. Only
// status-200 answers for the searched type count, one per location and USN.
base::Result<std::vector<DiscoResponse>> MulticastSearch(const base::Context& ctx, std::string_view st,
                                                         base::Duration window);

// Unicast search at the gateway (IPv4 only), one target after the other; 1 s each.
std::vector<DiscoResponse> UnicastSearch(const base::IP& gateway, const LogFunc& logf);

}  // namespace vendral::upnp
