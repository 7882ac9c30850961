#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {

const Error& ErrCanceled = Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  // Written under `mu`, read without it: a hot path asks Done() for every packet, and a mutex
  // there costs more than the work it guards.
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  std::weak_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken out for running; their ids, so that unregistering can wait for them.
  std::vector<uint64_t> running;
  std::thread::id runner;
  bool timer_armed = false;

  void Cancel(const Error& reason);
  void RemoveChild(uint64_t id) {
    std::lock_guard lk(mu);
    children.erase(id);
  }
};

// One process-wide thread fires context deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *t;
  }
  void Arm(TimePoint when, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(s));
    // Started on first use; a process at its task limit tries again at the next deadline, and the
    // thread then fires every one that is due.
    if (!started_) started_ = StartDetachedThread("deadlines", [this] { Run(); });
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() = default;
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (SteadyClock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        lk.unlock();
        s->Cancel(ErrDeadlineExceeded);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;  // the process-lifetime service thread, under mu_
};

void ContextState::Cancel(const Error& reason) {
  std::map<uint64_t, std::weak_ptr<ContextState>> kids;
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    err = reason;
    kids.swap(children);
    cbs.swap(callbacks);
    for (auto& [id, f] : cbs) running.push_back(id);
    runner = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, w] : kids)
    if (auto k = w.lock()) k->Cancel(reason);
  for (auto& [id, f] : cbs) {
    f();
    std::lock_guard lk(mu);
    std::erase(running, id);
    cv.notify_all();
  }
  if (auto p = parent.lock()) p->RemoveChild(id_in_parent);
}

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return;
  }
  std::unique_lock lk(state_->mu);
  if (state_->callbacks.erase(id_) == 0 && state_->runner != std::this_thread::get_id()) {
    auto id = id_;
    state_->cv.wait(lk, [&] { return std::find(state_->running.begin(), state_->running.end(), id) == state_->running.end(); });
  }
  lk.unlock();
  state_.reset();
  id_ = 0;
}

void CancelRegistration::Detach() {
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // The background context is never done.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done.load(); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }

bool Context::WaitUntil(TimePoint t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> f) const {
  if (!state_) return {};
  std::unique_lock lk(state_->mu);
  if (state_->done) {
    lk.unlock();
    f();
    return {};
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return CancelRegistration(state_, id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (auto& p = parent.state_) {
    std::unique_lock lk(p->mu);
    s->deadline = p->deadline;
    if (p->done) {
      s->done = true;
      s->err = p->err;
    } else {
      s->parent = p;
      s->id_in_parent = p->next_id++;
      p->children.emplace(s->id_in_parent, s);
    }
  }
  std::weak_ptr<ContextState> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  bool expired = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      if (!s->done) {
        expired = SteadyClock::now() >= deadline;
        s->timer_armed = !expired;
      }
    }
  }
  if (expired) {
    s->Cancel(ErrDeadlineExceeded);
  } else if (s->timer_armed) {
    detail::DeadlineTimer::Get().Arm(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

const Context& Cancelled() {
  static const Context* done = [] {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    return new Context(ctx);  // never destroyed: a task still running at exit may use it
  }();
  return *done;
}

}  // namespace base
