#include "p2p-vendral/transport/conn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/mutex.h"
#include "base/sync.h"

namespace vendral::transport {
namespace {

using Pair = std::pair<std::shared_ptr<base::SocketConn>, std::shared_ptr<base::SocketConn>>;

// Dials socket pairs and keeps the far ends, so a test can see whether the pool closed one.
struct Dialer {
  std::atomic<int> calls{0};
  base::Mutex mu;
  std::vector<Pair> pairs;

  ConnPool::DialFunc Func() {
    return [this]() -> base::Result<base::ConnPtr> {
      calls++;
      auto p = base::SocketPair();
      if (!p) return base::Fail(p.error());
      base::MutexLock lk(mu);
      pairs.push_back(*p);
      return base::ConnPtr(p->first);
    };
  }
  bool Closed(size_t i) { return pairs.at(i).first->Poll().IsClosed(); }
};

TEST(ConnPool, SharesOneConnectionUntilTheLastRelease) {
  ConnPool pool;
  Dialer d;
  const std::string addr = "tcp://198.51.100.1:443";
  auto a = pool.GetConn(addr, d.Func());
  auto b = pool.GetConn(addr, d.Func());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(pool.GetRefCount(addr), 2);

  pool.ReleaseConn(addr);
  EXPECT_EQ(pool.GetRefCount(addr), 1);
  EXPECT_FALSE(d.Closed(0));
  pool.ReleaseConn(addr);
  EXPECT_EQ(pool.GetRefCount(addr), 0);
  EXPECT_TRUE(d.Closed(0));
  // The peer sees the end of the stream.
  uint8_t buf[1];
  auto r = d.pairs[0].second->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF));

  auto c = pool.GetConn(addr, d.Func());
  ASSERT_TRUE(c);
  EXPECT_EQ(d.calls, 2);
  EXPECT_NE(*c, *a);
}

TEST(ConnPool, EmptyAndUnknownAddresses) {
  ConnPool pool;
  Dialer d;
  auto g = pool.GetConn("", d.Func());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "address cannot be empty");
  EXPECT_EQ(d.calls, 0);
  auto c = pool.CloseConn("");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "address cannot be empty");

  EXPECT_TRUE(pool.CloseConn("tcp://unknown:1"));
  pool.ReleaseConn("tcp://unknown:1");
  pool.ReleaseConn("");
  pool.DetachConn("");
  pool.NotifyConnClosed("");
  EXPECT_EQ(pool.GetRefCount(""), 0);
  EXPECT_EQ(pool.GetRefCount("tcp://unknown:1"), 0);

  // A callback for an address with no entry is not kept: it never runs later.
  bool ran = false;
  pool.RegisterCloseCallback("ws://later:1", [&] { ran = true; });
  ASSERT_TRUE(pool.GetConn("ws://later:1", d.Func()));
  EXPECT_TRUE(pool.CloseConn("ws://later:1"));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(d.Closed(0));
}

TEST(ConnPool, CloseRunsCallbacksInOrderBeforeClosing) {
  ConnPool pool;
  Dialer d;
  const std::string addr = "tcp://198.51.100.2:80";
  ASSERT_TRUE(pool.GetConn(addr, d.Func()));
  ASSERT_TRUE(pool.GetConn(addr, d.Func()));
  std::vector<std::string> order;
  pool.RegisterCloseCallback(addr, [&] {
    order.push_back(d.Closed(0) ? "first:closed" : "first:open");
    // A callback may use the pool: the entry is gone already and no lock is held.
    order.push_back("count=" + std::to_string(pool.GetRefCount(addr)));
  });
  pool.RegisterCloseCallback(addr, [&] { order.push_back("second"); });

  // Closing ignores the count of 2.
  pool.NotifyConnClosed(addr);
  EXPECT_EQ(order, (std::vector<std::string>{"first:open", "count=0", "second"}));
  EXPECT_TRUE(d.Closed(0));
  // The callbacks ran once: a second close finds nothing.
  EXPECT_TRUE(pool.CloseConn(addr));
  EXPECT_EQ(order.size(), 3u);
}

TEST(ConnPool, DetachHandsTheConnectionToTheCaller) {
  ConnPool pool;
  Dialer d;
  const std::string addr = "ws://198.51.100.3:8080/relay";
  auto a = pool.GetConn(addr, d.Func());
  ASSERT_TRUE(a);
  bool ran = false;
  pool.RegisterCloseCallback(addr, [&] { ran = true; });
  pool.DetachConn(addr);
  EXPECT_EQ(pool.GetRefCount(addr), 0);
  EXPECT_TRUE(pool.CloseConn(addr));
  pool.ReleaseConn(addr);
  EXPECT_FALSE(d.Closed(0));
  EXPECT_FALSE(ran);

  auto b = pool.GetConn(addr, d.Func());
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(d.calls, 2);
}

TEST(ConnPool, FailedDialLeavesNoEntry) {
  ConnPool pool;
  const std::string addr = "tcp://203.0.113.9:1";
  auto r = pool.GetConn(addr, []() -> base::Result<base::ConnPtr> { return base::Fail("connection refused"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to dial tcp://203.0.113.9:1: connection refused");
  EXPECT_EQ(pool.GetRefCount(addr), 0);
  Dialer d;
  EXPECT_TRUE(pool.GetConn(addr, d.Func()));
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(pool.GetRefCount(addr), 1);
}

TEST(ConnPool, ConcurrentDialsKeepTheFirstStored) {
  ConnPool pool;
  Dialer d;
  const std::string addr = "tcp://198.51.100.4:9000";
  // Both callers are inside their dial before either stores.
  std::latch both(2);
  auto dial = [&]() -> base::Result<base::ConnPtr> {
    both.arrive_and_wait();
    return d.Func()();
  };
  base::Result<base::ConnPtr> r1 = base::Fail("unset"), r2 = base::Fail("unset");
  std::thread t1([&] { r1 = pool.GetConn(addr, dial); });
  std::thread t2([&] { r2 = pool.GetConn(addr, dial); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(d.calls, 2);
  EXPECT_EQ(pool.GetRefCount(addr), 2);
  // The loser was closed, the winner is open.
  EXPECT_NE(d.Closed(0), d.Closed(1));
}

// A user holding a connection from GetConn never sees it closed by another user's last
// release: the release re-checks the count under the pool lock before closing.
TEST(ConnPool, ReleaseRacingGetConnNeverClosesAHeldConnection) {
  ConnPool pool;
  Dialer d;
  const std::string addr = "tcp://198.51.100.5:7000";
  std::atomic<int> closedWhileHeld{0};
  base::TaskGroup tasks;
  for (int t = 0; t < 4; t++) {
    tasks.Go([&] {
      for (int i = 0; i < 1500; i++) {
        auto c = pool.GetConn(addr, d.Func());
        if (!c) continue;
        auto* sc = static_cast<base::SocketConn*>(c->get());
        std::this_thread::yield();
        if (sc->Poll().IsClosed()) closedWhileHeld++;
        pool.ReleaseConn(addr);
      }
    });
  }
  tasks.Wait();
  EXPECT_EQ(closedWhileHeld, 0);
  EXPECT_EQ(pool.GetRefCount(addr), 0);
  base::MutexLock lk(d.mu);
  for (size_t i = 0; i < d.pairs.size(); i++) EXPECT_TRUE(d.Closed(i)) << i;
}

}  // namespace
}  // namespace vendral::transport
