/*
 * Brings up the TUN interface with its address and keeps two route tables in step: the router,
 * which maps networks to peers, and the system routes through the interface, which carry metrics.
 * StartTUN creates the interface, SetupRoutes fills both tables, SyncRoutes, AddRoute and
 * RemoveRoute change them, and CleanupRoutes takes the system routes out again. They share added_,
 * a list of the system routes whose installation succeeded, which is replaced as a whole under a
 * mutex and not edited in place. The broadcast address sits in one atomic, so it is read without a
 * lock.
 */
#include "p2p-vendral/tun/setup.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"

namespace vendral::tun {
namespace {

// AddSystemRoute logs a warning when it takes longer than this; nothing is cancelled.
constexpr auto kSlowRoute = std::chrono::seconds(1);

// A list of prefixes as the logs print one: "[10.0.0.1/24 fe80::1/64]".
std::string PrefixListText(const std::vector<base::IPPrefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i].String();
  }
  return out + "]";
}

uint64_t PackV4(std::span<const uint8_t> b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return (uint64_t{1} << 32) | v;
}

}  // namespace

std::optional<base::IP> DirectedBroadcast(const base::IPPrefix& prefix) {
  const base::IP& ip = prefix.Addr();
  // IPv6 has no broadcast address, and a /32 has no host bits to set. The upper limit also keeps
  // the shift below under 32, from where it would be undefined.
  if (!ip.Is4() || prefix.Bits() < 0 || prefix.Bits() >= 32) return std::nullopt;
  auto b = ip.Bytes();
  uint32_t addr = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  uint32_t host = prefix.Bits() == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix.Bits());
  addr |= host;
  return base::IP::V4(static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                      static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr));
}

// deps_ has to be declared ahead of clock_ and log_, which are initialized from it. added_ starts
// as an empty list, not as null, so its users can dereference it unchecked.
TUNSetup::TUNSetup(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : base::Clock::Real()),
      log_(deps_.log),
      added_(std::make_shared<const std::vector<SystemRoute>>()) {}

void TUNSetup::PublishBroadcast(const base::IPPrefix& prefix) {
  auto b = DirectedBroadcast(prefix);
  // A prefix without a broadcast address stores 0, which also clears the one published before.
  broadcast_.store(b ? PackV4(b->Bytes()) : 0, std::memory_order_release);
}

std::optional<base::IP> TUNSetup::BroadcastAddr() const {
  uint64_t v = broadcast_.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  // The cast drops the marker bit; the copy below then restores the bytes in the order PackV4 read
  // them.
  uint32_t raw = static_cast<uint32_t>(v);
  uint8_t b[4];
  std::memcpy(b, &raw, 4);
  return base::IP::FromBytes(b);
}

bool TUNSetup::IsBroadcast(std::span<const uint8_t> dst4) const {
  // Has to come before PackV4, which reads 4 bytes without checking.
  if (dst4.size() != 4) return false;
  uint64_t v = broadcast_.load(std::memory_order_acquire);
  return v != 0 && v == PackV4(dst4);
}

void TUNSetup::AppendAdded(const SystemRoute& route) {
  // The lock spans copy and store; without it two writers could start from the same list and one
  // entry would be lost. Duplicates are kept.
  base::MutexLock lk(added_mu_);
  auto next = std::make_shared<std::vector<SystemRoute>>(*added_.load());
  next->push_back(route);
  added_.store(std::move(next));
}

void TUNSetup::RemoveAdded(const SystemRoute& route, bool all) {
  base::MutexLock lk(added_mu_);
  auto cur = added_.load();
  auto next = std::make_shared<std::vector<SystemRoute>>(*cur);
  if (all) {
    // With all set, the metric is ignored and every entry of the prefix goes. Otherwise one entry
    // goes, the first that matches in full.
    std::erase_if(*next, [&](const SystemRoute& r) { return r.prefix == route.prefix; });
  } else if (auto it = std::find(next->begin(), next->end(), route); it != next->end()) {
    next->erase(it);
  }
  if (next->size() != cur->size()) added_.store(std::move(next));
}

void TUNSetup::DeleteAllAddresses(const std::vector<base::IPPrefix>& addrs, bool during_fix) {
  // A failed delete is logged and the loop goes on, so one stubborn address does not keep the
  // others in place. during_fix changes only the wording of the log.
  for (const auto& a : addrs) {
    if (auto st = deps_.tun->DelAddress(a); !st) {
      if (during_fix) {
        log_.Warnf("Failed to delete address during fix: address={}, err={}", a.String(), st.error());
      } else {
        log_.Warnf("Failed to delete existing address: address={}, err={}", a.String(), st.error());
      }
    }
  }
}

base::Status TUNSetup::StartTUN(const std::optional<config::TUNConfig>& cfg) {
  if (!cfg) {
    log_.Error("TUN config not found");
    return base::Fail("TUN config not found");
  }
  log_.Infof("Creating TUN interface: name={}, mtu={}, fd={}", cfg->Name, cfg->MTU, cfg->FD);
  if (auto st = deps_.tun->Create(*cfg); !st) {
    log_.Errorf("Failed to create TUN interface: error={}", st.error());
    return base::Fail(base::Wrap(st.error(), "failed to create TUN interface"));
  }
  if (!cfg->Address.empty()) {
    // Parsed before any address is deleted, so an invalid text leaves the present addresses alone.
    // With no address configured, this whole block is skipped and the interface is still brought
    // up.
    auto prefix = base::IPPrefix::Parse(cfg->Address);
    if (!prefix) {
      log_.Errorf("Invalid TUN address: address={}, error={}", cfg->Address, prefix.error());
      return base::Fail(base::Wrapf(prefix.error(), "invalid TUN address {}", cfg->Address));
    }
    // Addresses left from an earlier run would otherwise stay beside the configured one.
    DeleteAllAddresses(deps_.tun->Addresses(), false);
    if (auto st = deps_.tun->AddAddress(*prefix); !st) {
      log_.Errorf("Failed to add address to TUN: address={}, error={}", cfg->Address, st.error());
      return base::Fail(base::Wrap(st.error(), "failed to add address to TUN"));
    }
    log_.Infof("TUN address configured: address={}", cfg->Address);
    // Published only once the address is on the interface, so a failed AddAddress leaves the
    // earlier value standing.
    PublishBroadcast(*prefix);
    if (deps_.emitTUNAddrChanged) {
      // Listeners are optional and a failed emit does not fail the start.
      auto st = deps_.emitTUNAddrChanged->Emit(event::EvtTUNAddressChanged{cfg->Address, clock_.WallNow()});
      if (!st) log_.Debugf("Emitting the TUN address change failed: error={}", st.error());
    }
  }
  if (auto st = deps_.tun->Up(); !st) {
    log_.Errorf("Failed to bring up TUN interface: error={}", st.error());
    return base::Fail(base::Wrap(st.error(), "failed to bring up TUN interface"));
  }
  return base::Ok();
}

base::Status TUNSetup::VerifyAndFixTUNAddress(const std::optional<config::TUNConfig>& cfg) {
  if (!cfg || cfg->Address.empty()) return base::Ok();
  auto expected = base::IPPrefix::Parse(cfg->Address);
  if (!expected) return base::Fail(base::Wrap(expected.error(), "invalid expected address"));
  auto actual = deps_.tun->Addresses();
  // It is enough that the expected address is among those present; others beside it are left
  // alone. Only when it is missing are the rest deleted and it is added again.
  if (std::find(actual.begin(), actual.end(), *expected) != actual.end()) return base::Ok();
  log_.Warnf("TUN address mismatch after route setup, fixing...: expected={}, actual={}", expected->String(),
             PrefixListText(actual));
  DeleteAllAddresses(actual, true);
  if (auto st = deps_.tun->AddAddress(*expected); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to restore TUN address"));
  }
  PublishBroadcast(*expected);
  log_.Infof("TUN address restored: address={}", expected->String());
  return base::Ok();
}

base::Status TUNSetup::SetupRoutes(const std::vector<ConfiguredRoute>& routes) {
  // The router is refilled from nothing. A bad CIDR or a router error ends the loop at once, and
  // routes handled before it stay.
  deps_.router->ClearRoutes();
  log_.Infof("Setting up routes: count={}", routes.size());
  for (const auto& r : routes) {
    auto parsed = base::IPPrefix::Parse(r.CIDR);
    if (!parsed) {
      log_.Errorf("Invalid CIDR: cidr={}, error={}", r.CIDR, parsed.error());
      return base::Fail(base::Wrapf(parsed.error(), "invalid CIDR {}", r.CIDR));
    }
    auto network = parsed->Masked();
    if (auto st = deps_.router->AddRoute(network, r.PeerID); !st) {
      log_.Errorf("Failed to add route to router: cidr={}, peer_id={}, error={}", r.CIDR, r.PeerID, st.error());
      return base::Fail(base::Wrapf(st.error(), "failed to add route to router {}", r.CIDR));
    }
    // The system route and the bookkeeping keep the prefix as written.
    const base::IPPrefix& prefix = *parsed;
    uint32_t metric = SystemRouteMetric(r.Metric);
    // A refused system route is not fatal: the router keeps its entry, and the route stays off the
    // added list because there is nothing to delete later.
    if (auto st = deps_.tun->AddRoute(prefix, metric); !st) {
      log_.Warnf("Failed to add system route: cidr={}, metric={}, error={}", r.CIDR, metric, st.error());
      continue;
    }
    AppendAdded({prefix, metric});
  }
  return base::Ok();
}

namespace {

// One destination network in a SyncRoutes call: its peer in the trie and its system routes,
// before and after.
struct NetRoutes {
  // Empty when the network has no entry in the router on that side of the change.
  std::optional<std::string> peerBefore, peerAfter;
  std::vector<SystemRoute> before;  // entries of the added list, duplicates included
  std::vector<SystemRoute> after;   // one per metric, the prefix as first written

  static bool HasMetric(const std::vector<SystemRoute>& v, uint32_t metric) {
    return std::any_of(v.begin(), v.end(), [&](const SystemRoute& r) { return r.metric == metric; });
  }
  // Compares the metrics as sets, so a duplicate entry makes no difference. Both directions are
  // needed: 100 against 100 and 200 differs only when seen from the second list.
  bool MetricsDiffer() const {
    auto missing = [](const std::vector<SystemRoute>& a, const std::vector<SystemRoute>& b) {
      return std::any_of(a.begin(), a.end(), [&](const SystemRoute& r) { return !HasMetric(b, r.metric); });
    };
    return missing(before, after) || missing(after, before);
  }
};

}  // namespace

RouteChanges TUNSetup::SyncRoutes(const std::vector<ConfiguredRoute>& routes) {
  std::map<base::IPPrefix, NetRoutes> nets;
  for (const auto& r : routes) {
    auto p = base::IPPrefix::Parse(r.CIDR);
    // An unusable entry is passed over, not reported. A network named by no other entry then
    // counts as unwanted, and its existing routes are removed.
    if (!p || !p->Valid() || r.PeerID.empty()) continue;
    auto& n = nets[p->Masked()];
    n.peerAfter = r.PeerID;  // of a network listed twice, the later peer serves it
    const uint32_t metric = SystemRouteMetric(r.Metric);
    if (!NetRoutes::HasMetric(n.after, metric)) n.after.push_back({*p, metric});
  }
  for (const auto& e : deps_.router->ListRoutes()) {
    // The key is taken as the router gives it. It meets the masked keys above because SetupRoutes
    // and this method hand the router masked networks.
    if (e.CIDR) nets[*e.CIDR].peerBefore = e.PeerID;
  }
  for (const auto& r : *added_.load()) nets[r.prefix.Masked()].before.push_back(r);

  // Everything gained first: the trie entry of a network is replaced in one step, and a
  // system route of another metric is there before the old one goes.
  for (const auto& [net, n] : nets) {
    if (n.peerAfter && n.peerAfter != n.peerBefore) {
      if (auto st = deps_.router->AddRoute(net, *n.peerAfter); !st) {
        log_.Warnf("Failed to add route to router: cidr={}, peer_id={}, error={}", net.String(), *n.peerAfter,
                   st.error());
      }
      log_.Debugf("Route to peer: cidr={}, peer_id={}, was={}", net.String(), *n.peerAfter,
                  n.peerBefore.value_or("none"));
    }
    // If peer and network stay while the metric moves from 100 to 200, the route with 200 is added
    // here, the one with 100 goes in the second loop, and the network counts as changed.
    for (const auto& r : n.after) {
      if (!NetRoutes::HasMetric(n.before, r.metric)) AddSystemRoute(r.prefix, r.metric);
    }
  }
  RouteChanges out;
  for (const auto& [net, n] : nets) {
    for (const auto& r : n.before) {
      if (NetRoutes::HasMetric(n.after, r.metric)) continue;
      RemoveSystemRoute(r.prefix, r.metric);
      log_.Debugf("System route removed: cidr={}, metric={}", r.prefix.String(), r.metric);
    }
    if (n.peerBefore && !n.peerAfter) {
      if (auto st = deps_.router->RemoveRoute(net); !st) {
        log_.Warnf("Failed to remove route from router: cidr={}, error={}", net.String(), st.error());
      }
      log_.Debugf("Route to peer removed: cidr={}, peer_id={}", net.String(), *n.peerBefore);
    }
    // The tallies compare the earlier state with the wanted one, whatever the single calls
    // returned. A network is in the map because at least one side names it, so not had implies
    // has.
    const bool had = n.peerBefore || !n.before.empty();
    const bool has = n.peerAfter || !n.after.empty();
    if (!had) {
      ++out.added;
    } else if (!has) {
      ++out.removed;
    } else if (n.peerBefore != n.peerAfter || n.MetricsDiffer()) {
      ++out.changed;
    } else {
      ++out.unchanged;
    }
  }
  return out;
}

void TUNSetup::AddSystemRoute(const base::IPPrefix& prefix, uint32_t metric) {
  auto start = clock_.Now();
  if (auto st = deps_.tun->AddRoute(prefix, metric); !st) {
    log_.Warnf("Failed to add system route: cidr={}, metric={}, error={}", prefix.String(), metric, st.error());
  } else {
    // Recorded only after success. A route that failed is missing from the list, so the next
    // SyncRoutes finds the metric absent and tries again.
    AppendAdded({prefix, metric});
    log_.Debugf("System route added: cidr={}, metric={}", prefix.String(), metric);
  }
  if (auto total = clock_.Since(start); total > kSlowRoute) {
    log_.Warnf("addSystemRoute slow: cidr={}, metric={}, total={}", prefix.String(), metric,
               base::DurationText(total));
  }
}

void TUNSetup::RemoveSystemRoute(const base::IPPrefix& prefix, uint32_t metric) {
  if (auto st = deps_.tun->DelRoute(prefix, metric); !st) {
    // Kept in the list, so the stop tries it again.
    log_.Warnf("Failed to delete system route: cidr={}, error={}", prefix.String(), st.error());
    return;
  }
  // Takes out just the entry with this metric, as the network may have another route that stays.
  RemoveAdded({prefix, metric}, false);
}

void TUNSetup::CleanupRoutes() {
  if (!deps_.tun) return;
  std::shared_ptr<const std::vector<SystemRoute>> list;
  {
    base::MutexLock lk(added_mu_);
    // Swapping in an empty list gives this call sole charge of the old one, and a second call
    // finds nothing to do. The lock keeps the swap from falling between another writer's load and
    // store, which would bring the old entries back.
    list = added_.exchange(std::make_shared<const std::vector<SystemRoute>>());
  }
  // Newest first, without the lock, so slow deletes hold up no writer. Failures are logged and not
  // put back on the list.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (auto st = deps_.tun->DelRoute(it->prefix, it->metric); !st) {
      log_.Warnf("Failed to delete system route: cidr={}, error={}", it->prefix.String(), st.error());
    }
  }
}

base::Status TUNSetup::AddRoute(const base::IPPrefix& network, const std::string& peer_id, uint32_t metric) {
  if (!network.Valid()) return base::Fail("CIDR cannot be nil");
  if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
  // The router comes first: if it refuses, no system route is tried.
  if (auto st = deps_.router->AddRoute(network, peer_id); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to add route to router"));
  }
  auto prefix = base::IPPrefix::Parse(network.String());
  if (!prefix) {
    (void)deps_.router->RemoveRoute(network);
    return base::Fail(base::Wrap(prefix.error(), "failed to parse CIDR prefix"));
  }
  // The metric in use, not the 0 passed in, is what gets recorded, so a later delete names the
  // route as it was installed.
  uint32_t m = metric == 0 ? kDefaultRouteMetric : metric;
  if (auto st = deps_.tun->AddRoute(*prefix, m); !st) {
    log_.Warnf("Failed to add system route (app route still added): cidr={}, metric={}, error={}", prefix->String(),
               m, st.error());
    // Success even without the system route, since the router entry stands; the route is not
    // recorded as added.
    return base::Ok();
  }
  AppendAdded({*prefix, m});
  log_.Infof("Route added: cidr={}, peer_id={}, metric={}", prefix->String(), peer_id, m);
  return base::Ok();
}

base::Status TUNSetup::RemoveRoute(const base::IPPrefix& network) {
  if (!network.Valid()) return base::Fail("CIDR cannot be nil");
  // A router error is only logged, so the system route is still taken out.
  if (auto st = deps_.router->RemoveRoute(network); !st) {
    log_.Warnf("Failed to remove route from router: cidr={}, error={}", network.String(), st.error());
  }
  auto prefix = base::IPPrefix::Parse(network.String());
  if (!prefix) return base::Fail(base::Wrap(prefix.error(), "failed to parse CIDR prefix"));
  if (auto st = deps_.tun->DelRoute(*prefix, 0); !st) {
    log_.Warnf("Failed to remove system route: cidr={}, error={}", prefix->String(), st.error());
    // The entries stay on the added list, so CleanupRoutes tries them again.
    return base::Ok();
  }
  // The 0 is a placeholder here: with all set, entries of this prefix go whatever their metric.
  RemoveAdded({*prefix, 0}, true);
  log_.Infof("Route removed: cidr={}", prefix->String());
  return base::Ok();
}

}  // namespace vendral::tun
