// The process-wide pool of threads that run the sessions' tasks.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vendral::transport::mux::detail {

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
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { Loop(); }).detach();  // ends by itself; the pool is never destroyed
  }

  size_t Threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

  static constexpr std::chrono::seconds kIdleLife{30};

 private:
  void Loop() {
    const size_t keep = std::max<size_t>(4, 2 * std::thread::hardware_concurrency());
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lk, kIdleLife, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        if (threads_ > keep) {
          --threads_;
          return;
        }
        continue;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace vendral::transport::mux::detail
