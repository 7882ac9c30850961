// A small set of threads that seal and open frames beside the thread that owns a connection.
//
// The calling thread always takes part: ParallelFor hands the work out as indices that whoever
// comes first claims, the caller from the front like everyone else, so a helper that is slow to
// wake (a wake-up costs tens of microseconds or more on a loaded virtual machine) never holds
// the caller up; it only waits for items a helper has already begun. With no helpers, before
// Start and after Stop, the caller does everything itself.
//
// One set serves every connection of a daemon; it is started and stopped with the daemon's
// connection manager. Connections may outlive it: after Stop they simply work alone. The daemon
// starts none unless told to (DefaultHelpers): measured on loaded virtual machines, the wake-ups
// cost more than the sealing they shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vendral::crypto {

class CipherWorkers {
 public:
  // `helpers` threads besides the caller.
  explicit CipherWorkers(size_t helpers);
  ~CipherWorkers();
  CipherWorkers(const CipherWorkers&) = delete;
  CipherWorkers& operator=(const CipherWorkers&) = delete;

  // What the daemon starts: VENDRAL_CIPHER_HELPERS=N, otherwise none.
  static size_t DefaultHelpers();

  void Start();
  // Joins the helpers; calls in progress finish, later ones run on their caller alone.
  void Stop();

  // How many threads may work on one call, the caller included.
  size_t Width() const { return helpers_ + 1; }

  // Runs fn(i) for every i in [0, n) and returns once all of them ran. fn must not throw.
  template <class Fn>
  void ParallelFor(size_t n, Fn&& fn) {
    Run(n, [](void* ctx, size_t i) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(i); }, &fn);
  }

 private:
  struct Batch;
  void Run(size_t n, void (*fn)(void*, size_t), void* ctx);
  void Loop();

  const size_t helpers_;
  base::Mutex mu_;
  base::CondVar work_cv_;
  base::CondVar done_cv_;
  std::deque<Batch*> queue_ GUARDED_BY(mu_);
  std::atomic<size_t> queued_{0};    // queue_.size(), for helpers looking for work without the lock
  std::atomic<size_t> spinning_{0};  // helpers looking for work without the lock
  bool running_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace vendral::crypto
