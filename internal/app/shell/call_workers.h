// Threads that run the page's calls. A call may block for many seconds, so calls run side by
// side: when no thread is idle a new one starts, up to a cap, and past the cap calls wait in
// the order given. One method holds at most a share of the threads (its further calls wait
// behind its own), so a flood of one slow method leaves threads for a quick one. Threads stay
// for the next call (a thread start costs more than most calls under load) and the extra idle
// ones end after a while, so a burst of slow calls leaves no crowd behind.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_list.h"

namespace pellora::app {

// One step of a short busy wait, where sleeping would cost a wake-up.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct CallWorkersOptions {
  size_t maxThreads = 64;  // threads alive at most
  size_t perKey = 16;      // calls of one key running (or next to run) at once
  size_t keepIdle = 2;     // idle threads kept at most
  std::chrono::milliseconds linger = std::chrono::seconds(30);  // how long one past keepIdle lingers
  // Starts a thread (std::thread when empty); tests make it fail as a crowded process would.
  std::function<std::thread(std::function<void()>)> start;
};

class CallWorkers {
 public:
  explicit CallWorkers(CallWorkersOptions o = {});
  ~CallWorkers() { Stop(); }
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Runs `fn` on a worker thread (any thread): at once while the caps allow, else after the
  // calls before it. Fails only when no thread runs and none can be started; `fn` is dropped
  // then. Never throws.
  base::Status Go(const std::string& key, std::function<void()> fn);
  // Runs what was handed over, then joins every thread; Go may be used again after it.
  void Stop();
  // Threads alive now (for tests).
  size_t Threads() const;

 private:
  struct Call {
    std::string key;
    std::function<void()> fn;
  };
  void Loop(base::ThreadList::Slot self);
  void DoneLocked(const std::string& key) REQUIRES(mu_);
  size_t AliveLocked() const { return threads_.Alive(); }

  const CallWorkersOptions o_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Call> ready_ GUARDED_BY(mu_);  // may run now, in order
  struct Key {
    size_t active = 0;           // running or in ready_
    std::deque<Call> waiting;    // past the key's share, in order
  };
  std::map<std::string, Key> keys_;
  size_t idle_ = 0;
  bool stopping_ = false;
  base::ThreadList threads_;
};

}  // namespace pellora::app
