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

size_t FRPCManager::ServiceCount() const {
  std::lock_guard lk(mu_);
  return services_.size();
}

}  // namespace saascli
