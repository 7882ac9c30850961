#include "p2p-vendral/transport/kcp/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/workers.h"
#include "tests/support/eventually.h"
#include "tests/support/mux_park.h"
#include "tests/support/threads.h"
#include "p2p-vendral/transport/kcp/fec.h"

namespace vendral::transport::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Serves every accepted connection by echoing it back, until the listener closes.
class EchoServer {
 public:
  explicit EchoServer(base::ListenerPtr l) : l_(std::move(l)) {
    tasks_.Go([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        accepted_++;
        conns_.push_back(*c);
        tasks_.Go([c = *c] {
          uint8_t buf[65536];
          for (;;) {
            auto n = c->Read(buf);
            if (!n) return;
            if (!c->Write(std::span<const uint8_t>(buf, *n))) return;
          }
        });
      }
    });
  }
  ~EchoServer() {
    (void)l_->Close();
    for (auto& c : conns_) (void)c->Close();
    tasks_.Wait();
  }
  std::atomic<int> accepted_{0};
  std::vector<base::ConnPtr> conns_;

 private:
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
};

// Writes `data` on one task and reads it back on another; returns what came back.
Bytes RoundTrip(base::Conn& c, const Bytes& data) {
  Bytes got;
  got.reserve(data.size());
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min<size_t>(32768, data.size() - off);
      if (!c.Write(std::span<const uint8_t>(data.data() + off, n))) return;
      off += n;
    }
  });
  EXPECT_TRUE(c.SetReadDeadline(base::SteadyClock::now() + 60s));
  uint8_t buf[65536];
  while (got.size() < data.size()) {
    auto n = c.Read(buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().Message();
      break;
    }
    got.insert(got.end(), buf, buf + *n);
  }
  writer.join();
  return got;
}

TEST(KCPTransport, DialAndPunchNeedABoundTransport) {
  auto t = Transport::NewTransport(DefaultConfig());
  EXPECT_FALSE(t->CanPunch());
  auto d = t->Dial("127.0.0.1:9");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "transport not bound, call Bind or Listen first");
  auto p = t->Punch(base::Background(), {"127.0.0.1:9"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "transport not bound");
  EXPECT_EQ(t->Dial("").error().Message(), "address cannot be empty");
  auto l = t->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(t->CanPunch());
  // Listening again shares the socket and the one listener reading it.
  auto again = t->Listen("127.0.0.1:1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *l);
  EXPECT_EQ(t->Bind("127.0.0.1:0").error().Message(), "already bound");
  auto bad = t->Dial("no-such-host.invalid:5");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to resolve address: ")) << bad.error().Message();
  EXPECT_TRUE(t->Close());
}

// The session of `t` to `addr`; the line the dial writes to standard error is swallowed.
base::ConnPtr QuietDial(Transport& t, const std::string& addr) {
  testing::internal::CaptureStderr();
  auto c = t.Dial(addr);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// Reads `total` bytes of `c` and writes each piece back as it comes.
void EchoBytes(base::Conn& c, size_t total) {
  uint8_t buf[65536];
  size_t done = 0;
  EXPECT_TRUE(c.SetReadDeadline(base::SteadyClock::now() + 60s));
  while (done < total) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE(c.Write(std::span<const uint8_t>(buf, *n)));
    done += *n;
  }
}

TEST(KCPTransport, StreamsBothWaysWithTheTuningApplied) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Addr();
  auto raw = std::dynamic_pointer_cast<KCPListener>(*l);
  ASSERT_NE(raw, nullptr);

  auto client = Transport::NewTransport(DefaultConfig());
  ASSERT_TRUE(client->Listen("127.0.0.1:0"));
  testing::internal::CaptureStderr();
  auto c = client->Dial(addr);
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);
  EXPECT_NE(line.find("KCP client session created: local=" + client->Mux()->LocalAddr() + " remote=" + addr +
                      " conv="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" virtual_conn=0x"), std::string::npos) << line;
  EXPECT_EQ((*c)->Network(), "kcp");
  EXPECT_EQ((*c)->RemoteAddr(), addr);

  // First bytes are sent by the client; the server accepts and answers. KCP has no orderly
  // close: the server keeps its session until the client has read everything.
  std::promise<void> done;
  std::thread srv([&] {
    auto s = (*l)->Accept();
    ASSERT_TRUE(s);
    auto* us = dynamic_cast<UDPSession*>(s->get());
    ASSERT_NE(us, nullptr);
    auto st = us->GetStats();
    EXPECT_EQ(st.mtu, static_cast<uint32_t>(kPathSafeMTU));
    EXPECT_EQ(st.interval, 10u);
    EXPECT_EQ(st.snd_wnd, 1024u);
    EXPECT_EQ(st.rcv_wnd, 1024u);
    EXPECT_TRUE(st.nodelay);
    EXPECT_TRUE(st.nocwnd);
    EXPECT_EQ(st.fast_resend, 2);
    EchoBytes(**s, 4u << 20);
    done.get_future().wait();
    (void)(*s)->Close();
  });
  Bytes data = RandomBytes(4u << 20, 1);
  EXPECT_EQ(RoundTrip(**c, data), data);
  done.set_value();
  srv.join();
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
  (void)client->Close();
  (void)server->Close();
}

TEST(KCPTransport, SecondDialToAnAddressKeepsTheFirstRoute) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Two transports dialling from distinct sockets, and one transport dialling twice.
  auto client = Transport::NewTransport(DefaultConfig());
  ASSERT_TRUE(client->Bind("127.0.0.1:0"));
  EchoServer echo(*l);
  testing::internal::CaptureStderr();
  auto c1 = client->Dial((*l)->Addr());
  auto c2 = client->Dial((*l)->Addr());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c1 && c2);
  Bytes a = RandomBytes(200000, 2), b = RandomBytes(200000, 3);
  EXPECT_EQ(RoundTrip(**c1, a), a);
  // The listener keys inbound sessions by address, so the second conversation takes over
  // there (its first segment has number 0); the first outbound session stays readable.
  EXPECT_EQ(RoundTrip(**c2, b), b);
  uint8_t buf[16];
  EXPECT_TRUE((*c1)->SetReadDeadline(base::SteadyClock::now() - 1s));
  auto r = (*c1)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "timeout");
  (void)(*c1)->Close();
  (void)(*c2)->Close();
}

TEST(KCPTransport, ClosedSessionsFailWithTheClosedPipeError) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = server->Dial((*l)->Addr());
  ASSERT_TRUE(c);
  auto* kc = dynamic_cast<KCPConn*>(c->get());
  ASSERT_NE(kc, nullptr);
  EXPECT_TRUE((*c)->Close());
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ((*c)->Read(buf).error().Message(), "io: read/write on closed pipe");
  EXPECT_EQ((*c)->Write(buf).error().Message(), "io: read/write on closed pipe");
  auto again = kc->Session().Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosedPipe));
  // Its route is gone from the demultiplexer.
  EXPECT_TRUE(kc->Endpoint()->Closed());
}

// A listening transport and a bound one on the loopback, with a session dialled from the second
// to the first.
struct Dialled {
  std::shared_ptr<Transport> server, client;
  base::ListenerPtr listener;
  base::ConnPtr conn;
  ~Dialled() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};
void Dial(Dialled& d) {
  d.server = Transport::NewTransport(DefaultConfig());
  auto l = d.server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  d.listener = *l;
  d.client = Transport::NewTransport(DefaultConfig());
  ASSERT_TRUE(d.client->Bind("127.0.0.1:0"));
  auto c = d.client->Dial(d.listener->Addr());
  ASSERT_TRUE(c);
  d.conn = *c;
}

// What a parked reader sees of either end of a session: nothing while nothing came, a call once
// data did, every byte in order across many wake-ups, and a call for the close.
TEST(KCPTransport, ReadinessOfBothEndsForAParkedReader) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(Dial(d));
  auto* c = &d.conn;
  ASSERT_TRUE((*c)->Write(Bytes{'h', 'i'}));  // opens the session at the listener
  auto s = d.listener->Accept();
  ASSERT_TRUE(s);
  uint8_t hi[2];
  ASSERT_TRUE(base::ReadFull(**s, hi));

  struct Case {
    const char* name;
    base::ConnPtr reader, writer;
  } cases[] = {{"the dialled end", *c, *s}, {"the accepted end", *s, *c}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::ReadReadiness* rd = base::AsReadReadiness(*tc.reader);
    ASSERT_NE(rd, nullptr);
    uint8_t buf[4096];
    auto none = rd->ReadReady(buf);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(rd->AwaitReadable(1ms));

    const Bytes data = RandomBytes(300000, 7);
    Bytes got;
    std::atomic<bool> woke{false};
    std::function<void()> fn = [&woke] { woke = true; };
    ASSERT_TRUE(rd->NotifyReadable(fn));
    EXPECT_FALSE(woke.load());
    base::TaskGroup w;  // joined on every way out, a failed assertion's too
    w.Go([&] { EXPECT_TRUE(tc.writer->Write(data)); });
    while (got.size() < data.size()) {
      ASSERT_TRUE(testsupport::Eventually([&] { return woke.load(); }));
      woke = false;
      for (;;) {
        auto n = rd->ReadReady(buf);
        ASSERT_TRUE(n) << n.error().Message();
        if (!*n) break;
        got.insert(got.end(), buf, buf + **n);
      }
      fn = [&woke] { woke = true; };
      if (got.size() < data.size()) ASSERT_TRUE(rd->NotifyReadable(fn));
    }
    w.Wait();
    EXPECT_EQ(got, data);
  }
  // A parked reader is called for the close, and then reads the close.
  std::atomic<bool> woke{false};
  std::function<void()> fn = [&woke] { woke = true; };
  base::ReadReadiness* rd = base::AsReadReadiness(**s);
  ASSERT_TRUE(rd->NotifyReadable(fn));
  EXPECT_FALSE(woke.load());
  (void)(*s)->Close();
  EXPECT_TRUE(woke.load());
  uint8_t buf[16];
  auto r = rd->ReadReady(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosedPipe));
  (void)(*c)->Close();
}

// A session holds no thread: its flush timer is a timer on a shared loop, its sender and a dialled
// session's reader run on the shared pool, and the sessions keep flushing, sending and reading
// (retransmission and acknowledgements ride on the timer: a round trip of a burst larger than the
// window needs them).
TEST(KCPTransport, SessionsHoldNoThreadOfTheirOwn) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(Dial(d));
  ASSERT_TRUE(d.conn->Write(Bytes{1}));
  auto first = d.listener->Accept();
  ASSERT_TRUE(first);
  const int before = testsupport::ThreadCountWithout("mux-");
  // The listener keys inbound sessions by address: a socket of its own for each.
  constexpr int kSessions = 20;
  std::vector<std::shared_ptr<Transport>> clients;
  std::vector<base::ConnPtr> out;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(Transport::NewTransport(DefaultConfig()));
    ASSERT_TRUE(clients.back()->Bind("127.0.0.1:0"));
    out.push_back(QuietDial(*clients.back(), d.listener->Addr()));
    ASSERT_NE(out.back(), nullptr);
  }
  EchoServer echo(d.listener);
  for (auto& c : out) ASSERT_TRUE(c->Write(Bytes{1}));
  ASSERT_TRUE(testsupport::Eventually([&] { return echo.accepted_.load() == kSessions; }));
  // Per pair: the client socket's receive task and the echo server's task (seven with a flush
  // thread and a sender on each side and the dialled session's reader). Senders and the dialled
  // session's reader run on the shared pool.
  // Waited for: the pool's threads just made may not carry their name yet on a loaded machine.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return testsupport::ThreadCountWithout("mux-") - before <= 2 * kSessions + 4; }))
      << testsupport::ThreadCountWithout("mux-") - before << " threads more: " << testsupport::ThreadNames();
  const Bytes data = RandomBytes(3u << 20, 9);
  uint8_t one;
  ASSERT_TRUE(base::ReadFull(*out.back(), std::span(&one, 1)));
  EXPECT_EQ(RoundTrip(*out.back(), data), data);
  for (auto& c : out) (void)c->Close();
  for (auto& t : clients) (void)t->Close();
}

// A multiplexer session over kcp, as the peer links use it, parks its reader between bursts.
TEST(KCPTransport, AMuxSessionOverItParks) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(Dial(d));
  testsupport::ExpectMuxSessionParksAndWakes(d.conn, [&]() -> base::ConnPtr {
    auto s = d.listener->Accept();  // opened by the client session's first frames
    return s ? *s : nullptr;
  });
}

TEST(KCPTransport, PunchSendsOneByteDatagramsUntilTheContextEnds) {
  auto t = Transport::NewTransport(DefaultConfig());
  ASSERT_TRUE(t->Bind("127.0.0.1:0"));
  auto target = *base::ListenUDP("127.0.0.1:0");

  auto none = t->Punch(base::Background(), {"kcp://no-such-host.invalid:1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no valid UDP addresses to punch (parsed 1 addresses, got 0 valid)");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> returned{false};
  base::Status result;
  std::thread p([&] {
    result = t->Punch(ctx, {"kcp://" + target->LocalAddr(), "no-such-host.invalid:1"});
    returned = true;
  });
  EXPECT_TRUE(target->SetReadDeadline(base::SteadyClock::now() + 10s));
  uint8_t buf[16];
  for (int i = 0; i < 2; i++) {
    base::SockAddr from;
    auto n = target->ReadFrom(buf, &from);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(from.String(), t->Mux()->LocalAddr());
  }
  EXPECT_FALSE(returned.load());
  cancel();
  p.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrCanceled));
}

// A UDP relay between a client and a server that drops chosen datagrams of the client.
class DroppingRelay {
 public:
  DroppingRelay(std::string server, std::function<bool(std::span<const uint8_t>)> drop)
      : server_(*base::SockAddr::Parse(server)), drop_(std::move(drop)) {
    front_ = *base::ListenUDP("127.0.0.1:0");
    back_ = *base::ListenUDP("127.0.0.1:0");
    tasks_.Go([this] {
      uint8_t buf[2048];
      for (;;) {
        base::SockAddr from;
        auto n = front_->ReadFrom(buf, &from);
        if (!n) return;
        {
          base::MutexLock lk(mu_);
          client_ = from;
          has_client_ = true;
        }
        std::span<const uint8_t> d(buf, *n);
        if (drop_(d)) {
          dropped_++;
          continue;
        }
        (void)back_->WriteTo(d, server_);
      }
    });
    tasks_.Go([this] {
      uint8_t buf[2048];
      for (;;) {
        auto n = back_->ReadFrom(buf, nullptr);
        if (!n) return;
        base::SockAddr to;
        {
          base::MutexLock lk(mu_);
          if (!has_client_) continue;
          to = client_;
        }
        (void)front_->WriteTo(std::span<const uint8_t>(buf, *n), to);
      }
    });
  }
  ~DroppingRelay() {
    (void)front_->Close();
    (void)back_->Close();
    tasks_.Wait();
  }
  std::string Addr() const { return front_->LocalAddr(); }
  std::atomic<int> dropped_{0};

 private:
  base::SockAddr server_;
  std::function<bool(std::span<const uint8_t>)> drop_;
  std::shared_ptr<base::UDPConn> front_, back_;
  base::Mutex mu_;
  base::SockAddr client_;
  bool has_client_ = false;
  base::TaskGroup tasks_;
};

TEST(KCPTransport, ParityRebuildsOneLostShardPerGroup) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost_positions;  // seqid % 11 of the client's data shards dropped
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"one shard per group", {3}, true},
      {"two shards per group", {3, 7}, false},
  };
  for (const auto& tc : cases) {
    auto server = Transport::NewTransport(DefaultConfig());
    auto l = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    DroppingRelay relay((*l)->Addr(), [&](std::span<const uint8_t> d) {
      if (d.size() < 8 || Le16(d.data() + 4) != kTypeData) return false;
      const uint32_t pos = Le32(d.data()) % 11;
      return std::find(tc.lost_positions.begin(), tc.lost_positions.end(), pos) != tc.lost_positions.end();
    });
    auto client = Transport::NewTransport(DefaultConfig());
    ASSERT_TRUE(client->Bind("127.0.0.1:0"));
    auto c = QuietDial(*client, relay.Addr());
    ASSERT_NE(c, nullptr);
    std::shared_ptr<UDPSession> inbound;
    std::thread srv([&] {
      auto s = (*l)->Accept();
      ASSERT_TRUE(s);
      inbound = std::dynamic_pointer_cast<UDPSession>(*s);
      EchoBytes(**s, 1u << 20);
    });
    Bytes data = RandomBytes(1u << 20, 4);
    EXPECT_EQ(RoundTrip(*c, data), data) << tc.name;
    srv.join();
    ASSERT_NE(inbound, nullptr);
    EXPECT_GT(relay.dropped_.load(), 0) << tc.name;
    auto st = inbound->GetStats();
    if (tc.rebuilt)
      EXPECT_GT(st.fec_recovered, 0u) << tc.name;
    else
      EXPECT_EQ(st.fec_recovered, 0u) << tc.name;
    (void)inbound->Close();
    (void)c->Close();
  }
}

// A session with nothing in flight, queued or owed to its peer arms no flush tick, on either
// end; once it sends again the ticks come back and carry its retransmissions: two data shards
// lost in every group of the client's (more than parity rebuilds) still arrive whole.
TEST(KCPTransport, AnIdleSessionArmsNoTickAndRetransmitsOnceBusyAgain) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<bool> lossy{false};
  DroppingRelay relay((*l)->Addr(), [&](std::span<const uint8_t> d) {
    if (!lossy.load() || d.size() < 8 || Le16(d.data() + 4) != kTypeData) return false;
    const uint32_t pos = Le32(d.data()) % 11;
    return pos == 3 || pos == 7;
  });
  auto client = Transport::NewTransport(DefaultConfig());
  ASSERT_TRUE(client->Bind("127.0.0.1:0"));
  auto c = QuietDial(*client, relay.Addr());
  ASSERT_NE(c, nullptr);
  UDPSession& out = std::dynamic_pointer_cast<KCPConn>(c)->Session();
  ASSERT_TRUE(c->Write(Bytes{1}));
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  auto in = std::dynamic_pointer_cast<UDPSession>(*s);
  ASSERT_NE(in, nullptr);
  uint8_t one;
  ASSERT_TRUE(base::ReadFull(**s, std::span(&one, 1)));
  ASSERT_TRUE((*s)->Write(std::span(&one, 1)));
  ASSERT_TRUE(base::ReadFull(*c, std::span(&one, 1)));
  // Acknowledged both ways: nothing left for either engine to do.
  EXPECT_TRUE(testsupport::Eventually([&] { return !out.GetStats().ticking && !in->GetStats().ticking; }))
      << "client ticking " << out.GetStats().ticking << ", server ticking " << in->GetStats().ticking;

  lossy = true;
  std::thread echo([&] { EchoBytes(**s, 1u << 20); });
  const Bytes data = RandomBytes(1u << 20, 11);
  EXPECT_EQ(RoundTrip(*c, data), data);
  echo.join();
  EXPECT_GT(relay.dropped_.load(), 0);
  EXPECT_GT(out.GetStats().retransmits, 0u);
  EXPECT_TRUE(testsupport::Eventually([&] { return !out.GetStats().ticking && !in->GetStats().ticking; }));
  (void)in->Close();
  (void)c->Close();
}

// The peer goes away for good while data waits for its acknowledgement: the session ends by
// itself once nothing has come from the peer for its dead-link time, and its reader sees the
// close. It used to retransmit for as long as anything above kept it open.
TEST(KCPTransport, ASessionWhosePeerWentSilentEnds) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<bool> gone{false};
  DroppingRelay relay((*l)->Addr(), [&](std::span<const uint8_t>) { return gone.load(); });
  auto client = Transport::NewTransport(DefaultConfig());
  ASSERT_TRUE(client->Bind("127.0.0.1:0"));
  auto c = QuietDial(*client, relay.Addr());
  ASSERT_NE(c, nullptr);
  std::dynamic_pointer_cast<KCPConn>(c)->Session().SetDeadLink(std::chrono::seconds(1));
  ASSERT_TRUE(c->Write(Bytes{1}));
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  uint8_t one;
  ASSERT_TRUE(base::ReadFull(**s, std::span(&one, 1)));

  gone = true;
  ASSERT_TRUE(c->Write(Bytes{2}));
  ASSERT_TRUE(c->SetReadDeadline(base::SteadyClock::now() + std::chrono::seconds(30)));
  auto r = c->Read(std::span(&one, 1));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(base::ErrTimeout)) << r.error().Message();
  (void)(*s)->Close();
}

// One KCP segment as a peer without parity sends it: `len` bytes of payload.
Bytes Segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t len) {
  Bytes b(24 + len, 'p');
  PutLe32(b.data(), conv);
  b[4] = cmd;
  b[5] = 0;
  PutLe16(b.data() + 6, 32);
  PutLe32(b.data() + 8, 0);
  PutLe32(b.data() + 12, sn);
  PutLe32(b.data() + 16, 0);
  PutLe32(b.data() + 20, len);
  return b;
}

// `want` bytes arrive on `c` within 10 s, however the reads split them.
::testing::AssertionResult Receives(base::Conn& c, size_t want) {
  if (auto st = c.SetReadDeadline(base::SteadyClock::now() + 10s); !st)
    return ::testing::AssertionFailure() << st.error().Message();
  uint8_t buf[2048];
  for (size_t total = 0; total < want;) {
    auto got = c.Read(buf);
    if (!got) return ::testing::AssertionFailure() << "after " << total << " bytes: " << got.error().Message();
    total += *got;
  }
  return ::testing::AssertionSuccess();
}

TEST(KCPListener, ConversationsOfOneAddress) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto to = *base::SockAddr::Parse((*l)->Addr());
  auto peer = *base::ListenUDP("127.0.0.1:0");
  auto stranger = *base::ListenUDP("127.0.0.1:0");
  auto push = [](uint32_t conv, uint32_t sn) { return Segment(conv, kCmdPush, sn, 3); };
  // A parity shard names no conversation and never starts a session.
  Bytes parity(40, 0);
  PutLe16(parity.data() + 4, kTypeParity);
  ASSERT_TRUE(stranger->WriteTo(parity, to));
  ASSERT_TRUE(peer->WriteTo(push(100, 0), to));
  auto first = (*l)->Accept();
  ASSERT_TRUE(first);
  auto* s1 = dynamic_cast<UDPSession*>(first->get());
  EXPECT_EQ(s1->GetConv(), 100u);
  uint8_t buf[16];
  EXPECT_TRUE((*first)->SetReadDeadline(base::SteadyClock::now() + 10s));
  EXPECT_EQ(*(*first)->Read(buf), 3u);
  // Another conversation from the same address: ignored mid-stream, taken over from sn 0.
  ASSERT_TRUE(peer->WriteTo(push(200, 5), to));
  ASSERT_TRUE(peer->WriteTo(push(200, 0), to));
  auto second = (*l)->Accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(dynamic_cast<UDPSession*>(second->get())->GetConv(), 200u);
  EXPECT_TRUE((*first)->Read(buf).error().Is(ErrClosedPipe));
  auto* li = dynamic_cast<KCPListener*>(l->get());
  EXPECT_EQ(li->Inner().Sessions(), 1u);
  // A closed inbound session leaves the listener's table.
  (void)(*second)->Close();
  EXPECT_EQ(li->Inner().Sessions(), 0u);
  EXPECT_TRUE((*l)->Close());
  auto after = (*l)->Accept();
  EXPECT_FALSE(after);
}

// The peer's NAT maps it to another port mid-conversation (its conntrack entry expired or was
// flushed): its next segments come from the new address, and the session follows them there,
// replies included. It kept sending to the old port, and the segments from the new one were
// dropped (no opening), until the layers above gave up (72 s). A segment from yet another
// address whose numbers do not fit where the conversation stands moves nothing.
TEST(KCPListener, AConversationFollowsItsPeerToANewPort) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto to = *base::SockAddr::Parse((*l)->Addr());
  auto before = *base::ListenUDP("127.0.0.1:0");
  auto after = *base::ListenUDP("127.0.0.1:0");
  auto stranger = *base::ListenUDP("127.0.0.1:0");
  constexpr uint32_t conv = 500;
  ASSERT_TRUE(before->WriteTo(Segment(conv, kCmdPush, 0, 3), to));
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  uint8_t buf[64];
  ASSERT_TRUE((*s)->SetReadDeadline(base::SteadyClock::now() + 10s));
  ASSERT_EQ(*(*s)->Read(buf), 3u);

  // The acknowledgement reaches the address the session now sends to (only the listener sends
  // to these sockets).
  auto acked = [&](base::UDPConn& at) {
    (void)at.SetReadDeadline(base::SteadyClock::now() + 10s);
    return static_cast<bool>(at.ReadFrom(buf, nullptr));
  };
  ASSERT_TRUE(after->WriteTo(Segment(conv, kCmdPush, 1, 3), to));
  ASSERT_EQ(*(*s)->Read(buf), 3u);
  EXPECT_TRUE(acked(*after));
  EXPECT_EQ((*s)->RemoteAddr(), after->LocalAddr());

  ASSERT_TRUE(stranger->WriteTo(Segment(conv, kCmdPush, 5000, 3), to));
  ASSERT_TRUE(after->WriteTo(Segment(conv, kCmdPush, 2, 3), to));
  ASSERT_TRUE((*s)->SetReadDeadline(base::SteadyClock::now() + 10s));
  ASSERT_EQ(*(*s)->Read(buf), 3u);
  EXPECT_TRUE(acked(*after));
  EXPECT_EQ((*s)->RemoteAddr(), after->LocalAddr());
  (void)(*s)->Close();
}

// A segment of another conversation from an address the listener knows, or from a new one:
// only the first push of a conversation opens it. Acknowledgements of the first segment and
// window probes carry number 0 too; a late one from a conversation that ended here used to
// replace the peer's live session, or to open one that never got a request.
TEST(KCPListener, OnlyTheFirstPushOfAConversationOpensIt) {
  auto server = Transport::NewTransport(DefaultConfig());
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto to = *base::SockAddr::Parse((*l)->Addr());
  // The same segments behind a data shard's header, as peers with parity send them.
  auto shard = [](Bytes seg) {
    Bytes b(kFecHeaderSizePlus2);
    PutLe32(b.data(), 7);
    PutLe16(b.data() + 4, kTypeData);
    PutLe16(b.data() + 6, static_cast<uint16_t>(seg.size() + 2));
    b.insert(b.end(), seg.begin(), seg.end());
    return b;
  };
  const struct {
    const char* name;
    Bytes stray;
  } cases[] = {
      {"acknowledgement of segment 0", Segment(900, kCmdAck, 0, 0)},
      {"window probe", Segment(900, kCmdWask, 0, 0)},
      {"window size", Segment(900, kCmdWins, 0, 0)},
      {"push in mid-stream", Segment(900, kCmdPush, 4, 3)},
      {"acknowledgement behind a shard header", shard(Segment(900, kCmdAck, 0, 0))},
  };
  auto* li = dynamic_cast<KCPListener*>(l->get());
  uint32_t conv = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = *base::ListenUDP("127.0.0.1:0");
    // From an address with no session: nothing opens, the next opening is the first accepted.
    ASSERT_TRUE(peer->WriteTo(c.stray, to));
    ASSERT_TRUE(peer->WriteTo(Segment(++conv, kCmdPush, 0, 3), to));
    auto live = (*l)->Accept();
    ASSERT_TRUE(live);
    EXPECT_EQ(dynamic_cast<UDPSession*>(live->get())->GetConv(), conv);
    // Beside the live session: it stays and goes on reading.
    ASSERT_TRUE(peer->WriteTo(c.stray, to));
    ASSERT_TRUE(peer->WriteTo(Segment(conv, kCmdPush, 1, 3), to));
    ASSERT_TRUE(Receives(**live, 6));  // both pushes
    EXPECT_EQ(li->Inner().Sessions(), 1u);
    (void)(*live)->Close();
  }
}

// Two nodes dialling each other at once over kcp: each socket carries an inbound conversation
// from the peer and one it dialled itself, both with the same address. The connection manager
// keeps one and closes the other right after its handshake; the peer's reply to that dial, sent
// again because the acknowledgement was late or lost, then found no endpoint, went to the
// listener, and as a first push it replaced the live inbound session: the node kept nothing,
// and the peer, hearing no close over kcp, kept writing into what it thought was live.
TEST(KCPListener, AReplyToADialClosedHereLeavesThePeersInboundSessionAlone) {
  auto node = Transport::NewTransport(DefaultConfig());
  auto l = node->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto to = *base::SockAddr::Parse((*l)->Addr());
  auto peer = *base::ListenUDP("127.0.0.1:0");
  constexpr uint32_t inbound = 100;
  ASSERT_TRUE(peer->WriteTo(Segment(inbound, kCmdPush, 0, 3), to));
  auto live = (*l)->Accept();
  ASSERT_TRUE(live);
  ASSERT_TRUE(Receives(**live, 3));

  // This node dials the peer from the same socket, gets its reply, and closes the dial.
  testing::internal::CaptureStderr();
  auto dial = node->Dial(peer->LocalAddr());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dial);
  const uint32_t dialled = dynamic_cast<KCPConn&>(**dial).Session().GetConv();
  const Bytes reply = Segment(dialled, kCmdPush, 0, 3);
  ASSERT_TRUE(peer->WriteTo(reply, to));
  ASSERT_TRUE(Receives(**dial, 3));
  (void)(*dial)->Close();

  // The reply again, after the close.
  ASSERT_TRUE(peer->WriteTo(reply, to));
  ASSERT_TRUE(peer->WriteTo(Segment(inbound, kCmdPush, 1, 3), to));
  ASSERT_TRUE(Receives(**live, 3));
  auto* li = dynamic_cast<KCPListener*>(l->get());
  EXPECT_EQ(li->Inner().Sessions(), 1u);
  (void)(*live)->Close();
}

// One datagram from a forged address opens a conversation. Until its first message is there it
// waits in a pool of its own, bounded per address and in total, holds no thread, and is gone
// after the first-message deadline; one whose message is complete at once takes nothing from
// the pool, and one that completes later is handed out then.
TEST(KCPListener, UnprovenConversationsWaitInASmallPoolUntilTheirDeadline) {
  auto server = Transport::NewTransport(DefaultConfig());
  // Here a first message is 8 bytes.
  server->SetInbound([](std::span<const uint8_t> head) { return head.size() >= 8; },
                     PendingLimits{.total = 6, .per_source = 2, .per_prefix = 4, .first_message = 2s});
  auto l = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto& inner = dynamic_cast<KCPListener*>(l->get())->Inner();
  auto to = *base::SockAddr::Parse((*l)->Addr());
  // Threads outside the shared pool: its threads send for every session and it grows by one
  // whenever a loaded machine lets a step wait, which says nothing of this listener. The kcp
  // ticker starts once.
  auto ownThreads = [] { return testsupport::ThreadCount() - static_cast<int>(base::Workers::Shared().Threads()); };
  const int threads = ownThreads();
  uint32_t conv = 1000;
  std::vector<base::PacketConnPtr> peers;
  auto open = [&](const std::string& host, uint32_t len) -> base::PacketConnPtr {
    auto p = base::ListenUDP(host + ":0");
    EXPECT_TRUE(p) << host;
    if (!p) return base::PacketConnPtr();
    EXPECT_TRUE((*p)->WriteTo(Segment(++conv, kCmdPush, 0, len), to));
    peers.push_back(*p);
    return *p;
  };
  auto accepted = [&](uint32_t want) {
    auto c = (*l)->Accept();
    return c && dynamic_cast<UDPSession*>(c->get())->GetConv() == want;
  };
  // Three unfinished openings from one address, then five from others: 2 + 4 wait (the total).
  for (int i = 0; i < 3; ++i) open("127.0.0.1", 3);
  for (int a = 2; a <= 6; ++a) open("127.0.0." + std::to_string(a), 3);
  // A complete opening with the pool full is handed out at once (and, read in order, shows that
  // the listener has seen everything before it).
  open("127.0.0.1", 8);
  ASSERT_TRUE(accepted(conv));
  EXPECT_EQ(inner.Pending(), 6u);
  EXPECT_EQ(inner.Sessions(), 7u);  // the waiting ones and the accepted one
  // A waiting conversation whose message completes is handed out.
  auto& late = peers[3];  // 127.0.0.2's
  ASSERT_TRUE(late->WriteTo(Segment(1004, kCmdPush, 1, 5), to));
  auto c = (*l)->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(dynamic_cast<UDPSession*>(c->get())->GetConv(), 1004u);
  uint8_t buf[16];
  ASSERT_TRUE((*c)->SetReadDeadline(base::SteadyClock::now() + 10s));
  size_t got = 0;
  while (got < 8) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got += *n;
  }
  EXPECT_LE(ownThreads(), threads + 1) << testsupport::ThreadNames();  // nothing waits on a thread
  // The rest are closed once their deadline has passed; the accepted ones stay.
  EXPECT_TRUE(testsupport::Eventually([&] { return inner.Pending() == 0 && inner.Sessions() == 2; }));
  // Their places are free again.
  open("127.0.0.1", 3);
  EXPECT_TRUE(testsupport::Eventually([&] { return inner.Pending() == 1; }));
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ(inner.Pending(), 0u);
}

}  // namespace
}  // namespace vendral::transport::kcp
