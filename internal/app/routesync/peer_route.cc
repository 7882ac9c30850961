#include "internal/app/routesync/peer_route.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "pkg/log.h"

namespace pellora::routesync {

base::Result<base::IPPrefix> parseTunPrefix(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return base::Fail("empty ip");
  auto p = base::IPPrefix::Parse(s.find('/') == std::string_view::npos ? std::string(s) + "/32" : std::string(s));
  if (!p) return p;
  // A member (or a gateway) is one host. The cloud writes its address with the network's prefix
  // ("10.26.7.2/24"); pushed as it stands, every peer would claim the whole subnet and the daemon
  // would send the traffic of all members to one of them.
  return base::IPPrefix(p->Addr(), p->Addr().BitLen());
}

std::vector<peerRoute> normalizeResponse(const saascli::pb::GetNetworkMapResponse& resp) {
  auto& log = pkg::AppLog();
  const auto& members = resp.members();
  std::unordered_map<std::string_view, std::string_view> stable_of;
  stable_of.reserve(static_cast<size_t>(members.size()));
  for (const auto& [key, m] : members)
    if (!m.p2p_id().empty()) stable_of[m.p2p_id()] = m.node_id().empty() ? m.p2p_id() : m.node_id();

  std::vector<peerRoute> entries;
  std::vector<std::string_view> keys;  // the map key of each entry, for a fixed merge order
  entries.reserve(static_cast<size_t>(members.size() + resp.routes().size()));
  keys.reserve(entries.capacity());
  for (const auto& [key, m] : members) {
    const std::string& stable = m.node_id().empty() ? m.p2p_id() : m.node_id();
    auto addr = parseTunPrefix(m.ip());
    if (!addr) {
      log.Warnf("debug-vendral-call-order: normalize skip member ip={} err={} stableID={}", base::Quote(m.ip()),
                addr.error(), stable);
      continue;
    }
    if (m.p2p_id().empty())
      log.Warnf("debug-vendral-call-order: member has empty P2PId, stableID={} ip={} name={}", stable, m.ip(), m.name());
    entries.push_back(peerRoute{m.p2p_id(), stable, {*addr}, {}, m.name()});
    keys.push_back(key);
  }
  const size_t member_entries = entries.size();
  for (const auto& [dip, r] : resp.routes()) {
    auto gw = parseTunPrefix(r.gateway());
    if (!gw) {
      log.Warnf("debug-vendral-call-order: normalize skip route gateway={} err={} dip={}", base::Quote(r.gateway()),
                gw.error(), dip);
      continue;
    }
    auto dst = base::IPPrefix::Parse(dip);
    if (!dst) {
      log.Warnf("routesync: normalize skip route dip={} err={}", dip, dst.error());
      continue;
    }
    if (r.p2p_id().empty())
      log.Warnf("debug-vendral-call-order: route has empty P2PId, gateway={} dip={}", r.gateway(), dip);
    auto it = stable_of.find(r.p2p_id());
    std::string stable(it == stable_of.end() ? std::string_view(r.p2p_id()) : it->second);
    entries.push_back(peerRoute{r.p2p_id(), std::move(stable), {*gw}, {{*dst, kRouteMetric}}, ""});
    keys.push_back(dip);
  }

  // The map's own order is arbitrary: entries of one identity are taken members first, each
  // group in key order, since the first decides the P2P ID and the order of the addresses.
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (int c = entries[a].StableID.compare(entries[b].StableID); c != 0) return c < 0;
    if ((a < member_entries) != (b < member_entries)) return a < member_entries;
    return keys[a] < keys[b];
  });
  std::vector<peerRoute> ordered;
  ordered.reserve(entries.size());
  for (uint32_t i : order) ordered.push_back(std::move(entries[i]));
  return mergeByStableID(std::move(ordered));
}

std::vector<peerRoute> mergeByStableID(std::vector<peerRoute> entries) {
  // Equal IDs made adjacent (a stable sort keeps their order); already sorted costs one pass.
  if (!std::is_sorted(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.StableID < b.StableID; }))
    std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.StableID < b.StableID; });
  std::vector<peerRoute> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (out.empty() || out.back().StableID != e.StableID) {
      out.push_back(std::move(e));
      continue;
    }
    auto& first = out.back();
    first.Addrs.insert(first.Addrs.end(), e.Addrs.begin(), e.Addrs.end());
    for (auto& [prefix, metric] : e.Routes) first.Routes.try_emplace(prefix, metric);
    if (!e.Name.empty()) first.Name = std::move(e.Name);
  }
  return out;
}

namespace {
bool SubsetOf(const std::vector<base::IPPrefix>& a, const std::vector<base::IPPrefix>& b) {
  return std::all_of(a.begin(), a.end(), [&](const auto& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}
}  // namespace

bool peerRouteEq(const peerRoute& a, const peerRoute& b) {
  return a.P2PID == b.P2PID && a.StableID == b.StableID && a.Name == b.Name && a.Routes == b.Routes &&
         SubsetOf(a.Addrs, b.Addrs) && SubsetOf(b.Addrs, a.Addrs);
}

Diff diffRoutes(const std::vector<peerRoute>& old_list, const std::vector<peerRoute>& new_list) {
  Diff d;
  // Both sorted by StableID: one merge walk.
  size_t i = 0, j = 0;
  while (i < old_list.size() || j < new_list.size()) {
    if (j == new_list.size() || (i < old_list.size() && old_list[i].StableID < new_list[j].StableID)) {
      d.removed.push_back(old_list[i++]);
    } else if (i == old_list.size() || new_list[j].StableID < old_list[i].StableID) {
      d.added.push_back(new_list[j++]);
    } else {
      if (!peerRouteEq(old_list[i], new_list[j])) d.changed.emplace_back(old_list[i], new_list[j]);
      ++i, ++j;
    }
  }
  return d;
}

std::vector<RouteInput> routeInputs(const peerRoute& p) {
  std::vector<RouteInput> out;
  out.reserve(p.Addrs.size() + p.Routes.size());
  std::unordered_set<std::string> seen;
  auto add = [&](const base::IPPrefix& prefix, int metric) {
    std::string text = prefix.String();
    if (seen.insert(text).second) out.push_back({std::move(text), metric});
  };
  for (const auto& a : p.Addrs) add(a, kAddrMetric);
  for (const auto& [prefix, metric] : p.Routes) add(prefix, metric);
  return out;
}

std::vector<std::string> relayAddrs(const google::protobuf::RepeatedPtrField<std::string>& relays) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(relays.size()));
  for (const auto& r : relays) out.push_back(r.find("://") == std::string::npos ? "tcp://" + r : r);
  return out;
}

}  // namespace pellora::routesync
