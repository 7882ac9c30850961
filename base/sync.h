// Waiting for groups of tasks, running a call once per key, and owning threads.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_list.h"

namespace base {

// Starts a thread named `name` (at most 15 characters; null: it keeps its creator's) that runs `fn`. A process at its task
// limit (a cgroup's pids.max, systemd's TasksMax, RLIMIT_NPROC) gets an error instead of an
// exception that nothing catches: "failed to start thread: <cause>". Each failure is reported on
// stderr, at most one line a second with the count since the last. The name is set from the
// creator's side: a thread that names itself carries its creator's name (often "event-loop")
// until it is first scheduled, which on a loaded machine is long enough for a census of threads
// to count it as its creator's.
Result<std::thread> StartThread(const char* name, std::function<void()> fn);

// StartThread, detached. False (and `fn` never runs) when no thread could be had.
bool StartDetachedThread(const char* name, std::function<void()> fn);

// Tests: while a gate is set, every thread start asks it first and fails with EAGAIN, as at a
// task limit, when it answers false. Null removes it.
void SetThreadStartGateForTesting(std::function<bool()> gate);

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero within `d`.
  bool WaitFor(Duration d);

 private:
  Mutex mu_;
  CondVar cv_;
  long count_ GUARDED_BY(mu_) = 0;
};

// Collapses concurrent calls with the same key into one: the first caller runs `fn`, the
// others wait for its result. `shared` tells a caller that the result came from another.
template <class R>
class SingleFlight {
 public:
  R Do(const std::string& key, const std::function<R()>& fn, bool* shared = nullptr) {
    ReleasableLock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto c = it->second;
      c->dups++;
      while (!c->done) c->cv.Wait(mu_);
      if (shared) *shared = true;
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.Unlock();
    std::optional<R> r;
    try {
      r.emplace(fn());
    } catch (...) {
      Finish(key, c, std::nullopt);
      throw;
    }
    Finish(key, c, r);
    if (shared) *shared = c->dups > 0;
    return std::move(*r);
  }

  // Callers waiting for the running call of `key`.
  int Waiting(const std::string& key) {
    MutexLock lk(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->dups;
  }

  // True while a call for `key` is running.
  bool InFlight(const std::string& key) {
    MutexLock lk(mu_);
    return calls_.contains(key);
  }

 private:
  // Its fields are the flight's, under its mu_.
  struct Call {
    CondVar cv;
    bool done = false;
    int dups = 0;
    std::optional<R> result;
  };
  void Finish(const std::string& key, const std::shared_ptr<Call>& c, const std::optional<R>& r) {
    MutexLock lk(mu_);
    c->result = r;
    c->done = true;
    calls_.erase(key);
    c->cv.notify_all();
  }
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_ GUARDED_BY(mu_);
};

// Owns the tasks of one component and joins them.
//
// Two kinds of task, and the choice is the caller's to make at each call:
// - Go: a thread of its own, for the component's fixed, long-lived loops (an accept loop, a
//   ticker, a poller, a monitor): their number is set by the program, never by what arrives.
// - Submit: a task on the shared pool (base::Workers), for work whose count follows what peers,
//   strangers or callers send. It is refused (false, `fn` never runs) when the group is at its
//   limit (SetLimit) or the pool has no thread free and may start none; the caller then refuses
//   that one request.
// A thread that cannot be started never ends the process: Go returns false and `fn` does not run.
// Finished threads are reaped as new ones start. The destructor joins whatever still runs.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // A long-lived loop on a thread of its own; false when no thread could be had.
  bool Go(std::function<void()> fn);
  // Per-request work on the shared pool; false when refused (see above).
  [[nodiscard]] bool Submit(std::function<void()> fn);
  // The most tasks from Submit that may run (or wait for a pool thread) at once; 0: no limit of
  // the group's own (the pool's still holds).
  void SetLimit(size_t n);
  // Joins every task started so far (and any they start meanwhile).
  void Wait();
  // Waits at most `d` for the running tasks to end; true when all ended (and were joined).
  bool WaitFor(Duration d);
  size_t Running() const;

 private:
  void TaskEnded();
  mutable Mutex mu_;
  CondVar cv_;
  ThreadList threads_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t submitted_ GUARDED_BY(mu_) = 0;  // of running_, from Submit
  size_t limit_ GUARDED_BY(mu_) = 0;
};

// Work a listener holds for connections that have not said who they are yet, bounded in total,
// per source address and per source prefix (see SourcePrefix): a stranger cannot make it hold a
// thread or memory for every connection it opens, nor for every address of a network it holds.
class SourceSlots {
 public:
  // `per_prefix` 0: twice the share of one source.
  SourceSlots(size_t total, size_t per_source, size_t per_prefix = 0)
      : total_(total), per_source_(per_source), per_prefix_(per_prefix ? per_prefix : 2 * per_source) {}
  // A slot for `source` (an address, as text) until the last copy of the handle is released;
  // null when the total, the source's share or its prefix's share is taken.
  std::shared_ptr<void> Take(const std::string& source);
  size_t InUse() const;

 private:
  struct State {
    Mutex mu;
    size_t in_use GUARDED_BY(mu) = 0;
    std::unordered_map<std::string, size_t> by_source GUARDED_BY(mu);
    std::unordered_map<std::string, size_t> by_prefix GUARDED_BY(mu);
  };
  const size_t total_, per_source_, per_prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The network a source address shares its caps with: its IPv4 /24 or IPv6 /64 as
// "198.51.100.0/24" (an IPv4-mapped IPv6 address counts as IPv4), so holding a block of
// addresses gives a stranger no more than one prefix's share. A loopback address, which no
// other host can send from, and a text that is no address are prefixes of their own.
std::string SourcePrefix(std::string_view source);

}  // namespace base
