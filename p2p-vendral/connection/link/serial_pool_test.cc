#include "p2p-vendral/connection/link/serial_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "tests/support/eventually.h"

namespace vendral::connection {
namespace {

using testsupport::Eventually;

// Notifications from many threads at once: the job never runs twice at once, and a notification
// that came while it ran is followed by a run that sees what it announced.
TEST(SerialTask, RunsOneAtATimeAndMissesNoNotification) {
  struct Counts {
    std::atomic<int> running{0}, overlaps{0}, announced{0}, seen{0};
  };
  auto c = std::make_shared<Counts>();  // a run may still be ending when the test is over
  auto task = std::make_shared<SerialTask>();
  task->SetRun([c] {
    if (c->running.fetch_add(1) != 0) c->overlaps++;
    c->seen.store(c->announced.load());
    std::this_thread::yield();
    c->running.fetch_sub(1);
  });
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 8; ++t)
    notifiers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        c->announced.fetch_add(1);
        task->Notify();
      }
    });
  for (auto& t : notifiers) t.join();
  EXPECT_TRUE(Eventually([&] { return c->seen.load() == 8 * 500; })) << c->seen.load();
  EXPECT_EQ(c->overlaps.load(), 0);
  task->SetRun(nullptr);
}

// Jobs that wait (a write on a link that stopped taking bytes) never keep the others from
// running: a job that finds every thread taken gets one of its own.
TEST(SerialPool, JobsRunWhileEveryThreadWaits) {
  struct Gate {
    base::Mutex mu;
    base::CondVar cv;
    bool release = false;
    std::atomic<int> waiting{0};
    std::atomic<bool> ran{false};
    void Open() {
      {
        base::MutexLock lk(mu);
        release = true;
      }
      cv.notify_all();
    }
  };
  auto g = std::make_shared<Gate>();  // the jobs may still be leaving when the test is over
  const int kWaiters = static_cast<int>(SerialPool::Shared().Size()) + 2;  // more than it keeps
  for (int i = 0; i < kWaiters; ++i)
    SerialPool::Shared().Post([g] {
      g->waiting++;
      base::MutexLock lk(g->mu);
      g->cv.Wait(g->mu, [&] { return g->release; });
      g->waiting--;
    });
  EXPECT_TRUE(Eventually([&] { return g->waiting.load() == kWaiters; })) << g->waiting.load();
  SerialPool::Shared().Post([g] { g->ran = true; });
  EXPECT_TRUE(Eventually([&] { return g->ran.load(); }));
  g->Open();
  EXPECT_TRUE(Eventually([&] { return g->waiting.load() == 0; }));
}

// A process at its task limit: a job whose thread cannot be started waits for the thread the
// pool has (it was lost, and the start's failure ended the process before that).
TEST(SerialPool, JobWithoutANewThreadRunsOnTheThreadItHas) {
  auto* pool = new SerialPool(1, std::chrono::milliseconds(60000));  // its threads use it to the end
  struct Gate {
    base::Mutex mu;
    base::CondVar cv;
    bool release = false;
    std::atomic<int> ran{0};
  };
  auto g = std::make_shared<Gate>();  // the jobs may still be leaving when the test is over
  pool->Post([g] {
    base::MutexLock lk(g->mu);
    g->cv.Wait(g->mu, [&] { return g->release; });
    g->ran++;
  });
  ASSERT_TRUE(Eventually([&] { return pool->Threads() == 1; }));
  base::SetThreadStartGateForTesting([] { return false; });
  pool->Post([g] { g->ran++; });
  base::SetThreadStartGateForTesting(nullptr);
  EXPECT_EQ(pool->Threads(), 1u);
  {
    base::MutexLock lk(g->mu);
    g->release = true;
  }
  g->cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return g->ran.load() == 2; })) << g->ran.load();
}

// After a burst that grew the pool, a trickle of work (a quiet hub's keep-alives) goes to the
// thread idle the shortest time, so the threads the burst added go without work and end,
// instead of each being woken in turn and kept alive.
TEST(SerialPool, ThreadsABurstAddedEndUnderATrickleOfWork) {
  constexpr size_t kKeeps = 2;
  auto* pool = new SerialPool(kKeeps, std::chrono::milliseconds(300));  // its threads use it to the end
  struct Burst {
    base::Mutex mu;
    base::CondVar cv;
    bool release = false;
    std::atomic<int> waiting{0};
  };
  auto b = std::make_shared<Burst>();
  for (size_t i = 0; i < 4 * kKeeps; ++i)
    pool->Post([b] {
      b->waiting++;
      base::MutexLock lk(b->mu);
      b->cv.Wait(b->mu, [&] { return b->release; });
    });
  ASSERT_TRUE(Eventually([&] { return b->waiting.load() == static_cast<int>(4 * kKeeps); }));
  EXPECT_EQ(pool->Threads(), 4 * kKeeps);
  {
    base::MutexLock lk(b->mu);
    b->release = true;
  }
  b->cv.notify_all();

  // A job every 50 ms, each waited for: eight threads woken in turn would each see work every
  // 400 ms, more often than the 300 ms that ends an idle one.
  std::atomic<int> ran{0};
  const bool shrank = Eventually([&] {
    const int before = ran.load();
    pool->Post([&ran] { ran++; });
    if (!Eventually([&] { return ran.load() > before; })) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pool->Threads() == kKeeps;
  });
  EXPECT_TRUE(shrank) << pool->Threads() << " threads";
}

// Close returns once no job of the gate runs, except the closing thread's own; a job inside
// another gate (one node's work closing another's) still waits for this gate's jobs.
TEST(CallGate, CloseWaitsForTheGatesOtherJobsOnly) {
  CallGate self;
  ASSERT_TRUE(self.Enter());
  self.Close();  // its own job: no wait
  self.Leave();
  EXPECT_FALSE(self.Enter());

  auto target = std::make_shared<CallGate>();
  std::atomic<bool> inside{false}, release{false}, left{false};
  std::thread job([&] {
    ASSERT_TRUE(target->Enter());
    inside = true;
    while (!release) std::this_thread::yield();
    left = true;
    target->Leave();
  });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  CallGate other;
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ASSERT_TRUE(other.Enter());
    target->Close();
    closed = true;
    EXPECT_TRUE(left.load());
    other.Leave();
  });
  EXPECT_FALSE(Eventually([&] { return closed.load(); }, std::chrono::milliseconds(200)));
  release = true;
  closer.join();
  job.join();
  EXPECT_FALSE(target->Enter());
}

}  // namespace
}  // namespace vendral::connection
