#include "p2p-vendral/crypto/cipher_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <pthread.h>

#include "base/mutex.h"

namespace vendral::crypto {

struct CipherWorkers::Batch {
  void (*fn)(void*, size_t);
  void* ctx;
  size_t n;
  std::atomic<size_t> next{0};
  size_t holders = 0;                // helpers working on it; under mu_
  std::atomic<size_t> busy{0};  // holders, for the caller to look at without the lock
};

namespace {

constexpr auto kCallerSpin = std::chrono::microseconds(30);
constexpr auto kHelperLinger = std::chrono::microseconds(20);

template <class Cond>
void SpinWhile(Cond cond, std::chrono::microseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (!cond()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

}  // namespace

CipherWorkers::CipherWorkers(size_t helpers) : helpers_(helpers) {}

CipherWorkers::~CipherWorkers() { Stop(); }

size_t CipherWorkers::DefaultHelpers() {
  // None unless VENDRAL_CIPHER_HELPERS=N asks for them: on the shared virtual machines we
  // measure on, handing frames to other threads cost more in wake-ups than it saved
  // (docs/performance.md, "More than one core").
  if (const char* v = std::getenv("VENDRAL_CIPHER_HELPERS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end == '\0') return std::min<size_t>(n, 16);
  }
  return 0;
}

void CipherWorkers::Start() {
  base::MutexLock lk(mu_);
  if (running_) return;
  running_ = true;
  for (size_t i = 0; i < helpers_; ++i) threads_.emplace_back([this] { Loop(); });
}

void CipherWorkers::Stop() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lk(mu_);
    running_ = false;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void CipherWorkers::Run(size_t n, void (*fn)(void*, size_t), void* ctx) {
  Batch b;
  b.fn = fn;
  b.ctx = ctx;
  b.n = n;
  bool queued = false;
  if (n > 1) {
    base::MutexLock lk(mu_);
    if (running_ && helpers_ > 0) {
      queue_.push_back(&b);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      queued = true;
    }
  }
  // One wake-up here, and none when a helper is still looking for work; a helper that finds
  // more left wakes the next one. A wake-up is a system call that interrupts another CPU, costly
  // on a virtual machine. A helper that stops looking checks the queue under the lock, so none
  // is missed.
  if (queued && spinning_.load(std::memory_order_seq_cst) == 0) work_cv_.notify_one();
  for (size_t i; (i = b.next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(ctx, i);
  if (!queued) return;
  // Every index is claimed; wait only for helpers still on theirs. Once the batch is out of the
  // queue no helper can pick it up any more. A helper is at most one item from done: look for a
  // while before sleeping, since being woken costs more than the item.
  {
    base::MutexLock lk(mu_);
    if (auto it = std::find(queue_.begin(), queue_.end(), &b); it != queue_.end()) queue_.erase(it);
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  // The CPU's pause, not a yield: on a machine loaded past its cores a yield hands the CPU to
  // another process for a whole time slice.
  SpinWhile([&] { return b.busy.load(std::memory_order_acquire) != 0; }, kCallerSpin);
  base::MutexLock lk(mu_);
  done_cv_.Wait(mu_, [&] { return b.holders == 0; });
}

void CipherWorkers::Loop() {
  pthread_setname_np(pthread_self(), "cipher");  // for top -H and profiles
  base::ReleasableLock lk(mu_);
  for (;;) {
    if (running_ && queue_.empty()) {
      // Look for the next batch a little while before sleeping: under a steady flow it comes
      // soon, and finding it awake spares the writer a wake-up.
      spinning_.fetch_add(1, std::memory_order_seq_cst);
      lk.Unlock();
      SpinWhile([&] { return queued_.load(std::memory_order_relaxed) == 0; }, kHelperLinger);
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
      lk.Lock();
    }
    while (running_ && queue_.empty()) work_cv_.Wait(mu_);
    if (!running_) return;
    Batch* b = queue_.front();
    if (b->next.load(std::memory_order_relaxed) >= b->n) {
      // All of it claimed already: the caller takes it out of the queue when it is done.
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      continue;
    }
    ++b->holders;
    b->busy.store(b->holders, std::memory_order_relaxed);
    const bool more = b->n - b->next.load(std::memory_order_relaxed) > 1;
    lk.Unlock();
    if (more) work_cv_.notify_one();
    for (size_t i; (i = b->next.fetch_add(1, std::memory_order_relaxed)) < b->n;) b->fn(b->ctx, i);
    lk.Lock();
    b->busy.store(b->holders - 1, std::memory_order_release);
    if (--b->holders == 0) {
      lk.Unlock();
      done_cv_.notify_all();
      lk.Lock();
    }
  }
}

}  // namespace vendral::crypto
