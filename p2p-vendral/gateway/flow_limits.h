// What the gateway's flows share for living on the readiness loops: a hold that armed calls and
// timers carry, so their owner's Close can wait for the ones already on their way, and the one
// line a second that tells of flows refused at a cap.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/mutex.h"
#include "p2p-vendral/gateway/packet.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"

namespace vendral::gateway {

// Every call an owner arms on a loop (or timer it sets) captures Get(); DropAndWait gives up the
// owner's own copy and returns once every other copy is gone. After it Get() is null, and the
// owner arms nothing more (its own closed flags say so).
class Holds {
 public:
  Holds()
      : token_(this, [this](void*) {
          base::MutexLock lk(mu_);
          gone_ = true;
          cv_.notify_all();
        }) {}
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;
  ~Holds() { DropAndWait(); }

  std::shared_ptr<void> Get() {
    base::MutexLock lk(mu_);
    return token_;
  }
  void DropAndWait() {
    std::shared_ptr<void> mine;
    {
      base::MutexLock lk(mu_);
      mine = std::move(token_);
    }
    mine.reset();
    base::MutexLock lk(mu_);
    while (!gone_) cv_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool gone_ GUARDED_BY(mu_) = false;
  std::shared_ptr<void> token_ GUARDED_BY(mu_);
};

// A member that floods new flows meets the cap with nearly every packet: one line a second, with
// the count since the line before.
inline void LogRefused(const logger::Logger& log, logger::Throttle& throttle, std::string_view what, const IPv4& src,
                       const IPv4& dst, std::string_view why) {
  if (const uint64_t n = throttle.Note())
    log.Warnf("Gateway {} flow refused: src={} dst={} reason={} refused={}", what, IPv4Text(src), IPv4Text(dst), why,
              n);
}

}  // namespace vendral::gateway
