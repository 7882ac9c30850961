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

#include "base/context.h"

namespace base {

// Runs `fn` on a detached thread named `name` (at most 15 characters) from its start. A thread
// that names itself carries its creator's name (often "event-loop") until it is first scheduled,
// which on a loaded machine is long enough for a census of threads to count it as its creator's.
template <class Fn>
void StartDetachedThread(const char* name, Fn&& fn) {
  std::thread t(std::forward<Fn>(fn));
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero within `d`.
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

// Collapses concurrent calls with the same key into one: the first caller runs `fn`, the
// others wait for its result. `shared` tells a caller that the result came from another.
template <class R>
class SingleFlight {
 public:
  R Do(const std::string& key, const std::function<R()>& fn, bool* shared = nullptr) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto c = it->second;
      c->dups++;
      c->cv.wait(lk, [&] { return c->done; });
      if (shared) *shared = true;
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.unlock();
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
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->dups;
  }

  // True while a call for `key` is running.
  bool InFlight(const std::string& key) {
    std::lock_guard lk(mu_);
    return calls_.contains(key);
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    int dups = 0;
    std::optional<R> result;
  };
  void Finish(const std::string& key, const std::shared_ptr<Call>& c, const std::optional<R>& r) {
    std::lock_guard lk(mu_);
    c->result = r;
    c->done = true;
    calls_.erase(key);
    c->cv.notify_all();
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// Owns the threads of one component. Go() starts a task; Wait() joins all of them.
// Finished threads are reaped as new ones start, so a long-lived group that starts a task
// per connection does not grow. The destructor joins whatever still runs.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far (and any they start meanwhile).
  void Wait();
  // Waits at most `d` for the running tasks to end; true when all ended (and were joined).
  bool WaitFor(Duration d);
  size_t Running() const;

 private:
  void ReapLocked(std::unique_lock<std::mutex>& lk);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> threads_;
  std::list<std::list<std::thread>::iterator> finished_;
  size_t running_ = 0;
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
    std::mutex mu;
    size_t in_use = 0;
    std::unordered_map<std::string, size_t> by_source, by_prefix;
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
