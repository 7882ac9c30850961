// A readiness loop: one thread waits (epoll) on the descriptors its users hand it and runs their
// handlers, so work whose count grows with callers (a connection that has not said who it is
// yet, say) holds a table entry instead of a thread. See docs/event-loop.md.
//
// A watch lasts until its handler ends it, its deadline passes or the loop stops; then the
// descriptor leaves the loop and only then `on_end` runs, exactly once. The owner keeps the
// descriptor open until `on_end` (closing it earlier would let its number be reused under the
// loop). Handlers run on the loop's thread and must not block; `on_end` of the watches still
// open at `Stop` runs on the thread that called `Stop`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace base {

class EventLoop {
 public:
  // Runs when the descriptor is readable (or its peer hung up); true watches on, false ends
  // the watch. Level-triggered: a handler that leaves data unread is called again.
  using OnReadable = std::function<bool()>;
  // Ok when the handler ended the watch, ErrTimeout when the deadline passed, ErrCanceled when
  // the loop stopped.
  using OnEnd = std::function<void(Status)>;

  EventLoop() = default;
  ~EventLoop() { Stop(); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Status Start();
  // Ends the thread, then ends every open watch with ErrCanceled. Idempotent.
  void Stop();

  // Watches `fd` for reading until `deadline` (kNoDeadline: none). Fails with ErrClosed when
  // the loop is not running; `on_end` is then not called.
  Status WatchRead(int fd, TimePoint deadline, OnReadable on_readable, OnEnd on_end);
  size_t Watching() const;

  // Descriptors watched on demand, for readers that park between bursts: Register once, then each
  // Arm asks for one call of `once` (on the loop's thread, must not block) when the descriptor is
  // readable or its peer hung up. Re-arming costs one epoll_ctl and no wake-up of the loop.
  Result<uint64_t> Register(int fd);
  // ErrClosed when `id` is not (or no longer) registered; `once` is then left with the caller.
  Status Arm(uint64_t id, std::function<void()>&& once);
  // As Arm, asking for writability (a connect that completed or failed, room to write) as well as
  // or instead of readability; `once` is called for whichever comes first, or an error.
  Status ArmFor(uint64_t id, bool read, bool write, std::function<void()>&& once);
  // Takes the descriptor out of the loop before its owner closes it. Returns the call still owed
  // (empty when it was not armed or has been taken by the loop), which the caller makes.
  std::function<void()> Unregister(uint64_t id);

  // Runs `fn` on the loop's thread once `when` has come (rounded up to the millisecond); it must
  // not block. 0 (and `fn` never runs) when the loop is not running. Cancel returns false when
  // it ran already or is running.
  uint64_t At(TimePoint when, std::function<void()> fn);
  bool Cancel(uint64_t timer);

  // Loops the whole process shares, started on first use (a failed start is tried again at the
  // next use) and never stopped: one for every eight cores, at least one and at most four. `key`
  // picks one, so a user keeps to the same loop.
  static EventLoop& Shared(size_t key);
  // Whether the calling thread is a loop's own (any loop's): a handler there may do a few
  // microseconds of work that cannot block itself instead of waking another thread for it.
  static bool OnLoopThread();

 private:
  struct Watch {
    int fd;
    OnReadable on_readable;
    OnEnd on_end;
    std::multimap<TimePoint, uint64_t>::iterator due;
    bool has_due = false;
  };
  struct OnDemand {
    int fd;
    std::function<void()> once;  // set while armed
  };
  void Run();
  void Fire(uint64_t id);
  void RunTimers();
  void End(uint64_t id, Status why);
  int NextTimeoutMs();

  mutable Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  int ep_ = -1;
  int wake_ = -1;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;  // 0 marks the wake-up descriptor
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_ GUARDED_BY(mu_);
  std::multimap<TimePoint, uint64_t> deadlines_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, OnDemand> on_demand_ GUARDED_BY(mu_);
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> timers_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, decltype(timers_)::iterator> timer_at_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace base
