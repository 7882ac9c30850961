#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"

namespace base {

const Error& ErrCanceled = Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {

// Lock order: a parent's `mu` → its new child's `mu` (WithCancel fills the child under both).
// Cancel lets go of `mu` before it cancels the children, runs the callbacks or tells the parent.
struct ContextState : std::enable_shared_from_this<ContextState> {
  Mutex mu;
  CondVar cv;
  // Written under `mu`, read without it: a hot path asks Done() for every packet, and a mutex
  // there costs more than the work it guards.
  std::atomic<bool> done{false};
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<TimePoint> deadline GUARDED_BY(mu);
  // Set by WithCancel before the child is in the parent's table, never changed after.
  std::weak_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::weak_ptr<ContextState>> children GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Callbacks taken out for running; their ids, so that unregistering can wait for them.
  std::vector<uint64_t> running GUARDED_BY(mu);
  std::thread::id runner GUARDED_BY(mu);

  void Cancel(const Error& reason) EXCLUDES(mu);
  void RemoveChild(uint64_t id) EXCLUDES(mu) {
    MutexLock lk(mu);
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
  void Arm(TimePoint when, std::weak_ptr<ContextState> s) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(s));
    // Started on first use; a process at its task limit tries again at the next deadline, and the
    // thread then fires every one that is due.
    if (!started_) started_ = StartDetachedThread("deadlines", [this] { Run(); });
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() = default;
  void Run() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      if (SteadyClock::now() < it->first) {
        const TimePoint next = it->first;  // a copy: the entry may go while this waits
        cv_.WaitUntil(mu_, next);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        mu_.Unlock();
        s->Cancel(ErrDeadlineExceeded);
        mu_.Lock();
      }
    }
  }
  Mutex mu_;  // let go while a context is cancelled: a leaf
  CondVar cv_;
  std::multimap<TimePoint, std::weak_ptr<ContextState>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;  // the process-lifetime service thread
};

void ContextState::Cancel(const Error& reason) {
  std::map<uint64_t, std::weak_ptr<ContextState>> kids;
  std::map<uint64_t, std::function<void()>> cbs;
  {
    MutexLock lk(mu);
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
    MutexLock lk(mu);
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
  {
    MutexLock lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0 && state_->runner != std::this_thread::get_id()) {
      while (std::find(state_->running.begin(), state_->running.end(), id_) != state_->running.end())
        state_->cv.Wait(state_->mu);
    }
  }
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
  MutexLock lk(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  MutexLock lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // The background context is never done.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lk(state_->mu);
  while (!state_->done.load()) state_->cv.Wait(state_->mu);
}

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyClock::now() + d); }

bool Context::WaitUntil(TimePoint t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  MutexLock lk(state_->mu);
  while (!state_->done.load()) {
    if (!state_->cv.WaitUntil(state_->mu, t)) return state_->done.load();
  }
  return true;
}

CancelRegistration Context::OnCancel(std::function<void()> f) const {
  if (!state_) return {};
  ReleasableLock lk(state_->mu);
  if (state_->done) {
    lk.Unlock();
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
    // The child's lock is free (nobody sees the child yet); it is taken so the analysis sees
    // its fields filled under it.
    MutexLock lk(p->mu);
    MutexLock child(s->mu);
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
  bool expired = false, arm = false;
  {
    MutexLock lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      if (!s->done) {
        expired = SteadyClock::now() >= deadline;
        arm = !expired;
      }
    }
  }
  if (expired) {
    s->Cancel(ErrDeadlineExceeded);
  } else if (arm) {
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
