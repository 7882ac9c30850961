#include "p2p-vendral/pkg/eventbus/eventbus.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "base/mutex.h"
#include "base/text.h"

namespace vendral::eventbus {

const base::Error& ErrBusClosed = base::Sentinel("eventbus: bus is closed");
const base::Error& ErrEmitterClosed = base::Sentinel("eventbus: emitter is closed");

struct BasicBus::Sink {
  Sink(size_t cap, std::string n) : ch(cap), name(std::move(n)) {}
  base::Chan<types::Event> ch;
  std::string name;
  std::atomic<bool> closed{false};
  // The bus and the subscription may both close a sink; its queue is closed once.
  void CloseOnce() {
    if (!closed.exchange(true)) ch.Close();
  }
};

struct BasicBus::Node {
  base::SharedMutex mu;
  std::vector<std::shared_ptr<Sink>> sinks GUARDED_BY(mu);  // in subscription order
  std::atomic<bool> stateful{false};  // read by emits without the lock
  bool hasEmitted GUARDED_BY(mu) = false;
  types::Event last GUARDED_BY(mu);
};

std::string TypeName(types::EventType t) {
  int status = 0;
  char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && s ? s : t.name();
  std::free(s);
  return out;
}

SubscriptionOpt BufSize(size_t n) {
  return [n](SubSettings& s) { s.bufferSize = n; };
}
SubscriptionOpt Name(std::string name) {
  return [name = std::move(name)](SubSettings& s) { s.name = name; };
}
EmitterOpt Stateful() {
  return [](EmitterSettings& s) { s.makeStateful = true; };
}

class BasicSub : public types::Subscription {
 public:
  BasicSub(std::shared_ptr<BasicBus::Sink> sink, std::vector<std::shared_ptr<BasicBus::Node>> nodes,
           std::vector<types::EventType> types, bool wildcard)
      : sink_(std::move(sink)), nodes_(std::move(nodes)), types_(std::move(types)), wildcard_(wildcard) {}
  // A subscription nobody holds any more cannot be read: close it so that no emitter waits on it.
  ~BasicSub() override { (void)Close(); }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    sink_->CloseOnce();
    // Nodes are never removed from the bus, so the ones found at subscription time are current.
    for (const auto& n : nodes_) {
      base::MutexLock lk(n->mu);
      auto it = std::find(n->sinks.begin(), n->sinks.end(), sink_);
      if (it != n->sinks.end()) n->sinks.erase(it);
    }
    return base::Ok();
  }
  std::string Name() override { return sink_->name; }
  base::Chan<types::Event> Out() override { return sink_->ch; }

  const std::vector<types::EventType>& Types() const { return types_; }
  bool Wildcard() const { return wildcard_; }

 private:
  std::shared_ptr<BasicBus::Sink> sink_;
  std::vector<std::shared_ptr<BasicBus::Node>> nodes_;  // the wildcard node for a wildcard subscription
  std::vector<types::EventType> types_;                 // empty for a wildcard subscription
  bool wildcard_;
  std::atomic<bool> closed_{false};
};

class BasicEmitter : public types::Emitter {
 public:
  BasicEmitter(std::shared_ptr<BasicBus> bus, types::EventType type, std::shared_ptr<BasicBus::Node> node)
      : bus_(std::move(bus)), type_(type), node_(std::move(node)) {}

  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }

  base::Status Emit(types::Event ev) override {
    if (closed_) return base::Fail(ErrEmitterClosed);
    if (bus_->closed_) return base::Fail(ErrBusClosed);
    if (std::type_index(ev.type()) != type_) {
      // A caller's programming error: refused and reported rather than ending the process.
      auto err = base::Errorf("eventbus: emit type mismatch: expected {}, got {}", TypeName(type_),
                              TypeName(ev.type()));
      bus_->log_.Errorf("{}", err.Message());
      return base::Fail(std::move(err));
    }
    std::vector<std::shared_ptr<BasicBus::Sink>> sinks;
    {
      base::ReaderMutexLock lk(node_->mu);
      sinks = node_->sinks;
    }
    bus_->Deliver(sinks, ev);
    if (node_->stateful) {
      base::MutexLock lk(node_->mu);
      node_->last = ev;
      node_->hasEmitted = true;
    }
    {
      base::ReaderMutexLock lk(bus_->wildcard_->mu);
      sinks = bus_->wildcard_->sinks;
    }
    bus_->Deliver(sinks, ev);
    return base::Ok();
  }

 private:
  std::shared_ptr<BasicBus> bus_;
  types::EventType type_;
  std::shared_ptr<BasicBus::Node> node_;
  std::atomic<bool> closed_{false};
};

BasicBus::BasicBus(Options opts)
    : opts_(opts), log_(logger::NewLogger("eventbus")), wildcard_(std::make_shared<Node>()) {}

std::shared_ptr<BasicBus> BasicBus::NewBasicBus(Options opts) { return std::make_shared<BasicBus>(opts); }

std::shared_ptr<CompatBus> NewEventBus(const base::Context&, int) {
  return std::make_shared<CompatBus>(BasicBus::NewBasicBus());
}

std::shared_ptr<BasicBus::Node> BasicBus::NodeFor(types::EventType t) {
  base::MutexLock lk(mu_);
  auto& n = nodes_[t];
  if (!n) n = std::make_shared<Node>();
  return n;
}

base::Result<std::shared_ptr<types::Subscription>> BasicBus::Subscribe(const std::vector<types::EventType>& types,
                                                                       const std::vector<SubscriptionOpt>& opts) {
  if (closed_) return base::Fail(ErrBusClosed);
  SubSettings s;
  for (const auto& o : opts) o(s);
  auto sink = std::make_shared<Sink>(s.bufferSize, s.name);

  if (types.size() == 1 && types[0] == WildcardSubscription) {
    {
      base::MutexLock lk(wildcard_->mu);
      wildcard_->sinks.push_back(sink);
    }
    CloseIfBusClosed(*sink);
    return std::make_shared<BasicSub>(sink, std::vector<std::shared_ptr<Node>>{wildcard_},
                                      std::vector<types::EventType>{}, true);
  }
  std::vector<std::shared_ptr<Node>> nodes;
  for (const auto& t : types) {
    auto n = NodeFor(t);  // the bus lock is released before the node's is taken
    base::MutexLock lk(n->mu);
    n->sinks.push_back(sink);
    // A new subscriber of a stateful type learns the last event, if its queue has room.
    if (n->stateful && n->hasEmitted) (void)sink->ch.TrySend(n->last);
    nodes.push_back(std::move(n));
  }
  CloseIfBusClosed(*sink);
  return std::make_shared<BasicSub>(sink, std::move(nodes), types, false);
}

base::Result<std::shared_ptr<types::Emitter>> BasicBus::Emitter(types::EventType type,
                                                               const std::vector<EmitterOpt>& opts) {
  if (closed_) return base::Fail(ErrBusClosed);
  EmitterSettings s;
  for (const auto& o : opts) o(s);
  std::shared_ptr<Node> n;
  {
    base::MutexLock lk(mu_);
    auto& slot = nodes_[type];
    if (!slot) slot = std::make_shared<Node>();
    n = slot;
  }
  if (s.makeStateful) n->stateful = true;
  return std::make_shared<BasicEmitter>(shared_from_this(), type, std::move(n));
}

// A Close that ran between the closed check of Subscribe and the sink's registration missed
// the sink: close it here, or its reader (and any emitter) would wait for good. Close sets the
// flag before it takes any node lock, so one of the two always sees the other.
void BasicBus::CloseIfBusClosed(Sink& sink) {
  if (closed_) sink.CloseOnce();
}

std::vector<types::EventType> BasicBus::GetAllEventTypes() {
  base::ReaderMutexLock lk(mu_);
  std::vector<types::EventType> out;
  out.reserve(nodes_.size());
  for (const auto& [t, n] : nodes_) out.push_back(t);
  return out;
}

base::Status BasicBus::Close() {
  if (closed_.exchange(true)) return base::Ok();
  // Every sink is marked closed before any queue is: closing a queue wakes an emitter blocked
  // on it, and that emitter must find the rest of the bus already closed, not deliver on.
  std::vector<std::shared_ptr<Sink>> to_close;
  {
    base::MutexLock lk(mu_);
    auto mark_all = [&](Node& n) {
      base::MutexLock nl(n.mu);
      for (auto& s : n.sinks)
        if (!s->closed.exchange(true)) to_close.push_back(s);
      n.sinks.clear();
    };
    for (auto& [t, n] : nodes_) mark_all(*n);
    mark_all(*wildcard_);
  }
  for (auto& s : to_close) s->ch.Close();
  log_.Info("EventBus closed");
  return base::Ok();
}

void BasicBus::Deliver(const std::vector<std::shared_ptr<Sink>>& sinks, const types::Event& ev) {
  for (const auto& s : sinks) {
    if (!s->closed) SendToSink(*s, ev);
  }
}

void BasicBus::SendToSink(Sink& sink, const types::Event& ev) {
  auto st = sink.ch.TrySend(ev);
  if (st != base::ChanStatus::kFull) return;  // queued, or the queue was closed meanwhile
  const base::TimePoint start = opts_.clock->Now();
  waiting_++;
  st = sink.ch.SendFor(ev, opts_.block_after);
  if (st == base::ChanStatus::kOk) {
    const base::Duration delay = opts_.clock->Now() - start;
    if (delay > opts_.slow_after)
      log_.Warnf("Slow consumer detected: subscription={}, delay={}", sink.name, base::DurationText(delay));
  } else if (st == base::ChanStatus::kTimeout) {
    log_.Warnf("Slow consumer blocking: subscription={}", sink.name);
    // Waits for room without limit; closing the subscription or the bus ends the wait.
    (void)sink.ch.Send(ev);
  }
  waiting_--;
}

}  // namespace vendral::eventbus
