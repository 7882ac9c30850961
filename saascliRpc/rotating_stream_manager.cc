#include "saascliRpc/rotating_stream_manager.h"

#include "saascliRpc/log.h"

namespace saascli {

RotatingStreamManager::RotatingStreamManager(Config cfg)
    : cfg_(std::move(cfg)),
      recvIdleTimeoutNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.recvIdleTimeout).count()) {}

void RotatingStreamManager::Start() {
  std::lock_guard lk(runMu_);
  running_.store(true);
}

void RotatingStreamManager::Stop() {
  std::lock_guard lk(runMu_);
  running_.store(false);
}

void RotatingStreamManager::Reconnect() {}
void RotatingStreamManager::CloseStream() {}
bool RotatingStreamManager::IsActive() const { return false; }
bool RotatingStreamManager::IsRunning() const { return running_.load(); }

void RotatingStreamManager::SetNetworkID(int64_t id) {
  int64_t old = networkID_.exchange(id);
  if (old != id) CliLogger().Infof("RotatingStreamManager networkID changed: {} -> {}", old, id);
}

void RotatingStreamManager::SetDeviceID(int64_t id) {
  int64_t old = deviceID_.exchange(id);
  if (old != id) CliLogger().Infof("RotatingStreamManager deviceID changed: {} -> {}", old, id);
}

void RotatingStreamManager::SetRecvIdleTimeout(base::Duration d) {
  recvIdleTimeoutNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

base::Duration RotatingStreamManager::GetRecvIdleTimeout() const {
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(recvIdleTimeoutNs_.load()));
}

void RotatingStreamManager::SetOutgoingContextProvider(OutgoingContextProvider p) {
  std::unique_lock lk(ctxProviderMu_);
  ctxProvider_ = std::move(p);
}

}  // namespace saascli
