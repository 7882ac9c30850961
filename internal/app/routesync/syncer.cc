#include "internal/app/routesync/syncer.h"

#include "base/mutex.h"
#include "pkg/log.h"

namespace pellora::routesync {

Syncer::Syncer(std::function<DaemonRef()> get_daemon, std::function<CloudView()> get_cloud)
    : get_daemon_(std::move(get_daemon)),
      get_cloud_(std::move(get_cloud)),
      snapshot_(std::make_shared<const Snapshot>()) {}

void Syncer::Reset() {
  base::MutexLock lk(mu_);
  snapshot_ = std::make_shared<const Snapshot>();
  ++generation_;
}

base::Status Syncer::Tick() {
  auto& log = pkg::AppLog();
  const CloudView cloud = get_cloud_ ? get_cloud_() : CloudView{};
  const DaemonRef d = get_daemon_ ? get_daemon_() : DaemonRef{};
  log.Debugf("debug-vendral-call-order: routesync Tick enter clientNil={} daemonNil={} handle={}", !cloud.client,
             d.client == nullptr, d.handle);
  if (!cloud.client || !cloud.network || !cloud.fetch) {
    log.Warnf("debug-vendral-call-order: routesync skip clientNil={} curNil={}", !cloud.client, !cloud.network);
    return base::Ok();
  }
  if (d.client == nullptr || d.handle == 0) {
    log.Warnf("routesync: daemon nil");
    return base::Ok();
  }

  auto fetched = cloud.fetch();
  if (!fetched) {
    log.Errorf("debug-vendral-call-order: RefreshNetworkConfig err={}", fetched.error());
    if (fetched.error().Message().find("member not online") != std::string::npos) return base::Ok();
    return base::Fail(base::Wrap(fetched.error(), "routesync"));
  }
  if (!*fetched) {
    log.Warnf("debug-vendral-call-order: RefreshNetworkConfig resp nil");
    return base::Ok();
  }
  const auto& resp = **fetched;
  log.Debugf("debug-vendral-call-order: network map members={} routes={} relays={}", resp.members().size(),
             resp.routes().size(), resp.relays().size());
  std::vector<peerRoute> next = normalizeResponse(resp);
  log.Debugf("debug-vendral-call-order: normalized peer routes={}", next.size());
  std::vector<std::string> relays = relayAddrs(resp.relays());

  base::MutexLock tick(tick_mu_);
  std::shared_ptr<const Snapshot> old;
  uint64_t generation;
  {
    base::MutexLock lk(mu_);
    old = snapshot_;
    generation = generation_;
  }
  tick_generation_ = generation;

  auto held = std::make_shared<Snapshot>();
  const Diff diff = diffRoutes(old->peers, next);
  if (diff.Empty()) {
    held->peers = std::move(next);
  } else {
    log.Infof("routesync: +{} -{} ~{}", diff.added.size(), diff.removed.size(), diff.changed.size());
    if (old->peers.empty()) {
      // A failed batch leaves nothing held, so the next tick sends the whole batch again.
      if (syncBatch(d, next)) held->peers = std::move(next);
    } else {
      held->peers = applyChanges(d, diff, old->peers);
    }
  }

  // The relay list is pushed when it differs from what the daemon stored. The daemon stores
  // it even when it then answers a failure (an unreachable relay), so only a daemon that was
  // not reached gets it again on the next tick.
  held->relays = old->relays;
  if (!relays.empty() && relays != old->relays && !abandoned()) {
    auto st = d.client->SetRelayList(d.handle, relays);
    if (!st) log.Errorf("routesync: SetRelayList err: {}", st.error());
    if (st || !d.client->Unreached(st.error())) held->relays = std::move(relays);
  }

  base::MutexLock lk(mu_);
  if (generation == generation_) snapshot_ = std::move(held);
  return base::Ok();
}

std::vector<peerRoute> Syncer::applyChanges(const DaemonRef& d, const Diff& diff, const std::vector<peerRoute>& old_list) {
  auto& log = pkg::AppLog();
  // What the daemon holds: the old entries, each replaced only by a change it took.
  std::map<std::string, peerRoute> held;
  for (const auto& p : old_list) held.emplace(p.StableID, p);

  // Every deletion goes before every push: a node ID can pass from one identity to another in
  // one map (a device joined again under a new identity), and deleting it for the old identity
  // after the new one pushed its routes took those away for good (found by fuzzing).
  for (const auto& p : diff.removed) {
    log.Infof("routesync: del {}", p.P2PID);
    if (deletePeer(d, p.P2PID)) held.erase(p.StableID);
  }
  std::vector<bool> cleared(diff.changed.size());
  for (size_t i = 0; i < diff.changed.size(); ++i) {
    const auto& [before, after] = diff.changed[i];
    log.Infof("routesync: upd {}", after.P2PID);
    // A peer that now has another node ID leaves the old ID's routes behind unless they go too.
    const bool sameID = before.P2PID == after.P2PID;
    bool ok = sameID || deletePeer(d, before.P2PID);
    // A peer that keeps its node ID has its route set replaced by the push alone: deleted first,
    // it lost every route for a moment (its traffic left by the default route) and its sessions
    // with it. Only a peer left with nothing to push is deleted.
    const bool replaced = sameID && !routeInputs(after).empty();
    cleared[i] = (replaced || deletePeer(d, after.P2PID)) && ok;
  }
  for (const auto& p : diff.added) {
    log.Infof("routesync: add {}", p.P2PID);
    if (syncOne(d, p)) held.emplace(p.StableID, p);
  }
  for (size_t i = 0; i < diff.changed.size(); ++i) {
    const auto& after = diff.changed[i].second;
    if (syncOne(d, after) && cleared[i]) held.insert_or_assign(after.StableID, after);
  }

  std::vector<peerRoute> out;
  out.reserve(held.size());
  for (auto& [id, p] : held) out.push_back(std::move(p));
  return out;
}

bool Syncer::abandoned() {
  base::MutexLock lk(mu_);
  return generation_ != tick_generation_;
}

bool Syncer::deletePeer(const DaemonRef& d, const std::string& p2p_id) {
  // Nothing is ever pushed under an empty ID.
  if (p2p_id.empty()) return true;
  if (abandoned()) return false;
  auto st = d.client->DeletePeerRoutes(d.handle, p2p_id);
  if (!st) pkg::AppLog().Errorf("routesync: DeletePeerRoutes {} err: {}", p2p_id, st.error());
  return st.has_value();
}

bool Syncer::syncOne(const DaemonRef& d, const peerRoute& p) {
  auto& log = pkg::AppLog();
  if (p.P2PID.empty()) {
    log.Warnf("debug-vendral-call-order: syncOne skip empty P2PId, stableID={} name={} addrs={} routes={}", p.StableID,
              p.Name, p.Addrs.size(), p.Routes.size());
    return true;
  }
  auto routes = routeInputs(p);
  if (routes.empty()) {
    log.Warnf("debug-vendral-call-order: syncOne skip empty routes peer={} stableID={} (可能为离线成员或无 IP)", p.P2PID,
              p.StableID);
    return true;
  }
  if (abandoned()) return false;
  log.Debugf("debug-vendral-call-order: syncOne peer={} routes={}", p.P2PID, routes.size());
  auto st = d.client->SetPeerRoutes(d.handle, p.P2PID, routes);
  if (!st) log.Errorf("routesync: SetPeerRoutes {} err: {}", p.P2PID, st.error());
  return st.has_value();
}

bool Syncer::syncBatch(const DaemonRef& d, const std::vector<peerRoute>& entries) {
  auto& log = pkg::AppLog();
  std::map<std::string, std::vector<RouteInput>> peers;
  size_t skipped = 0;
  for (const auto& p : entries) {
    auto routes = p.P2PID.empty() ? std::vector<RouteInput>{} : routeInputs(p);
    if (routes.empty()) {
      ++skipped;
      continue;
    }
    peers.insert_or_assign(p.P2PID, std::move(routes));
  }
  if (skipped > 0) log.Warnf("debug-vendral-call-order: syncBatch skipped {} peers (空 P2PId 或无路由)", skipped);
  if (peers.empty()) {
    log.Warnf("debug-vendral-call-order: syncBatch no peers to sync");
    return true;
  }
  log.Debugf("debug-vendral-call-order: syncBatch peers={}", peers.size());
  auto st = d.client->SetBatchPeerRoutes(d.handle, peers);
  if (!st) log.Errorf("routesync: SetBatchPeerRoutes err: {}", st.error());
  return st.has_value();
}

}  // namespace pellora::routesync
