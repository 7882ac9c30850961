/*
 * Checks one end, or both ends, of a peer session: its identity, life cycle, draining mark,
 * round-trip figures, accept loop, logging and transport counters. Most tests get two joined
 * sessions from MakeLink and drive one end while watching the other; the last two call newSession
 * directly, to choose the connection underneath. Where a result depends on the other end or
 * another thread, the test waits on an event rather than sleeping. Log lines are part of the
 * tested behaviour, so rewording a message in the session code can fail a test here.
 */
#include "p2p-vendral/connection/link/session.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/crypto/secure_conn.h"
#include "p2p-vendral/transport/websocket/websocket.h"
#include "p2p-vendral/connection/link/stream_test_util.h"

namespace vendral::connection {
namespace {

using namespace std::chrono_literals;
// Upper limit for waits that should end quickly. It turns a lost wake-up or a missing close into a
// failed expectation instead of a hung run.
constexpr auto kBound = 10s;

using testing::LogCapture;
using Link = testing::SessionPair;

// Each end is told the other's name, so the client's PeerID() is "peer-server" and the server's
// log lines carry peer_id=peer-client.
Link MakeLink(const std::string& protocol, bool tcp = false) {
  return testing::MakeSessionPair(protocol, "peer-server", "peer-client", tcp);
}

TEST(Session, NewSessionsGetConsecutiveIdsAndStartActive) {
  auto l = MakeLink("tcp");
  EXPECT_GT(l.client->ID(), 0u);
  // The server's ID is exactly one higher, which holds only while nothing else in the process
  // creates a session between the two.
  EXPECT_EQ(l.server->ID(), l.client->ID() + 1);
  l.server->setID(12345);  // only while 0
  EXPECT_EQ(l.server->ID(), l.client->ID() + 1);
  EXPECT_TRUE(l.client->IsClient());
  EXPECT_FALSE(l.server->IsClient());
  EXPECT_EQ(l.client->Protocol(), "tcp");
  EXPECT_EQ(l.client->PeerID(), "peer-server");
  EXPECT_TRUE(l.client->IsActive());
  EXPECT_FALSE(l.client->IsDraining());
  EXPECT_NE(l.client->GetLastActive(), base::WallTime{});
  auto st = l.client->GetStats();
  EXPECT_EQ(st.BytesSent + st.BytesReceived, 0);
  EXPECT_EQ(st.Bandwidth, 0.0);
}

TEST(Session, MuxSettingsFollowTheProtocol) {
  // The protocol name is matched by exact case: "kcp" turns keepalive off and sets a zero write
  // timeout, while "KCP" gets the same settings as any other name.
  struct Case {
    std::string protocol;
    bool keepalive;
    std::chrono::nanoseconds write_timeout;
  } cases[] = {{"kcp", false, 0s}, {"tcp", true, 90s}, {"ws", true, 90s}, {"wss", true, 90s}, {"relay", true, 90s},
               {"KCP", true, 90s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto cfg = muxConfigFor(c.protocol, logger::Logger());
    EXPECT_EQ(cfg.EnableKeepAlive, c.keepalive);
    if (c.keepalive) {
      EXPECT_EQ(cfg.KeepAliveInterval, 10s);
    }
    EXPECT_EQ(cfg.ConnectionWriteTimeout, c.write_timeout);
    EXPECT_EQ(cfg.MaxStreamWindowSize, 4u * 1024 * 1024);
    EXPECT_EQ(cfg.InitialStreamWindowSize, 256u * 1024);
    EXPECT_EQ(cfg.AcceptBacklog, 256);
    EXPECT_EQ(cfg.MaxIncomingStreams, 1000);
    // The kcp settings must pass too, so a zero write timeout has to stay valid for the
    // multiplexer.
    EXPECT_TRUE(transport::mux::VerifyConfig(cfg));
  }
}

TEST(Session, KcpSessionCarriesDataWithoutDeadlines) {
  auto l = MakeLink("kcp");
  std::thread srv([&] {
    auto st = l.server->AcceptStream();
    ASSERT_TRUE(st);
    // 1 MiB is four times the 256 KiB initial stream window, so the transfer cannot finish unless
    // the receiver keeps granting more window. The server reads everything before echoing, so the
    // two large writes do not wait on each other.
    std::vector<uint8_t> b(1 << 20);
    ASSERT_TRUE(base::ReadFull(**st, b));
    ASSERT_TRUE((*st)->Write(b));
  });
  auto st = l.client->OpenStream();
  ASSERT_TRUE(st);
  std::vector<uint8_t> data(1 << 20, 0x5a), back(1 << 20);
  ASSERT_TRUE((*st)->Write(data));
  ASSERT_TRUE(base::ReadFull(**st, back));
  srv.join();
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(l.client->IsActive());
}

TEST(Session, CloseIsFinalAndIdempotent) {
  LogCapture logs;
  auto l = MakeLink("tcp", true);
  EXPECT_FALSE(l.client->RemoteAddr().empty());
  EXPECT_FALSE(l.client->Context().Done());
  ASSERT_TRUE(l.client->Close());
  // Closing again reports success, so owners need not track whether someone has closed the session
  // already.
  EXPECT_TRUE(l.client->Close());
  EXPECT_FALSE(l.client->IsActive());
  EXPECT_EQ(l.client->RemoteAddr(), "");
  EXPECT_EQ(l.client->GetSession(), nullptr);
  EXPECT_TRUE(l.client->Context().Done());
  auto o = l.client->OpenStream();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "session is closed");
  auto a = l.client->AcceptStream();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrSessionClosed));
  EXPECT_TRUE(logs.HasLine("debug Session closed: peer_id=peer-server"));
  EXPECT_TRUE(logs.HasLine("warn Cannot open stream, session is closed: peer_id=peer-server"));
  EXPECT_TRUE(logs.HasLine("warn Cannot accept stream, session is closed: peer_id=peer-server"));
}

TEST(Session, DrainingMark) {
  auto l = MakeLink("tcp");
  // Both calls report whether they changed the mark: clearing an unset mark or setting it twice
  // gives false.
  EXPECT_FALSE(l.client->ClearDraining());
  EXPECT_TRUE(l.client->MarkDraining());
  EXPECT_FALSE(l.client->MarkDraining());
  EXPECT_TRUE(l.client->IsDraining());
  EXPECT_TRUE(l.client->ClearDraining());
  EXPECT_FALSE(l.client->IsDraining());
  ASSERT_TRUE(l.client->Close());
  // A closed session refuses the mark.
  EXPECT_FALSE(l.client->MarkDraining());
  EXPECT_FALSE(l.client->IsDraining());
}

TEST(Session, PeerShutdownMakesItInactiveButOnlyCloseEndsIt) {
  auto l = MakeLink("tcp", true);
  ASSERT_TRUE(l.server->Close());
  auto ms = l.client->GetSession();
  ASSERT_TRUE(ms);
  // The peer's close arrives asynchronously. Without this wait, the checks below could run while
  // the client's multiplexer still looks open.
  ASSERT_TRUE(ms->WaitClosed(kBound));
  EXPECT_FALSE(l.client->IsActive());
  EXPECT_FALSE(l.client->MarkDraining());
  EXPECT_FALSE(l.client->Context().Done());  // still owned until Close
  EXPECT_NE(l.client->GetSession(), nullptr);
  auto o = l.client->OpenStream();
  ASSERT_FALSE(o);
  EXPECT_FALSE(o.error().Is(ErrSessionClosed));  // the multiplexer's own error, unchanged
  ASSERT_TRUE(l.client->Close());
  EXPECT_TRUE(l.client->Context().Done());
}

TEST(Session, RttMeanAndRecency) {
  auto l = MakeLink("tcp");
  EXPECT_EQ(l.client->GetAvgRTT(), 0ns);
  // With no sample yet, the second value is false, which tells "unknown" apart from a measured
  // zero.
  EXPECT_FALSE(l.client->getRecentRTT(base::WallClock::now(), 30s).second);
  l.client->UpdateRTT(10ms);
  l.client->UpdateRTT(20ms);
  EXPECT_EQ(l.client->GetAvgRTT(), 15ms);
  l.client->UpdateRTT(3ns);  // integer mean over all samples: (3 + 2 * 15ms) / 3
  // 30,000,003 / 3 gives 10,000,001 ns, so the 3 ns sample must not be rounded away.
  EXPECT_EQ(l.client->GetAvgRTT(), std::chrono::nanoseconds((3 + 2 * 15'000'000) / 3));
  const auto at = l.client->LastRTTUpdateTime();
  // A round-trip sample also counts as activity, stamped with the same time.
  EXPECT_EQ(l.client->GetLastActive(), at);
  struct Case {
    std::chrono::nanoseconds age;
    bool fresh;
  } cases[] = {{0s, true}, {30s, true}, {30s + 1ns, false}, {5min, false}};
  for (const auto& c : cases) {
    // The current time is passed in, so ages are tested without sleeping. The window includes its
    // edge: 30 s is fresh, 30 s and 1 ns is not.
    auto [rtt, ok] = l.client->getRecentRTT(at + c.age, 30s);
    EXPECT_EQ(ok, c.fresh) << c.age.count();
    EXPECT_EQ(rtt, c.fresh ? l.client->GetAvgRTT() : 0ns);
  }
}

TEST(Session, AcceptLoopServesStreamsConcurrentlyAndRunsOnce) {
  LogCapture logs;
  auto l = MakeLink("tcp");
  std::atomic<int> served{0};
  base::Mutex mu;
  base::CondVar cv;
  bool release = false;
  // Every handler blocks until all of them have started: only concurrent serving gets there.
  constexpr int kStreams = 5;
  auto handler = [&](const transport::mux::StreamPtr& s) -> base::Status {
    uint8_t b;
    if (!base::ReadFull(*s, {&b, 1})) return base::Fail("no kind byte");
    base::MutexLock lk(mu);
    // Counted under the mutex so that the waiting test thread cannot miss the change between
    // checking its predicate and going to sleep.
    ++served;
    cv.notify_all();
    cv.Wait(mu, [&] { return release; });
    if (b == 9) return base::Fail("refused");
    return {};
  };
  bool loop_result = false;
  std::thread loop([&] { loop_result = l.server->AcceptStreamLoopOnce(handler); });
  std::vector<transport::mux::StreamPtr> opened;
  for (int i = 0; i < kStreams; ++i) {
    auto st = l.client->OpenStream();
    ASSERT_TRUE(st);
    // The first stream sends 9, which makes its handler fail; that is the stream_id=1 in the
    // warning expected below. The others send 1 and succeed.
    uint8_t kind = i == 0 ? 9 : 1;
    ASSERT_TRUE((*st)->Write({&kind, 1}));
    opened.push_back(*st);
  }
  {
    base::MutexLock lk(mu);
    ASSERT_TRUE(cv.WaitFor(mu, kBound, [&] { return served == kStreams; }));
  }
  // Returns false at once, because the first loop is still running on the other thread.
  EXPECT_FALSE(l.server->AcceptStreamLoopOnce(handler));  // one loop at a time
  {
    base::MutexLock lk(mu);
    release = true;
  }
  cv.notify_all();
  // Handled streams are closed by the loop: the opener reads end-of-stream.
  for (auto& s : opened) {
    uint8_t b;
    (void)s->SetReadDeadline(base::SteadyClock::now() + kBound);
    auto r = s->Read({&b, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrEOF));
  }
  // The loop is still waiting for another stream; closing the session is what ends it.
  ASSERT_TRUE(l.server->Close());
  // loop_result is a plain bool, so it may be read only after the join.
  loop.join();
  EXPECT_TRUE(loop_result);
  EXPECT_TRUE(logs.HasLine("warn Stream handler error: peer_id=peer-client, stream_id=1, error=refused"));
  // The loop ended silently and can run again (and ends at once on a closed session).
  EXPECT_TRUE(l.server->AcceptStreamLoopOnce(handler));
}

TEST(Session, AcceptLoopEndsWhenThePeerGoes) {
  auto l = MakeLink("tcp", true);
  // No stream is opened here, so the null handler is not called. The check is that the join below
  // returns.
  std::thread loop([&] { l.server->AcceptStreamLoop(nullptr); });
  ASSERT_TRUE(l.client->Close());
  loop.join();
  EXPECT_FALSE(l.server->IsActive());
}

TEST(Session, MuxLogLinesBecomeDebugLines) {
  LogCapture logs;
  MuxLogWriter w(logger::NewLogger("session"));
  // The count covers the whole input, the stripped newline included: 16 characters plus one.
  EXPECT_EQ(w.Write("[WARN] something\n"), 17u);
  EXPECT_EQ(w.Write("two\n\n"), 5u);
  EXPECT_TRUE(logs.HasLine("debug [mux] [WARN] something"));
  // Just one trailing newline is removed, so the second stays in the message.
  EXPECT_TRUE(logs.HasLine("debug [mux] two\n"));
}

// The loss estimate reads the counters of the transport connection, under whatever layers of
// ours wrap it: the secured framing and the websocket framing hand the question down.
TEST(Session, DeliveryCountersComeFromTheTransportUnderEveryLayer) {
  // Shared by both ends of a secured case, and captured by reference in the wrappers below.
  const std::array<uint8_t, 32> key{};
  using Wrap = std::function<base::ConnPtr(base::ConnPtr, bool client)>;
  struct Case {
    const char* name;
    bool tcp;
    Wrap wrap;
    bool counted;
  };
  const Case cases[] = {
      {"tcp", true, nullptr, true},
      {"secured tcp", true, [&](base::ConnPtr c, bool client) -> base::ConnPtr {
         return *crypto::WrapConn(std::move(c), key, client);
       }, true},
      {"secured websocket over tcp", true, [&](base::ConnPtr c, bool client) -> base::ConnPtr {
         using R = transport::websocket::Role;
         auto ws = std::make_shared<transport::websocket::Conn>(std::move(c), client ? R::kClient : R::kServer);
         return *crypto::WrapConn(ws, key, client);
       }, true},
      {"unix socket, which keeps no counters", false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ConnPtr a, b;
    if (c.tcp) {
      auto ln = base::ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(ln);
      // Dialling before Accept works on one thread because the kernel completes the connection
      // while it waits in the listen queue.
      auto d = base::DialTCP(base::Background(), (*ln)->Addr(), 5s);
      ASSERT_TRUE(d);
      auto acc = (*ln)->Accept();
      ASSERT_TRUE(acc);
      a = *d;
      b = *acc;
    } else {
      auto sp = base::SocketPair();
      ASSERT_TRUE(sp);
      a = sp->first;
      b = sp->second;
    }
    if (c.wrap) {
      // The two ends must take opposite roles, matching the client flags given to newSession
      // below.
      a = c.wrap(a, true);
      b = c.wrap(b, false);
    }
    // The protocol is "tcp" in every case, even over the Unix socket, so the outcome depends on
    // the connection itself and not on the name.
    auto client = newSession(base::Background(), a, "peer-server", "tcp", true);
    auto server = newSession(base::Background(), b, "peer-client", "tcp", false);
    ASSERT_TRUE(client && server);
    auto d = (*client)->Delivery();
    EXPECT_EQ(d.has_value(), c.counted);
    (void)(*client)->Close();
    (void)(*server)->Close();
    EXPECT_FALSE((*client)->Delivery()) << "a closed session has none";
  }
}

TEST(Session, CreateFailureLeavesTheConnectionToTheCaller) {
  LogCapture logs;
  auto r = newSession(base::Background(), nullptr, "p1", "tcp", true);
  ASSERT_FALSE(r);
  // The returned error carries a prefix, while the log line's error field holds just the bare
  // cause.
  EXPECT_EQ(r.error().Message(), "failed to create session: no connection");
  EXPECT_TRUE(logs.HasLine("error Failed to create session: peer_id=p1, protocol=tcp, role=client, error=no connection"));
}

}  // namespace
}  // namespace vendral::connection
