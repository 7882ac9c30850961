/*
 * Brings the running tunnels in line with a pushed list: Apply checks and deduplicates the whole
 * list, takes one snapshot of what runs, starts entries through startEntry, then stops those no
 * longer listed through stopTunnel. The mutex guards the executor pointer and the record of
 * applied configurations, and is released before calls on the executor. Those calls use a copied
 * shared_ptr, which keeps the executor alive if SetExecutor swaps it meanwhile. An executor must
 * be set before a non-empty list can be applied.
 */
#include "saascliRpc/frpc_manager.h"

#include <google/protobuf/util/message_differencer.h>

#include "base/mutex.h"
#include "saascliRpc/frpc_certs.h"
#include "saascliRpc/instance_config.h"
#include "saascliRpc/log.h"

namespace saascli {

void FRPCManager::SetExecutor(std::shared_ptr<FRPCExecutor> e) {
  base::MutexLock lk(mu_);
  executor_ = std::move(e);
}

void FRPCManager::stopAll() {
  std::shared_ptr<FRPCExecutor> e;
  {
    base::MutexLock lk(mu_);
    services_.clear();
    e = executor_;
  }
  if (e) e->StopAll();
}

size_t FRPCManager::ServiceCount() const {
  base::MutexLock lk(mu_);
  return services_.size();
}

}  // namespace saascli

namespace saascli {

namespace {

base::Status checkEntry(const pb::FrpcConfig* cfg) {
  const char* bad = nullptr;
  if (cfg == nullptr) bad = "frpc config is nil";
  else if (cfg->tunnel_id() <= 0) bad = "invalid tunnel id";
  else if (cfg->proxies().empty()) bad = "frpc proxies are empty";
  if (bad == nullptr) return base::Ok();
  FrpcLogger().Errorf("{}", bad);
  return base::Fail(bad);
}

}  // namespace

base::Status FRPCManager::Apply(const std::vector<pb::FrpcConfig>& cfgs) {
  if (cfgs.empty()) {
    stopAll();
    return base::Ok();
  }
  std::shared_ptr<FRPCExecutor> exec;
  {
    base::MutexLock lk(mu_);
    exec = executor_;
  }
  if (!exec) return base::Fail("frpc 执行器未注入，无法下发隧道配置");

  // desiredFRPCConfigs: a later entry for a tunnel id takes the earlier one's place.
  std::vector<pb::FrpcConfig> ordered;
  std::map<int64_t, size_t> byTunnelID;
  // Entries for tunnels 7, 9 and 7 again give two slots: slot 0 holds the later configuration of
  // 7, slot 1 holds 9. A replaced entry must still pass the check, and nothing has been started
  // yet when a check fails.
  for (const auto& c : cfgs) {
    if (auto st = checkEntry(&c); !st) return st;
    if (auto it = byTunnelID.find(c.tunnel_id()); it != byTunnelID.end()) {
      ordered[it->second] = c;
    } else {
      byTunnelID.emplace(c.tunnel_id(), ordered.size());
      ordered.push_back(c);
    }
  }

  auto running = exec->RunningTunnels();
  if (!running) return base::Fail(running.error());

  std::vector<int64_t> stale;
  {
    base::MutexLock lk(mu_);
    for (const auto& [id, svc] : services_)
      if (!byTunnelID.contains(id)) stale.push_back(id);  // the map keeps them ascending
  }

  // One failing entry must not keep the later ones down nor the withdrawn ones running.
  base::Status first = base::Ok();
  for (const auto& c : ordered)
    if (auto st = startEntry(c, *running); !st && first) first = st;
  for (int64_t id : stale)
    if (auto st = stopTunnel(id); !st && first) first = st;
  return first;
}

base::Status FRPCManager::startEntry(const pb::FrpcConfig& cfg, const std::map<int64_t, bool>& running) {
  if (auto st = checkEntry(&cfg); !st) return st;
  const int64_t id = cfg.tunnel_id();
  std::shared_ptr<FRPCExecutor> exec;
  bool same = false;
  {
    base::MutexLock lk(mu_);
    exec = executor_;
    auto it = services_.find(id);
    same = it != services_.end() && google::protobuf::util::MessageDifferencer::Equals(it->second.cfg, cfg);
  }
  // An equal configuration alone is not enough: if tunnel 7 is recorded but the snapshot lacks it
  // or maps it to false, it is applied again.
  if (auto r = running.find(id); same && r != running.end() && r->second) {
    FrpcLogger().Infof("frpc config unchanged, skip restart, tunnel_id={}", id);
    return base::Ok();
  }
  auto inst = toFRPCInstanceConfig(cfg);
  if (!inst) return base::Fail(inst.error());
  auto prepared = prepareFRPCInstanceConfig(id, *inst);
  if (!prepared) return base::Fail(prepared.error());
  if (!exec) return base::Fail("frpc 执行器未注入，无法下发隧道配置");
  if (auto st = exec->ApplyTunnel(id, *prepared); !st) return st;
  {
    // Recorded only once the executor has accepted it, so a new tunnel that failed stays out of
    // services_ and is not mistaken for an unchanged one on the next push.
    base::MutexLock lk(mu_);
    services_[id] = runningFRPC{cfg};
  }
  for (const auto& line : Describe(*prepared)) FrpcLogger().Infof("apply frpc config: {}", line);
  return base::Ok();
}

base::Status FRPCManager::stopTunnel(int64_t id) {
  if (id <= 0) {
    FrpcLogger().Errorf("invalid tunnel id");
    return base::Fail("invalid tunnel id");
  }
  std::shared_ptr<FRPCExecutor> exec;
  {
    base::MutexLock lk(mu_);
    // Erasing an id that is not recorded does nothing, and the executor's StopTunnel reports no
    // result, so only a non-positive id makes this method fail.
    services_.erase(id);
    exec = executor_;
  }
  if (exec) exec->StopTunnel(id);
  return base::Ok();
}

}  // namespace saascli
