/*
 * Checks the pool's size rounding, reuse, idle limits and behaviour under threads. Most cases use
 * a fresh local pool, so idle counts start at zero and do not depend on other tests.
 */
#include "p2p-vendral/pkg/bytepool/bytepool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace vendral::bytepool {
namespace {

TEST(BytePool, GetGivesExactLengthAndClassCapacity) {
  Pool p;
  struct Case {
    size_t n, cap;
  } cases[] = {{0, 64}, {1, 64}, {64, 64}, {65, 128}, {4096, 4096}, {4097, 8192},
               {65536, 65536}, {Pool::kMaxClass, Pool::kMaxClass}, {Pool::kMaxClass + 1, Pool::kMaxClass + 1}};
  for (const auto& c : cases) {
    Buffer b = p.Get(c.n);
    EXPECT_EQ(b.size(), c.n) << c.n;
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
    if (c.n > 0) {
      std::memset(b.data(), 0xab, b.size());  // the whole length is writable (ASan checks)
      EXPECT_EQ(b[c.n - 1], 0xab);
    }
  }
}

TEST(BytePool, PutBufferIsReusedForAnyLengthOfItsClass) {
  Pool p;
  Buffer a = p.Get(3000);
  const uint8_t* mem = a.data();
  p.Put(std::move(a));
  // Put moves the memory out of the caller's handle, whether or not the pool keeps it.
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(p.Idle(4096), 1u);
  // Lengths 2049 to 4096 share a class, so 2100 gets the block first taken for 3000.
  Buffer b = p.Get(2100);  // same class
  EXPECT_EQ(b.data(), mem);
  EXPECT_EQ(b.size(), 2100u);
  EXPECT_EQ(p.Idle(4096), 0u);
}

TEST(BytePool, ForeignAndOversizedBuffersAreNotKept) {
  Pool p;
  p.Put(p.Get(Pool::kMaxClass + 10));
  EXPECT_EQ(p.Idle(Pool::kMaxClass + 10), 0u);
  p.Put(Buffer{});  // an empty handle is ignored
  // Idle memory per class is bounded.
  Pool small(2 * 1024);
  std::vector<Buffer> bufs;
  // All five are held at once, so each needs its own allocation; the budget of 2048 / 1024 then
  // keeps two.
  for (int i = 0; i < 5; ++i) bufs.push_back(small.Get(1024));
  for (auto& b : bufs) small.Put(std::move(b));
  EXPECT_EQ(small.Idle(1024), 2u);
}

TEST(BytePool, ConcurrentGetPutKeepsBuffersDistinct) {
  Pool p;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Lengths run from 100 to 999, so the threads contend for the classes 128 to 1024.
        Buffer b = p.Get(100 + static_cast<size_t>(i % 900));
        std::memset(b.data(), t, b.size());
        // Samples every 97th byte; another thread's number there would mean two holders share one
        // block.
        for (size_t k = 0; k < b.size(); k += 97)
          if (b[k] != t) bad++;
        p.Put(std::move(b));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vendral::bytepool
