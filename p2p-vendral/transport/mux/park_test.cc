// Sessions whose connection can tell when it is readable park their reader and service task
// between bursts: an idle session holds no thread, and data, pings, timers and the end still
// reach it.
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "base/workers.h"
#include "p2p-vendral/transport/mux/mux_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/mux_park.h"
#include "tests/support/threads.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ThreadCount;
using testutil::RawPeer;

int Running(const std::string& task) { return testsupport::ThreadsNamed(task); }
int ReadersRunning() { return Running("mux-reader"); }

struct TcpPair {
  SessionPtr client, server;
};

// `n` client and server sessions over loopback TCP, dialled one after the other.
std::vector<TcpPair> TcpPairs(size_t n, const Config& cfg) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::vector<TcpPair> pairs;
  for (size_t i = 0; i < n; ++i) {
    auto d = base::DialTCP(base::Background(), (*ln)->Addr(), 5s);
    auto a = (*ln)->Accept();
    EXPECT_TRUE(d && a);
    if (!d || !a) break;
    auto c = Session::Client(*d, cfg);
    auto s = Session::Server(*a, cfg);
    EXPECT_TRUE(c && s);
    pairs.push_back({*c, *s});
  }
  return pairs;
}

void EchoBothWays(TcpPair& p, const std::string& text) { testsupport::EchoBothWays(p.client, p.server, text); }

TEST(MuxPark, IdleSessionsHoldNoThreadAndStillWakeForDataPingsAndTheEnd) {
  // Three descriptors a connection (the socket and two wake-ups): make room for them.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 8192));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr size_t kPairs = 200;

  Config cfg = DefaultConfig();
  const int before = ThreadCount();
  auto pairs = TcpPairs(kPairs, cfg);
  ASSERT_EQ(pairs.size(), kPairs);
  // Every session measured its round trip (the start-up ping went out, was answered and read),
  // so both tasks of every session have been at work at least once.
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(pairs.begin(), pairs.end(), [](const TcpPair& p) {
      return p.client->RTT() > 0ns && p.server->RTT() > 0ns;
    });
  }));
  // Then nothing of them runs. With a reader and a service task on threads of their own, 400
  // sessions held 800 threads; now the pool holds what ran at once while they started.
  EXPECT_TRUE(Eventually([&] { return ReadersRunning() == 0 && Running("mux-service") == 0; }));
  // The pool grew to what ran at once while they started, which a loaded machine makes more;
  // the threads past what it keeps end after a while idle.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() - before < 64; }, 4 * base::Workers::kIdleLife))
      << "threads grew with the sessions: " << ThreadCount() - before;

  // Parked sessions wake for data and for pings.
  for (size_t i = 0; i < pairs.size(); i += 7) {
    EchoBothWays(pairs[i], "wake up " + std::to_string(i));
    auto rtt = pairs[i].server->Ping();
    ASSERT_TRUE(rtt) << rtt.error().What();
  }

  // And for the end: one side closes, the other (parked) side sees its connection end.
  for (auto& p : pairs) ASSERT_TRUE(p.client->Close());
  for (auto& p : pairs) ASSERT_TRUE(p.server->WaitClosed(10s));
}

// A relayed link: a session whose connection is a stream of another session. Its reader parks on
// the stream's read notification like the carrying session's on the socket.
TEST(MuxPark, ASessionCarriedOnAStreamParksAndWakes) {
  auto pairs = TcpPairs(1, DefaultConfig());
  ASSERT_EQ(pairs.size(), 1u);
  auto out = pairs[0].client->OpenStream();
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  auto in = pairs[0].server->AcceptStream();
  ASSERT_TRUE(in);
  uint8_t x;
  ASSERT_TRUE(base::ReadFull(**in, std::span(&x, 1)));
  testsupport::ExpectMuxSessionParksAndWakes(*out, *in);
  // The carrying sessions go on.
  EchoBothWays(pairs[0], "still here");
}

// A stream's readiness as a parked reader uses it: nothing before bytes come, a call when they
// do, and a call for each way its reading ends; a stream whose notification is someone else's
// cannot park a reader.
TEST(MuxPark, StreamReadinessForAParkedReader) {
  enum class End { kFin, kClose, kReset, kSessionEnd };
  for (End end : {End::kFin, End::kClose, End::kReset, End::kSessionEnd}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto pairs = TcpPairs(1, DefaultConfig());
    ASSERT_EQ(pairs.size(), 1u);
    auto out = pairs[0].client->OpenStream();
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ab"), 2)));
    auto in = pairs[0].server->AcceptStream();
    ASSERT_TRUE(in);
    base::ReadReadiness* rd = base::AsReadReadiness(**in);
    ASSERT_NE(rd, nullptr);
    uint8_t buf[8];
    ASSERT_TRUE(Eventually([&] { return rd->AwaitReadable(0ns); }));
    auto n = rd->ReadReady(buf);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), **n), "ab");
    n = rd->ReadReady(buf);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->has_value());
    EXPECT_FALSE(rd->AwaitReadable(1ms));

    std::atomic<int> calls{0};
    std::function<void()> fn = [&] { ++calls; };
    ASSERT_TRUE(rd->NotifyReadable(fn));
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE((*out)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("cd"), 2)));
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
    n = rd->ReadReady(buf);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), **n), "cd");

    fn = [&] { ++calls; };
    ASSERT_TRUE(rd->NotifyReadable(fn));
    switch (end) {
      case End::kFin: (void)(*out)->Close(); break;
      case End::kClose: (void)(*in)->Close(); break;
      case End::kReset: (void)(*out)->Reset(); break;
      case End::kSessionEnd: (void)pairs[0].client->Close(); break;
    }
    ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
    n = rd->ReadReady(buf);
    EXPECT_FALSE(n);
    EXPECT_EQ(calls.load(), 2) << "called once per arming";
  }
  auto pairs = TcpPairs(1, DefaultConfig());
  auto out = pairs[0].client->OpenStream();
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->SetReadNotify([] {}));
  std::function<void()> fn = [] {};
  EXPECT_FALSE((*out)->NotifyReadable(fn));
}

// A peer speaking raw frames over loopback TCP to one server session.
// Keep-alive off and the round trip measured every `measure`: only the test's own frames and
// those measurements cross the link.
Config Quiet(std::chrono::nanoseconds measure) {
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;
  cfg.MeasureRTTInterval = measure;
  return cfg;
}

struct RawTcpPeer {
  base::ConnPtr conn;
  SessionPtr sess;

  static RawTcpPeer Make(Config cfg) {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    auto d = base::DialTCP(base::Background(), (*ln)->Addr(), 5s);
    auto a = (*ln)->Accept();
    EXPECT_TRUE(d && a);
    auto s = Session::Server(*a, cfg);
    EXPECT_TRUE(s);
    return {*d, *s};
  }
  void Write(std::span<const uint8_t> b) { ASSERT_TRUE(conn->Write(b)); }
};

TEST(MuxPark, AHeaderSplitAcrossAParkArrivesWholeAndOnlyThatKeepsTheReadBuffer) {
  Config cfg = Quiet(1h);
  // A stream opened with its first data frame, cut inside a header: the reader parks with part
  // of a header in hand and must take up where it left off.
  uint8_t frames[2 * kHeaderSize + 5];
  Header{kProtoVersion, static_cast<uint8_t>(FrameType::kWindowUpdate), kFlagSYN, 1, 0}.Encode(frames);
  Header{kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, 1, 5}.Encode(frames + kHeaderSize);
  std::memcpy(frames + 2 * kHeaderSize, "hello", 5);
  for (size_t cut : {size_t{1}, size_t{6}, kHeaderSize - 1, kHeaderSize + 7}) {
    SCOPED_TRACE(cut);
    // The reader's buffer: back in the pool while it is parked with nothing, kept while it holds
    // part of a header.
    bytepool::Pool pool;
    cfg.Pool = &pool;
    auto parked_without_buffer = [&] { return ReadersRunning() == 0 && pool.Idle(cfg.ReadBufSize) == 1; };
    auto rp = RawTcpPeer::Make(cfg);
    // A deadline moved under the session (as the link set-up leaves it) wakes the reader once;
    // it must park all the same.
    ASSERT_TRUE(rp.sess->Conn()->SetReadDeadline(base::kNoDeadline));
    // The start-up round-trip ping comes in; answering it is not needed here.
    ASSERT_TRUE(Eventually(parked_without_buffer));
    rp.Write(std::span(frames, cut));
    // Taken off the socket, then parked.
    auto* sock = dynamic_cast<base::SocketConn*>(rp.sess->Conn().get());
    ASSERT_NE(sock, nullptr);
    ASSERT_TRUE(Eventually([&] {
      int queued = -1;
      return ioctl(sock->Poll().Fd(), FIONREAD, &queued) == 0 && queued == 0 && ReadersRunning() == 0;
    }));
    EXPECT_EQ(pool.Idle(cfg.ReadBufSize), 0u);
    rp.Write(std::span(frames + cut, sizeof frames - cut));
    auto s = rp.sess->AcceptStream();
    ASSERT_TRUE(s);
    uint8_t got[5];
    ASSERT_TRUE(base::ReadFull(**s, got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "hello");
    EXPECT_TRUE(Eventually(parked_without_buffer));
  }
}

// The frames of an idle link (pings either way, a control message on a stream, credit) are
// few and small: the loop's thread that sees the socket readable handles them and writes the
// answers itself, where each used to wake a worker for the reader and another for the service
// task. Only the frame that opens the stream and the start-up go to workers here.
TEST(MuxPark, LoneFramesOfAnIdleLinkAreServedOnTheLoopWithoutAWorker) {
  Config cfg = Quiet(1h);
  auto rp = RawTcpPeer::Make(cfg);
  RawPeer peer{rp.conn};
  auto read_frame = [&]() -> Header {
    uint8_t b[kHeaderSize];
    (void)rp.conn->SetReadDeadline(base::SteadyClock::now() + 10s);
    EXPECT_TRUE(base::ReadFull(*rp.conn, b));
    return Header::Decode(b);
  };
  peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  auto s = rp.sess->AcceptStream();
  ASSERT_TRUE(s);
  // The start-up measurement and the stream's ACK, in either order; the ping is answered.
  for (int i = 0; i < 2; ++i) {
    const Header h = read_frame();
    if (h.type == static_cast<uint8_t>(FrameType::kPing)) peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
  }
  ASSERT_TRUE(Eventually([&] { return rp.sess->RTT() > 0ns; }));
  ASSERT_TRUE(Eventually(testsupport::MuxTasksParked));

  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* what;
    std::function<void()> send, expect;
  };
  const Case cases[] = {
      {"a ping request is answered",
       [&] { peer.Send(FrameType::kPing, kFlagSYN, 0, 77); },
       [&] {
         const Header h = read_frame();
         EXPECT_EQ(h.type, static_cast<uint8_t>(FrameType::kPing));
         EXPECT_EQ(h.flags, kFlagACK);
         EXPECT_EQ(h.length, 77u);
       }},
      {"a stream's bytes reach its reader",
       [&] { peer.Send(FrameType::kData, 0, 1, sizeof hello, hello); },
       [&] {
         uint8_t got[sizeof hello];
         ASSERT_TRUE(base::ReadFull(**s, got));
         EXPECT_EQ(0, std::memcmp(got, hello, sizeof hello));
       }},
      {"credit lets a write of more than the first window through",
       [&] { peer.Send(FrameType::kWindowUpdate, 0, 1, 64 * 1024); },
       [&] {
         // The initial window is 256 KiB; 300 KiB go out only with the credit above.
         std::vector<uint8_t> big(300 * 1024, 7);
         (void)(*s)->SetWriteDeadline(base::SteadyClock::now() + 10s);
         std::thread reader([&] {
           size_t got = 0;
           while (got < big.size()) {
             const Header h = read_frame();
             ASSERT_EQ(h.type, static_cast<uint8_t>(FrameType::kData));
             std::vector<uint8_t> body(h.length);
             ASSERT_TRUE(base::ReadFull(*rp.conn, body));
             got += body.size();
           }
         });
         EXPECT_TRUE((*s)->Write(big));
         reader.join();
       }},
      {"our own ping's answer reaches the caller",
       [] {},
       [&] {
         std::thread answer([&] {
           const Header h = read_frame();
           ASSERT_EQ(h.flags, kFlagSYN);
           peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
         });
         EXPECT_TRUE(rp.sess->Ping());
         answer.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t steps = base::Workers::Shared().Steps();
    c.send();
    c.expect();
    ASSERT_TRUE(Eventually(testsupport::MuxTasksParked));
    EXPECT_EQ(base::Workers::Shared().Steps(), steps);
  }
}

// The service task's timers fire on the shared loop: its round-trip measurement (request out,
// answer read, result taken) runs there too, with no worker for any of it.
TEST(MuxPark, TheMeasurementOfAnIdleLinkRunsOnTheLoop) {
  Config cfg = Quiet(20ms);
  auto rp = RawTcpPeer::Make(cfg);
  RawPeer peer{rp.conn};
  auto answer_pings = [&](int n) {
    (void)rp.conn->SetReadDeadline(base::SteadyClock::now() + 10s);
    for (int i = 0; i < n; ++i) {
      uint8_t b[kHeaderSize];
      ASSERT_TRUE(base::ReadFull(*rp.conn, b));
      const Header h = Header::Decode(b);
      ASSERT_EQ(h.type, static_cast<uint8_t>(FrameType::kPing));
      ASSERT_EQ(h.flags, kFlagSYN);
      peer.Send(FrameType::kPing, kFlagACK, 0, h.length);
    }
  };
  answer_pings(1);  // the start-up measurement, from the workers
  ASSERT_TRUE(Eventually(testsupport::MuxTasksParked));
  const uint64_t steps = base::Workers::Shared().Steps();
  answer_pings(5);
  EXPECT_EQ(base::Workers::Shared().Steps(), steps);
  EXPECT_GT(rp.sess->RTT(), 0ns);
}

// A ping answer that cannot be written at once (the link is full and a write is blocked on it)
// is not written by the loop in the middle of that write: it follows once the link takes bytes,
// and the stream's bytes arrive whole.
TEST(MuxPark, APingAnswerThatCannotGoOutAtOnceFollowsTheBlockedWriteWhole) {
  Config cfg = Quiet(1h);
  auto sp = base::SocketPair();
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->first->SetBuffers(4096, 4096));
  ASSERT_TRUE(sp->second->SetBuffers(4096, 4096));
  auto sess = Session::Server(sp->first, cfg);
  ASSERT_TRUE(sess);
  RawPeer peer{sp->second};
  peer.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  auto s = (*sess)->AcceptStream();
  ASSERT_TRUE(s);
  std::vector<uint8_t> big(200 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  std::thread writer([&] { EXPECT_TRUE((*s)->Write(big)); });
  // The writer is stuck on the full link (nobody reads); the ping arrives meanwhile.
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ioctl(sp->second->Poll().Fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));
  peer.Send(FrameType::kPing, kFlagSYN, 0, 99);
  std::vector<uint8_t> got;
  int answers = 0;
  (void)sp->second->SetReadDeadline(base::SteadyClock::now() + 10s);
  while (got.size() < big.size() || answers == 0) {
    uint8_t b[kHeaderSize];
    ASSERT_TRUE(base::ReadFull(*sp->second, b));
    const Header h = Header::Decode(b);
    if (h.type == static_cast<uint8_t>(FrameType::kPing)) {
      if (h.flags == kFlagACK) {
        EXPECT_EQ(h.length, 99u);
        ++answers;
      } else {
        peer.Send(FrameType::kPing, kFlagACK, 0, h.length);  // the start-up measurement
      }
      continue;
    }
    if (h.type == static_cast<uint8_t>(FrameType::kData) && h.length > 0) {
      std::vector<uint8_t> body(h.length);
      ASSERT_TRUE(base::ReadFull(*sp->second, body));
      got.insert(got.end(), body.begin(), body.end());
    }
  }
  writer.join();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(got == big);
}

// The pool keeps what steady work needs: the threads a burst of blocking steps made end once the
// burst is over, even while a trickle of short steps goes on (woken in turn, every one of them
// would stay busy enough never to end).
TEST(MuxWorkers, ABurstsThreadsEndWhileATrickleGoesOn) {
  auto& w = base::Workers::Shared();
  const size_t keep = std::max<size_t>(4, 2 * std::thread::hardware_concurrency());
  const size_t burst = keep + 48;
  base::Mutex mu;
  base::CondVar cv;
  size_t running = 0;
  bool go = false;
  for (size_t i = 0; i < burst; ++i) {
    w.Run([&] {
      base::MutexLock lk(mu);
      ++running;
      cv.notify_all();
      cv.Wait(mu, [&] { return go; });
      --running;
      cv.notify_all();
    });
  }
  {
    base::MutexLock lk(mu);
    ASSERT_TRUE(cv.WaitFor(mu, 10s, [&] { return running == burst; }));
    go = true;
    cv.notify_all();
    ASSERT_TRUE(cv.WaitFor(mu, 10s, [&] { return running == 0; }));
  }
  EXPECT_GE(w.Threads(), burst);
  // Shared with the steps, the last of which may run after the test.
  auto trickle = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(Eventually(
      [&] {
        w.Run([trickle] { ++*trickle; });
        return w.Threads() <= keep;
      },
      4 * base::Workers::kIdleLife));
  EXPECT_GT(trickle->load(), 0);
}

}  // namespace
}  // namespace vendral::transport::mux
