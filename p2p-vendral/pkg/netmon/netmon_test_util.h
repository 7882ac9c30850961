// Test helper: drives a NetworkMonitor on a fake clock. The poller and any pending notification
// sleep on the clock; every step first waits until they all do, so an advance reaches each of
// them at the deadline it already fixed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "p2p-vendral/pkg/netmon/netmon.h"
#include "tests/support/eventually.h"

namespace vendral::netmon::testing {

class MonitorOnFakeClock {
 protected:
  // Waits until the poller and `timers` pending notifications sleep on the clock.
  void Settle(int timers) {
    EXPECT_TRUE(testsupport::Eventually([&] { return clock_.Sleepers() == 1 + timers; })) << "tasks did not settle";
  }
  void Advance(base::Duration d, int timers) {
    Settle(timers);
    clock_.Advance(d);
  }
  // One tick: advances `d` (a poll period unless a test shifts the clock off the tick grid)
  // and waits until that poll is done.
  void Poll(int timers = 0, base::Duration d = NetworkMonitor::kPollPeriod) {
    Settle(timers);
    const auto n = mon_->Polls();
    clock_.Advance(d);
    ASSERT_TRUE(testsupport::Eventually([&] { return mon_->Polls() > n; })) << "poll did not run";
  }
  // Waits until at least `n` calls were made.
  bool WaitCalls(int n) {
    return testsupport::Eventually([&] { return calls_.load() >= n; });
  }

  base::FakeClock clock_;
  std::atomic<int> calls_{0};
  std::shared_ptr<NetworkMonitor> mon_;  // declared after the clock: stopped before it goes
};

}  // namespace vendral::netmon::testing
