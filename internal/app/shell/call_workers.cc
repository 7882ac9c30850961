#include "internal/app/shell/call_workers.h"

namespace pellora::app {

void CallWorkers::Go(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  ReapLocked(lk);
  work_.push_back(std::move(fn));
  if (idle_ >= work_.size()) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  // Assigned under the lock, so the thread cannot end and be reaped before it exists.
  *it = std::thread([this, it] { Loop(it); });
}

void CallWorkers::Loop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (work_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, linger_, [&] { return !work_.empty() || stopping_; });
      --idle_;
      if (!woke && idle_ >= keepIdle_) break;
      continue;
    }
    auto fn = std::move(work_.front());
    work_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // captures go before the thread waits again
    lk.lock();
  }
  ended_.push_back(self);
  cv_.notify_all();
}

void CallWorkers::ReapLocked(std::unique_lock<std::mutex>& lk) {
  while (!ended_.empty()) {
    auto it = ended_.front();
    ended_.pop_front();
    std::thread t = std::move(*it);
    threads_.erase(it);
    lk.unlock();
    if (t.joinable()) t.join();
    lk.lock();
  }
}

void CallWorkers::Stop() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // A thread ends only once the queue is empty, so everything handed over has run.
  cv_.wait(lk, [&] { return ended_.size() == threads_.size(); });
  ReapLocked(lk);
  stopping_ = false;
}

size_t CallWorkers::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size() - ended_.size();
}

}  // namespace pellora::app
