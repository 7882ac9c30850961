// The library's process-wide state: created on first use, never freed (the library is never
// unloaded, and the monitor thread may outlive every caller).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/mutex.h"

namespace untitled {

// The host's callbacks, called on the monitor thread; their results are ignored.
using StartCallback = uintptr_t (*)();
using DropCallback = uintptr_t (*)(uintptr_t window);

// A cell that keeps the first value stored in it.
template <typename T>
class WriteOnce {
 public:
  bool Set(T v) {
    T empty{};
    return v_.compare_exchange_strong(empty, v, std::memory_order_acq_rel);
  }
  T Get() const { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<T> v_{};
};

struct State {
  WriteOnce<StartCallback> start_cb;
  WriteOnce<DropCallback> drop_cb;
  std::once_flag monitor_started;
  std::atomic<bool> spawned{false};
  std::atomic<uint32_t> monitor_tid{0};  // the kernel's thread ID; 0 until it runs; never reset
  // Every change is an exchange: the callbacks fire on the transitions it reveals.
  std::atomic<bool> dragging{false};
  std::atomic<bool> stopped{false};
  // Which inputs the monitor holds, so it removes only those on its way out.
  WriteOnce<bool> win_event_hook;
  WriteOnce<bool> mouse_hook;
  WriteOnce<bool> keyboard_hook;
  int quit_fd = -1;  // eventfd polled beside the X connection; written by stop_listening

  base::Mutex exit_mu;
  base::CondVar exit_cv;
  bool exited GUARDED_BY(exit_mu) = false;
};

State& TheState();

}  // namespace untitled
