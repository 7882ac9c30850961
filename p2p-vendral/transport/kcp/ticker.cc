#include "p2p-vendral/transport/kcp/ticker.h"

#include <pthread.h>

#include <algorithm>

namespace vendral::transport::kcp {

Ticker& Ticker::Shared() {
  static Ticker* t = new Ticker();  // never destroyed: sessions may tick until the process ends
  return *t;
}

Ticker::Ticker() {
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

void Ticker::At(base::TimePoint when, std::weak_ptr<Tickable> s, uint64_t gen) {
  bool sooner;
  {
    base::MutexLock lk(mu_);
    sooner = heap_.empty() || when < heap_.front().when;
    heap_.push_back({when, gen, std::move(s)});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
  if (sooner) cv_.notify_one();
}

size_t Ticker::Pending() {
  base::MutexLock lk(mu_);
  return heap_.size();
}

void Ticker::Run() {
  pthread_setname_np(pthread_self(), "kcp-tick");
  base::MutexLock lk(mu_);
  for (;;) {
    if (heap_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    const base::TimePoint now = base::SteadyClock::now();
    if (const base::TimePoint next = heap_.front().when; next > now) {
      cv_.WaitUntil(mu_, next);  // a copy: the table may move while this waits
      continue;
    }
    while (!heap_.empty() && heap_.front().when <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      due_.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    // The sessions take their own locks and may arm their next tick here.
    mu_.Unlock();
    for (Entry& e : due_)
      if (auto s = e.s.lock()) s->Tick(e.gen);
    due_.clear();
    mu_.Lock();
  }
}

}  // namespace vendral::transport::kcp
