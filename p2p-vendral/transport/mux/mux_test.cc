#include "p2p-vendral/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // generous bound for events that should come at once

Config TestConfig() {
  Config c = DefaultConfig();
  c.EnableKeepAlive = false;
  return c;
}

// A hand-driven peer that speaks raw frames, for the cases a well-behaved multiplexer never produces.
struct RawPeer {
  base::ConnPtr c;

  // Write errors are ignored: a session that rejects a frame may close before all of it arrived.
  void Send(Header h, std::span<const uint8_t> payload = {}) {
    uint8_t b[kHeaderSize];
    h.Encode(b);
    if (c->Write(b) && !payload.empty()) (void)c->Write(payload);
  }
  void Send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, std::span<const uint8_t> payload = {}) {
    Send(Header{0, static_cast<uint8_t>(t), flags, id, len}, payload);
  }
  struct Frame {
    Header h;
    std::vector<uint8_t> body;
  };
  // The next frame other than a ping; pings are answered when `answer_pings`.
  base::Result<Frame> Recv(bool answer_pings = false) {
    (void)c->SetReadDeadline(base::SteadyClock::now() + kBound);
    for (;;) {
      uint8_t b[kHeaderSize];
      if (auto st = base::ReadFull(*c, b); !st) return base::Fail(st.error());
      Frame f{Header::Decode(b), {}};
      if (f.h.type == static_cast<uint8_t>(FrameType::kData) && f.h.length > 0) {
        f.body.resize(f.h.length);
        if (auto st = base::ReadFull(*c, f.body); !st) return base::Fail(st.error());
      }
      if (f.h.type == static_cast<uint8_t>(FrameType::kPing)) {
        if (answer_pings && (f.h.flags & kFlagSYN)) Send(FrameType::kPing, kFlagACK, 0, f.h.length);
        continue;
      }
      return f;
    }
  }
  // Reads until the connection ends; returns the go-away codes seen.
  std::vector<uint32_t> DrainGoAways() {
    std::vector<uint32_t> codes;
    for (;;) {
      auto f = Recv();
      if (!f) return codes;
      if (f->h.type == static_cast<uint8_t>(FrameType::kGoAway)) codes.push_back(f->h.length);
    }
  }
};

// A connection that is not a plain socket, passing everything through to one: it records the
// write deadlines set on it and can hold writes back until released.
class TapConn : public base::Conn {
 public:
  explicit TapConn(base::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    {
      std::unique_lock lk(mu);
      ++writes_held;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      --writes_held;
    }
    return c_->Write(b);
  }
  base::Status Close() override {
    Release();
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string Network() const override { return c_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    std::lock_guard lk(mu);
    set.push_back(t);
    return c_->SetWriteDeadline(t);
  }
  void Hold() {
    std::lock_guard lk(mu);
    hold = true;
  }
  // Waits until a write is held back.
  bool WaitHeld() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, [&] { return writes_held > 0; });
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int writes_held = 0;
  std::vector<base::TimePoint> set;

 private:
  base::ConnPtr c_;
};

struct RawPair {
  SessionPtr sess;
  RawPeer peer;
  std::shared_ptr<TapConn> tap;  // with WithTappedRawPeer
};

RawPair WithRawPeer(bool client, Config cfg = TestConfig()) {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp);
  auto s = client ? Session::Client(sp->first, cfg) : Session::Server(sp->first, cfg);
  EXPECT_TRUE(s);
  return {*s, RawPeer{sp->second}, nullptr};
}

// A client session over a TapConn; `socket_buffers` > 0 shrinks its socket's buffers.
RawPair WithTappedRawPeer(Config cfg, int socket_buffers = 0) {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp);
  if (socket_buffers > 0) {
    EXPECT_TRUE(sp->first->SetBuffers(socket_buffers, socket_buffers));
  }
  auto tap = std::make_shared<TapConn>(sp->first);
  auto s = Session::Client(tap, cfg);
  EXPECT_TRUE(s);
  return {*s, RawPeer{sp->second}, tap};
}

struct Pair {
  SessionPtr client, server;
};

// kWrapped: a socket pair behind TapConn, so the multiplexer takes its paths for any connection.
enum class Link { kSocketPair, kTCP, kWrapped };

Pair MakePair(Link link, Config cfg = TestConfig()) {
  base::ConnPtr a, b;
  if (link != Link::kTCP) {
    auto sp = base::SocketPair();
    EXPECT_TRUE(sp);
    a = sp->first;
    b = sp->second;
    if (link == Link::kWrapped) {
      a = std::make_shared<TapConn>(a);
      b = std::make_shared<TapConn>(b);
    }
  } else {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    std::thread t([&] {
      auto c = (*ln)->Accept();
      EXPECT_TRUE(c);
      b = *c;
    });
    auto d = base::DialTCP(base::Background(), (*ln)->Addr(), 5s);
    EXPECT_TRUE(d);
    a = *d;
    t.join();
  }
  auto c = Session::Client(a, cfg);
  auto s = Session::Server(b, cfg);
  EXPECT_TRUE(c && s);
  return {*c, *s};
}

base::Status ReadExactly(base::Conn& c, std::span<uint8_t> out) { return base::ReadFull(c, out); }

TEST(MuxFrame, HeaderIsBigEndianTwelveBytes) {
  struct Case {
    Header h;
    std::array<uint8_t, 12> wire;
  } cases[] = {
      {{0, 1, kFlagSYN, 1, 0}, {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {{0, 0, kFlagFIN | kFlagACK, 0x01020304, 65524}, {0, 0, 0, 6, 1, 2, 3, 4, 0, 0, 0xff, 0xf4}},
      {{0, 2, kFlagACK, 0, 0xdeadbeef}, {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, 3, 0, 0, kGoAwayProtoErr}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 12> out{};
    c.h.Encode(out.data());
    EXPECT_EQ(out, c.wire);
    Header d = Header::Decode(c.wire.data());
    EXPECT_EQ(d.type, c.h.type);
    EXPECT_EQ(d.flags, c.h.flags);
    EXPECT_EQ(d.stream_id, c.h.stream_id);
    EXPECT_EQ(d.length, c.h.length);
  }
}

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
  std::mutex mu;
  std::condition_variable cv;
  bool accept_due = false;
  std::vector<StreamPtr> due;  // streams notified and not looked at yet
  ASSERT_TRUE(p.server->SetAcceptNotify([&] {
    std::lock_guard lk(mu);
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
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, kBound, [&] { return accept_due || !due.empty(); })) return false;
      const bool accept = std::exchange(accept_due, false);
      auto ready = std::exchange(due, {});
      lk.unlock();
      if (accept) {
        for (;;) {
          auto st = p.server->AcceptStream(cancelled);
          if (!st) break;
          (void)(*st)->SetReadDeadline(base::SteadyClock::now());
          got[*st];
          EXPECT_TRUE((*st)->SetReadNotify([&mu, &cv, &due, s = std::weak_ptr<Stream>(*st)] {
            std::lock_guard g(mu);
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
    std::lock_guard lk(mu);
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
    std::lock_guard lk(mu);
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
TEST(MuxProtocol, ViolationsEndTheSession) {
  const auto big = Pattern(256 * 1024 + 1, 3);
  struct Case {
    const char* name;
    bool client;  // role of our side
    std::function<void(RawPeer&)> send;
    const base::Error* want;
    std::optional<uint32_t> go_away;
  } cases[] = {
      {"even id at server", false, [](RawPeer& p) { p.Send(FrameType::kWindowUpdate, kFlagSYN, 2, 0); },
       &ErrInvalidStreamID, std::nullopt},
      {"odd id at client", true, [](RawPeer& p) { p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0); },
       &ErrInvalidStreamID, std::nullopt},
      {"duplicate id", false,
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
         p.Send(FrameType::kData, kFlagSYN, 1, 0);
       },
       &ErrDuplicateStream, kGoAwayProtoErr},
      {"credit exceeded", false,
       [&](RawPeer& p) { p.Send(FrameType::kData, kFlagSYN, 1, static_cast<uint32_t>(big.size()), big); },
       &ErrRecvWindowExceeded, kGoAwayProtoErr},
      {"credit exceeded over two frames", true,
       [&](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 2, 0);
         p.Send(FrameType::kData, 0, 2, 256 * 1024, std::span(big).first(256 * 1024));
         p.Send(FrameType::kData, 0, 2, 1, std::span(big).first(1));
       },
       &ErrRecvWindowExceeded, kGoAwayProtoErr},
      {"bad version", false, [](RawPeer& p) { p.Send(Header{1, 2, kFlagSYN, 0, 0}); }, &ErrInvalidVersion,
       std::nullopt},
      {"bad type", true, [](RawPeer& p) { p.Send(Header{0, 4, 0, 0, 0}); }, &ErrInvalidMsgType, std::nullopt},
      {"go-away received", true, [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, kGoAwayNormal); },
       &ErrRemoteGoAway, std::nullopt},
      {"go-away with error code", false, [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, kGoAwayInternalErr); },
       &ErrRemoteGoAway, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = WithRawPeer(c.client);
    c.send(rp.peer);
    ASSERT_TRUE(rp.sess->WaitClosed(kBound));
    auto why = rp.sess->CloseReason();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->Is(*c.want)) << why->Message();
    auto codes = rp.peer.DrainGoAways();
    if (c.go_away) {
      EXPECT_EQ(codes, std::vector<uint32_t>{*c.go_away});
    } else {
      EXPECT_TRUE(codes.empty());
    }
    EXPECT_FALSE(rp.sess->OpenStream());
    EXPECT_FALSE(rp.sess->AcceptStream());
  }
}

TEST(MuxProtocol, OversizedDataFrameWithinCreditIsAccepted) {
  auto rp = WithRawPeer(false);
  const auto data = Pattern(200000, 4);  // far above the largest frame a sender makes
  rp.peer.Send(FrameType::kData, kFlagSYN, 1, static_cast<uint32_t>(data.size()), data);
  auto st = rp.sess->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(ReadExactly(**st, got));
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxProtocol, UnknownStreamFramesAreSkipped) {
  auto rp = WithRawPeer(false);
  const auto junk = Pattern(1000, 5);
  rp.peer.Send(FrameType::kData, 0, 99, static_cast<uint32_t>(junk.size()), junk);
  rp.peer.Send(FrameType::kWindowUpdate, 0, 77, 5000);
  const auto data = Pattern(10, 6);
  rp.peer.Send(FrameType::kData, kFlagSYN, 1, 10, data);
  auto st = rp.sess->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got(10);
  ASSERT_TRUE(ReadExactly(**st, got));
  EXPECT_TRUE(got == data);
}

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

TEST(MuxFlow, SenderStopsAtTheWindowAndResumesOnCredit) {
  auto rp = WithRawPeer(true);
  auto st = rp.sess->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(rp.peer.Recv());  // SYN
  rp.peer.Send(FrameType::kWindowUpdate, kFlagACK, 1, 0);
  const auto data = Pattern(1 << 20, 7);
  std::atomic<size_t> written{0};
  std::thread w([&] {
    (void)(*st)->SetWriteDeadline(base::SteadyClock::now() + kBound);
    auto r = (*st)->Write(data);
    if (r) written = *r;
  });
  // Frames carry at most 65524 bytes and stop at exactly 256 KiB of credit.
  size_t got = 0;
  std::vector<uint32_t> sizes;
  while (got < 256 * 1024) {
    auto f = rp.peer.Recv(true);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->h.type, static_cast<uint8_t>(FrameType::kData));
    EXPECT_TRUE(std::equal(f->body.begin(), f->body.end(), data.begin() + static_cast<long>(got)));
    sizes.push_back(f->h.length);
    got += f->h.length;
  }
  EXPECT_EQ(got, 256u * 1024);
  EXPECT_EQ(sizes.front(), 65524u);
  // More credit releases exactly that much more.
  rp.peer.Send(FrameType::kWindowUpdate, 0, 1, 1000);
  auto f = rp.peer.Recv(true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.length, 1000u);
  rp.peer.Send(FrameType::kWindowUpdate, 0, 1, 1 << 20);
  while (got + 1000 < data.size()) {
    auto g = rp.peer.Recv(true);
    ASSERT_TRUE(g);
    got += g->h.length;
  }
  w.join();
  EXPECT_EQ(written.load(), data.size());
}

// A frame with its header stays within 64 KiB on every path, since peers may hold it to that:
// a 64 KiB write is two frames, whether it goes out from the caller's memory (plain socket) or
// through the staging buffer.
TEST(MuxFlow, FramesOfA64KiBWrite) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped connection" : "plain socket");
    auto rp = wrapped ? WithTappedRawPeer(TestConfig()) : WithRawPeer(true);
    auto st = rp.sess->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE(rp.peer.Recv());
    const auto data = Pattern(65536, 8);
    ASSERT_TRUE((*st)->Write(data));
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
      auto f = rp.peer.Recv(true);
      ASSERT_TRUE(f);
      sizes.push_back(f->h.length);
      got.insert(got.end(), f->body.begin(), f->body.end());
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{65524, 12}));
    EXPECT_TRUE(got == data);
  }
}

TEST(MuxFlow, ReceiverGivesCreditBackAfterHalfTheWindowIsRead) {
  auto rp = WithRawPeer(false);
  const auto data = Pattern(256 * 1024, 9);
  rp.peer.Send(FrameType::kData, kFlagSYN, 1, static_cast<uint32_t>(data.size()), data);
  auto st = rp.sess->AcceptStream();
  ASSERT_TRUE(st);
  auto ack = rp.peer.Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.flags, kFlagACK);
  std::vector<uint8_t> half(128 * 1024);
  ASSERT_TRUE(ReadExactly(**st, half));
  // The round-trip time is unknown (pings go unanswered), so the window does not grow.
  auto wu = rp.peer.Recv();
  ASSERT_TRUE(wu);
  EXPECT_EQ(wu->h.type, static_cast<uint8_t>(FrameType::kWindowUpdate));
  EXPECT_EQ(wu->h.stream_id, 1u);
  EXPECT_EQ(wu->h.length, 128u * 1024);
  // The peer may now send 128 KiB more, and not a byte beyond.
  rp.peer.Send(FrameType::kData, 0, 1, 128 * 1024, std::span(data).first(128 * 1024));
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxFlow, SlowReaderGetsEverythingInOrder) {
  auto p = MakePair(Link::kSocketPair);
  const auto data = Pattern(4 << 20, 10);
  std::thread w([&] {
    auto st = p.client->OpenStream();
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)->Write(data));
  });
  auto st = p.server->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(777);  // small reads lag far behind the writer
  while (got.size() < data.size()) {
    auto r = (*st)->Read(buf);
    ASSERT_TRUE(r);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  w.join();
  EXPECT_TRUE(got == data);
}

// Bytes whose value follows their position, so any piece of the stream shows whether it is a
// contiguous, undamaged run.
uint8_t At(size_t pos) { return static_cast<uint8_t>(pos % 251); }
bool IsRunFrom(std::span<const uint8_t> piece, size_t pos) {
  for (size_t i = 0; i < piece.size(); ++i)
    if (piece[i] != At(pos + i)) return false;
  return true;
}

// A read that waits with nothing queued lends its buffer and payload lands in it directly.
// Each read here gets a fresh heap buffer that is freed as soon as it returns, so a fill that
// outlived its read is caught (AddressSanitizer, ThreadSanitizer). The raw peer sends only
// within the credit it was given and stops when it has none: a credit miscount shows up as a
// protocol error or as a sender stalled for good.
TEST(MuxDirect, PayloadLandsInOrderAndCreditStaysExact) {
  struct Case {
    const char* name;
    size_t buf;
    int readers;
    bool deadlines;  // short read deadlines that race the fills
  };
  const Case cases[] = {
      {"buffer smaller than the frames", 1000, 1, false},
      {"buffer larger than the frames", 300 * 1024, 1, false},
      {"reads with deadlines", 65536, 1, true},
      {"four readers on one stream", 65536, 4, false},
      {"four readers with deadlines", 65536, 4, true},
  };
  constexpr size_t kTotal = 3 << 20;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = At(i);
  const size_t frame_sizes[] = {1, 700, 32768, 65536, 70000, 200000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = WithRawPeer(false);
    rp.peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
    auto st = rp.sess->AcceptStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE(rp.peer.Recv());  // ACK
    std::mutex mu;
    std::vector<std::pair<std::vector<uint8_t>, size_t>> pieces;  // bytes, order of return
    std::atomic<size_t> got{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r) {
      readers.emplace_back([&] {
        for (unsigned i = 0; got.load() < kTotal; ++i) {
          if (c.deadlines) (void)(*st)->SetReadDeadline(base::SteadyClock::now() + std::chrono::microseconds(20 * (i % 5)));
          auto buf = std::make_unique<uint8_t[]>(c.buf);
          auto n = (*st)->Read({buf.get(), c.buf});
          if (!n && n.error().Is(base::ErrTimeout)) continue;
          if (!n) return;  // closed below once everything arrived
          std::lock_guard lk(mu);
          pieces.emplace_back(std::vector<uint8_t>(buf.get(), buf.get() + *n), pieces.size());
          got += *n;
        }
      });
    }
    size_t sent = 0, credit = 256 * 1024;
    for (size_t k = 0; sent < kTotal;) {
      if (credit == 0) {
        auto f = rp.peer.Recv();  // pings go unanswered: the window keeps its size
        ASSERT_TRUE(f) << "sender stalled at " << sent;
        if (f->h.type == static_cast<uint8_t>(FrameType::kWindowUpdate)) credit += f->h.length;
        continue;
      }
      // Every other frame waits until the readers have everything, so it finds them waiting
      // with their buffers lent; the others queue up behind one another.
      if (k % 2 == 0) {
        ASSERT_TRUE(testsupport::Eventually([&] { return got.load() >= sent; }));
      }
      const size_t n = std::min({frame_sizes[k++ % std::size(frame_sizes)], credit, kTotal - sent});
      rp.peer.Send(FrameType::kData, 0, 1, static_cast<uint32_t>(n), std::span(data).subspan(sent, n));
      sent += n;
      credit -= n;
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return got.load() >= kTotal; }));
    EXPECT_FALSE(rp.sess->IsClosed());
    ASSERT_TRUE((*st)->Close());  // releases readers still waiting
    for (auto& t : readers) t.join();
    EXPECT_EQ(got.load(), kTotal);
    if (c.readers == 1) {
      std::vector<uint8_t> all;
      for (auto& [b, _] : pieces) all.insert(all.end(), b.begin(), b.end());
      EXPECT_TRUE(all == data);
    } else {
      // Readers race for the pieces, but each piece is a contiguous run of the stream.
      for (auto& [b, _] : pieces) EXPECT_TRUE(b.empty() || IsRunFrom(b, b[0]));
    }
  }
}

// One read of the connection that brings data for many streams wakes every reader waiting on
// them (the reader task collects its wake-ups per stream and runs them before it blocks).
TEST(MuxDirect, EveryWaitingReaderWakesWhenOneReadServesManyStreams) {
  constexpr uint32_t kStreams = 12;
  constexpr int kRounds = 50;
  auto rp = WithRawPeer(false);
  std::vector<StreamPtr> streams;
  for (uint32_t i = 0; i < kStreams; ++i) {
    rp.peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1 + 2 * i, 0);
    auto st = rp.sess->AcceptStream();
    ASSERT_TRUE(st);
    streams.push_back(*st);
  }
  std::atomic<int> rounds_done[kStreams] = {};
  std::vector<std::thread> readers;
  for (uint32_t i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      uint8_t b[64];
      while (true) {
        auto n = streams[i]->Read(b);
        if (!n) return;
        rounds_done[i] += static_cast<int>(*n);  // one byte per round
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    // Every reader has everything so far, so each is waiting (or about to) when the frames come.
    std::vector<uint8_t> burst;
    for (uint32_t i = 0; i < kStreams; ++i) {
      uint8_t h[kHeaderSize];
      Header{0, static_cast<uint8_t>(FrameType::kData), 0, 1 + 2 * i, 1}.Encode(h);
      burst.insert(burst.end(), h, h + kHeaderSize);
      burst.push_back(static_cast<uint8_t>(round));
    }
    ASSERT_TRUE(rp.peer.c->Write(burst));
    ASSERT_TRUE(testsupport::Eventually([&] {
      for (auto& r : rounds_done)
        if (r.load() < round) return false;
      return true;
    })) << "round " << round;
  }
  ASSERT_TRUE(rp.sess->Close());
  for (auto& t : readers) t.join();
}

// A read in progress when its stream or the session ends returns (data first, then the error)
// and nothing lands in its buffer afterwards; the bytes it did return are the stream in order.
TEST(MuxDirect, ReadsEndCleanlyWhenTheStreamOrSessionEnds) {
  enum class End { kClose, kReset, kSessionClose, kPeerGone };
  struct Case {
    const char* name;
    End end;
    const base::Error& err;
  };
  const Case cases[] = {
      {"stream closed here", End::kClose, ErrStreamClosed},
      {"stream reset here", End::kReset, ErrStreamReset},
      {"session closed here", End::kSessionClose, ErrSessionShutdown},
      {"peer's session gone", End::kPeerGone, ErrSessionShutdown},
  };
  std::vector<uint8_t> block(65536 * 251);  // a whole number of pattern periods
  for (size_t i = 0; i < block.size(); ++i) block[i] = At(i);
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      auto p = MakePair(Link::kSocketPair);
      auto out = p.client->OpenStream();
      ASSERT_TRUE(out);
      std::thread writer([&] {
        while ((*out)->Write(block)) {
        }
      });
      auto in = p.server->AcceptStream();
      ASSERT_TRUE(in);
      std::atomic<size_t> got{0};
      std::optional<base::Error> end;
      bool intact = true;
      std::thread reader([&] {
        for (;;) {
          auto buf = std::make_unique<uint8_t[]>(65536);
          auto n = (*in)->Read({buf.get(), 65536});
          if (!n) {
            end = n.error();
            return;
          }
          intact = intact && IsRunFrom({buf.get(), *n}, got.load());
          got += *n;
        }
      });
      ASSERT_TRUE(testsupport::Eventually([&] { return got.load() >= (1u << 20) * (round + 1); }));
      switch (c.end) {
        case End::kClose:
          ASSERT_TRUE((*in)->Close());
          break;
        case End::kReset:
          ASSERT_TRUE((*in)->Reset());
          break;
        case End::kSessionClose:
          ASSERT_TRUE(p.server->Close());
          break;
        case End::kPeerGone:
          ASSERT_TRUE(p.client->Close());
          break;
      }
      reader.join();
      ASSERT_TRUE(p.client->Close());
      writer.join();
      EXPECT_TRUE(intact);
      ASSERT_TRUE(end);
      EXPECT_TRUE(end->Is(c.err)) << end->Message();
    }
  }
}

TEST(MuxStream, CloseAndResetAsTheOtherSideSeesThem) {
  auto p = MakePair(Link::kSocketPair);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Write(Pattern(5, 1)));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());  // twice is fine
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(ReadExactly(**b, got));
  uint8_t one;
  auto eof = (*b)->Read({&one, 1});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(base::ErrEOF));
  auto ra = (*a)->Read({&one, 1});
  ASSERT_FALSE(ra);
  EXPECT_TRUE(ra.error().Is(ErrStreamClosed));
  EXPECT_FALSE((*a)->Write(got));

  auto c = p.server->OpenStream();
  ASSERT_TRUE(c);
  auto d = p.client->AcceptStream();
  ASSERT_TRUE(d);
  ASSERT_TRUE((*c)->Reset());
  auto rd = (*d)->Read({&one, 1});
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(ErrStreamReset));
  EXPECT_FALSE((*c)->Write(got));
}

TEST(MuxStream, DeadlinesTimeOutAndCanBeMovedOrCleared) {
  auto p = MakePair(Link::kSocketPair);
  auto a = p.client->OpenStream();
  ASSERT_TRUE(a);
  uint8_t one;
  // Already passed: fails at once.
  ASSERT_TRUE((*a)->SetReadDeadline(base::SteadyClock::now() - 1ms));
  auto r = (*a)->Read({&one, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout));
  // A blocked read wakes when the deadline is moved into the past.
  ASSERT_TRUE((*a)->SetReadDeadline(base::kNoDeadline));
  std::thread t([&] {
    auto rr = (*a)->Read({&one, 1});
    ASSERT_FALSE(rr);
    EXPECT_TRUE(rr.error().Is(base::ErrTimeout));
  });
  while (p.server->NumStreams() == 0) std::this_thread::yield();
  ASSERT_TRUE((*a)->SetReadDeadline(base::SteadyClock::now()));
  t.join();
  // Cleared: the read works again.
  ASSERT_TRUE((*a)->SetReadDeadline(base::kNoDeadline));
  auto b = p.server->AcceptStream();
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->Write({&one, 1}));
  EXPECT_TRUE((*a)->Read({&one, 1}));
  // Writes: a passed deadline fails before anything is sent.
  ASSERT_TRUE((*a)->SetWriteDeadline(base::SteadyClock::now() - 1ms));
  auto w = (*a)->Write({&one, 1});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrTimeout));
}

// A write that finds another one on the connection does not wait for it: its payload is copied
// and it returns, and the caller's buffer is never read after that. The write on the connection
// finishes even when its deadline passes meanwhile.
TEST(MuxStream, WriteBehindABusyConnectionReturnsAndArrivesIntact) {
  Config cfg = TestConfig();
  cfg.MeasureRTTInterval = 1h;
  auto rp = WithTappedRawPeer(cfg);
  auto& tap = rp.tap;
  auto& peer = rp.peer;
  auto a = rp.sess->OpenStream(), b = rp.sess->OpenStream();
  ASSERT_TRUE(a && b);
  // Both opens and the start-up ping are out before writes are held back.
  (void)peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  for (int seen = 0; seen < 3; ++seen) {
    uint8_t h[kHeaderSize];
    ASSERT_TRUE(base::ReadFull(*peer.c, h));
  }

  tap->Hold();
  const auto da = Pattern(100000, 21), want_b = Pattern(200000, 22);
  std::atomic<bool> a_ok{false};
  std::thread wa([&] {
    (void)(*a)->SetWriteDeadline(base::SteadyClock::now() + 50ms);
    a_ok = (*a)->Write(da).has_value();
  });
  ASSERT_TRUE(tap->WaitHeld());
  {
    auto db = std::make_unique<std::vector<uint8_t>>(want_b);
    ASSERT_TRUE((*b)->SetWriteDeadline(base::SteadyClock::now() + 50ms));
    EXPECT_TRUE((*b)->Write(*db));
  }  // freed: reading it later would be caught
  tap->Release();
  wa.join();
  EXPECT_TRUE(a_ok);

  std::map<uint32_t, std::vector<uint8_t>> got;
  for (size_t n = 0; n < da.size() + want_b.size();) {
    auto f = peer.Recv(true);
    ASSERT_TRUE(f);
    if (f->h.type != static_cast<uint8_t>(FrameType::kData)) continue;
    auto& v = got[f->h.stream_id];
    v.insert(v.end(), f->body.begin(), f->body.end());
    n += f->body.size();
  }
  EXPECT_TRUE(got[(*a)->StreamID()] == da);
  EXPECT_TRUE(got[(*b)->StreamID()] == want_b);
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

TEST(MuxPing, AnswersAndMeasures) {
  auto p = MakePair(Link::kSocketPair);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = p.client->Ping();
      ASSERT_TRUE(r);
      EXPECT_GT(r->count(), 0);
    });
  }
  for (auto& t : ts) t.join();
  // The start-up measurement sets the round-trip time once answered.
  for (auto end = base::SteadyClock::now() + kBound; p.server->RTT() == 0ns && base::SteadyClock::now() < end;)
    std::this_thread::yield();
  EXPECT_GT(p.server->RTT(), 0ns);
}

TEST(MuxPing, RawPeerSeesIdsCountingUpAndGetsAnswers) {
  auto rp = WithRawPeer(true);
  // Our side answers a ping request with ACK and the same opaque id.
  rp.peer.Send(FrameType::kPing, kFlagSYN, 0, 0xabcdef01);
  uint8_t b[kHeaderSize];
  bool answered = false, saw_start_ping = false;
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (!(answered && saw_start_ping)) {
    ASSERT_TRUE(base::ReadFull(*rp.peer.c, b));
    Header h = Header::Decode(b);
    ASSERT_EQ(h.type, static_cast<uint8_t>(FrameType::kPing));
    EXPECT_EQ(h.stream_id, 0u);
    if (h.flags == kFlagACK) {
      EXPECT_EQ(h.length, 0xabcdef01u);
      answered = true;
    } else {
      EXPECT_EQ(h.flags, kFlagSYN);
      EXPECT_EQ(h.length, 0u);  // the start-up measurement is the first ping
      saw_start_ping = true;
    }
  }
}

// Under sustained writes from several streams the service task writes for them all and would
// never see a free moment: its own round-trip pings must still go out on time.
TEST(MuxPing, MeasurementGoesOnWhileBusyStreamsKeepTheWriterAtWork) {
  Config cfg = TestConfig();
  cfg.MeasureRTTInterval = 5ms;
  auto rp = WithRawPeer(true, cfg);
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 4; ++i) {
    auto s = rp.sess->OpenStream();
    ASSERT_TRUE(s);
    streams.push_back(*s);
    // Credit enough that only the connection holds the writers back.
    rp.peer.Send(FrameType::kWindowUpdate, kFlagACK, (*s)->StreamID(), 1u << 30);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (auto& s : streams) {
    writers.emplace_back([&stop, s] {
      const auto d = Pattern(64 * 1024, 5);
      while (!stop && s->Write(d)) {
      }
    });
  }
  // The peer counts the pings that come while data flows.
  int pings = 0;
  size_t bytes = 0;
  std::vector<uint8_t> body;
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (pings < 5) {
    uint8_t b[kHeaderSize];
    if (!base::ReadFull(*rp.peer.c, b)) break;
    const Header h = Header::Decode(b);
    if (h.type == static_cast<uint8_t>(FrameType::kData) && h.length > 0) {
      // Read in small pieces, so the connection rather than the writers sets the pace.
      body.resize(1024);
      size_t left = h.length;
      while (left > 0) {
        auto r = rp.peer.c->Read({body.data(), std::min(left, body.size())});
        if (!r) break;
        left -= *r;
      }
      if (left > 0) break;
      bytes += h.length;
    } else if (h.type == static_cast<uint8_t>(FrameType::kPing) && (h.flags & kFlagSYN) != 0) {
      rp.peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
      if (bytes > 0) ++pings;
    }
  }
  stop = true;
  (void)rp.sess->Close();
  for (auto& t : writers) t.join();
  EXPECT_EQ(pings, 5);
  EXPECT_GT(bytes, 0u);
}

TEST(MuxKeepAlive, SilenceBringsAPingAndNoAnswerEndsTheSession) {
  Config cfg = TestConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 50ms;
  cfg.MeasureRTTInterval = 1h;
  cfg.ConnectionWriteTimeout = 1s;  // bounds the unanswered keep-alive ping
  auto rp = WithRawPeer(true, cfg);
  // The start-up measurement ping (id 0) is answered; then, after a silence of one interval,
  // the keep-alive ping (id 1) goes unanswered and ends the session.
  std::vector<uint32_t> ids;
  uint8_t b[kHeaderSize];
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (base::ReadFull(*rp.peer.c, b)) {
    Header h = Header::Decode(b);
    if (h.type != static_cast<uint8_t>(FrameType::kPing)) continue;
    ids.push_back(h.length);
    if (h.length == 0) rp.peer.Send(FrameType::kPing, kFlagACK, 0, 0);
  }
  ASSERT_TRUE(rp.sess->WaitClosed(kBound));
  EXPECT_TRUE(rp.sess->CloseReason()->Is(ErrKeepAliveTimeout));
  EXPECT_EQ(ids, std::vector<uint32_t>({0, 1}));
}

// Every frame received puts the keep-alive off; the timer that finds it not yet due sets itself
// again on the shared loop. Frames coming more often than the interval keep it off the wire, and
// the silence after them brings it one interval after the last.
TEST(MuxKeepAlive, FramesArrivingPutItOffAndTheSilenceAfterThemBringsIt) {
  Config cfg = TestConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 1s;
  cfg.MeasureRTTInterval = 1h;
  cfg.ConnectionWriteTimeout = 5s;
  auto rp = WithRawPeer(true, cfg);
  std::mutex mu;
  base::TimePoint last_sent{};
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    // Answers to no ping of the session's: read, and nothing more.
    for (int i = 0; i < 25 && !stop; ++i) {
      {
        std::lock_guard lk(mu);
        rp.peer.Send(FrameType::kPing, kFlagACK, 0, 1000 + i);
        last_sent = base::SteadyClock::now();
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::pair<uint32_t, base::TimePoint>> pings;
  uint8_t b[kHeaderSize];
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (pings.size() < 2 && base::ReadFull(*rp.peer.c, b)) {
    const Header h = Header::Decode(b);
    if (h.type != static_cast<uint8_t>(FrameType::kPing) || (h.flags & kFlagSYN) == 0) continue;
    pings.emplace_back(h.length, base::SteadyClock::now());
    std::lock_guard lk(mu);
    rp.peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
  }
  stop = true;
  traffic.join();
  // The start-up measurement, then the keep-alive only once the frames stopped.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1].first, 1u);
  EXPECT_GE(pings[1].second - last_sent, 900ms) << "sent while frames kept coming";
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxKeepAlive, AnsweredPingsKeepTheSessionUp) {
  Config cfg = TestConfig();
  cfg.EnableKeepAlive = true;
  cfg.KeepAliveInterval = 20ms;
  cfg.ConnectionWriteTimeout = 2s;
  auto rp = WithRawPeer(true, cfg);
  int pings = 0;
  uint8_t b[kHeaderSize];
  (void)rp.peer.c->SetReadDeadline(base::SteadyClock::now() + kBound);
  while (pings < 5) {
    ASSERT_TRUE(base::ReadFull(*rp.peer.c, b));
    Header h = Header::Decode(b);
    ASSERT_EQ(h.type, static_cast<uint8_t>(FrameType::kPing));
    rp.peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
    ++pings;
  }
  EXPECT_FALSE(rp.sess->IsClosed());
}

TEST(MuxWriteTimeout, ZeroMeansNoDeadlineEvenUnderBackPressure) {
  Config cfg = TestConfig();
  cfg.ConnectionWriteTimeout = 0s;
  auto rp = WithTappedRawPeer(cfg, 4096);
  auto& peer = rp.peer;
  auto st = rp.sess->OpenStream();
  ASSERT_TRUE(st);
  // 256 KiB through 4 KiB socket buffers: the writer meets a full socket again and again.
  const auto data = Pattern(256 * 1024, 11);
  std::atomic<bool> wrote{false};
  std::thread w([&] { wrote = (*st)->Write(data).has_value(); });
  size_t got = 0;
  while (got < data.size()) {
    auto f = peer.Recv(true);
    ASSERT_TRUE(f);
    if (f->h.type == static_cast<uint8_t>(FrameType::kData)) got += f->h.length;
  }
  w.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got, data.size());
  EXPECT_FALSE(rp.sess->IsClosed());
  std::lock_guard lk(rp.tap->mu);
  EXPECT_TRUE(rp.tap->set.empty());
}

TEST(MuxWriteTimeout, DeadlineMovesOnlyWhenHalfTheTimeoutIsUsed) {
  Config cfg = TestConfig();
  cfg.ConnectionWriteTimeout = 1h;
  const auto before = base::SteadyClock::now();  // the start-up ping is the first write
  auto rp = WithTappedRawPeer(cfg);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rp.sess->OpenStream());
    ASSERT_TRUE(rp.peer.Recv());
  }
  std::lock_guard lk(rp.tap->mu);
  ASSERT_EQ(rp.tap->set.size(), 1u);  // 20 writes well inside half an hour share one deadline
  EXPECT_GE(rp.tap->set[0], before + 1h);
}

}  // namespace
}  // namespace vendral::transport::mux
