/*
 * Starts threads, counts running work so that others can wait for its end, and hands out counted
 * slots per source address. Thread starts meet in StartThread, which turns a failure into an error
 * value; TaskGroup::Go and StartDetachedThread build on it, while TaskGroup::Submit borrows a pool
 * thread instead. Waiters sleep on a condition variable under the mutex that guards the count, and
 * whoever lowers the count notifies while holding it. A task must therefore count as running
 * before it can finish.
 */
#include "base/sync.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/workers.h"

#include "base/ip.h"

namespace base {

namespace {

Mutex gateMu;
std::shared_ptr<std::function<bool()>> gate GUARDED_BY(gateMu);

// One line a second at most: a process at its task limit fails every start, and a line for each
// would add disk writes to a machine already out of room.
void ReportStartFailure(const char* name, const Error& e) {
  static Mutex mu;
  static TimePoint last GUARDED_BY(mu){};
  static uint64_t unreported GUARDED_BY(mu) = 0;
  MutexLock lk(mu);
  const TimePoint now = SteadyClock::now();
  // A zero last means nothing was reported yet. Failures at 0, 0.3, 0.6 and 1.2 s print twice: the
  // first line says 0 more, the one at 1.2 s says 2 more.
  if (last != TimePoint{} && now - last < std::chrono::seconds(1)) {
    ++unreported;
    return;
  }
  const std::string what(e.What());
  std::fprintf(stderr, "thread %s not started: %s (%llu more since the last report)\n", name ? name : "task",
               what.c_str(),
               static_cast<unsigned long long>(unreported));
  last = now;
  unreported = 0;
}

}  // namespace

void SetThreadStartGateForTesting(std::function<bool()> g) {
  MutexLock lk(gateMu);
  gate = g ? std::make_shared<std::function<bool()>>(std::move(g)) : nullptr;
}

Result<std::thread> StartThread(const char* name, std::function<void()> fn) {
  int err = 0;
  std::shared_ptr<std::function<bool()>> g;
  {
    MutexLock lk(gateMu);
    // Copying the pointer lets the gate run outside gateMu, and keeps it alive if another thread
    // replaces it meanwhile.
    g = gate;
  }
  std::thread t;
  if (g && !(*g)()) {
    err = EAGAIN;
  } else {
    try {
      t = std::thread(std::move(fn));
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err != 0) {
    Error e = Wrap(FromErrno(err), "failed to start thread");
    ReportStartFailure(name, e);
    return Fail(std::move(e));
  }
  if (name) pthread_setname_np(t.native_handle(), name);
  return t;
}

bool StartDetachedThread(const char* name, std::function<void()> fn) {
  auto t = StartThread(name, std::move(fn));
  if (!t) return false;
  t->detach();
  return true;
}

void WaitGroup::Add(int n) {
  MutexLock lk(mu_);
  count_ += n;
  assert(count_ >= 0 && "negative WaitGroup counter");
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lk(mu_);
  while (count_ > 0) cv_.Wait(mu_);
}

bool WaitGroup::WaitFor(Duration d) {
  MutexLock lk(mu_);
  const auto deadline = SteadyClock::now() + d;
  while (count_ > 0) {
    // A timeout may coincide with the last Done, so the count decides, not the clock.
    if (!cv_.WaitUntil(mu_, deadline)) return count_ <= 0;
  }
  return true;
}

bool TaskGroup::Go(std::function<void()> fn) {
  MutexLock lk(mu_);
  threads_.Reap(mu_);
  ++running_;
  auto it = threads_.Add();
  // The thread is assigned under the lock, so it cannot finish and be reaped before it exists.
  auto t = StartThread(nullptr, [this, it, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before announcing the end
    MutexLock g(mu_);
    threads_.Ended(it);
    --running_;
    cv_.notify_all();
  });
  if (!t) {
    // No thread will run the lambda, so its list entry and count are undone here; otherwise Wait
    // would never return.
    threads_.Drop(it);
    --running_;
    cv_.notify_all();
    return false;
  }
  *it = std::move(*t);
  return true;
}

bool TaskGroup::Submit(std::function<void()> fn) {
  {
    MutexLock lk(mu_);
    if (limit_ != 0 && submitted_ >= limit_) return false;
    // Counted before the hand-over: the task may end before TryRun returns, and TaskEnded would
    // then lower counts not yet raised.
    ++running_;
    ++submitted_;
  }
  const bool taken = Workers::Shared().TryRun([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release captures before announcing the end
    TaskEnded();
  });
  if (!taken) TaskEnded();
  return taken;
}

void TaskGroup::TaskEnded() {
  MutexLock g(mu_);
  --submitted_;
  --running_;
  cv_.notify_all();
}

void TaskGroup::SetLimit(size_t n) {
  MutexLock lk(mu_);
  limit_ = n;
}

void TaskGroup::Wait() {
  MutexLock lk(mu_);
  while (running_ != 0) cv_.Wait(mu_);
  threads_.Reap(mu_);
}

bool TaskGroup::WaitFor(Duration d) {
  MutexLock lk(mu_);
  const auto deadline = SteadyClock::now() + d;
  while (running_ != 0) {
    if (!cv_.WaitUntil(mu_, deadline) && running_ != 0) return false;
  }
  threads_.Reap(mu_);
  return true;
}

size_t TaskGroup::Running() const {
  MutexLock lk(mu_);
  return running_;
}

std::shared_ptr<void> SourceSlots::Take(const std::string& source) {
  std::string prefix = SourcePrefix(source);
  {
    MutexLock lk(state_->mu);
    size_t& mine = state_->by_source[source];
    size_t& near = state_->by_prefix[prefix];
    if (state_->in_use >= total_ || mine >= per_source_ || near >= per_prefix_) {
      // operator[] above created missing entries at 0; a refusal removes them, so refused sources
      // leave nothing in the maps. With per_source 2 and per_prefix 4, two full sources of one /24
      // make a third fail with mine at 0.
      if (mine == 0) state_->by_source.erase(source);
      if (near == 0) state_->by_prefix.erase(prefix);
      return nullptr;
    }
    ++mine;
    ++near;
    ++state_->in_use;
  }
  // The handle keeps the counts alive, so it may outlive the owner of the slots.
  return std::shared_ptr<void>(state_.get(), [st = state_, source, prefix = std::move(prefix)](void*) {
    // Runs when the last copy of the handle goes. It deletes nothing: the pointer is just a
    // non-null token, and st owns the state.
    MutexLock lk(st->mu);
    --st->in_use;
    auto release = [](std::unordered_map<std::string, size_t>& m, const std::string& k) {
      if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
    };
    release(st->by_source, source);
    release(st->by_prefix, prefix);
  });
}

std::string SourcePrefix(std::string_view source) {
  auto ip = IP::Parse(source);
  if (!ip || ip->IsLoopback()) return std::string(source);
  const IP a = ip->Unmap();
  // This second test covers an IPv4-mapped loopback address, which is then its own prefix under
  // its original text.
  if (a.IsLoopback()) return std::string(source);
  return IPPrefix(a, a.Is4() ? 24 : 64).Masked().String();
}

size_t SourceSlots::InUse() const {
  MutexLock lk(state_->mu);
  return state_->in_use;
}

}  // namespace base
