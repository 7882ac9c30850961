#include "saascliRpc/mac.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/net.h"
#include "base/text.h"

namespace saascli {
namespace {

std::string FormatMac(const unsigned char* b, int len) {
  if (len <= 0 || std::all_of(b, b + len, [](unsigned char c) { return c == 0; })) return "";
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

std::string HardwareAddrForIP(std::string_view ip) {
  auto parsed = base::IP::Parse(ip);
  if (!parsed) return "";
  const base::IP want = parsed->Unmap();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  // Hardware addresses are AF_PACKET entries of the same interface, listed apart from the IP ones.
  std::map<std::string, std::string> macs;
  std::string owner;
  bool found = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      macs[a->ifa_name] = FormatMac(ll->sll_addr, ll->sll_halen);
      continue;
    }
    if (found || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    base::IP have;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      have = base::IP::FromBytes({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      have = base::IP::FromBytes({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
    }
    if (have.Unmap() == want) {
      owner = a->ifa_name;
      found = true;
    }
  }
  freeifaddrs(list);
  if (!found) return "";
  auto it = macs.find(owner);
  return it == macs.end() ? "" : it->second;
}

std::string MacForAddress(const base::Context& ctx, std::string_view address, base::Duration timeout) {
  auto conn = base::DialTCP(ctx, address, timeout);
  if (!conn) return "";
  std::string local = (*conn)->LocalAddr();
  (void)(*conn)->Close();
  // The text before the first ":" (an IPv6 local address therefore gives no match, as before).
  auto ip = local.substr(0, local.find(':'));
  return HardwareAddrForIP(ip);
}

}  // namespace saascli
