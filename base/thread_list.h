// The threads an owner started, and those of them that ended and wait to be joined. An ending
// thread cannot join itself and must not block its owner, so it only says it ended; whoever
// next takes the owner's lock to start a thread, or to wait, joins it. Every call is made under
// the owner's lock.
#pragma once

#include <iterator>
#include <list>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace base {

class ThreadList {
 public:
  using Slot = std::list<std::thread>::iterator;

  // A place for a thread about to start. Assign the thread to it before letting go of the lock,
  // so the thread cannot end and be reaped before it exists.
  Slot Add() {
    threads_.emplace_back();
    return std::prev(threads_.end());
  }
  // The place of a thread that could not be started.
  void Drop(Slot s) { threads_.erase(s); }
  // The thread in `s` is about to return: the last thing it does, under the lock.
  void Ended(Slot s) { ended_.push_back(s); }
  // Joins the threads that ended, letting go of the owner's lock while joining so that others
  // may end. `lk` is the held lock: a std::unique_lock or the owner's base::Mutex (the analysis
  // cannot follow a lock handed in by a template parameter).
  template <class Lock>
  void Reap(Lock& lk) NO_THREAD_SAFETY_ANALYSIS {
    while (!ended_.empty()) {
      Slot it = ended_.front();
      ended_.pop_front();
      std::thread t = std::move(*it);
      threads_.erase(it);
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
    }
  }
  // Threads started and not yet ended.
  size_t Alive() const { return threads_.size() - ended_.size(); }

 private:
  std::list<std::thread> threads_;
  std::list<Slot> ended_;
};

}  // namespace base
