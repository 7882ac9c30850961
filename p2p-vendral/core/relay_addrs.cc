#include "p2p-vendral/core/relay_addrs.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "p2p-vendral/pkg/addr/addr.h"

namespace vendral::core {
namespace {

constexpr std::string_view kVirtualPrefixes[] = {
    "docker", "br-",     "veth",      "virbr",  "cni",       "flannel",    "calico",  "cali",   "kube",
    "podman", "lxc",     "zt",        "tun",    "tap",       "utun",       "wg",      "tailscale", "ppp",
    "ipsec",  "ip6tnl",  "sit",       "gre",    "gretap",    "erspan",     "vethernet", "hyper-v", "vmware",
    "virtualbox", "npcap", "loopback", "isatap", "teredo",   "6to4",       "bridge",  "vmnet",  "llw",
    "awdl",   "gif",     "stf",       "p2p",    "feth",      "lo",
};

bool isMulticast(const base::IP& ip) {
  auto b = ip.Bytes();
  if (ip.Is4()) return (b[0] & 0xf0) == 0xe0;
  return b[0] == 0xff;
}

void addUnique(std::vector<std::string>& out, std::string s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

std::string_view afterScheme(std::string_view addr) {
  auto pos = addr.find("://");
  return pos == std::string_view::npos ? addr : addr.substr(pos + 3);
}

}  // namespace

bool isAdvertisableRelayIP(const base::IP& in) {
  if (!in.Valid()) return false;
  base::IP ip = in.Unmap();
  return !(ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || isMulticast(ip) || ip.IsPrivate());
}

bool isVirtualRelayInterface(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

bool isExcludedRelayInterface(std::string_view name, std::string_view tun_name,
                              const std::vector<std::string>& excluded) {
  if (!tun_name.empty() && base::EqualFold(name, tun_name)) return true;
  const std::string lower = base::ToLower(name);
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const std::string& p) { return !p.empty() && lower.starts_with(base::ToLower(p)); });
}

bool isAdvertisableRelayAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(afterScheme(addr));
  if (!hp) return true;
  auto ip = base::IP::Parse(hp->host);
  if (!ip) return true;
  return isAdvertisableRelayIP(*ip);
}

bool isUnofferedRelayAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(afterScheme(addr));
  if (!hp) return false;
  auto ip = base::IP::Parse(hp->host);
  return ip && !ip->Unmap().IsUnspecified() && !isAdvertisableRelayIP(*ip);
}

std::vector<std::string> mergeRelayAddrs(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    for (const auto& a : list) {
      if (a.empty() || !isAdvertisableRelayAddr(a)) continue;
      addUnique(out, a);
    }
  }
  return out;
}

std::vector<std::string> relayCandidatesForListener(const std::string& protocol, const std::string& listen_addr,
                                                    const RelayListenerFacts& facts) {
  std::vector<std::string> out;
  auto hp = base::SplitHostPort(listen_addr);
  if (!hp || hp->port.empty()) return out;
  int port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port < 1 || port > 65535) return out;
  const auto p16 = static_cast<uint16_t>(port);
  const std::string prefix = protocol + "://";

  const std::string host(base::TrimSpace(hp->host));
  if (!host.empty()) {
    auto ip = base::IP::Parse(host);
    if (!ip) {
      addUnique(out, prefix + base::JoinHostPort(host, p16));
    } else if (ip->IsUnspecified()) {
      for (const auto& local : facts.interface_ips) addUnique(out, prefix + base::JoinHostPort(local.String(), p16));
    } else if (isAdvertisableRelayIP(*ip)) {
      addUnique(out, prefix + base::JoinHostPort(ip->String(), p16));
    }
  }
  if (facts.upnp_external) {
    auto ext = base::SplitHostPort(*facts.upnp_external);
    if (ext && !ext->port.empty() && ext->port != "0") {
      if (auto ip = base::IP::Parse(ext->host); ip && isAdvertisableRelayIP(*ip)) {
        addUnique(out, prefix + *facts.upnp_external);
      }
    }
  }
  if (protocol == "kcp") {
    for (const auto& a : facts.stun_addrs) addUnique(out, "kcp://" + a);
  }
  return out;
}

bool isOwnRelayAddr(std::string_view relay_addr, std::string_view listen_addr, const std::vector<base::IP>& own_ips) {
  auto target = addr::ParseAddress(relay_addr);
  auto listener = addr::ParseAddress(listen_addr);
  if (!target || !listener || target->first != listener->first) return false;
  auto t = base::SplitHostPort(target->second);
  auto l = base::SplitHostPort(listener->second);
  if (!t || !l || t->port != l->port) return false;
  if (base::EqualFold(t->host, l->host) || base::EqualFold(t->host, "localhost")) return true;
  auto ip = base::IP::Parse(t->host);
  if (!ip) return false;
  const base::IP host = ip->Unmap();
  if (host.IsLoopback() || host.IsUnspecified()) return true;
  return std::any_of(own_ips.begin(), own_ips.end(), [&](const base::IP& own) { return own.Unmap() == host; });
}

}  // namespace vendral::core
