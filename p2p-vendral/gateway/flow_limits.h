// What the gateway's flows share for living on the readiness loops: a hold that armed calls and
// timers carry, so their owner's Close can wait for the ones already on their way, and the one
// line a second that tells of flows refused at a cap.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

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
          std::lock_guard lk(mu_);
          gone_ = true;
          cv_.notify_all();
        }) {}
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;
  ~Holds() { DropAndWait(); }

  std::shared_ptr<void> Get() {
    std::lock_guard lk(mu_);
    return token_;
  }
  void DropAndWait() {
    std::shared_ptr<void> mine;
    {
      std::lock_guard lk(mu_);
      mine = std::move(token_);
    }
    mine.reset();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gone_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::shared_ptr<void> token_;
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
