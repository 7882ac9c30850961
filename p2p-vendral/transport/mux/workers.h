// The process-wide pool of threads that run the sessions' tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vendral::transport::mux::detail {

// Threads parked between tasks. Starting a session hands its tasks to parked threads instead
// of creating threads, which dominated the cost of a session start (thread creation and the
// unmapping of a stack at thread exit are expensive on virtualised kernels). The pool grows to
// the largest number of tasks ever running at once and keeps its threads parked for the life of
// the process; a session waits for its own tasks to finish, never for threads.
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
    threads_.emplace_back([this] { Loop(); });
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      --idle_;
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
  std::vector<std::thread> threads_;  // owned here; they never end
};

}  // namespace vendral::transport::mux::detail
