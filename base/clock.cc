#include "base/clock.h"

#include <algorithm>

namespace base {

namespace {
std::mutex& ZoneMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::tm LocalTime(std::time_t secs) {
  std::tm tm{};
  std::lock_guard lk(ZoneMutex());
  ::localtime_r(&secs, &tm);
  return tm;
}

std::time_t MakeLocalTime(std::tm* tm) {
  std::lock_guard lk(ZoneMutex());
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
  std::lock_guard lk(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lk(mu_);
  return wall_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  const TimePoint end = now_ + d;
  ends_.push_back(end);
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= end || ctx.Done(); });
  ends_.erase(std::find(ends_.begin(), ends_.end(), end));
  if (now_ < end) return Fail(*ctx.Err());
  return Ok();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
  }
  cv_.notify_all();
}

int FakeClock::PendingLocked() const {
  return static_cast<int>(std::count_if(ends_.begin(), ends_.end(), [&](TimePoint e) { return e > now_; }));
}

int FakeClock::Sleepers() {
  std::lock_guard lk(mu_);
  return PendingLocked();
}

bool FakeClock::WaitForSleepers(int n, Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return PendingLocked() >= n; });
}

}  // namespace base
