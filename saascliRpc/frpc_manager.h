// The tunnel configuration manager: reconciles each pushed tunnel list with what the tunnel
// helper runs, through the executor that drives the helper. It records what it applied, not
// what runs: a tunnel the helper lost is applied again by the next push.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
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
  // Forgets every applied tunnel, then stops them all through the executor (outside the lock).
  void stopAll();
  // Starts new and changed tunnels, leaves unchanged running ones alone and stops those no
  // longer listed. Every entry is tried and every stale tunnel stopped; the first failure is
  // returned. A list with an invalid entry changes nothing.
  base::Status Apply(const std::vector<pb::FrpcConfig>& cfgs);

  size_t ServiceCount() const;
  // Online and total device counts of the current network, kept from device-count pushes.
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> sumCount{0};

 private:
  base::Status startEntry(const pb::FrpcConfig& cfg, const std::map<int64_t, bool>& running);
  base::Status stopTunnel(int64_t id);

  mutable base::Mutex mu_;
  std::map<int64_t, runningFRPC> services_;
  std::shared_ptr<FRPCExecutor> executor_;
};

}  // namespace saascli
