// A bound on how often one repeating event is logged. Under overload a warning per event
// (a dropped packet, say) writes megabytes a second and slows the very path that is already
// behind; a Throttle lets the first event's line through at once and then at most one line per
// interval, each carrying how many events happened since the line before it. The events are
// all counted: the numbers the lines carry add up to every event but those since the last line.
//
//   if (auto n = dropLog_.Note()) log_.Warnf("... dropped: ..., drops={}", n);
//
// Safe from any number of threads; an event costs one atomic add and a clock read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/clock.h"

namespace vendral::logger {

class Throttle {
 public:
  explicit Throttle(base::Clock& clock, base::Duration interval = std::chrono::seconds(1))
      : clock_(clock), interval_(interval.count()) {}

  // Counts one event. Returns the number of events since the last line (this one included)
  // when a line is due now, else 0.
  uint64_t Note() {
    pending_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = clock_.Now().time_since_epoch().count();
    int64_t due = due_.load(std::memory_order_relaxed);
    // Of the threads that find a line due, the one that moves the time on writes it.
    if (now < due || !due_.compare_exchange_strong(due, now + interval_, std::memory_order_relaxed)) return 0;
    return pending_.exchange(0, std::memory_order_relaxed);
  }

 private:
  base::Clock& clock_;
  const int64_t interval_;
  std::atomic<uint64_t> pending_{0};
  std::atomic<int64_t> due_{std::numeric_limits<int64_t>::min()};
};

}  // namespace vendral::logger
