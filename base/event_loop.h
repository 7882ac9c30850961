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

 private:
  struct Watch {
    int fd;
    OnReadable on_readable;
    OnEnd on_end;
    std::multimap<TimePoint, uint64_t>::iterator due;
    bool has_due = false;
  };
  void Run();
  void End(uint64_t id, Status why);
  int NextTimeoutMs();

  mutable std::mutex mu_;
  bool running_ = false;
  bool stopping_ = false;
  int ep_ = -1;
  int wake_ = -1;
  uint64_t next_id_ = 1;  // 0 marks the wake-up descriptor
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;
  std::multimap<TimePoint, uint64_t> deadlines_;
  std::thread thread_;
};

}  // namespace base
