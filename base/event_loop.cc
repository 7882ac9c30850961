/*
 * Runs one thread that sleeps in epoll_wait and hands out readiness events, deadlines and timers.
 * Callers add entries to tables guarded by mu_, and the thread looks them up by the id carried in
 * each epoll event. User callbacks run with mu_ released, so they can call back into the loop. An
 * eventfd interrupts the sleep when an earlier time is added or the loop is to stop. WatchRead,
 * Register and At refuse until Start has succeeded and again once Stop has begun.
 */
#include "base/event_loop.h"

#include "base/sync.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

namespace base {

Status EventLoop::Start() {
  MutexLock lk(mu_);
  if (running_) return Fail("event loop is already running");
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(Wrap(FromErrno(errno), "epoll_create1"));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(ep);
    return Fail(Wrap(FromErrno(e), "eventfd"));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int e = errno;
    ::close(wake);
    ::close(ep);
    return Fail(Wrap(FromErrno(e), "epoll_ctl"));
  }
  ep_ = ep;
  wake_ = wake;
  stopping_ = false;
  running_ = true;
  // Run waits for mu_ (held here) before it looks at the loop's state.
  auto t = StartThread("event-loop", [this] { Run(); });
  if (!t) {
    running_ = false;
    ep_ = wake_ = -1;
    ::close(wake);
    ::close(ep);
    return Fail(t.error());
  }
  thread_ = std::move(*t);
  return Ok();
}

void EventLoop::Stop() {
  {
    MutexLock lk(mu_);
    if (!running_ || stopping_) return;
    // Set before the wake-up is written, so the woken thread sees it. The eventfd keeps its count,
    // so a write that lands just before epoll_wait still ends that wait at once.
    stopping_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Joined without mu_: Run needs the mutex to read stopping_, and holding it here would deadlock.
  thread_.join();
  // The ids are copied because End takes mu_ itself and erases from watches_, which would break an
  // iteration over the map.
  std::vector<uint64_t> open;
  {
    MutexLock lk(mu_);
    for (const auto& [id, w] : watches_) open.push_back(id);
  }
  for (uint64_t id : open) End(id, Fail(ErrCanceled));
  // Parked readers are owed their call: they find the loop gone when they come back.
  std::vector<std::function<void()>> owed;
  {
    MutexLock lk(mu_);
    for (auto& [id, d] : on_demand_)
      if (d.once) owed.push_back(std::move(d.once));
    timers_.clear();
    timer_at_.clear();
  }
  for (auto& fn : owed) fn();
  MutexLock lk(mu_);
  ::close(wake_);
  ::close(ep_);
  wake_ = ep_ = -1;
  running_ = false;
}

Status EventLoop::WatchRead(int fd, TimePoint deadline, OnReadable on_readable, OnEnd on_end) {
  MutexLock lk(mu_);
  if (!running_ || stopping_) return Fail(ErrClosed);
  // Ids are not reused, unlike descriptor numbers, so an event left over from an ended watch
  // cannot reach a newer one on the same descriptor.
  const uint64_t id = next_id_++;
  auto w = std::make_shared<Watch>(Watch{fd, std::move(on_readable), std::move(on_end), {}, false});
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  // The descriptor may become ready before the entry is in watches_. Run looks the id up under
  // mu_, which is held until this returns, so it finds the entry.
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Wrap(FromErrno(errno), "epoll_ctl"));
  if (deadline != kNoDeadline) {
    w->due = deadlines_.emplace(deadline, id);
    w->has_due = true;
  }
  watches_.emplace(id, std::move(w));
  // The loop may be asleep until a later deadline than this one.
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return Ok();
}

size_t EventLoop::Watching() const {
  MutexLock lk(mu_);
  return watches_.size();
}

// Whoever erases the entry is the one that calls on_end, and a later call for the same id returns
// early. This settles a handler's end and a passed deadline falling in the same round.
void EventLoop::End(uint64_t id, Status why) {
  std::shared_ptr<Watch> w;
  {
    MutexLock lk(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    w = std::move(it->second);
    watches_.erase(it);
    // The iterator `due` is meaningful only with has_due set; a watch without a deadline has no
    // entry to erase.
    if (w->has_due) deadlines_.erase(w->due);
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, w->fd, nullptr);
  }
  if (w->on_end) w->on_end(std::move(why));
}

Result<uint64_t> EventLoop::Register(int fd) {
  MutexLock lk(mu_);
  if (!running_ || stopping_) return Fail(ErrClosed);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // nothing until armed (a hang-up is reported once, then not again)
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Wrap(FromErrno(errno), "epoll_ctl"));
  on_demand_.emplace(id, OnDemand{fd, nullptr});
  return id;
}

Status EventLoop::Arm(uint64_t id, std::function<void()>&& once) { return ArmFor(id, true, false, std::move(once)); }

Status EventLoop::ArmFor(uint64_t id, bool read, bool write, std::function<void()>&& once) {
  MutexLock lk(mu_);
  auto it = on_demand_.find(id);
  if (it == on_demand_.end() || stopping_) return Fail(ErrClosed);
  // Fire needs mu_ to take the call, so it cannot see the entry between this store and the
  // epoll_ctl below.
  it->second.once = std::move(once);
  epoll_event ev{};
  ev.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u) | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) {
    const int e = errno;
    // Handed back so that a failed arm leaves the call with the caller, as the early return above
    // does.
    once = std::move(it->second.once);
    it->second.once = nullptr;
    return Fail(Wrap(FromErrno(e), "epoll_ctl"));
  }
  return Ok();
}

// Competes with Fire for `once` under mu_, so only one of them gets it: if Fire was first, this
// returns an empty function; if this was first, Fire finds no entry.
std::function<void()> EventLoop::Unregister(uint64_t id) {
  MutexLock lk(mu_);
  auto it = on_demand_.find(id);
  if (it == on_demand_.end()) return nullptr;
  (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  auto owed = std::move(it->second.once);
  on_demand_.erase(it);
  return owed;
}

void EventLoop::Fire(uint64_t id) {
  std::function<void()> fn;
  {
    MutexLock lk(mu_);
    auto it = on_demand_.find(id);
    if (it == on_demand_.end()) return;
    fn = std::move(it->second.once);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly. That
    // happens before fn runs, because fn may arm the same id again.
    it->second.once = nullptr;
  }
  if (fn) fn();
}

uint64_t EventLoop::At(TimePoint when, std::function<void()> fn) {
  MutexLock lk(mu_);
  if (!running_ || stopping_) return 0;
  const uint64_t id = next_id_++;
  // Worked out before the insertion. With a timer due in 50 ms, one due in 20 ms needs a wake-up,
  // but one due in 80 ms does not, as the loop computes its timeout afresh each round.
  const bool first = timers_.empty() || when < timers_.begin()->first;
  timer_at_.emplace(id, timers_.emplace(when, std::make_pair(id, std::move(fn))));
  if (first && running_) {
    // The loop may be asleep until a later time than this one.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return id;
}

bool EventLoop::Cancel(uint64_t timer) {
  MutexLock lk(mu_);
  auto it = timer_at_.find(timer);
  if (it == timer_at_.end()) return false;
  timers_.erase(it->second);
  timer_at_.erase(it);
  return true;
}

// Takes one timer at a time and looks at the map again after each, so a callback may add or cancel
// timers. The entry leaves both maps before fn runs, which is why Cancel then returns false.
void EventLoop::RunTimers() {
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lk(mu_);
      if (timers_.empty() || timers_.begin()->first > SteadyClock::now()) return;
      auto it = timers_.begin();
      fn = std::move(it->second.second);
      timer_at_.erase(it->second.first);
      timers_.erase(it);
    }
    fn();
  }
}

EventLoop& EventLoop::Shared(size_t key) {
  static std::vector<EventLoop*>* loops = [] {
    // 20 hardware threads give 2 loops and 64 give 4. The lower bound also covers
    // hardware_concurrency returning 0 when the count is unknown.
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 8, 1, 4);
    auto* v = new std::vector<EventLoop*>();  // never destroyed: users park on them until exit
    for (size_t i = 0; i < n; ++i) v->push_back(new EventLoop());
    return v;
  }();
  EventLoop& l = *(*loops)[key % loops->size()];
  {
    MutexLock lk(l.mu_);
    if (l.running_) return l;
  }
  // Not started yet, or its start failed (no descriptor left for epoll, say): tried again here,
  // and until it runs its users fall back (Register and At refuse).
  static Mutex start_mu;
  // Makes starters take turns. One that waited while another succeeded gets a refusal from Start,
  // which changes nothing.
  MutexLock lk(start_mu);
  (void)l.Start();
  return l;
}

int EventLoop::NextTimeoutMs() {
  MutexLock lk(mu_);
  if (deadlines_.empty() && timers_.empty()) return -1;
  TimePoint next = TimePoint::max();
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
  const auto left = next - SteadyClock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up: waking a little early would find nothing due and spin until it is.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Capping only makes the loop wake early and compute the remaining time again.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

namespace {
thread_local bool tlsOnLoop = false;
}  // namespace

bool EventLoop::OnLoopThread() { return tlsOnLoop; }

void EventLoop::Run() {
  // Named for `top -H`; otherwise it would carry the name of whichever thread started it.
  pthread_setname_np(pthread_self(), "event-loop");
  tlsOnLoop = true;
  std::array<epoll_event, 64> evs{};
  for (;;) {
    {
      MutexLock lk(mu_);
      if (stopping_) return;
    }
    // On failure, such as an interrupting signal, n is -1: the event loop below is skipped, but
    // timers and deadlines are still checked. Ready descriptors beyond the 64 slots come with a
    // later wait.
    const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), NextTimeoutMs());
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      std::shared_ptr<Watch> w;
      {
        MutexLock lk(mu_);
        // Copying the shared_ptr keeps the handler alive while it runs without mu_.
        if (auto it = watches_.find(id); it != watches_.end()) w = it->second;
      }
      if (w) {
        if (!w->on_readable()) End(id, Ok());
      } else {
        Fire(id);
      }
    }
    RunTimers();
    // Collected first because End erases from deadlines_. Handlers have already run this round, so
    // a watch that finished just at its deadline ends with Ok, not ErrTimeout.
    std::vector<uint64_t> due;
    {
      MutexLock lk(mu_);
      const auto now = SteadyClock::now();
      for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) due.push_back(it->second);
    }
    for (uint64_t id : due) End(id, Fail(ErrTimeout));
  }
}

}  // namespace base
