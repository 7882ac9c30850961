// The flush ticks of every KCP session of the process, on one thread. A session that has
// nothing in flight, queued or owed to its peer is not on it at all, so idle sessions cost no
// wake-up; the busy ones share one timed wait, and re-arming a tick reuses the slot of the
// last one (no allocation once the table has grown to the busiest moment's size).
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace vendral::transport::kcp {

// What the ticker calls on a session: its flush tick.
class Tickable {
 public:
  virtual void Tick(uint64_t gen) = 0;

 protected:
  ~Tickable() = default;
};

class Ticker {
 public:
  // The process's ticker, started on first use and never stopped.
  static Ticker& Shared();

  // Calls s->Tick(gen) once `when` has come, on the ticker's thread, unless the session is
  // gone by then. A session keeps one tick wanted at a time: it bumps `gen` when it re-arms or
  // cancels, and a tick whose `gen` is stale does nothing.
  void At(base::TimePoint when, std::weak_ptr<Tickable> s, uint64_t gen) EXCLUDES(mu_);
  // Ticks waiting, stale ones included (tests).
  size_t Pending() EXCLUDES(mu_);

 private:
  Ticker();
  void Run() EXCLUDES(mu_);
  struct Entry {
    base::TimePoint when;
    uint64_t gen;
    std::weak_ptr<Tickable> s;
  };
  // A min-heap on `when`.
  static bool Later(const Entry& a, const Entry& b) { return a.when > b.when; }

  // A leaf: the sessions' ticks run after it is let go.
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Entry> heap_ GUARDED_BY(mu_);
  std::vector<Entry> due_;  // the thread's own, reused every round
  std::thread thread_;
};

}  // namespace vendral::transport::kcp
