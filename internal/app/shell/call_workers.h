// Threads that run the page's calls. A call may block for many seconds, so a call never
// waits for another: when no thread is idle a new one starts. Threads stay for the next call
// (a thread start costs more than most calls under load) and the extra idle ones end after a
// while, so a burst of slow calls leaves no crowd behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pellora::app {

// One step of a short busy wait, where sleeping would cost a wake-up.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class CallWorkers {
 public:
  // Idle threads kept at most, and how long one past that count lingers.
  explicit CallWorkers(size_t keepIdle = 2, std::chrono::milliseconds linger = std::chrono::seconds(30))
      : keepIdle_(keepIdle), linger_(linger) {}
  ~CallWorkers() { Stop(); }
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Runs `fn` on a worker thread, at once (any thread).
  void Go(std::function<void()> fn);
  // Runs what was handed over, then joins every thread; Go may be used again after it.
  void Stop();
  // Threads alive now (for tests).
  size_t Threads() const;

 private:
  void Loop(std::list<std::thread>::iterator self);
  void ReapLocked(std::unique_lock<std::mutex>& lk);

  const size_t keepIdle_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::list<std::list<std::thread>::iterator> ended_;  // to be joined
};

}  // namespace pellora::app
