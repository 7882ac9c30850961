#include "internal/app/shell/call_workers.h"

#include <exception>

#include "base/mutex.h"

namespace pellora::app {

CallWorkers::CallWorkers(CallWorkersOptions o) : o_(o) {}

base::Status CallWorkers::Go(const std::string& key, std::function<void()> fn) {
  base::MutexLock lk(mu_);
  threads_.Reap(mu_);
  Key& k = keys_[key];
  if (k.active >= o_.perKey) {
    k.waiting.push_back({key, std::move(fn)});
    return {};
  }
  ++k.active;
  ready_.push_back({key, std::move(fn)});
  if (idle_ >= ready_.size()) {
    cv_.notify_one();
    return {};
  }
  if (AliveLocked() >= o_.maxThreads) return {};  // runs when a thread is free
  auto it = threads_.Add();
  try {
    // Assigned under the lock, so the thread cannot end and be reaped before it exists.
    auto loop = [this, it] { Loop(it); };
    *it = o_.start ? o_.start(loop) : std::thread(loop);
  } catch (const std::exception& e) {
    threads_.Drop(it);
    // A thread that runs takes the call later; with none, the call cannot run at all.
    if (AliveLocked() > 0) return {};
    ready_.pop_back();
    DoneLocked(key);
    return std::unexpected(base::Error(std::string("no worker for the call: ") + e.what()));
  }
  return {};
}

// A call of `key` left the running set: the first of its waiting calls may run.
void CallWorkers::DoneLocked(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  Key& k = it->second;
  --k.active;
  if (!k.waiting.empty()) {
    ++k.active;
    ready_.push_back(std::move(k.waiting.front()));
    k.waiting.pop_front();
    cv_.notify_one();
  } else if (k.active == 0) {
    keys_.erase(it);
  }
}

void CallWorkers::Loop(base::ThreadList::Slot self) {
  base::ReleasableLock lk(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (stopping_ && keys_.empty()) break;
      ++idle_;
      bool woke = cv_.WaitFor(mu_, o_.linger, [&] {
        mu_.AssertHeld();  // the wait calls this with the lock held
        return !ready_.empty() || (stopping_ && keys_.empty());
      });
      --idle_;
      if (!woke && idle_ >= o_.keepIdle) break;
      continue;
    }
    Call c = std::move(ready_.front());
    ready_.pop_front();
    lk.Unlock();
    c.fn();
    c.fn = nullptr;  // captures go before the thread waits again
    lk.Lock();
    DoneLocked(c.key);
    if (stopping_ && keys_.empty()) cv_.notify_all();
  }
  threads_.Ended(self);
  cv_.notify_all();
}

void CallWorkers::Stop() {
  base::MutexLock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // A thread ends only once nothing is left to run, so everything handed over has run.
  cv_.Wait(mu_, [&] { return threads_.Alive() == 0; });
  threads_.Reap(mu_);
  stopping_ = false;
}

size_t CallWorkers::Threads() const {
  base::MutexLock lk(mu_);
  return AliveLocked();
}

}  // namespace pellora::app
