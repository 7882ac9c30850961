#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitJoinsEveryTaskIncludingNestedOnes) {
  std::atomic<int> done{0};
  TaskGroup g;
  for (int i = 0; i < 16; i++)
    g.Go([&] {
      std::this_thread::sleep_for(1ms);
      done++;
    });
  g.Go([&] { g.Go([&] { done++; }); });
  g.Wait();
  EXPECT_EQ(done.load(), 17);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, WaitForGivesUpOnABlockedTask) {
  Chan<int> gate(1);
  TaskGroup g;
  g.Go([&] { gate.Recv(); });
  EXPECT_FALSE(g.WaitFor(20ms));
  gate.Close();
  EXPECT_TRUE(g.WaitFor(5s));
}

TEST(WaitGroup, WaitsForAllDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(wg.WaitFor(1ms));
}

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  SingleFlight<int> sf;
  std::atomic<int> runs{0};
  Chan<int> gate(1);
  std::vector<std::thread> ts;
  std::atomic<int> shared_count{0};
  ts.emplace_back([&] {
    bool shared = false;
    EXPECT_EQ(sf.Do("k", [&] { runs++; gate.Recv(); return 42; }, &shared), 42);
  });
  while (!sf.InFlight("k")) std::this_thread::yield();
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] {
      bool shared = false;
      EXPECT_EQ(sf.Do("k", [&] { runs++; return 0; }, &shared), 42);
      if (shared) shared_count++;
    });
  while (sf.Waiting("k") < 3) std::this_thread::yield();
  gate.Send(1);
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(shared_count.load(), 3);
}

// Slots bounded in total and per source; a released handle gives its slot back, also after the
// owner of the slots is gone.
TEST(SourceSlots, BoundedInTotalAndPerSource) {
  std::shared_ptr<void> late;
  {
    SourceSlots slots(3, 2);
    auto a1 = slots.Take("10.0.0.1");
    auto a2 = slots.Take("10.0.0.1");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(slots.Take("10.0.0.1"));  // the source's share
    auto b1 = slots.Take("10.0.0.2");
    ASSERT_TRUE(b1);
    EXPECT_FALSE(slots.Take("10.0.0.3"));  // the total
    a1.reset();
    EXPECT_EQ(slots.InUse(), 2u);
    auto copy = a2;  // a copy holds the same slot
    a2.reset();
    EXPECT_EQ(slots.InUse(), 2u);
    EXPECT_TRUE(slots.Take("10.0.0.3"));  // taken and given back at once
    late = slots.Take("10.0.0.1");
    ASSERT_TRUE(late);
  }
  late.reset();
}

}  // namespace
}  // namespace base
