#include "base/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<std::shared_ptr<SocketConn>> peers;
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) {
    auto p = SocketPair();
    ASSERT_TRUE(p.has_value());
    peers.push_back(p->second);
    auto r = std::make_shared<Reader>(Reader{p->first, "", 1});
    ASSERT_TRUE(WatchReader(loop, rec, std::to_string(i), r, SteadyClock::now() + 200ms).has_value());
  }
  EXPECT_EQ(loop.Watching(), size_t{kN});
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == size_t{kN}; }));
  for (const auto& [name, how] : rec.Get()) EXPECT_EQ(how, "timeout:") << name;
  EXPECT_EQ(loop.Watching(), 0u);
}

}  // namespace
}  // namespace base
