#include "saascliRpc/frpc_manager.h"

namespace saascli {

void FRPCManager::SetExecutor(std::shared_ptr<FRPCExecutor> e) {
  std::lock_guard lk(mu_);
  executor_ = std::move(e);
}

void FRPCManager::stopAll() {
  std::shared_ptr<FRPCExecutor> e;
  {
    std::lock_guard lk(mu_);
    services_.clear();
    e = executor_;
  }
  if (e) e->StopAll();
}

base::Status FRPCManager::Apply(const std::vector<pb::FrpcConfig>& configs) {
  if (configs.empty()) {
    stopAll();
    return {};
  }
  {
    std::lock_guard lk(mu_);
    if (!executor_) return base::Fail("frpc 执行器未注入，无法下发隧道配置");
  }
  // Reconciling a non-empty list against the running tunnels comes with the tunnel helper's
  // configuration; until then the push is refused, not reported as applied.
  return base::Fail("applying a tunnel list is not supported yet");
}

size_t FRPCManager::ServiceCount() const {
  std::lock_guard lk(mu_);
  return services_.size();
}

}  // namespace saascli
