// The poller on a fake clock: when refreshes come, that they never overlap, and stopping.
#include "internal/app/routesync/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/app/routesync/testing.h"
#include "tests/support/eventually.h"

namespace pellora::routesync {
namespace {

using namespace std::chrono_literals;
namespace ts = ::vendral::testsupport;

TEST(Poller, RefreshesOneIntervalAfterStartAndAfterEachOtherUntilStopped) {
  base::FakeClock clock;
  testing::AppLines log;
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  Poller p(kRouteSyncInterval, [&]() -> base::Status {
    ++runs;
    if (fail) return base::Fail("routesync: map down");
    return base::Ok();
  }, clock);

  p.Start();
  p.Start();  // already running: still one timer
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_FALSE(clock.WaitForSleepers(2, 200ms));
  clock.Advance(4999ms);
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_EQ(runs, 0);
  clock.Advance(1ms);
  ASSERT_TRUE(ts::Eventually([&] { return runs == 1; }));
  // The next one is one interval after the previous ended; a failure is logged.
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  fail = true;
  clock.Advance(5s);
  ASSERT_TRUE(ts::Eventually([&] { return runs == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_TRUE(log.Has("ERROR poll failed: routesync: map down"));

  // Stopped: nothing more, however far the clock goes. Started again: a new first interval.
  p.Stop();
  EXPECT_FALSE(p.Running());
  clock.Advance(1h);
  EXPECT_EQ(runs, 2);
  p.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(5s);
  ASSERT_TRUE(ts::Eventually([&] { return runs == 3; }));
}

// A kick (a member pushed by the cloud) refreshes at once; kicks during a refresh make one more
// right after it, together; then the whole pause again. (Two kicks while idle may land either
// side of the poller's waking, so they make one refresh or two.)
TEST(Poller, KicksRefreshAtOnceAndCoalesce) {
  base::FakeClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> hold{false}, entered{false};
  Poller p(5s, [&]() -> base::Status {
    ++runs;
    entered = true;
    while (hold) std::this_thread::yield();
    return base::Ok();
  }, clock);
  p.Kick();  // not running: nothing
  p.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_EQ(runs, 0);

  p.Kick();
  ASSERT_TRUE(ts::Eventually([&] { return runs == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_FALSE(ts::Eventually([&] { return runs > 1; }, 200ms)) << "one kick made two refreshes";

  hold = true;
  entered = false;
  p.Kick();
  ASSERT_TRUE(ts::Eventually([&] { return entered.load(); }));
  p.Kick();
  p.Kick();
  hold = false;
  ASSERT_TRUE(ts::Eventually([&] { return runs == 3; }));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_FALSE(ts::Eventually([&] { return runs > 3; }, 200ms)) << "two kicks during a refresh made two more";

  clock.Advance(4999ms);
  EXPECT_FALSE(ts::Eventually([&] { return runs > 3; }, 200ms)) << "the pause did not start again after the kick";
  clock.Advance(1ms);
  EXPECT_TRUE(ts::Eventually([&] { return runs == 4; }));
}

TEST(Poller, AStopDuringARefreshLetsItFinishAndArmsNoTimer) {
  base::FakeClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false}, release{false};
  Poller p(5s, [&]() -> base::Status {
    ++runs;
    entered = true;
    while (!release) std::this_thread::yield();
    return base::Ok();
  }, clock);
  p.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(5s);
  ASSERT_TRUE(ts::Eventually([&] { return entered.load(); }));
  std::thread stopper([&] { p.Stop(); });
  ASSERT_TRUE(ts::Eventually([&] { return !p.Running(); }));
  release = true;
  stopper.join();
  EXPECT_FALSE(clock.WaitForSleepers(1, 100ms));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace pellora::routesync
