// A stream's state, shared by the calls on the stream and the session's tasks. Internal to the
// multiplexer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/mux/queues.h"

namespace vendral::transport::mux {

struct Stream::Impl {
  enum class State { kSynSent, kSynReceived, kEstablished };
  Impl(State st, uint32_t window)
      : state(st), recv_window(window), target_window(window), last_update(base::SteadyClock::now()),
        send_window(window) {}

  base::Mutex mu;
  base::CondVar read_cv, write_cv;
  State state GUARDED_BY(mu);
  bool local_closed GUARDED_BY(mu) = false;  // Close called here: both directions done on this side
  bool remote_fin GUARDED_BY(mu) = false;
  bool reset GUARDED_BY(mu) = false;
  bool session_down GUARDED_BY(mu) = false;
  std::atomic<bool> slot_held{false};

  detail::ChunkQueue recv GUARDED_BY(mu);
  size_t buffered GUARDED_BY(mu) = 0;  // bytes in `recv`

  // Direct delivery: a Read waiting with nothing buffered lends its buffer, and the reader task
  // reads payload straight into it. The reader task writes there outside the lock (`filling`,
  // one system call at most), so the Read that lent it leaves only once `filling` is false.
  uint8_t* fill_dst GUARDED_BY(mu) = nullptr;  // nullptr: no buffer lent
  size_t fill_cap GUARDED_BY(mu) = 0;
  size_t fill_len GUARDED_BY(mu) = 0;
  bool filling GUARDED_BY(mu) = false;
  bool fill_waiter GUARDED_BY(mu) = false;  // the lender wants to leave: no further fills, tell it when done
  // Bulk flows: a reader whose wait ended with at least kStreamingBytes to read looks for data
  // every kNap from then on, and the reader task does not wake it (`skip_wake`): on this kind of
  // virtualised kernel a wake-up costs the waking thread 10-20 us, and the reader task, which
  // the whole session waits on, made one per half megabyte of every busy stream. The napping
  // reader's own timer fires on its own CPU. After kEmptyNaps naps in a row that found
  // nothing it waits to be woken again, so an idle stream costs no timer and a stream with
  // light traffic never naps.
  static constexpr std::chrono::nanoseconds kNap = std::chrono::microseconds(250);
  static constexpr size_t kStreamingBytes = 32 * 1024;
  static constexpr int kEmptyNaps = 4;
  bool streaming GUARDED_BY(mu) = false;
  int empty_naps GUARDED_BY(mu) = 0;
  // Readers of this stream napping and waiting to be woken; the reader task skips wake-ups only
  // while some nap and none waits to be woken (several readers may share a stream).
  int nappers GUARDED_BY(mu) = 0;
  int sleepers GUARDED_BY(mu) = 0;
  std::atomic<bool> skip_wake{false};  // written under the lock; the reader task reads it without
  // A reader starts (+1) or stops (-1) waiting, napping or to be woken.
  void CountWaiter(bool nap, int d) REQUIRES(mu) {
    (nap ? nappers : sleepers) += d;
    skip_wake.store(nappers > 0 && sleepers == 0, std::memory_order_relaxed);
  }
  // Once sink_on, the reader task hands payload to `sink` (outside the lock) instead of queueing.
  // Close and Reset wait while another thread is inside the sink (`in_sink`), so no call reaches
  // the sink's owner after they returned. `sink` is set once under the lock, before sink_on, and
  // never changed: called without the lock, so not marked as guarded.
  Sink sink;
  bool sink_on GUARDED_BY(mu) = false;
  // Set once (under the lock) and never changed: callable without the lock once seen set.
  Notification read_notify;
  bool has_notify GUARDED_BY(mu) = false;
  // The notification to run once the lock is released (nullptr: none).
  const Notification* NotifyTarget() const REQUIRES(mu) { return has_notify ? &read_notify : nullptr; }
  // The notification is NotifyReadable's: it calls `ready_fn` once (under the lock).
  bool ready_dispatch GUARDED_BY(mu) = false;
  std::function<void()> ready_fn GUARDED_BY(mu);
  std::thread::id in_sink GUARDED_BY(mu){};
  bool sink_waiter GUARDED_BY(mu) = false;

  // Calls the sink; the lock is released meanwhile.
  void CallSink(std::span<const uint8_t> b) REQUIRES(mu) {
    in_sink = std::this_thread::get_id();
    mu.Unlock();
    sink(b);
    mu.Lock();
    in_sink = {};
    if (sink_waiter) {
      sink_waiter = false;
      read_cv.notify_all();
    }
  }
  // Waits until no other thread is inside the sink.
  void AwaitSink() REQUIRES(mu) {
    while (in_sink != std::thread::id{} && in_sink != std::this_thread::get_id()) {
      sink_waiter = true;
      read_cv.Wait(mu);
    }
  }
  // After bytes were consumed: the credit to give back (0 until at least half the window was
  // consumed), already counted as given; W doubles when updates come quickly.
  uint32_t CreditToReturn(const detail::Core& core) REQUIRES(mu);

  uint32_t recv_window GUARDED_BY(mu);    // credit the peer has left
  uint32_t target_window GUARDED_BY(mu);  // W
  base::TimePoint last_update GUARDED_BY(mu);

  uint32_t send_window GUARDED_BY(mu);
  base::TimePoint read_deadline GUARDED_BY(mu) = base::kNoDeadline;
  base::TimePoint write_deadline GUARDED_BY(mu) = base::kNoDeadline;

  void Notify() {
    read_cv.notify_all();
    write_cv.notify_all();
  }
};

}  // namespace vendral::transport::mux
