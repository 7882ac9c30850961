// Injected time. Components whose behaviour depends on an interval or a deadline take a
// Clock, so tests can run a 120 s silence rule in milliseconds with a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"

namespace base {

// localtime_r and mktime behind one process-wide lock. glibc serialises them internally, but
// the zone text tm_zone points at is allocated inside that uninstrumented lock, so without a
// lock of our own ThreadSanitizer sees a thread read text another thread just wrote. Every
// local-time conversion in the tree goes through these two.
std::tm LocalTime(std::time_t secs);
std::time_t MakeLocalTime(std::tm* tm);
// `secs` in local time as strftime's `format` writes it (at most 127 bytes).
std::string LocalTimeText(std::time_t secs, const char* format);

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
  // Number of tasks sleeping on this clock that the current time does not wake yet (lets a test
  // wait until a loop sleeps). A sleeper that an Advance woke counts again only once it went back
  // to sleep, so a test that advances again after waiting for it cannot land the second step
  // between the loop waking and the loop taking its next sleep, where the step would be lost.
  int Sleepers();
  // Blocks until at least `n` tasks sleep on this clock, or `timeout` passes; true on success.
  bool WaitForSleepers(int n, Duration timeout);

 private:
  int PendingLocked() const REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;
  TimePoint now_ GUARDED_BY(mu_);
  WallTime wall_ GUARDED_BY(mu_);
  std::vector<TimePoint> ends_ GUARDED_BY(mu_);  // one per task inside Sleep
};

}  // namespace base
