/*
 * Implements local-time conversion under one lock, and the real and fake clocks. The fake clock
 * keeps its time and the end of each current sleep under one mutex, and a single condition
 * variable serves both sleepers and those waiting for sleepers. That is why each change is
 * announced with notify_all and each waiter checks its own condition again.
 */
#include "base/clock.h"

#include <algorithm>

namespace base {

namespace {
Mutex& ZoneMutex() {
  static Mutex mu;
  return mu;
}
}  // namespace

std::tm LocalTime(std::time_t secs) {
  std::tm tm{};
  MutexLock lk(ZoneMutex());
  ::localtime_r(&secs, &tm);
  return tm;
}

std::string LocalTimeText(std::time_t secs, const char* format) {
  const std::tm tm = LocalTime(secs);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit, which gives an empty string
  // here.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

std::time_t MakeLocalTime(std::tm* tm) {
  MutexLock lk(ZoneMutex());
  return ::mktime(tm);
}

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() override { return SteadyClock::now(); }
  WallTime WallNow() override { return WallClock::now(); }
  Status Sleep(const Context& ctx, Duration d) override {
    if (ctx.WaitFor(d)) return Fail(*ctx.Err());
    return Ok();
  }
};
}  // namespace

Clock& Clock::Real() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(WallTime wall_start) : now_(TimePoint(std::chrono::hours(1))), wall_(wall_start) {}

TimePoint FakeClock::Now() {
  MutexLock lk(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  MutexLock lk(mu_);
  return wall_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  // Register before locking: on an ended context the callback runs at once and takes mu_. Declared
  // first, `reg` is also destroyed after the lock is released, so its wait for a running callback
  // cannot deadlock. The callback's empty lock keeps a cancel from falling between the Done()
  // check and the wait.
  auto reg = ctx.OnCancel([this] {
    { MutexLock lk(mu_); }
    cv_.notify_all();
  });
  MutexLock lk(mu_);
  const TimePoint end = now_ + d;
  ends_.push_back(end);
  cv_.notify_all();
  while (now_ < end && !ctx.Done()) cv_.Wait(mu_);
  ends_.erase(std::find(ends_.begin(), ends_.end(), end));
  // Time wins over cancellation: a sleep whose end was reached succeeds even if the context has
  // ended too.
  if (now_ < end) return Fail(*ctx.Err());
  return Ok();
}

void FakeClock::Advance(Duration d) {
  {
    MutexLock lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
  }
  cv_.notify_all();
}

int FakeClock::PendingLocked() const {
  return static_cast<int>(std::count_if(ends_.begin(), ends_.end(), [now = now_](TimePoint e) { return e > now; }));
}

int FakeClock::Sleepers() {
  MutexLock lk(mu_);
  return PendingLocked();
}

bool FakeClock::WaitForSleepers(int n, Duration timeout) {
  MutexLock lk(mu_);
  const auto deadline = SteadyClock::now() + timeout;
  while (PendingLocked() < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return PendingLocked() >= n;
  }
  return true;
}

}  // namespace base
