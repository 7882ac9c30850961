// The tunnel configuration manager: what the client keeps of the pushed tunnel list and the
// executor that runs tunnels through the tunnel helper. Reconciling a pushed list (Apply) is
// added with the push handling; the client needs the rest to install an executor and to stop
// every tunnel when it closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "saascliRpc/proto.h"

namespace saascli {

struct InstanceConfig;  // the tunnel helper's configuration of one tunnel

class FRPCExecutor {
 public:
  virtual ~FRPCExecutor() = default;
  virtual base::Status ApplyTunnel(int64_t tunnelId, const InstanceConfig& cfg) = 0;
  virtual base::Result<std::map<int64_t, bool>> RunningTunnels() = 0;
  virtual void StopAll() = 0;
  virtual void StopTunnel(int64_t tunnelId) = 0;
};

struct runningFRPC {
  pb::FrpcConfig cfg;  // a private copy of what was applied
};

class FRPCManager {
 public:
  void SetExecutor(std::shared_ptr<FRPCExecutor> e);
  // Brings the running tunnels in line with a pushed list: an empty list stops them all.
  base::Status Apply(const std::vector<pb::FrpcConfig>& configs);
  // Forgets every applied tunnel, then stops them all through the executor (outside the lock).
  void stopAll();

  size_t ServiceCount() const;
  // Online and total device counts of the current network, kept from device-count pushes.
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> sumCount{0};

 private:
  mutable std::mutex mu_;
  std::map<int64_t, runningFRPC> services_;
  std::shared_ptr<FRPCExecutor> executor_;
};

}  // namespace saascli
