// The connection layer's shared threads: a set sized by the machine's cores that runs what the
// multiplexer reports ready (a stream the peer opened, bytes on a control stream, the end of a
// stream or a session) and writes control messages. Sessions and streams hold a SerialTask
// each, not a thread, so the threads of a node do not grow with its peers (docs/connection.md).
// Only while every thread is taken (a write waiting on a link that stopped taking bytes, say)
// is another started for the job that found none, up to four times the size; those end again
// after 10 s without work. A job goes to the thread that went idle last: the work of a quiet
// hub stays on a few warm threads, and the others really are without work and end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vendral::connection {

class SerialPool {
 public:
  // The process's pool; never destroyed, its threads start with the first jobs.
  static SerialPool& Shared();
  // A pool of its own keeping `threads`, whose extra threads end after `idle` without work. Its
  // threads are detached and use it to the end: it must never be destroyed.
  SerialPool(size_t threads, std::chrono::milliseconds idle) : base_(threads), idle_time_(idle) {}
  SerialPool(const SerialPool&) = delete;
  SerialPool& operator=(const SerialPool&) = delete;

  void Post(std::function<void()> job);
  // The threads it keeps; it grows to four times as many while all are taken.
  size_t Size() const { return base_; }
  // The threads it has now. Threads started by its jobs carry its threads' name, so censuses
  // count the pool by this, not by name.
  size_t Threads() {
    base::MutexLock lk(mu_);
    return threads_;
  }
  // Jobs posted so far (each a hand-over to one of its threads).
  uint64_t Posted() const { return posted_.load(std::memory_order_relaxed); }

 private:
  // An idle thread, waiting for the job Post hands it.
  struct Idle {
    base::CondVar cv;
    std::function<void()> job;
  };
  void Loop(std::function<void()> first);
  const size_t base_;
  const std::chrono::milliseconds idle_time_;
  base::Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);  // jobs no thread was free for, in order
  std::vector<Idle*> idle_ GUARDED_BY(mu_);  // the thread that went idle last at the back
  size_t threads_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> posted_{0};
};

// Jobs of an owner that may still be posted while the owner closes: Close waits for those in
// progress (other than the closing thread's own) and lets none start after it.
class CallGate {
 public:
  bool Enter();
  void Leave();
  void Close();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int calls_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};
using CallGatePtr = std::shared_ptr<CallGate>;

// One job that runs on the pool whenever notified, never twice at once and never on the
// notifying thread: a notification while it runs makes it run once more afterwards, so nothing
// reported is missed and what it reads stays in order. Notify never blocks, so the
// multiplexer's reader may call it.
class SerialTask : public std::enable_shared_from_this<SerialTask> {
 public:
  explicit SerialTask(std::function<void()> run = nullptr, SerialPool& pool = SerialPool::Shared())
      : pool_(pool), run_(std::move(run)) {}
  // Replaces the job; from inside the job, or before the first notification. nullptr ends
  // it (what it captured is released at once). With `gate`, the job runs only while the gate
  // lets it in.
  void SetRun(std::function<void()> run, CallGatePtr gate = nullptr);
  void Notify();

 private:
  void Drain();
  SerialPool& pool_;
  base::Mutex mu_;
  std::function<void()> run_ GUARDED_BY(mu_);
  CallGatePtr gate_ GUARDED_BY(mu_);
  // 0 idle, 1 queued or running, 2 running and notified meanwhile.
  std::atomic<int> state_{0};
};
using SerialTaskPtr = std::shared_ptr<SerialTask>;

}  // namespace vendral::connection
