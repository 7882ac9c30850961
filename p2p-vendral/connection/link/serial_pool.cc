#include "p2p-vendral/connection/link/serial_pool.h"

#include <pthread.h>

#include <algorithm>

namespace vendral::connection {

SerialPool& SerialPool::Shared() {
  static SerialPool* p = new SerialPool(std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16));
  return *p;
}

void SerialPool::Post(std::function<void()> job) {
  posted_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    lk.unlock();
    cv_.notify_one();
    return;
  }
  // Past four times its size the pool stops growing: a burst of work waits in the queue
  // rather than bringing back a thread per peer.
  if (threads_ >= 4 * base_) return;
  const bool extra = threads_ >= base_;
  ++threads_;
  lk.unlock();
  std::thread([this, extra] { Loop(extra); }).detach();
}

void SerialPool::Loop(bool extra) {
  pthread_setname_np(pthread_self(), "conn-pool");
  constexpr auto kExtraIdle = std::chrono::seconds(10);
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    const bool work = extra ? cv_.wait_for(lk, kExtraIdle, [&] { return !jobs_.empty(); })
                            : (cv_.wait(lk, [&] { return !jobs_.empty(); }), true);
    --idle_;
    if (!work) {
      --threads_;
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
}

namespace {
// The gates this thread is inside of (once per entry), so that a job closing its own gate does not
// wait for itself, and one inside another gate still waits for this gate's other jobs.
thread_local std::vector<const CallGate*> tlsGates;
}  // namespace

bool CallGate::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++calls_;
  tlsGates.push_back(this);
  return true;
}

void CallGate::Leave() {
  if (auto it = std::find(tlsGates.rbegin(), tlsGates.rend(), this); it != tlsGates.rend()) {
    tlsGates.erase(std::next(it).base());
  }
  std::lock_guard lk(mu_);
  if (--calls_ == 0) cv_.notify_all();
}

void CallGate::Close() {
  const auto own = std::count(tlsGates.begin(), tlsGates.end(), this);
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.wait(lk, [&] { return calls_ == own; });
}

void SerialTask::SetRun(std::function<void()> run, CallGatePtr gate) {
  std::function<void()> old;
  CallGatePtr oldGate;
  std::lock_guard lk(mu_);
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
      std::lock_guard lk(mu_);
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
