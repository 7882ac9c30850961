/*
 * Checks how cancellation, deadlines and callbacks travel through a tree of contexts, then how a
 * FakeClock sleep ends by time or by cancel. Real time is used only for short timeouts and
 * generous upper limits.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesEveryDescendantAndRunsCallbacks) {
  auto [root, cancel] = WithCancel(Background());
  auto [child, c1] = WithCancel(root);
  auto [grandchild, c2] = WithTimeout(child, 1h);
  std::atomic<int> ran{0};
  auto r1 = child.OnCancel([&] { ran++; });
  auto r2 = grandchild.OnCancel([&] { ran++; });
  std::thread waiter([g = grandchild] { g.Wait(); });
  EXPECT_FALSE(grandchild.Done());
  cancel();
  waiter.join();
  // No wait is needed for the callbacks: cancel() runs them on this thread, down the whole tree,
  // before it returns.
  EXPECT_EQ(ran.load(), 2);
  for (const auto& c : {root, child, grandchild}) {
    ASSERT_TRUE(c.Done());
    EXPECT_EQ(c.Err()->Message(), "context canceled");
  }
  // A context made below a cancelled one is born cancelled; its callback runs at once.
  auto [late, c3] = WithCancel(child);
  EXPECT_TRUE(late.Done());
  bool now = false;
  auto r3 = late.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Context, DeadlineExpiresAndChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // A child starts with its parent's deadline and replaces it only with an earlier one, so the 30
  // ms limit stands against the hour asked for.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(parent.Err()->Message(), "context deadline exceeded");
  // A deadline already past cancels the context inside WithDeadline, so Done() holds on return
  // without the timer thread.
  auto [past, c3] = WithDeadline(Background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, UnregisteredCallbackDoesNotRunAndCancellingChildLeavesParent) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  bool ran = false;
  {
    auto reg = parent.OnCancel([&] { ran = true; });
  }
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Background().Done());
  EXPECT_FALSE(Background().Err().has_value());
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Status slept;
  std::thread t([&] { slept = clock.Sleep(ctx, 120s); });
  // Sleep computes its end from the current fake time. An Advance made before that would not count
  // towards the 120 s, and the thread would sleep on.
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  clock.Advance(119s);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(slept.has_value());

  std::thread t2([&] { slept = clock.Sleep(ctx, 1s); });
  // The first sleep removed its end before its thread was joined, so a count of 1 can only mean
  // the second one.
  ASSERT_TRUE(clock.WaitForSleepers(1, 5s));
  cancel();
  t2.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace base
