#include "p2p-vendral/connection/filter/filter.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "shared/netif/netif.h"

namespace vendral::connection {

base::Result<std::pair<std::string, std::string>> parseAddress(std::string_view addr) {
  auto pos = addr.find("://");
  if (pos == std::string_view::npos) return base::Fail(base::Errorf("invalid address format: {}", addr));
  return std::pair<std::string, std::string>{std::string(addr.substr(0, pos)), std::string(addr.substr(pos + 3))};
}

bool shouldSkipInterfaceName(std::string_view name) {
  const std::string n = base::ToLower(name);
  // Has to come before the loop: "br-lan0" also starts with "br-" and would be skipped there.
  if (n.starts_with("br-lan")) return false;
  // Prefixes match at the start of the name, so "utun3" needs its own entry beside "tun", while
  // "veth" also covers "vEthernet (Default Switch)" once it is in lower case.
  for (std::string_view p : {"tun", "tap", "utun", "docker", "veth", "br-"}) {
    if (n.starts_with(p)) return true;
  }
  return false;
}

bool isMulticastIP(const base::IP& ip) {
  base::IP u = ip.Unmap();
  // IPv4 multicast has the top four bits 1110: 239 is 0xef and masks to 0xe0, a match, while 192
  // is 0xc0 and is not.
  if (u.Is4()) return (u.Bytes()[0] & 0xf0) == 0xe0;
  if (u.Is6()) return u.Bytes()[0] == 0xff;
  return false;
}

bool isGlobalUnicastIP(const base::IP& ip) {
  base::IP u = ip.Unmap();
  if (!u.Valid() || u.IsUnspecified() || u.IsLoopback() || isMulticastIP(u) || u.IsLinkLocalUnicast()) return false;
  if (u.Is4()) {
    auto b = u.Bytes();
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return true;
}

base::Result<std::vector<InterfaceAddrs>> listInterfaces() {
  auto ifaces = netif::Interfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  std::vector<InterfaceAddrs> out;
  for (const auto& i : *ifaces) {
    InterfaceAddrs a{i.name, i.Up(), i.Loopback(), {}};
    for (const auto& p : i.addrs) a.addrs.push_back(p.Addr());
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<base::IP> usableIPsOf(const std::vector<InterfaceAddrs>& ifaces,
                                  const std::vector<std::string>& excludePrefixes,
                                  const std::vector<std::string>& excludeIPs) {
  std::vector<base::IP> out;
  for (const auto& ifc : ifaces) {
    if (!ifc.up || ifc.loopback) continue;
    bool excluded = std::any_of(excludePrefixes.begin(), excludePrefixes.end(),
                                [&](const std::string& p) { return ifc.name.starts_with(p); });
    if (excluded || shouldSkipInterfaceName(ifc.name)) continue;
    for (const auto& ip : ifc.addrs) {
      if (!ip.Valid() || ip.IsLoopback()) continue;
      base::IP u = ip.Unmap();
      if (!u.Is4() && !isGlobalUnicastIP(u)) continue;
      const std::string text = u.String();
      if (std::find(excludeIPs.begin(), excludeIPs.end(), text) != excludeIPs.end()) continue;
      out.push_back(u);
    }
  }
  return out;
}

base::Result<std::vector<base::IP>> getUsableIPs(const std::vector<std::string>& excludePrefixes,
                                                 const std::vector<std::string>& excludeIPs) {
  auto ifaces = listInterfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  return usableIPsOf(*ifaces, excludePrefixes, excludeIPs);
}

std::vector<std::string> SanitizeAdvertisableAddresses(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    auto parts = parseAddress(a);
    if (!parts || parts->first.empty() || parts->second.empty()) continue;
    auto hp = base::SplitHostPort(parts->second);
    if (!hp) continue;
    // A host that is no IP literal, such as peer.example, skips these checks and is kept; names
    // are not resolved here.
    if (auto ip = base::IP::Parse(hp->host)) {
      base::IP u = ip->Unmap();
      if (u.IsUnspecified() || u.IsLoopback() || u.IsLinkLocalUnicast() || isMulticastIP(u)) continue;
    }
    std::string rebuilt = parts->first + "://" + parts->second;
    // Duplicates are found by exact text, so two spellings of one end point both stay.
    if (seen.insert(rebuilt).second) out.push_back(std::move(rebuilt));
  }
  return out;
}

std::optional<base::IPPrefix> parseCIDROrIP(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto p = base::IPPrefix::Parse(text);
    if (!p || !p->Valid()) return std::nullopt;
    return p->Masked();
  }
  auto ip = base::IP::Parse(text);
  if (!ip || !ip->Valid()) return std::nullopt;
  return base::IPPrefix(*ip, ip->BitLen());
}

std::vector<base::IPPrefix> parseVPNCIDRs(const std::vector<std::string>& texts) {
  std::vector<base::IPPrefix> out;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (auto p = parseCIDROrIP(t)) out.push_back(*p);
  }
  return out;
}

namespace {

bool anyContains(const std::vector<base::IPPrefix>& cidrs, const base::IP& ip) {
  base::IP u = ip.Unmap();
  // Tries both forms of the address, so a mapped IPv4 address matches an IPv4 network as well as
  // one written in mapped form.
  return std::any_of(cidrs.begin(), cidrs.end(),
                     [&](const base::IPPrefix& n) { return n.Contains(u) || n.Contains(ip); });
}

}  // namespace

std::optional<base::IP> extractIPFromAddr(std::string_view addr) {
  if (addr.empty()) return std::nullopt;
  std::string_view host = addr;
  std::string buf;
  if (auto hp = base::SplitHostPort(addr)) {
    // The view in host points into buf from here on, so buf must live until the parse below. When
    // the split fails, as for a bare IP, host remains the whole text.
    buf = hp->host;
    host = buf;
  }
  auto ip = base::IP::Parse(host);
  if (!ip || !ip->Valid()) return std::nullopt;
  return *ip;
}

bool addrInCIDRs(std::string_view addr, const std::vector<base::IPPrefix>& cidrs) {
  if (addr.empty() || cidrs.empty()) return false;
  auto ip = extractIPFromAddr(addr);
  return ip && anyContains(cidrs, *ip);
}

std::optional<std::string> extractHostFromFullAddr(std::string_view addr) {
  auto parts = parseAddress(addr);
  if (!parts) return std::nullopt;
  auto hp = base::SplitHostPort(parts->second);
  if (!hp) return std::nullopt;
  return hp->host;
}

std::vector<std::string> filterFullAddrsByCIDRs(const std::vector<std::string>& addrs,
                                                const std::vector<base::IPPrefix>& cidrs) {
  if (addrs.empty() || cidrs.empty()) return addrs;
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    auto host = extractHostFromFullAddr(a);
    if (!host) continue;
    if (auto ip = base::IP::Parse(*host); ip && ip->Valid() && anyContains(cidrs, *ip)) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace vendral::connection
