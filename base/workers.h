// The process-wide pool of threads that run short steps of many owners: the multiplexer's session
// tasks, the kcp sessions' sends and drains, the relay server's splices.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"

namespace base {

// Threads parked between task steps. Starting a session hands its tasks to parked threads
// instead of creating threads, which dominated the cost of a session start (thread creation and
// the unmapping of a stack at thread exit are expensive on virtualised kernels). The pool grows
// to the number of steps running at once, up to a ceiling (kMaxThreads, far above what a node
// with thousands of peers runs at once and below a service's task limit) that keeps the process
// alive when something feeds it more work than it can run: steps past it wait in the queue for
// a thread. Threads beyond a few per core that found nothing to do for kIdleLife end, so a burst
// does not leave its threads behind. A session waits for its own tasks to finish, never for
// threads.
//
// A thread that cannot be started (the process at its task limit) is no failure of the step: it
// stays queued for the threads the pool has (the next Run tries to grow again). TryRun is for work
// an outsider asks for: it takes the step only when a thread is free for it now.
class Workers {
 public:
  static Workers& Shared() {
    static Workers* w = new Workers();  // never destroyed: its threads stay parked until exit
    return *w;
  }

  // Runs `fn` as soon as a thread is free; it always runs.
  void Run(std::function<void()> fn) {
    steps_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lk(mu_);
    jobs_.push_back(std::move(fn));
    if (WakeIdleLocked()) return;
    if (threads_ < max_threads_) (void)GrowLocked();
  }

  // Runs `fn` when a parked thread takes it or a new one can be started, else refuses it (false,
  // `fn` dropped unrun).
  [[nodiscard]] bool TryRun(std::function<void()> fn) {
    MutexLock lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() <= idle_.size() && WakeIdleLocked()) {
      steps_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (threads_ < max_threads_ && GrowLocked()) {
      steps_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    fn = std::move(jobs_.back());
    jobs_.pop_back();
    return false;
  }

  // The ceiling; tests lower it.
  void SetMaxThreads(size_t n) {
    MutexLock lk(mu_);
    max_threads_ = n;
  }

  static constexpr size_t kMaxThreads = 1024;

  size_t Threads() {
    MutexLock lk(mu_);
    return threads_;
  }

  // Steps handed to the pool so far (each a hand-over to another thread).
  uint64_t Steps() const { return steps_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::seconds kIdleLife{5};

 private:
  // woken is under the pool's mu_.
  struct Idle {
    CondVar cv;
    bool woken = false;
  };

  // Wakes the thread parked last: the others stay idle long enough to end when there are more
  // than the pool keeps (woken in turn, none would ever be idle for kIdleLife).
  bool WakeIdleLocked() REQUIRES(mu_) {
    if (idle_.empty()) return false;
    Idle* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
    return true;
  }

  bool GrowLocked() REQUIRES(mu_) {
    ++threads_;
    // The multiplexer was the pool's first user: thread censuses (tests, the performance notes)
    // count its threads by "mux-". It ends by itself; the pool is never destroyed.
    if (StartDetachedThread("mux-idle", [this] { Loop(); })) return true;
    --threads_;
    return false;
  }

  void Loop() {
    const size_t keep = std::max<size_t>(4, 2 * std::thread::hardware_concurrency());
    Idle me;
    MutexLock lk(mu_);
    for (;;) {
      while (!jobs_.empty()) {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        mu_.Unlock();
        fn();
        fn = nullptr;
        mu_.Lock();
      }
      me.woken = false;
      idle_.push_back(&me);
      const auto deadline = SteadyClock::now() + kIdleLife;
      while (!me.woken && me.cv.WaitUntil(mu_, deadline)) {
      }
      if (me.woken) continue;
      idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
      if (threads_ > keep) {
        --threads_;
        return;
      }
    }
  }

  Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<Idle*> idle_ GUARDED_BY(mu_);  // parked threads, the one parked last at the back
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t max_threads_ GUARDED_BY(mu_) = kMaxThreads;
  std::atomic<uint64_t> steps_{0};
};

}  // namespace base
