// Test helper: a real event bus with one subscription to T, collecting what arrives.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"

namespace vendral::eventbus {

template <class T>
class Recorder {
 public:
  Recorder() : bus_(NewEventBus(base::Background(), 16)), sub_(*SubscribeTo<T>(*bus_)) {}

  std::shared_ptr<types::EventBus> Bus() const { return bus_; }

  // Every event received so far, oldest first. Emits queue synchronously, so what an emitter
  // emitted before this call is included.
  std::vector<T> Events() {
    base::MutexLock lk(mu_);
    std::optional<types::Event> ev;
    while (sub_->Out().TryRecv(ev) == base::ChanStatus::kOk) seen_.push_back(std::any_cast<T>(*ev));
    return seen_;
  }

 private:
  std::shared_ptr<types::EventBus> bus_;
  std::shared_ptr<types::Subscription> sub_;
  base::Mutex mu_;
  std::vector<T> seen_ GUARDED_BY(mu_);
};

}  // namespace vendral::eventbus
