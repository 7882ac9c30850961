/*
 * Lists the host's network interfaces through getifaddrs, which yields a record per address or
 * link, not one per interface. Entries converts and filters the records, Group folds those of the
 * same name into one interface, and Interfaces runs the two in that order. The options therefore
 * act on records: an interface whose records are all dropped is absent, and a filter for IPv4 also
 * drops the link records, so hardwareAddr stays empty.
 */
#include "shared/netif/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <span>

namespace vendral::netif {
namespace {

constexpr size_t kMaxLinkAddr = 24;

// The address bytes in network order, viewed inside `sa` without a copy, so they are valid only
// until the getifaddrs list is freed. Null and other families give an empty span.
std::span<const uint8_t> AddrBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET)
    return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4};
  if (sa->sa_family == AF_INET6)
    return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16};
  return {};
}

// The number of bits set in a mask; -1 when there is none.
int MaskBits(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  auto b = AddrBytes(mask);
  if (b.empty()) return -1;
  int n = 0;
  for (uint8_t byte : b) n += std::popcount(byte);
  return n;
}

bool FamilyKept(int family, Family want) {
  switch (want) {
    case Family::Any:
      return true;
    case Family::IP:
      return family == AF_INET || family == AF_INET6;
    case Family::IPv4:
      return family == AF_INET;
    case Family::IPv6:
      return family == AF_INET6;
  }
  return false;
}

}  // namespace

bool Entry::Up() const { return (flags & IFF_UP) != 0; }
bool Entry::Loopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool Entry::Multicast() const { return (flags & IFF_MULTICAST) != 0; }
bool Interface::Up() const { return (flags & IFF_UP) != 0; }
bool Interface::Loopback() const { return (flags & IFF_LOOPBACK) != 0; }

base::Result<std::vector<Entry>> Entries(const Options& opts) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(base::FromErrno(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);
  std::vector<Entry> out;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs may report an interface without an address; such a record passes only
    // Family::Any.
    const int family = a->ifa_addr != nullptr ? a->ifa_addr->sa_family : AF_UNSPEC;
    Entry e;
    e.name = a->ifa_name;
    e.flags = a->ifa_flags;
    if (family == AF_INET || family == AF_INET6) {
      e.ip = base::IP::FromBytes(AddrBytes(a->ifa_addr));
      e.bits = MaskBits(a->ifa_netmask);
    } else if (family == AF_PACKET) {
      // glibc stores link addresses of up to 24 bytes behind the record (InfiniBand's are 20,
      // an IPv6 tunnel's 16), more than sockaddr_ll declares, and says how many in sll_halen.
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(a->ifa_addr) + offsetof(sockaddr_ll, sll_addr);
      e.hardwareAddr.assign(bytes, bytes + std::min<size_t>(ll->sll_halen, kMaxLinkAddr));
    }
    if (opts.upOnly && !e.Up()) continue;
    if (opts.skipLoopback && e.Loopback()) continue;
    if (opts.multicastOnly && !e.Multicast()) continue;
    if (!FamilyKept(family, opts.family)) continue;
    if (opts.keep && !opts.keep(e)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Interface> Group(const std::vector<Entry>& entries) {
  std::vector<Interface> out;
  std::map<std::string_view, size_t, std::less<>> at;  // views the records' names
  for (const Entry& e : entries) {
    // The index is taken before the push, so it is the new element's position, and unlike a
    // pointer it survives the growth of `out`. Records eth0, lo, eth0 give 0, 1, 0.
    auto [it, fresh] = at.try_emplace(e.name, out.size());
    if (fresh) {
      Interface i;
      i.name = e.name;
      i.flags = e.flags;
      out.push_back(std::move(i));
    }
    Interface& i = out[it->second];
    if (!e.hardwareAddr.empty()) i.hardwareAddr = e.hardwareAddr;
    if (e.IsAddress()) i.addrs.emplace_back(e.ip, e.bits);
  }
  return out;
}

base::Result<std::vector<Interface>> Interfaces(const Options& opts) {
  auto entries = Entries(opts);
  if (!entries) return base::Fail(entries.error());
  return Group(*entries);
}

// "eth0:1" gives "eth0"; without a colon find returns npos and the whole name is kept.
std::string_view DeviceName(std::string_view name) { return name.substr(0, name.find(':')); }

int Index(std::string_view name) {
  // if_nametoindex needs a terminated string, which a view does not promise; it returns 0 for an
  // unknown name.
  const std::string dev(DeviceName(name));
  return static_cast<int>(if_nametoindex(dev.c_str()));
}

}  // namespace vendral::netif
