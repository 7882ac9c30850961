// Injected time. Components whose behaviour depends on an interval or a deadline take a
// Clock, so tests can run a 120 s silence rule in milliseconds with a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() = 0;
  // Wall-clock time, for time stamps.
  virtual WallTime WallNow() = 0;
  // Sleeps for `d`; returns early with the context's error when it ends first.
  virtual Status Sleep(const Context& ctx, Duration d) = 0;

  Duration Since(TimePoint t) { return Now() - t; }

  // The process's real clock.
  static Clock& Real();
};

// A clock that moves only when told to. Sleepers wake when Advance() passes their end.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() override;
  WallTime WallNow() override;
  Status Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  // Number of tasks currently sleeping on this clock (lets a test wait until a loop sleeps).
  int Sleepers();
  // Blocks until at least `n` tasks sleep on this clock, or `timeout` passes; true on success.
  bool WaitForSleepers(int n, Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  WallTime wall_;
  int sleepers_ = 0;
};

}  // namespace base
