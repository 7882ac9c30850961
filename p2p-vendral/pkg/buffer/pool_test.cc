#include "p2p-vendral/pkg/buffer/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace vendral::buffer {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // generous bound for something that must happen

bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

types::PacketBuffer MustGet(WaitPool& pool) {
  auto b = pool.Get();
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(types::PacketBuffer{});
}

TEST(WaitPoolTest, ATakerWaitsAtTheLimitUntilABufferComesBack) {
  WaitPool pool(2);
  auto a = MustGet(pool);
  auto b = MustGet(pool);
  EXPECT_EQ(a.len, types::kPacketBufferSize);
  EXPECT_NE(a.data, b.data);
  auto none = pool.TryGet();  // for threads that must not wait
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrPoolExhausted));

  auto third = std::async(std::launch::async, [&] { return pool.Get(); });
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  pool.Put(b);
  ASSERT_EQ(third.wait_for(kBound), std::future_status::ready);
  auto c = third.get();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->data, b.data);  // the buffer just returned is reused
  EXPECT_EQ(pool.Outstanding(), 2u);
}

TEST(WaitPoolTest, OnePutReleasesExactlyOneOfTwoTakersAndCloseFailsTheOther) {
  WaitPool pool(1);
  auto held = MustGet(pool);
  std::atomic<int> got{0}, failed{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 2; ++i) {
    takers.emplace_back([&] {
      auto b = pool.Get();
      if (b) {
        got++;
      } else {
        EXPECT_TRUE(b.error().Is(ErrPoolClosed));
        EXPECT_EQ(b.error().Message(), "packet pool is closed");
        failed++;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 2; }));
  pool.Put(held);
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  // The other taker stays blocked: nothing else was given back.
  EXPECT_EQ(pool.Waiting(), 1u);
  EXPECT_EQ(pool.Outstanding(), 1u);
  pool.Close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(failed.load(), 1);
  // Closed for good; buffers can still come back.
  EXPECT_FALSE(pool.Get().has_value());
}

TEST(WaitPoolTest, AShortenedBufferComesBackAtFullLength) {
  WaitPool pool(4);
  auto b = MustGet(pool);
  std::memset(b.data, 0xab, b.len);  // the whole buffer is usable
  uint8_t* start = b.data;
  b.len = 100;
  pool.Put(b);
  auto again = MustGet(pool);
  EXPECT_EQ(again.data, start);
  EXPECT_EQ(again.len, types::kPacketBufferSize);
  EXPECT_EQ(again.data[types::kPacketBufferSize - 1], 0xab);  // contents are not cleared
}

TEST(WaitPoolTest, IgnoresWhatItDidNotLendOut) {
  WaitPool pool(2);
  auto a = MustGet(pool);
  auto b = MustGet(pool);
  std::vector<uint8_t> foreign(1500);
  struct Case {
    const char* name;
    types::PacketBuffer buf;
  };
  const Case cases[] = {
      {"foreign 1500-byte buffer", {foreign.data(), foreign.size()}},
      {"front cut off", {a.data + types::kPacketOffset, 100}},
      {"last byte of a buffer", {b.data + types::kPacketBufferSize - 1, 1}},
      {"absent", {nullptr, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool.Put(c.buf);
    EXPECT_EQ(pool.Outstanding(), 2u);
  }
  // A buffer given back twice is counted once and never lent to two takers.
  pool.Put(a);
  pool.Put(a);
  EXPECT_EQ(pool.Outstanding(), 1u);
  auto c = MustGet(pool);
  EXPECT_EQ(c.data, a.data);
  EXPECT_EQ(pool.Outstanding(), 2u);
  auto fourth = std::async(std::launch::async, [&] { return pool.Get(); });
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
  pool.Close();
  ASSERT_EQ(fourth.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(fourth.get().has_value());
}

// The adapter's writer gives a whole batch back at once: every buffer of it that was lent
// counts, the rest is ignored as with Put, and each waiting taker a returned buffer can serve
// is woken, not just one.
TEST(WaitPoolTest, ABatchGivenBackServesEveryTakerItCan) {
  WaitPool pool(3);
  auto a = MustGet(pool);
  auto b = MustGet(pool);
  auto c = MustGet(pool);
  std::vector<std::future<base::Result<types::PacketBuffer>>> takers;
  for (int i = 0; i < 3; ++i) takers.push_back(std::async(std::launch::async, [&] { return pool.Get(); }));
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 3; }));
  std::vector<uint8_t> foreign(1500);
  const types::PacketBuffer batch[] = {a, {foreign.data(), foreign.size()}, b, a, {nullptr, 0}};
  pool.PutMany(batch);
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
  EXPECT_EQ(pool.Outstanding(), 3u);
  // A taker the pool has served may not have returned from Get yet on a loaded machine.
  ASSERT_TRUE(Eventually([&] {
    return std::count_if(takers.begin(), takers.end(),
                         [](auto& t) { return t.wait_for(0s) == std::future_status::ready; }) == 2;
  }));
  std::set<uint8_t*> served;
  for (auto& t : takers) {
    if (t.wait_for(0s) != std::future_status::ready) continue;
    auto got = t.get();
    ASSERT_TRUE(got.has_value());
    served.insert(got->data);
  }
  EXPECT_EQ(served, (std::set<uint8_t*>{a.data, b.data}));
  pool.PutMany(std::span<const types::PacketBuffer>(&c, 1));
  for (auto& t : takers) {
    if (t.valid()) {
      EXPECT_EQ(t.get()->data, c.data);
    }
  }
}

TEST(WaitPoolTest, WithoutALimitEveryGetReturnsAtOnce) {
  for (int max : {0, -1}) {
    SCOPED_TRACE(max);
    WaitPool pool(max);
    std::set<uint8_t*> seen;
    std::vector<types::PacketBuffer> bufs;
    for (int i = 0; i < 100; ++i) {
      auto b = MustGet(pool);
      EXPECT_TRUE(seen.insert(b.data).second);
      bufs.push_back(b);
    }
    for (auto& b : bufs) pool.Put(b);
    EXPECT_EQ(pool.Outstanding(), 0u);
  }
}

TEST(WaitPoolTest, AWaitingTakerGivesUpWithItsContext) {
  WaitPool pool(1);
  auto held = MustGet(pool);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto taker = std::async(std::launch::async, [&, ctx = ctx] { return pool.Get(ctx); });
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
  cancel();
  ASSERT_EQ(taker.wait_for(kBound), std::future_status::ready);
  auto r = taker.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(pool.Outstanding(), 1u);
  // With room, an ended context does not stand in the way of a buffer.
  pool.Put(held);
  EXPECT_TRUE(pool.Get(ctx).has_value());
}

// Many threads share a small pool: never more than the limit out, never one buffer in two
// hands (each holder stamps the buffer and checks the stamp before giving it back).
TEST(WaitPoolTest, ConcurrentTakersNeverShareABuffer) {
  constexpr int kMax = 4;
  WaitPool pool(kMax);
  std::atomic<int> in_hand{0}, peak{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto b = pool.Get();
        if (!b) {
          bad++;
          return;
        }
        int now = ++in_hand;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        const uint8_t stamp = static_cast<uint8_t>(t * 31 + i);
        b->data[0] = stamp;
        b->data[types::kPacketBufferSize - 1] = stamp;
        std::this_thread::yield();
        if (b->data[0] != stamp || b->data[types::kPacketBufferSize - 1] != stamp) bad++;
        --in_hand;
        pool.Put(*b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(peak.load(), kMax);
  EXPECT_EQ(pool.Outstanding(), 0u);
}

}  // namespace
}  // namespace vendral::buffer
