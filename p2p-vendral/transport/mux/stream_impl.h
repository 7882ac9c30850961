// A stream's state, shared by the calls on the stream and the session's tasks. Internal to the
// multiplexer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "base/sync.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/mux/queues.h"

namespace vendral::transport::mux {

struct Stream::Impl {
  enum class State { kSynSent, kSynReceived, kEstablished };
  std::mutex mu;
  std::condition_variable read_cv, write_cv;
  State state;
  bool local_closed = false;  // Close called here: both directions done on this side
  bool remote_fin = false;
  bool reset = false;
  bool session_down = false;
  std::atomic<bool> slot_held{false};

  detail::ChunkQueue recv;
  size_t buffered = 0;  // bytes in `recv`

  // Direct delivery: a Read waiting with nothing buffered lends its buffer, and the reader task
  // reads payload straight into it. The reader task writes there outside the lock (`filling`,
  // one system call at most), so the Read that lent it leaves only once `filling` is false.
  uint8_t* fill_dst = nullptr;  // nullptr: no buffer lent
  size_t fill_cap = 0, fill_len = 0;
  bool filling = false;
  bool fill_waiter = false;  // the lender wants to leave: no further fills, tell it when done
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
  bool streaming = false;
  int empty_naps = 0;
  // Readers of this stream napping and waiting to be woken; the reader task skips wake-ups only
  // while some nap and none waits to be woken (several readers may share a stream).
  int nappers = 0, sleepers = 0;
  std::atomic<bool> skip_wake{false};  // written under the lock; the reader task reads it without
  // Under the lock: a reader starts (+1) or stops (-1) waiting, napping or to be woken.
  void CountWaiter(bool nap, int d) {
    (nap ? nappers : sleepers) += d;
    skip_wake.store(nappers > 0 && sleepers == 0, std::memory_order_relaxed);
  }
  // Once sink_on, the reader task hands payload to `sink` (outside the lock) instead of queueing.
  // Close and Reset wait while another thread is inside the sink (`in_sink`), so no call reaches
  // the sink's owner after they returned.
  Sink sink;
  bool sink_on = false;
  // Set once (under the lock) and never changed: callable without the lock once seen set.
  Notification read_notify;
  bool has_notify = false;
  // Under the lock: the notification to run once the lock is released (nullptr: none).
  const Notification* NotifyTarget() const { return has_notify ? &read_notify : nullptr; }
  // The notification is NotifyReadable's: it calls `ready_fn` once (under the lock).
  bool ready_dispatch = false;
  std::function<void()> ready_fn;
  std::thread::id in_sink{};
  bool sink_waiter = false;

  // Calls the sink; under the lock, released meanwhile.
  void CallSink(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> b) {
    in_sink = std::this_thread::get_id();
    lk.unlock();
    sink(b);
    lk.lock();
    in_sink = {};
    if (sink_waiter) {
      sink_waiter = false;
      read_cv.notify_all();
    }
  }
  // Under the lock: waits until no other thread is inside the sink.
  void AwaitSink(std::unique_lock<std::mutex>& lk) {
    while (in_sink != std::thread::id{} && in_sink != std::this_thread::get_id()) {
      sink_waiter = true;
      read_cv.wait(lk);
    }
  }
  uint32_t recv_window;    // credit the peer has left
  uint32_t target_window;  // W
  base::TimePoint last_update;

  uint32_t send_window;
  base::TimePoint read_deadline = base::kNoDeadline;
  base::TimePoint write_deadline = base::kNoDeadline;

  void Notify() {
    read_cv.notify_all();
    write_cv.notify_all();
  }
};

}  // namespace vendral::transport::mux
