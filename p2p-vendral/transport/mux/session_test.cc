// Sessions end to end over each kind of link: configuration, stream ids by role, data both
// ways, sinks and notifications, the limits on incoming streams, and the session's end.
#include "p2p-vendral/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/mux/mux_test_util.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

TEST(MuxConfig, RejectsUnusableSettings) {
  auto bad = [](auto mutate) {
    Config c = DefaultConfig();
    mutate(c);
    return !VerifyConfig(c);
  };
  EXPECT_TRUE(VerifyConfig(DefaultConfig()));
  EXPECT_TRUE(bad([](Config& c) { c.AcceptBacklog = 0; }));
  EXPECT_TRUE(bad([](Config& c) { c.InitialStreamWindowSize = 1000; }));
  EXPECT_TRUE(bad([](Config& c) { c.MaxStreamWindowSize = 1000; }));
  EXPECT_TRUE(bad([](Config& c) { c.KeepAliveInterval = 0s; }));
  Config zero = DefaultConfig();
  zero.ConnectionWriteTimeout = 0s;  // no deadline: valid
  EXPECT_TRUE(VerifyConfig(zero));
  auto sp = base::SocketPair();
  Config c = DefaultConfig();
  c.AcceptBacklog = 0;
  EXPECT_FALSE(Session::Client(sp->first, c));
}

TEST(MuxStreams, IdsFollowTheRoleAndOpenSendsSynWindowUpdate) {
  for (bool client : {true, false}) {
    auto rp = WithRawPeer(client);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
      auto st = rp.sess->OpenStream();
      ASSERT_TRUE(st);
      ids.push_back((*st)->StreamID());
      auto f = rp.peer.Recv();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->h.type, static_cast<uint8_t>(FrameType::kWindowUpdate));
      EXPECT_EQ(f->h.flags, kFlagSYN);
      EXPECT_EQ(f->h.stream_id, ids.back());
      EXPECT_EQ(f->h.length, 0u);
    }
    EXPECT_EQ(ids, client ? std::vector<uint32_t>({1, 3, 5}) : std::vector<uint32_t>({2, 4, 6}));
  }
}

class MuxLink : public ::testing::TestWithParam<Link> {};

TEST_P(MuxLink, BulkDataBothWaysBeyondTheWindow) {
  auto p = MakePair(GetParam());
  const auto up = Pattern(3 << 20, 1), down = Pattern(3 << 20, 2);
  std::thread srv([&] {
    auto st = p.server->AcceptStream();
    ASSERT_TRUE(st);
    std::vector<uint8_t> got(up.size());
    std::thread w([&] { EXPECT_TRUE((*st)->Write(down)); });
    EXPECT_TRUE(ReadExactly(**st, got));
    w.join();
    EXPECT_TRUE(got == up);
  });
  auto st = p.client->OpenStream();
  ASSERT_TRUE(st);
  std::thread w([&] { EXPECT_TRUE((*st)->Write(up)); });
  std::vector<uint8_t> got(down.size());
  EXPECT_TRUE(ReadExactly(**st, got));
  w.join();
  srv.join();
  EXPECT_TRUE(got == down);
}

TEST_P(MuxLink, ManyStreamsAtOnceKeepTheirBytesApart) {
  auto p = MakePair(GetParam());
  constexpr int kStreams = 64;
  constexpr size_t kBytes = 300 * 1024;
  std::thread srv([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < kStreams; ++i) {
      auto st = p.server->AcceptStream();
      ASSERT_TRUE(st);
      ts.emplace_back([s = *st] {  // echo
        std::vector<uint8_t> b(kBytes);
        EXPECT_TRUE(ReadExactly(*s, b));
        EXPECT_TRUE(s->Write(b));
      });
    }
    for (auto& t : ts) t.join();
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto st = p.client->OpenStream();
      ASSERT_TRUE(st);
      const auto data = Pattern(kBytes, static_cast<uint8_t>(i));
      EXPECT_TRUE((*st)->Write(data));
      std::vector<uint8_t> back(kBytes);
      EXPECT_TRUE(ReadExactly(**st, back));
      if (back == data) ok++;
      EXPECT_TRUE((*st)->Close());
    });
  }
  for (auto& t : ts) t.join();
  srv.join();
  EXPECT_EQ(ok.load(), kStreams);
}

// A stream switched to a sink after some reads: the bytes queued by then come first, the rest
// follow from the reader task, the credit the sink consumed goes back (the writer sends far more
// than one window), and Read reports the end.
TEST_P(MuxLink, SinkTakesOverWhereReadsStopped) {
  auto p = MakePair(GetParam());
  const auto data = Pattern(6 << 20, 4);
  std::thread w([&] {
    auto st = p.client->OpenStream();
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)->Write(data));
    EXPECT_TRUE((*st)->Close());
  });
  auto st = p.server->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got(1000);
  ASSERT_TRUE(ReadExactly(**st, got));
  size_t calls = 0;
  ASSERT_TRUE((*st)->SetSink([&](std::span<const uint8_t> b) {
    got.insert(got.end(), b.begin(), b.end());
    ++calls;
  }));
  EXPECT_FALSE((*st)->SetSink([](std::span<const uint8_t>) {}));
  uint8_t b[16];
  auto r = (*st)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Message();
  w.join();
  EXPECT_GT(calls, 0u);
  EXPECT_TRUE(got == data) << got.size();
}

// Close and Reset from another thread wait for a sink call in progress: once they returned,
// the sink's owner may go, so no call may come after. The sink here is slower than the sender on
// purpose, so a close usually lands while a call is running.
TEST_P(MuxLink, NoSinkCallAfterCloseOrResetReturned) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto p = MakePair(GetParam());
    std::atomic<bool> stop{false};
    std::thread w([&] {
      auto st = p.client->OpenStream();
      ASSERT_TRUE(st);
      const auto data = Pattern(64 * 1024, 5);
      while (!stop && (*st)->Write(data)) {
      }
    });
    auto st = p.server->AcceptStream();
    ASSERT_TRUE(st);
    std::atomic<bool> closed{false};
    std::atomic<int> late{0}, calls{0};
    std::atomic<size_t> on_setter{0};  // bytes handed over inside SetSink, on this thread
    const auto setter = std::this_thread::get_id();
    ASSERT_TRUE((*st)->SetSink([&](std::span<const uint8_t> b) {
      if (closed) late++;
      calls++;
      if (std::this_thread::get_id() == setter) on_setter += b.size();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (closed) late++;
    }));
    // SetSink returns once what was queued is out, even with a sender faster than the sink: no
    // credit goes back while it drains, so the sender stops at the window it had.
    EXPECT_LE(on_setter.load(), size_t{TestConfig().InitialStreamWindowSize});
    ASSERT_TRUE(testsupport::Eventually([&] { return calls.load() >= 20; }));
    if (reset) {
      EXPECT_TRUE((*st)->Reset());
    } else {
      EXPECT_TRUE((*st)->Close());
    }
    closed = true;
    const int at = calls.load();
    // Frames on the wire behind the close must be skipped: the peer's ping is answered only once
    // the reader got past everything sent before it.
    ASSERT_TRUE(p.client->Ping());
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(calls.load(), at);
    stop = true;
    (void)p.client->Close();
    w.join();
  }
}

// One thread serves every stream of a session from notifications alone: it never waits in
// AcceptStream or Read, so streams need no thread each. Whatever the peer sends arrives in
// order, every end is reported (the peer's FIN, a reset, a close here, the session's end), and
// a notification that came while nobody looked is not lost.
TEST_P(MuxLink, NotificationsServeStreamsWithoutAWaitingThread) {
  auto p = MakePair(GetParam());
  base::Mutex mu;
  base::CondVar cv;
  bool accept_due = false;
  std::vector<StreamPtr> due;  // streams notified and not looked at yet
  ASSERT_TRUE(p.server->SetAcceptNotify([&] {
    base::MutexLock lk(mu);
    accept_due = true;
    cv.notify_all();
  }));
  EXPECT_FALSE(p.server->SetAcceptNotify([] {}));
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(p.server->AcceptStream(cancelled));  // nothing waits: no wait either

  constexpr int kStreams = 8;
  const auto data = Pattern(300 * 1024, 9);
  std::thread w([&] {
    std::vector<StreamPtr> opened;
    for (int i = 0; i < kStreams; ++i) {
      auto st = p.client->OpenStream();
      ASSERT_TRUE(st);
      opened.push_back(*st);
    }
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_TRUE(opened[i]->Write(data));
      if (i % 2 == 0) EXPECT_TRUE(opened[i]->Close());  // the odd ones are ended by this side
    }
  });
  std::map<StreamPtr, std::vector<uint8_t>> got;
  std::map<StreamPtr, base::Error> ended;
  auto serve = [&] {
    for (;;) {
      base::ReleasableLock lk(mu);
      if (!cv.WaitFor(mu, kBound, [&] { return accept_due || !due.empty(); })) return false;
      const bool accept = std::exchange(accept_due, false);
      auto ready = std::exchange(due, {});
      lk.Unlock();
      if (accept) {
        for (;;) {
          auto st = p.server->AcceptStream(cancelled);
          if (!st) break;
          (void)(*st)->SetReadDeadline(base::SteadyClock::now());
          got[*st];
          EXPECT_TRUE((*st)->SetReadNotify([&mu, &cv, &due, s = std::weak_ptr<Stream>(*st)] {
            base::MutexLock g(mu);
            due.push_back(s.lock());
            cv.notify_all();
          }));
        }
      }
      for (const auto& st : ready) {
        if (!st || ended.contains(st)) continue;
        uint8_t b[4096];
        for (;;) {
          auto r = st->Read(b);
          if (r) {
            got[st].insert(got[st].end(), b, b + *r);
            continue;
          }
          if (!r.error().Is(base::ErrTimeout)) ended.emplace(st, r.error());
          break;
        }
        if (got[st].size() == data.size() && !ended.contains(st)) (void)st->Close();
      }
      if (ended.size() == kStreams) return true;
    }
  };
  ASSERT_TRUE(serve());
  w.join();
  for (const auto& [st, bytes] : got) EXPECT_TRUE(bytes == data) << st->StreamID() << ": " << bytes.size();
  int eof = 0, closed_here = 0;
  for (const auto& [st, err] : ended) {
    eof += err.Is(base::ErrEOF);
    closed_here += err.Is(ErrStreamClosed);
  }
  EXPECT_EQ(eof + closed_here, kStreams);
  EXPECT_GT(eof, 0);

  // The session's end: open streams hear of it, and so does the accept notification.
  auto last = p.client->OpenStream();
  ASSERT_TRUE(last);
  ASSERT_TRUE((*last)->Write(std::span(data).first(1000)));
  ASSERT_TRUE(testsupport::Eventually([&] {
    base::MutexLock lk(mu);
    return std::exchange(accept_due, false);
  }));
  auto st = p.server->AcceptStream(cancelled);
  ASSERT_TRUE(st);
  std::atomic<int> notified{0};
  ASSERT_TRUE((*st)->SetReadNotify([&] { notified++; }));
  // The bytes are announced, then read (a Read already waiting takes them without a call).
  ASSERT_TRUE(testsupport::Eventually([&] { return notified.load() >= 1; }));
  std::vector<uint8_t> b(1000);
  ASSERT_TRUE(ReadExactly(**st, b));
  const int before_end = notified.load();
  (void)p.client->Close();
  ASSERT_TRUE(testsupport::Eventually([&] {
    base::MutexLock lk(mu);
    return accept_due && notified.load() > before_end;
  })) << notified.load();
  EXPECT_TRUE(p.server->IsClosed());
  EXPECT_FALSE(p.server->AcceptStream(cancelled));
  ASSERT_TRUE(p.server->WaitClosed(kBound));
}

// A reader that a bulk flow kept busy looks for data on a timer and is not woken for it; after
// a few empty looks it goes back to being woken. Whatever the pause after a flow, what comes
// next reaches the reader: a wake-up skipped for a reader that no longer looks by itself would
// leave a read here waiting until its deadline.
TEST_P(MuxLink, ReadsAfterABulkFlowPausesAreNotLeftWaiting) {
  auto p = MakePair(GetParam());
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  const auto bulk = Pattern(1 << 20, 3);
  std::vector<uint8_t> got(bulk.size());
  for (std::chrono::microseconds pause : {0us, 200us, 600us, 1100us, 2000us, 10000us}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(testing::Message() << "pause " << pause.count() << " us, round " << round);
      ASSERT_TRUE((*b)->SetReadDeadline(base::SteadyClock::now() + kBound));
      ASSERT_TRUE((*a)->SetWriteDeadline(base::SteadyClock::now() + kBound));  // a stuck read ends the write too
      // Mostly the reader waits before the flow starts, so its wait ends with plenty to read
      // and it takes to napping.
      std::thread w([&] {
        std::this_thread::sleep_for(1ms);
        EXPECT_TRUE((*a)->Write(bulk));
      });
      const auto st = ReadExactly(**b, got);
      w.join();
      ASSERT_TRUE(st);
      ASSERT_TRUE(got == bulk);
      std::this_thread::sleep_for(pause);
      const uint8_t one = static_cast<uint8_t>(round);
      ASSERT_TRUE((*a)->Write({&one, 1}));
      uint8_t back = 0xff;
      ASSERT_TRUE(ReadExactly(**b, {&back, 1}));
      EXPECT_EQ(back, one);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, MuxLink, ::testing::Values(Link::kSocketPair, Link::kTCP, Link::kWrapped),
                         [](const auto& i) {
                           return i.param == Link::kTCP ? "TCP" : i.param == Link::kWrapped ? "Wrapped" : "SocketPair";
                         });

// Frames from a misbehaving peer that end the session; some are answered with a go-away first.

TEST(MuxLimits, IncomingStreamsBeyondTheLimitsAreRefusedWithReset) {
  struct Case {
    const char* name;
    int accept_first;  // streams accepted before the one that must be refused
    int open;          // SYNs sent
  } cases[] = {
      {"backlog of 256 full", 0, 257},
      {"1000 streams open", 1000, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = WithRawPeer(false);
    std::vector<StreamPtr> held;  // accepted streams stay open
    for (int i = 0; i < c.open; ++i) {
      rp.peer.Send(FrameType::kWindowUpdate, kFlagSYN, static_cast<uint32_t>(2 * i + 1), 0);
      if (i < c.accept_first) {
        auto st = rp.sess->AcceptStream();
        ASSERT_TRUE(st);
        held.push_back(*st);
        auto ack = rp.peer.Recv(true);  // keep reading, so our side never waits on the socket
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->h.flags, kFlagACK);
      }
    }
    // The refusal is a window update with RST.
    const uint32_t refused = static_cast<uint32_t>(2 * (c.open - 1) + 1);
    auto f = rp.peer.Recv(true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->h.type, static_cast<uint8_t>(FrameType::kWindowUpdate));
    EXPECT_EQ(f->h.flags, kFlagRST);
    EXPECT_EQ(f->h.stream_id, refused);
    EXPECT_EQ(f->h.length, 0u);
    // The refused stream never reaches the acceptor; the next accepted one is the first queued.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
    if (c.accept_first == 0) {
      auto st = rp.sess->AcceptStream(ctx);
      ASSERT_TRUE(st);
      EXPECT_EQ((*st)->StreamID(), 1u);
    } else {
      EXPECT_FALSE(rp.sess->AcceptStream(ctx));
    }
    EXPECT_FALSE(rp.sess->IsClosed());
  }
}

TEST(MuxLimits, OpenWaitsWhileTheBacklogOfUnacknowledgedOpensIsFull) {
  auto rp = WithRawPeer(true);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(rp.sess->OpenStream());
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
    auto st = rp.sess->OpenStream(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  }
  std::atomic<bool> opened{false};
  std::thread t([&] {
    auto st = rp.sess->OpenStream();
    EXPECT_TRUE(st);
    opened = true;
  });
  rp.peer.Send(FrameType::kWindowUpdate, kFlagACK, 1, 0);  // one slot comes free
  t.join();
  EXPECT_TRUE(opened);
}

TEST(MuxSession, EndFromEitherSideWakesEveryWaiter) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto p = MakePair(Link::kSocketPair);
    auto a = p.client->OpenStream();
    ASSERT_TRUE(a);
    auto b = p.server->AcceptStream();
    ASSERT_TRUE(b);
    std::thread reader([&] {
      uint8_t x;
      EXPECT_FALSE((*a)->Read({&x, 1}));
    });
    std::thread acceptor([&] { EXPECT_FALSE(p.client->AcceptStream()); });
    switch (variant) {
      case 0:  // this side closes
        ASSERT_TRUE(p.client->Close());
        break;
      case 1:  // the peer closes: no go-away, the connection just ends
        ASSERT_TRUE(p.server->Close());
        break;
      case 2:  // the peer says go-away
        ASSERT_TRUE(p.server->GoAway());
        break;
    }
    reader.join();
    acceptor.join();
    ASSERT_TRUE(p.client->WaitClosed(kBound));
    if (variant == 2) {
      EXPECT_TRUE(p.client->CloseReason()->Is(ErrRemoteGoAway));
    }
    auto o = p.client->OpenStream();
    EXPECT_FALSE(o);
    EXPECT_EQ(p.client->NumStreams(), 0u);
  }
}

// Streams the peer opens while the session goes down are never registered after its end:
// they would hold the session's state (and it them) for good.
TEST(MuxSession, StreamsArrivingDuringCloseAreNotKept) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto rp = WithRawPeer(false);
    std::atomic<bool> stop{false};
    std::thread opener([&] {
      for (uint32_t id = 1; !stop.load() && id < 4000; id += 2) rp.peer.Send(FrameType::kWindowUpdate, kFlagSYN, id, 0);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
    ASSERT_TRUE(rp.sess->Close());
    stop = true;
    opener.join();
    ASSERT_TRUE(rp.sess->WaitClosed(kBound));
    EXPECT_EQ(rp.sess->NumStreams(), 0u);
  }
}

TEST(MuxSession, PlainCloseSendsNoGoAway) {
  auto rp = WithRawPeer(false);
  ASSERT_TRUE(rp.sess->Close());
  EXPECT_TRUE(rp.peer.DrainGoAways().empty());
  EXPECT_TRUE(rp.sess->Close());
}

}  // namespace
}  // namespace vendral::transport::mux
