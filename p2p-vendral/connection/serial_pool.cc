/*
 * Runs posted jobs on a fixed number of threads and builds on them tasks whose runs never overlap.
 * Notify moves an idle task (state 0) to scheduled (1) and posts Drain, which calls the run
 * function, inside its gate if it has one, until no further notification came. Closing a gate
 * refuses new entries and, from a thread outside any gate, waits for the calls still inside.
 */
#include "p2p-vendral/connection/serial_pool.h"

#include <pthread.h>

#include <algorithm>

namespace vendral::connection {

SerialPool& SerialPool::Shared() {
  // Never destroyed: jobs of sessions that outlive every owner may still be posted at exit.
  static SerialPool* p = new SerialPool(std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16));
  return *p;
}

SerialPool::SerialPool(size_t threads) : size_(std::max<size_t>(threads, 1)) {}

SerialPool::~SerialPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void SerialPool::Post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (threads_.empty())
      for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Loop(); });
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialPool::Loop() {
  pthread_setname_np(pthread_self(), "conn-pool");
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    // The queue is empty here only when stopping, so jobs posted before the destructor still run.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
}

namespace {
// The gates this thread is inside of, so that a job closing its own gate does not wait for itself.
thread_local int tlsInGate = 0;
}  // namespace

bool CallGate::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++calls_;
  ++tlsInGate;
  return true;
}

void CallGate::Leave() {
  --tlsInGate;
  std::lock_guard lk(mu_);
  if (--calls_ == 0) cv_.notify_all();
}

void CallGate::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.wait(lk, [&] { return calls_ == 0 || tlsInGate > 0; });
}

void SerialTask::SetRun(std::function<void()> run, CallGatePtr gate) {
  // Declared before the lock guard, so the old function and gate are destroyed after the mutex is
  // released.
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
    // State 2 records a notification that came while a run was pending or under way. Three calls
    // on an idle task, before Drain gets on, give states 1, 2, 2 and a single Post.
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
