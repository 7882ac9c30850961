#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/chan.h"
#include "base/event_loop.h"
#include "base/workers.h"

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

// Per-request work takes the shared pool's threads, within the group's limit: past it the
// request is refused at once instead of holding a thread (or a queue place) of its own.
TEST(TaskGroup, SubmitRunsOnThePoolWithinTheGroupsLimit) {
  Chan<int> gate(1);
  TaskGroup g;
  g.SetLimit(4);
  std::atomic<int> ran{0};
  const auto blocked = [&] {
    ran++;
    gate.Recv();
  };
  for (int i = 0; i < 4; i++) ASSERT_TRUE(g.Submit(blocked));
  EXPECT_FALSE(g.Submit([&] { ran += 100; }));
  EXPECT_EQ(g.Running(), 4u);
  gate.Close();
  ASSERT_TRUE(g.WaitFor(5s));
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(g.Submit([&] { ran++; }));
  g.Wait();
  EXPECT_EQ(ran.load(), 5);
}

// The shared pool stops growing at its ceiling: past it, steps the process must run wait for a
// thread, and work an outsider asks for is refused.
TEST(Workers, CeilingQueuesRunAndRefusesTryRun) {
  Workers& w = Workers::Shared();
  Chan<int> gate(1);
  WaitGroup started, done;
  const size_t ceiling = w.Threads() + 2;
  w.SetMaxThreads(ceiling);
  const int n = static_cast<int>(ceiling);
  started.Add(n);
  done.Add(n + 1);
  for (int i = 0; i < n; i++)
    w.Run([&] {
      started.Done();
      gate.Recv();
      done.Done();
    });
  ASSERT_TRUE(started.WaitFor(5s));
  std::atomic<bool> queued_ran{false};
  w.Run([&] {
    queued_ran = true;
    done.Done();
  });
  EXPECT_FALSE(w.TryRun([] {}));
  EXPECT_FALSE(queued_ran.load());
  EXPECT_LE(w.Threads(), ceiling);
  gate.Close();
  EXPECT_TRUE(done.WaitFor(5s));
  EXPECT_TRUE(queued_ran.load());
  w.SetMaxThreads(Workers::kMaxThreads);
}

// A process at its task limit: every kind of thread start fails that one call, the process and
// the work already running live on.
TEST(ThreadStart, FailedStartFailsTheCallNeverTheProcess) {
  // One pool thread before starts fail, to show the pool keeps working with what it has.
  WaitGroup warm;
  warm.Add(1);
  Workers::Shared().Run([&] { warm.Done(); });
  ASSERT_TRUE(warm.WaitFor(5s));

  SetThreadStartGateForTesting([] { return false; });
  auto t = StartThread("refused", [] { ADD_FAILURE() << "ran without a thread"; });
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().What(), "failed to start thread: resource temporarily unavailable");
  EXPECT_FALSE(StartDetachedThread("refused", [] { ADD_FAILURE() << "ran without a thread"; }));
  {
    TaskGroup g;
    EXPECT_FALSE(g.Go([] { ADD_FAILURE() << "ran without a thread"; }));
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_TRUE(g.WaitFor(1s));
  }
  EventLoop loop;
  auto st = loop.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "failed to start thread: resource temporarily unavailable");
  // Steps the process must run still run, on the thread the pool has.
  WaitGroup ran;
  ran.Add(8);
  for (int i = 0; i < 8; i++) Workers::Shared().Run([&] { ran.Done(); });
  EXPECT_TRUE(ran.WaitFor(5s));

  SetThreadStartGateForTesting(nullptr);
  EXPECT_TRUE(loop.Start().has_value());
  loop.Stop();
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

// A block of addresses shares one prefix's share: an IPv4 /24, an IPv6 /64 (IPv4-mapped
// addresses count as IPv4). Loopback addresses and texts that are no address are prefixes of
// their own, so local tests with many loopback sources meet only the per-address and total caps.
TEST(SourceSlots, BoundedPerPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;  // each takes one slot, in order
    size_t granted;
  };
  // 100 in total, 2 per address, 3 per prefix.
  const Case cases[] = {
      {"one /24, four addresses", {"198.51.100.1", "198.51.100.2", "198.51.100.77", "198.51.100.254"}, 3},
      {"neighbouring /24s", {"198.51.100.1", "198.51.100.2", "198.51.101.1", "198.51.101.2", "198.51.99.9"}, 5},
      {"one /64, four addresses", {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:1", "2001:db8:0:0:1::9"}, 3},
      {"neighbouring /64s", {"2001:db8::1", "2001:db8::2", "2001:db8:0:1::1", "2001:db8:0:1::2"}, 4},
      {"mapped and plain IPv4 alike",
       {"::ffff:203.0.113.1", "203.0.113.2", "::ffff:203.0.113.3", "203.0.113.4"}, 3},
      {"loopback addresses each their own", {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.3", "::1"}, 6},
      {"per address still", {"198.51.100.1", "198.51.100.1", "198.51.100.1"}, 2},
      {"names", {"a.example", "b.example", "c.example", "d.example"}, 4},
  };
  for (const auto& c : cases) {
    SourceSlots slots(100, 2, 3);
    std::vector<std::shared_ptr<void>> held;
    for (const auto& s : c.sources)
      if (auto h = slots.Take(s)) held.push_back(std::move(h));
    EXPECT_EQ(held.size(), c.granted) << c.name;
    // Released slots give the prefix its share back.
    held.clear();
    EXPECT_EQ(slots.InUse(), 0u) << c.name;
    size_t again = 0;
    for (const auto& s : c.sources) again += slots.Take(s) != nullptr;
    EXPECT_EQ(again, c.sources.size()) << c.name;
  }
  EXPECT_EQ(SourcePrefix("198.51.100.7"), "198.51.100.0/24");
  EXPECT_EQ(SourcePrefix("2001:db8::1:2:3:4"), "2001:db8::/64");
  EXPECT_EQ(SourcePrefix("::ffff:198.51.100.7"), "198.51.100.0/24");
  EXPECT_EQ(SourcePrefix("127.0.0.9"), "127.0.0.9");
}

}  // namespace
}  // namespace base
