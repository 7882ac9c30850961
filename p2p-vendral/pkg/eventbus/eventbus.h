// The in-process event bus of one controller. Events are the records of event/event.h carried
// in std::any and keyed by their type; every subscription has its own bounded queue.
//
//   auto bus = eventbus::NewEventBus(ctx, 100);
//   auto em = eventbus::EmitterFor<event::EvtPeerConnected>(*bus);
//   auto sub = eventbus::SubscribeTo<event::EvtPeerConnected, event::EvtPeerDisconnected>(*bus);
//   (*em)->Emit(event::EvtPeerConnected{id, clock.WallNow()});
//   while (auto ev = (*sub)->Out().Recv()) { if (auto* c = std::any_cast<event::EvtPeerConnected>(&*ev)) ... }
//
// Emitting is synchronous: the event is queued to each subscriber in turn, and an emit waits
// while a subscriber's queue is full ("Slow consumer ..." warnings after 0.5 s and 1 s). Closing
// the bus, or a subscription, wakes an emitter waiting on that queue, so a stop never hangs on
// an emit. Dropping the last reference to a subscription closes it.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/types/types.h"

namespace vendral::eventbus {

extern const base::Error& ErrBusClosed;      // "eventbus: bus is closed"
extern const base::Error& ErrEmitterClosed;  // "eventbus: emitter is closed"

// The event type that, as the only type given to Subscribe, stands for all event types.
struct WildcardSubscriptionType {};
inline const types::EventType WildcardSubscription = types::EventTypeOf<WildcardSubscriptionType>();

// The event type named by T; a pointer to a record names the record's own type.
template <class T>
types::EventType TypeOf() {
  return types::EventTypeOf<std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<T>>>>();
}

// The readable name of an event type ("vendral::event::EvtPeerConnected").
std::string TypeName(types::EventType t);

struct SubSettings {
  size_t bufferSize = 16;
  std::string name;
};
using SubscriptionOpt = std::function<void(SubSettings&)>;
SubscriptionOpt BufSize(size_t n);
SubscriptionOpt Name(std::string name);

struct EmitterSettings {
  bool makeStateful = false;
};
using EmitterOpt = std::function<void(EmitterSettings&)>;
// New subscribers of the type receive the last event emitted, if their queue has room.
EmitterOpt Stateful();

// Timing of the slow-consumer handling; tests shorten it and measure with a FakeClock.
struct Options {
  base::Clock* clock = &base::Clock::Real();  // measures how long an emit waited
  base::Duration slow_after = std::chrono::milliseconds(500);
  base::Duration block_after = std::chrono::seconds(1);  // real time
};

class BasicBus : public std::enable_shared_from_this<BasicBus> {
 public:
  static std::shared_ptr<BasicBus> NewBasicBus(Options opts = {});

  // `types`: {WildcardSubscription} for every type, else one queue for all listed types.
  base::Result<std::shared_ptr<types::Subscription>> Subscribe(const std::vector<types::EventType>& types,
                                                               const std::vector<SubscriptionOpt>& opts = {});
  base::Result<std::shared_ptr<types::Emitter>> Emitter(types::EventType type, const std::vector<EmitterOpt>& opts = {});
  // Every type that ever had a subscription or an emitter, in no defined order.
  std::vector<types::EventType> GetAllEventTypes();
  // Ends every subscription's queue and wakes waiting emitters; later calls do nothing.
  base::Status Close();

  // Emits currently waiting for room in a full queue.
  size_t WaitingEmits() const { return waiting_.load(); }

  struct Sink;
  struct Node;

  explicit BasicBus(Options opts);  // use NewBasicBus

 private:
  friend class BasicEmitter;
  friend class BasicSub;

  std::shared_ptr<Node> NodeFor(types::EventType t);
  void Deliver(const std::vector<std::shared_ptr<Sink>>& sinks, const types::Event& ev);
  void SendToSink(Sink& sink, const types::Event& ev);
  void CloseIfBusClosed(Sink& sink);

  const Options opts_;
  logger::Logger log_;
  mutable base::SharedMutex mu_;  // guards nodes_
  std::unordered_map<types::EventType, std::shared_ptr<Node>> nodes_ GUARDED_BY(mu_);
  std::shared_ptr<Node> wildcard_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> waiting_{0};
};

// The bus as the core's EventBus interface; subscription and emitter options are not offered.
class CompatBus : public types::EventBus {
 public:
  explicit CompatBus(std::shared_ptr<BasicBus> bus) : bus_(std::move(bus)) {}

  base::Status Close() override { return bus_->Close(); }
  base::Result<std::shared_ptr<types::Emitter>> Emitter(types::EventType type) override { return bus_->Emitter(type); }
  std::vector<types::EventType> GetAllEventTypes() override { return bus_->GetAllEventTypes(); }
  base::Result<std::shared_ptr<types::Subscription>> Subscribe(const std::vector<types::EventType>& types) override {
    return bus_->Subscribe(types);
  }

  BasicBus& Basic() { return *bus_; }

 private:
  std::shared_ptr<BasicBus> bus_;
};

// Neither argument changes anything: every subscription's queue holds 16 events.
std::shared_ptr<CompatBus> NewEventBus(const base::Context& ctx, int size);

// Typed shorthands.
template <class T>
base::Result<std::shared_ptr<types::Emitter>> EmitterFor(types::EventBus& bus) {
  return bus.Emitter(TypeOf<T>());
}
template <class... Ts>
base::Result<std::shared_ptr<types::Subscription>> SubscribeTo(types::EventBus& bus) {
  return bus.Subscribe({TypeOf<Ts>()...});
}

}  // namespace vendral::eventbus
