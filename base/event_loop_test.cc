#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "tests/support/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using vendral::testsupport::Eventually;

// How each watch ended, in order, with what its handler had read by then.
struct Record {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> ends;  // (name, "ok"/"timeout"/"canceled" + bytes)
  void Add(const std::string& name, const Status& st, const std::string& got) {
    std::lock_guard lk(mu);
    std::string how = st ? "ok" : st.error().Is(ErrTimeout) ? "timeout" : st.error().Is(ErrCanceled) ? "canceled" : "other";
    ends.emplace_back(name, how + ":" + got);
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard lk(mu);
    return ends;
  }
};

// A reader that ends its watch once it holds `want` bytes, reading only what has arrived.
struct Reader {
  std::shared_ptr<SocketConn> conn;
  std::string got;
  size_t want;
};

Status WatchReader(EventLoop& loop, Record& rec, const std::string& name, std::shared_ptr<Reader> r,
                   TimePoint deadline) {
  const int fd = r->conn->Poll().Fd();
  return loop.WatchRead(
      fd, deadline,
      [r] {
        for (;;) {
          uint8_t buf[16];
          auto n = r->conn->ReadReady(std::span(buf, std::min(sizeof buf, r->want - r->got.size())));
          if (!n) return false;            // end of stream
          if (!*n) return true;            // nothing more yet
          r->got.append(reinterpret_cast<char*>(buf), **n);
          if (r->got.size() == r->want) return false;
        }
      },
      [&rec, name, r](Status st) {
        rec.Add(name, st, r->got);
        (void)r->conn->Close();  // only now: the descriptor has left the loop
      });
}

TEST(EventLoop, WatchesEndByHandlerDeadlineOrStopEachExactlyOnce) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start().has_value());
  Record rec;
  struct Case {
    std::string name;
    std::string send;  // written in two parts, the handler must gather them
    size_t want;
    Duration limit;  // zero: no deadline
    bool closeAfter = false;
  };
  const std::vector<Case> cases = {
      {"complete", "hello world", 11, 10s},
      {"silent past its deadline", "", 4, 50ms},
      {"partial past its deadline", "ab", 4, 50ms},
      {"peer closes early", "xy", 4, 10s, true},
      {"open at stop", "", 4, Duration::zero()},
  };
  std::vector<std::shared_ptr<SocketConn>> peers;
  for (const auto& c : cases) {
    auto p = SocketPair();
    ASSERT_TRUE(p.has_value());
    auto r = std::make_shared<Reader>(Reader{p->first, "", c.want});
    peers.push_back(p->second);
    const TimePoint deadline = c.limit == Duration::zero() ? kNoDeadline : SteadyClock::now() + c.limit;
    ASSERT_TRUE(WatchReader(loop, rec, c.name, r, deadline).has_value());
    const std::string half = c.send.substr(0, c.send.size() / 2), rest = c.send.substr(c.send.size() / 2);
    for (const auto& part : {half, rest})
      if (!part.empty())
        ASSERT_TRUE(p->second->Write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())).has_value());
    if (c.closeAfter) (void)p->second->Close();
  }
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == cases.size() - 1; }));
  EXPECT_EQ(loop.Watching(), 1u);
  loop.Stop();
  loop.Stop();
  auto ends = rec.Get();
  std::map<std::string, std::string> by(ends.begin(), ends.end());
  ASSERT_EQ(ends.size(), cases.size());
  EXPECT_EQ(by["complete"], "ok:hello world");
  EXPECT_EQ(by["silent past its deadline"], "timeout:");
  EXPECT_EQ(by["partial past its deadline"], "timeout:ab");
  EXPECT_EQ(by["peer closes early"], "ok:xy");
  EXPECT_EQ(by["open at stop"], "canceled:");
  EXPECT_EQ(ends.back().first, "open at stop");
  // After a stop nothing is taken (and nothing ends later).
  auto p = SocketPair();
  EXPECT_TRUE(loop.WatchRead(p->first->Poll().Fd(), kNoDeadline, [] { return true; }, [](Status) {})
                  .error()
                  .Is(ErrClosed));
}

// Hundreds of silent connections are as many table entries on one thread, each ended by its
// own deadline.
TEST(EventLoop, ManyWatchesShareOneThread) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start().has_value());
  Record rec;
  std::vector<std::shared_ptr<SocketConn>> peers, ours;
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) {
    auto p = SocketPair();
    ASSERT_TRUE(p.has_value());
    peers.push_back(p->second);
    ours.push_back(p->first);
  }
  // One deadline for all, taken once the sockets exist (making them is the slow part on a busy
  // machine), so every watch is still open when they are counted.
  const TimePoint deadline = SteadyClock::now() + 1s;
  for (int i = 0; i < kN; ++i) {
    auto r = std::make_shared<Reader>(Reader{ours[i], "", 1});
    ASSERT_TRUE(WatchReader(loop, rec, std::to_string(i), r, deadline).has_value());
  }
  EXPECT_EQ(loop.Watching(), size_t{kN});
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == size_t{kN}; }));
  for (const auto& [name, how] : rec.Get()) EXPECT_EQ(how, "timeout:") << name;
  EXPECT_EQ(loop.Watching(), 0u);
}


// Waits until the loop has gone once more round its wait: what it was told before has been seen.
void Barrier(EventLoop& loop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  loop.At(SteadyClock::now(), [done] { done->store(true); });
  ASSERT_TRUE(Eventually([&] { return done->load(); }));
}

// A descriptor watched on demand: one call per Arm, none while it is not armed (a hang-up
// included, which epoll reports without being asked), and the call still owed when it leaves.
TEST(EventLoop, OnDemandWatchCallsOncePerArmAndOwesTheCallWhenItLeaves) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start().has_value());
  auto p = SocketPair();
  ASSERT_TRUE(p.has_value());
  auto id = loop.Register(p->first->Poll().Fd());
  ASSERT_TRUE(id.has_value());
  std::atomic<int> calls{0};
  auto count = [&] { return std::function<void()>([&] { ++calls; }); };

  const uint8_t byte = 7;
  ASSERT_TRUE(p->second->Write(std::span(&byte, 1)).has_value());
  Barrier(loop);
  EXPECT_EQ(calls.load(), 0);  // readable, but nobody asked
  auto fn = count();
  ASSERT_TRUE(loop.Arm(*id, std::move(fn)).has_value());
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  Barrier(loop);
  EXPECT_EQ(calls.load(), 1);  // still readable: one call all the same
  fn = count();
  ASSERT_TRUE(loop.Arm(*id, std::move(fn)).has_value());
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));

  // Drained and armed: nothing comes, and leaving owes the call.
  uint8_t got;
  ASSERT_TRUE(p->first->Read(std::span(&got, 1)).has_value());
  fn = count();
  ASSERT_TRUE(loop.Arm(*id, std::move(fn)).has_value());
  Barrier(loop);
  EXPECT_EQ(calls.load(), 2);
  auto owed = loop.Unregister(*id);
  ASSERT_TRUE(owed);
  owed();
  EXPECT_EQ(calls.load(), 3);
  fn = count();
  EXPECT_TRUE(loop.Arm(*id, std::move(fn)).error().Is(ErrClosed));
  EXPECT_TRUE(fn) << "a refused call stays with the caller";

  // A hang-up while not armed is not reported over and over; once armed, it is reported.
  auto q = SocketPair();
  ASSERT_TRUE(q.has_value());
  auto hid = loop.Register(q->first->Poll().Fd());
  ASSERT_TRUE(hid.has_value());
  (void)q->second->Close();
  Barrier(loop);
  Barrier(loop);
  fn = count();
  ASSERT_TRUE(loop.Arm(*hid, std::move(fn)).has_value());
  ASSERT_TRUE(Eventually([&] { return calls.load() == 4; }));
  EXPECT_FALSE(loop.Unregister(*hid));  // the call was made
}

// Asking for writability: a connect in progress is reported once it completes (or fails), and
// a socket whose peer sends nothing but takes bytes is reported writable, not readable.
TEST(EventLoop, ArmForWritabilityReportsACompletedConnect) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start().has_value());
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto listening = (*l)->Port();
  (void)(*l)->Close();
  struct Case {
    const char* name;
    bool listen;
    int soerr;
  } cases[] = {{"refused", false, ECONNREFUSED}, {"accepted", true, 0}};
  for (const auto& c : cases) {
    std::shared_ptr<TCPListener> keep;
    uint16_t port = listening;
    if (c.listen) {
      auto k = ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(k.has_value());
      keep = *k;
      port = keep->Port();
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto to = SockAddr::FromIP("127.0.0.1", port);
    ASSERT_TRUE(to.has_value());
    (void)::connect(fd, to->Raw(), to->Len());
    auto id = loop.Register(fd);
    ASSERT_TRUE(id.has_value());
    std::atomic<int> calls{0}, soerr{-1};
    std::function<void()> fn = [&] {
      int e = 0;
      socklen_t n = sizeof e;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n);
      soerr = e;
      ++calls;
    };
    ASSERT_TRUE(loop.ArmFor(*id, false, true, std::move(fn)).has_value());
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; })) << c.name;
    EXPECT_EQ(soerr.load(), c.soerr) << c.name;
    Barrier(loop);
    EXPECT_EQ(calls.load(), 1) << c.name;
    EXPECT_FALSE(loop.Unregister(*id));
    ::close(fd);
  }
}

TEST(EventLoop, TimersRunInTimeOrderAndCancelledOnesNever) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start().has_value());
  std::mutex mu;
  std::vector<std::string> ran;
  auto add = [&](std::string name) {
    return [&, name] {
      std::lock_guard lk(mu);
      ran.push_back(name);
    };
  };
  const TimePoint now = SteadyClock::now();
  loop.At(now + 30ms, add("third"));
  loop.At(now + 10ms, add("first"));
  const uint64_t dropped = loop.At(now + 20ms, add("cancelled"));
  const uint64_t second = loop.At(now + 20ms, add("second"));
  EXPECT_TRUE(loop.Cancel(dropped));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return ran.size() == 3;
  }));
  Barrier(loop);
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(loop.Cancel(second));  // ran already
  EXPECT_FALSE(loop.Cancel(dropped));
}

}  // namespace
}  // namespace base
