// A bounded, closable queue shared between threads, with blocking, timed, context-aware
// and non-blocking send and receive. Copies of a Chan share one queue.
//
// Close() wakes every blocked sender and receiver. Receivers still drain what was queued
// before the close; a send on a closed channel fails (it never throws).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

enum class ChanStatus { kOk, kClosed, kTimeout, kCanceled, kFull, kEmpty };

template <class T>
class Chan {
 public:
  // A capacity of 0 is treated as 1: every queue here is buffered.
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  size_t Cap() const { return s_->cap; }
  size_t Len() const {
    MutexLock lk(s_->mu);
    return s_->count;
  }
  bool Closed() const {
    MutexLock lk(s_->mu);
    return s_->closed;
  }

  // Closes the channel; returns false when it was already closed.
  bool Close() {
    {
      MutexLock lk(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
    }
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
    return true;
  }

  bool Send(T v) { return SendUntil(std::move(v), nullptr, std::nullopt) == ChanStatus::kOk; }
  ChanStatus TrySend(T v) {
    ReleasableLock lk(s_->mu);
    if (s_->closed) return ChanStatus::kClosed;
    if (s_->count == s_->cap) return ChanStatus::kFull;
    PushLocked(std::move(v));
    lk.Unlock();
    s_->not_empty.notify_one();
    return ChanStatus::kOk;
  }
  ChanStatus SendFor(T v, Duration d) { return SendUntil(std::move(v), nullptr, SteadyClock::now() + d); }
  ChanStatus SendCtx(const Context& ctx, T v) { return SendUntil(std::move(v), &ctx, std::nullopt); }
  ChanStatus SendCtxFor(const Context& ctx, T v, Duration d) {
    return SendUntil(std::move(v), &ctx, SteadyClock::now() + d);
  }

  // nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvUntil(out, nullptr, std::nullopt);
    return out;
  }
  ChanStatus TryRecv(std::optional<T>& out) {
    ReleasableLock lk(s_->mu);
    if (s_->count > 0) {
      out = PopLocked();
      lk.Unlock();
      s_->not_full.notify_one();
      return ChanStatus::kOk;
    }
    return s_->closed ? ChanStatus::kClosed : ChanStatus::kEmpty;
  }
  // Moves up to `max` queued values to the end of `out` under one lock; the number moved. A
  // consumer that drains a burst this way takes the lock once instead of once per value.
  size_t TryRecvMany(std::vector<T>& out, size_t max) {
    size_t n = 0;
    {
      MutexLock lk(s_->mu);
      for (; n < max && s_->count > 0; ++n) {
        auto& slot = s_->ring[s_->head];
        out.push_back(std::move(*slot));
        slot.reset();
        s_->head = (s_->head + 1) % s_->ring.size();
        --s_->count;
      }
    }
    if (n > 0) s_->not_full.notify_all();
    return n;
  }
  ChanStatus RecvFor(std::optional<T>& out, Duration d) { return RecvUntil(out, nullptr, SteadyClock::now() + d); }
  ChanStatus RecvCtx(const Context& ctx, std::optional<T>& out) { return RecvUntil(out, &ctx, std::nullopt); }
  ChanStatus RecvCtxFor(const Context& ctx, std::optional<T>& out, Duration d) {
    return RecvUntil(out, &ctx, SteadyClock::now() + d);
  }

 private:
  // The slots grow by doubling as the queue first gets longer, up to the capacity, and stay: a
  // queue that is mostly empty (a control stream's messages, one per peer) holds a few slots,
  // not its whole capacity.
  // A leaf: nothing else is taken under it.
  struct State {
    explicit State(size_t c) : cap(c) {}
    mutable Mutex mu;
    CondVar not_empty, not_full;
    const size_t cap;
    std::vector<std::optional<T>> ring GUARDED_BY(mu);
    size_t head GUARDED_BY(mu) = 0;
    size_t count GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
  };

  // The caller lets go of the lock, then wakes a receiver (not_empty).
  void PushLocked(T v) REQUIRES(s_->mu) {
    if (s_->count == s_->ring.size()) GrowLocked();
    s_->ring[(s_->head + s_->count) % s_->ring.size()].emplace(std::move(v));
    ++s_->count;
  }
  void GrowLocked() REQUIRES(s_->mu) {
    std::vector<std::optional<T>> n(std::min(s_->cap, s_->ring.empty() ? size_t{4} : 2 * s_->ring.size()));
    for (size_t i = 0; i < s_->count; ++i) n[i] = std::move(s_->ring[(s_->head + i) % s_->ring.size()]);
    s_->ring = std::move(n);
    s_->head = 0;
  }
  // The caller lets go of the lock, then wakes a sender (not_full).
  T PopLocked() REQUIRES(s_->mu) {
    auto& slot = s_->ring[s_->head];
    T v = std::move(*slot);
    slot.reset();
    s_->head = (s_->head + 1) % s_->ring.size();
    --s_->count;
    return v;
  }

  // Wakes waiters when the context ends; the callback holds the state alive.
  CancelRegistration Watch(const Context* ctx) {
    if (ctx == nullptr) return {};
    std::shared_ptr<State> s = s_;
    return ctx->OnCancel([s] {
      { MutexLock lk(s->mu); }
      s->not_empty.notify_all();
      s->not_full.notify_all();
    });
  }

  ChanStatus SendUntil(T v, const Context* ctx, std::optional<TimePoint> deadline) {
    CancelRegistration reg = Watch(ctx);
    ReleasableLock lk(s_->mu);
    for (;;) {
      if (s_->closed) return ChanStatus::kClosed;
      if (s_->count < s_->cap) {
        PushLocked(std::move(v));
        lk.Unlock();
        s_->not_empty.notify_one();
        return ChanStatus::kOk;
      }
      if (ctx && ctx->Done()) return ChanStatus::kCanceled;
      if (deadline) {
        if (!s_->not_full.WaitUntil(s_->mu, *deadline) && s_->count == s_->cap && !s_->closed)
          return ChanStatus::kTimeout;
      } else {
        s_->not_full.Wait(s_->mu);
      }
    }
  }

  ChanStatus RecvUntil(std::optional<T>& out, const Context* ctx, std::optional<TimePoint> deadline) {
    CancelRegistration reg = Watch(ctx);
    ReleasableLock lk(s_->mu);
    for (;;) {
      if (s_->count > 0) {
        out = PopLocked();
        lk.Unlock();
        s_->not_full.notify_one();
        return ChanStatus::kOk;
      }
      if (s_->closed) return ChanStatus::kClosed;
      if (ctx && ctx->Done()) return ChanStatus::kCanceled;
      if (deadline) {
        if (!s_->not_empty.WaitUntil(s_->mu, *deadline) && s_->count == 0 && !s_->closed)
          return ChanStatus::kTimeout;
      } else {
        s_->not_empty.Wait(s_->mu);
      }
    }
  }

  std::shared_ptr<State> s_;
};

}  // namespace base
