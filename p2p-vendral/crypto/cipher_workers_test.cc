#include "p2p-vendral/crypto/cipher_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vendral::crypto {
namespace {

// Many callers share the helpers at once: every index of every call runs exactly once and has
// run when the call returns, before Start, while started, and after Stop.
TEST(CipherWorkers, EveryIndexRunsOnceBeforeTheCallReturns) {
  CipherWorkers w(3);
  auto hammer = [&](int callers, int calls) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < calls; ++i) {
          const size_t n = static_cast<size_t>((i + c) % 17);
          std::vector<int> hits(n, 0);  // plain ints: a missed happens-before shows under TSan
          w.ParallelFor(n, [&](size_t k) { hits[k]++; });
          for (int h : hits)
            if (h != 1) wrong++;
        }
      });
    }
    for (auto& t : threads) t.join();
    return wrong.load();
  };
  EXPECT_EQ(hammer(2, 50), 0);
  w.Start();
  EXPECT_EQ(w.Width(), 4u);
  EXPECT_EQ(hammer(6, 400), 0);
  w.Stop();
  EXPECT_EQ(hammer(2, 50), 0);
}

// Stop while callers keep coming: calls in progress finish, later ones run on their callers.
TEST(CipherWorkers, StopDuringCallsLosesNothing) {
  CipherWorkers w(2);
  w.Start();
  std::atomic<bool> go{true};
  std::atomic<long> done{0}, expected{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (go.load()) {
        std::atomic<long> local{0};
        w.ParallelFor(8, [&](size_t) { local++; });
        done += local.load();
        expected += 8;
      }
    });
  }
  while (expected.load() < 8 * 300) std::this_thread::yield();
  w.Stop();
  const long after = expected.load();
  while (expected.load() < after + 8 * 30) std::this_thread::yield();
  go = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), expected.load());
}

}  // namespace
}  // namespace vendral::crypto
