#include "p2p-vendral/connection/serial_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace vendral::connection {
namespace {

using testsupport::Eventually;

// Notifications from many threads at once: the job never runs twice at once, and a notification
// that came while it ran is followed by a run that sees what it announced.
TEST(SerialTask, RunsOneAtATimeAndMissesNoNotification) {
  std::atomic<int> running{0}, overlaps{0}, announced{0}, seen{0};
  auto task = std::make_shared<SerialTask>();
  task->SetRun([&] {
    if (running.fetch_add(1) != 0) overlaps++;
    seen.store(announced.load());
    std::this_thread::yield();
    running.fetch_sub(1);
  });
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 8; ++t)
    notifiers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        announced.fetch_add(1);
        task->Notify();
      }
    });
  for (auto& t : notifiers) t.join();
  EXPECT_TRUE(Eventually([&] { return seen.load() == 8 * 500; })) << seen.load();
  EXPECT_EQ(overlaps.load(), 0);
  task->SetRun(nullptr);
}

// Jobs that wait (a write on a link that stopped taking bytes) never keep the others from
// running: a job that finds every thread taken gets one of its own.
TEST(SerialPool, JobsRunWhileEveryThreadWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  constexpr int kWaiters = 40;  // more than the pool's threads on any machine
  for (int i = 0; i < kWaiters; ++i)
    SerialPool::Shared().Post([&] {
      waiting++;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      waiting--;
    });
  ASSERT_TRUE(Eventually([&] { return waiting.load() == kWaiters; }));
  std::atomic<bool> ran{false};
  SerialPool::Shared().Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 0; }));
}

}  // namespace
}  // namespace vendral::connection
