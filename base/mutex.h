// Locks the compiler checks: std::mutex and std::shared_mutex as Clang's thread-safety analysis
// sees them (base/thread_annotations.h), the scoped holders that take them, and a condition
// variable that waits on them. Same cost as the std types they wrap. docs/locking.md says how to
// annotate and the connection layer's lock order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace base {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see so (checks nothing at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable, for std::condition_variable_any and std::scoped_lock.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// A lock its holder may take again. Only for a step that must stay whole while a callback it
// runs may come back to the same lock (the S3 face's commit); the analysis does not follow such
// a return, so prefer Mutex wherever the callers are known.
class CAPABILITY("recursive mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex mu_;
};

// Holds a lock (a SharedMutex exclusively) for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.Lock(); }
  explicit MutexLock(SharedMutex& mu) ACQUIRE(mu) : smu_(&mu) { mu.Lock(); }
  explicit MutexLock(RecursiveMutex& mu) ACQUIRE(mu) : rmu_(&mu) { mu.Lock(); }
  ~MutexLock() RELEASE() {
    if (mu_) {
      mu_->Unlock();
    } else if (smu_) {
      smu_->Unlock();
    } else {
      rmu_->Unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_ = nullptr;
  SharedMutex* smu_ = nullptr;
  RecursiveMutex* rmu_ = nullptr;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu.ReaderLock(); }
  ~ReaderMutexLock() RELEASE() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A MutexLock that may be let go early (Unlock) and taken again (Lock), as std::unique_lock;
// the destructor unlocks only when held.
class SCOPED_CAPABILITY ReleasableLock {
 public:
  explicit ReleasableLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.Lock(); }
  explicit ReleasableLock(SharedMutex& mu) ACQUIRE(mu) : smu_(&mu) { mu.Lock(); }
  ~ReleasableLock() RELEASE() {
    if (held_) Release();
  }
  ReleasableLock(const ReleasableLock&) = delete;
  ReleasableLock& operator=(const ReleasableLock&) = delete;

  void Unlock() RELEASE() {
    Release();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    if (mu_) {
      mu_->Lock();
    } else {
      smu_->Lock();
    }
    held_ = true;
  }

 private:
  // The analysis tracks the capability of the holder, not these pointers.
  void Release() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_) {
      mu_->Unlock();
    } else {
      smu_->Unlock();
    }
  }
  Mutex* mu_ = nullptr;
  SharedMutex* smu_ = nullptr;
  bool held_ = true;
};

// std::condition_variable over a base::Mutex. Predicates are written as loops at the caller
// (`while (!ready_) cv_.Wait(mu_);`), where the analysis sees the lock held; it does not look
// into a lambda handed to a wait.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when `deadline` passed first (the lock is held again either way).
  template <class Clock, class D>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, D>& deadline) REQUIRES(mu) {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  // The same until `done()`; with a deadline, done()'s last value. `done` runs with `mu` held,
  // but the analysis does not follow the lock into it: one that reads members `mu` guards says
  // so with `mu.AssertHeld()`, or the caller writes the loop itself.
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    while (!done()) Wait(mu);
  }
  template <class Clock, class D, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, D>& deadline, Pred done) REQUIRES(mu) {
    while (!done())
      if (!WaitUntil(mu, deadline)) return done();
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred done) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d, std::move(done));
  }
  // Named as std::condition_variable's, so a member changes type without its callers.
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A condition variable a reader of a SharedMutex waits on: the shared hold is let go while it
// waits and taken again before it returns. Predicates are loops at the caller, as with CondVar.
class SharedCondVar {
 public:
  void WaitShared(SharedMutex& mu) REQUIRES_SHARED(mu) {
    Reader r{mu};
    cv_.wait(r);
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  // What the wait lets go of and takes again; the caller's holder keeps the analysis right.
  struct Reader {
    SharedMutex& mu;
    void lock() NO_THREAD_SAFETY_ANALYSIS { mu.ReaderLock(); }
    void unlock() NO_THREAD_SAFETY_ANALYSIS { mu.ReaderUnlock(); }
  };
  std::condition_variable_any cv_;
};

}  // namespace base
