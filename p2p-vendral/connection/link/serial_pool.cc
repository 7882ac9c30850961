#include "p2p-vendral/connection/link/serial_pool.h"

#include <algorithm>

#include "base/sync.h"

namespace vendral::connection {

SerialPool& SerialPool::Shared() {
  static SerialPool* p =
      new SerialPool(std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16), std::chrono::seconds(10));
  return *p;
}

void SerialPool::Post(std::function<void()> job) {
  posted_.fetch_add(1, std::memory_order_relaxed);
  base::ReleasableLock lk(mu_);
  if (!idle_.empty()) {
    // The thread idle the shortest time: its stack and its CPU's caches are the warmest, and
    // the threads left longest without work come to their end.
    Idle* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lk.Unlock();
    w->cv.notify_one();
    return;
  }
  // Past four times its size the pool stops growing: a burst of work waits in the queue
  // rather than bringing back a thread per peer.
  if (threads_ >= 4 * base_) {
    jobs_.push_back(std::move(job));
    return;
  }
  ++threads_;
  lk.Unlock();
  // A process at its task limit gets no thread: the job waits for the threads the pool has.
  auto first = std::make_shared<std::function<void()>>(std::move(job));
  if (base::StartDetachedThread("conn-pool", [this, first] { Loop(std::move(*first)); })) return;
  lk.Lock();
  --threads_;
  jobs_.push_back(std::move(*first));
}

void SerialPool::Loop(std::function<void()> first) {
  std::function<void()> job = std::move(first);
  Idle self;
  for (;;) {
    job();
    job = nullptr;
    mu_.Lock();
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.Unlock();
      continue;
    }
    idle_.push_back(&self);
    for (;;) {
      // Only a pool above its size lets a thread go; the others wait for work without a timer.
      if (threads_ > base_) {
        const auto deadline = std::chrono::steady_clock::now() + idle_time_;
        while (!self.job && self.cv.WaitUntil(mu_, deadline)) {
        }
      } else {
        while (!self.job) self.cv.Wait(mu_);
      }
      if (self.job) break;
      if (threads_ > base_) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --threads_;
        mu_.Unlock();
        return;
      }
    }
    job = std::move(self.job);
    self.job = nullptr;
    mu_.Unlock();
  }
}

namespace {
// The gates this thread is inside of (once per entry), so that a job closing its own gate does not
// wait for itself, and one inside another gate still waits for this gate's other jobs.
thread_local std::vector<const CallGate*> tlsGates;
}  // namespace

bool CallGate::Enter() {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  ++calls_;
  tlsGates.push_back(this);
  return true;
}

void CallGate::Leave() {
  if (auto it = std::find(tlsGates.rbegin(), tlsGates.rend(), this); it != tlsGates.rend()) {
    tlsGates.erase(std::next(it).base());
  }
  base::MutexLock lk(mu_);
  if (--calls_ == 0) cv_.notify_all();
}

void CallGate::Close() {
  const auto own = std::count(tlsGates.begin(), tlsGates.end(), this);
  base::ReleasableLock lk(mu_);
  closed_ = true;
  while (calls_ != own) cv_.Wait(mu_);
}

void SerialTask::SetRun(std::function<void()> run, CallGatePtr gate) {
  std::function<void()> old;
  CallGatePtr oldGate;
  base::MutexLock lk(mu_);
  old.swap(run_);
  oldGate.swap(gate_);
  run_ = std::move(run);
  gate_ = std::move(gate);
}

void SerialTask::Notify() {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == 2) return;
    const int next = s == 0 ? 1 : 2;
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) break;
  }
  if (s == 0) pool_.Post([self = shared_from_this()] { self->Drain(); });
}

void SerialTask::Drain() {
  for (;;) {
    std::function<void()> run;
    CallGatePtr gate;
    {
      base::MutexLock lk(mu_);
      run = run_;
      gate = gate_;
    }
    if (run && (!gate || gate->Enter())) {
      run();
      if (gate) gate->Leave();
    }
    run = nullptr;
    int s = 1;
    if (state_.compare_exchange_strong(s, 0, std::memory_order_acq_rel)) return;
    state_.store(1, std::memory_order_release);  // notified while it ran: once more
  }
}

}  // namespace vendral::connection
