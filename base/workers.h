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

#include "base/sync.h"

namespace base {

// Threads parked between task steps. Starting a session hands its tasks to parked threads
// instead of creating threads, which dominated the cost of a session start (thread creation and
// the unmapping of a stack at thread exit are expensive on virtualised kernels). The pool grows
// to the number of steps running at once (never a fixed cap: a step may wait on the connection,
// and a full pool would then stall every other session); threads beyond a few per core that
// found nothing to do for kIdleLife end, so a burst does not leave its threads behind. A session
// waits for its own tasks to finish, never for threads.
class Workers {
 public:
  static Workers& Shared() {
    static Workers* w = new Workers();  // never destroyed: its threads stay parked until exit
    return *w;
  }

  void Run(std::function<void()> fn) {
    steps_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (!idle_.empty()) {
      // The thread parked last: the others stay idle long enough to end when there are more
      // than the pool keeps (woken in turn, none would ever be idle for kIdleLife).
      Idle* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      w->cv.notify_one();
      return;
    }
    ++threads_;
    // The multiplexer was the pool's first user: thread censuses (tests, the performance notes)
    // count its threads by "mux-". It ends by itself; the pool is never destroyed.
    StartDetachedThread("mux-idle", [this] { Loop(); });
  }

  size_t Threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

  // Steps handed to the pool so far (each a hand-over to another thread).
  uint64_t Steps() const { return steps_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::seconds kIdleLife{5};

 private:
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void Loop() {
    const size_t keep = std::max<size_t>(4, 2 * std::thread::hardware_concurrency());
    Idle me;
    std::unique_lock lk(mu_);
    for (;;) {
      while (!jobs_.empty()) {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
      }
      me.woken = false;
      idle_.push_back(&me);
      if (me.cv.wait_for(lk, kIdleLife, [&] { return me.woken; })) continue;
      idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
      if (threads_ > keep) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // parked threads, the one parked last at the back
  size_t threads_ = 0;
  std::atomic<uint64_t> steps_{0};
};

}  // namespace base
