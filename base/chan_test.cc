/*
 * Exercises the shared queue through its blocking, timed, context-aware and batch calls. Most
 * tests use a small capacity, so a channel fills or empties after a few values and the blocking
 * paths are reached. Threads stand in for blocked peers, and each is joined before its result is
 * read, so the checks do not depend on which thread runs first.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, CloseWakesEveryReceiverAfterDrain) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.Send(7));
  std::optional<int> first = ch.Recv();
  ASSERT_EQ(first, 7);
  std::vector<std::thread> rs;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; i++)
    rs.emplace_back([&] {
      if (!ch.Recv().has_value()) woke++;
    });
  // Some receivers may not be waiting yet when this runs. They then find the channel closed and
  // empty on entry and return nullopt as well, so the count is 4 either way.
  ch.Close();
  for (auto& t : rs) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_FALSE(ch.Send(1));
  EXPECT_FALSE(ch.Close());
}

TEST(Chan, QueuedItemsSurviveClose) {
  Chan<std::string> ch(3);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, TimedAndContextSendOnFullChannel) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kFull);
  auto t0 = SteadyClock::now();
  EXPECT_EQ(ch.SendFor(2, 30ms), ChanStatus::kTimeout);
  EXPECT_GE(SteadyClock::now() - t0, 30ms);

  auto [ctx, cancel] = WithCancel(Background());
  ChanStatus st = ChanStatus::kOk;
  std::thread sender([&] { st = ch.SendCtx(ctx, 3); });
  // The channel still holds 1, so the send cannot succeed. If the cancel comes before SendCtx
  // registers its callback, the loop sees Done() before it waits, and the result is the same.
  cancel();
  sender.join();
  EXPECT_EQ(st, ChanStatus::kCanceled);

  // A blocked sender proceeds once a receiver makes room.
  std::thread sender2([&] { st = ch.SendFor(4, 10s); });
  EXPECT_EQ(ch.Recv(), 1);
  sender2.join();
  EXPECT_EQ(st, ChanStatus::kOk);
  EXPECT_EQ(ch.Recv(), 4);
}

TEST(Chan, ReceiveTimeoutAndCancel) {
  Chan<int> ch(2);
  std::optional<int> v;
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kEmpty);
  EXPECT_EQ(ch.RecvFor(v, 10ms), ChanStatus::kTimeout);
  // This deadline belongs to the context, not to the receive, so its expiry is reported as
  // kCanceled and not kTimeout.
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(ch.RecvCtx(ctx, v), ChanStatus::kCanceled);
  ch.Close();
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kClosed);
}

TEST(Chan, TryRecvManyTakesAtMostItsShareInOrderAndMakesRoom) {
  Chan<int> ch(4);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(ch.TrySend(i), ChanStatus::kOk);
  std::atomic<bool> sent{false};
  std::thread blocked([&] { sent = ch.SendFor(5, 10s) == ChanStatus::kOk; });
  std::vector<int> got{0};  // appended to, never cleared
  EXPECT_EQ(ch.TryRecvMany(got, 3), 3u);
  blocked.join();  // the room made wakes the blocked sender
  EXPECT_TRUE(sent);
  // Of 1 to 4 the first call took three, leaving 4. The join above guarantees that 5 is queued
  // behind it, so exactly two remain although eight are asked for.
  EXPECT_EQ(ch.TryRecvMany(got, 8), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ch.TryRecvMany(got, 8), 0u);
  ch.Close();
  EXPECT_EQ(ch.TryRecvMany(got, 8), 0u);
}

// The queue's slots grow as it first gets longer: values keep their order when it grows while
// wrapped round its slots, and it is full at its capacity (an odd one, past the last doubling).
TEST(Chan, GrowingQueueKeepsOrderAndItsCapacity) {
  Chan<int> ch(21);
  EXPECT_EQ(ch.Cap(), 21u);
  int in = 0, out = 0;
  std::optional<int> v;
  // Each round adds three and takes two, so five rounds leave 5 values with the head at slot 6 of
  // 8. Filling then reaches 8 values wrapped round the end, which forces the copy to 16 slots to
  // unwrap them; the next growth stops at 21 instead of 32.
  for (int round = 0; round < 5; ++round) {  // moves the head round the first few slots
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ch.TrySend(in++), ChanStatus::kOk);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(ch.TryRecv(v), ChanStatus::kOk);
      ASSERT_EQ(*v, out++);
    }
  }
  while (ch.TrySend(in) == ChanStatus::kOk) ++in;
  EXPECT_EQ(ch.Len(), 21u);
  // The refused value is not counted in `in`, so the final comparison would also show a timed-out
  // send that had slipped into the queue.
  EXPECT_EQ(ch.SendFor(in, 1ms), ChanStatus::kTimeout);
  while (ch.TryRecv(v) == ChanStatus::kOk) ASSERT_EQ(*v, out++);
  EXPECT_EQ(out, in);
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000, kProducers = 4;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; p++)
    ts.emplace_back([&] {
      for (int i = 1; i <= kPer; i++) ch.Send(i);
    });
  std::vector<std::thread> cs;
  for (int c = 0; c < 3; c++)
    cs.emplace_back([&] {
      while (auto v = ch.Recv()) sum += *v;
    });
  for (auto& t : ts) t.join();
  // Closing must wait for the producers, since a send after it would fail and lower the sum. It is
  // also what ends the consumers' loops, once the queue is drained.
  ch.Close();
  for (auto& t : cs) t.join();
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace base
