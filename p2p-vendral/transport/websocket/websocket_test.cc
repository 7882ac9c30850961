#include "p2p-vendral/transport/websocket/websocket.h"
#include "p2p-vendral/transport/tcp/tcp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/admission_steps.h"
#include "tests/support/test_certs.h"
#include "tests/support/dial_from.h"
#include "tests/support/eventually.h"
#include "tests/support/mux_park.h"
#include "tests/support/netns.h"

extern char** environ;

namespace vendral::transport::websocket {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(seed)) % 251);
  return v;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A listener of `t` on the loopback with one connection dialled to it through `dial_addr`
// (filled with the listener's host:port when empty).
struct Link {
  base::ListenerPtr listener;
  base::ConnPtr client, server;
};
Link Connect(Transport& t, const std::string& prefix = "", const std::string& suffix = "") {
  Link l;
  auto ln = t.Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  l.listener = *ln;
  std::thread acc([&] {
    auto c = l.listener->Accept();
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) l.server = *c;
  });
  auto c = t.Dial(prefix + l.listener->Addr() + suffix);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (c) l.client = *c;
  acc.join();
  return l;
}

// A raw TCP client that speaks HTTP by hand.
std::string RawExchange(const std::string& addr, const std::string& request) {
  auto c = base::DialTCP(base::Background(), addr, 5s);
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->Write(Bytes(request)));
  (void)(*c)->SetReadDeadline(base::SteadyClock::now() + 20s);
  std::string reply;
  uint8_t buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    reply.append(reinterpret_cast<char*>(buf), *n);
  }
  return reply;
}

std::string UpgradeRequest(const std::string& host, const std::string& origin) {
  std::string r = "GET /any/path HTTP/1.1\r\nHost: " + host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

TEST(WebSocketTransport, DialAndListenFailures) {
  // A port nobody listens on, one that answers HTTP without upgrading, one that never answers.
  auto probe = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe);
  std::string refused = (*probe)->Addr();
  (void)(*probe)->Close();
  auto plain = base::ListenTCP("127.0.0.1:0");
  auto silent = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(plain && silent);
  base::TaskGroup tasks;
  tasks.Go([&] {
    auto c = (*plain)->Accept();
    if (!c) return;
    std::string head;
    uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf);
      if (!n) return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)(*c)->Write(Bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    while ((*c)->Read(buf)) {
    }
  });
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {"", "address cannot be empty"},
      {refused, fmt::format("failed to dial WebSocket: dial tcp {}: connect: connection refused", refused)},
      {"ws://" + (*plain)->Addr() + "/relay", "failed to dial WebSocket: websocket: bad handshake"},
      // The opening handshake is bounded by the dialer's time-out.
      {(*silent)->Addr(), "failed to dial WebSocket: read tcp 127.0.0.1:*->" + (*silent)->Addr() + ": i/o timeout"},
  };
  Dialer d;
  d.HandshakeTimeout = 300ms;
  Transport t(d);
  for (const auto& c : cases) {
    auto r = t.Dial(c.addr);
    ASSERT_FALSE(r) << c.addr;
    auto star = c.want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(r.error().Message(), c.want);
      continue;
    }
    // The local port differs from run to run.
    EXPECT_TRUE(r.error().Message().starts_with(c.want.substr(0, star))) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with(c.want.substr(star + 1))) << r.error().Message();
    EXPECT_TRUE(r.error().Is(base::ErrTimeout));
  }
  (void)(*plain)->Close();
  (void)(*silent)->Close();
  tasks.Wait();

  auto e = t.Listen("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "address cannot be empty");
  auto l = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = t.Listen((*l)->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            fmt::format("failed to listen: listen tcp {}: bind: address already in use", (*l)->Addr()));

  EXPECT_FALSE(t.CanPunch());
  auto p = t.Punch(base::Background(), {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "websocket transport does not support hole punching");
}

// A connect nobody answers (a peer that left, a firewall that drops) ends within the tcp
// dial's time-out on both TCP-based transports, and the ws dial sends it no more often than
// the tcp dial: it waited out the opening handshake's 45 s, over which the kernel sent it
// nine times, in every reconnect round towards a peer that had gone.
TEST(PeerLinkDial, AConnectNobodyAnswersEndsAtTheTcpDialTimeOut) {
  if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  testsupport::NetNs ns("vsyn");
  ASSERT_TRUE(ns.ok());
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "syn"},
           {"nft", "add", "chain", "inet", "syn", "out", "{ type filter hook output priority 0; }"},
           {"nft", "add", "counter", "inet", "syn", "overtcp"},
           {"nft", "add", "counter", "inet", "syn", "overws"},
           {"nft", "add", "rule", "inet", "syn", "out", "tcp", "dport", "9001", "counter", "name", "overtcp", "drop"},
           {"nft", "add", "rule", "inet", "syn", "out", "tcp", "dport", "9002", "counter", "name", "overws", "drop"}})
    ASSERT_TRUE(testsupport::ExecIn(ns.name(), cmd));
  struct Case {
    const char* counter;
    std::function<base::Result<base::ConnPtr>()> dial;
  };
  tcp::Transport plain;
  Transport ws{Dialer{}};
  const Case cases[] = {{"overtcp", [&] { return plain.Dial("127.0.0.1:9001"); }},
                        {"overws", [&] { return ws.Dial("ws://127.0.0.1:9002/"); }}};
  int sent[2] = {};
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.counter);
    base::Duration took{};
    bool failed = false;
    ns.Do([&] {
      const auto start = base::SteadyClock::now();
      failed = !c.dial();
      took = base::SteadyClock::now() - start;
    });
    EXPECT_TRUE(failed);
    EXPECT_LT(took, 20s);
    const std::string out =
        testsupport::Output({"ip", "netns", "exec", ns.name(), "nft", "list", "counter", "inet", "syn", c.counter});
    const auto at = out.find("packets ");
    ASSERT_NE(at, std::string::npos) << out;
    sent[i] = std::stoi(out.substr(at + 8));
  }
  EXPECT_GE(sent[0], 1);
  EXPECT_LE(sent[1], sent[0]) << "connects sent by the ws dial, against the tcp dial's";
}

TEST(WebSocketTransport, ByteStreamBothWays) {
  Transport t;
  // Without a scheme the address dials ws://; any path reaches the listener.
  for (auto [prefix, suffix] : {std::pair{"", ""}, std::pair{"ws://", "/relay?x=1"}}) {
    auto l = Connect(t, prefix, suffix);
    ASSERT_TRUE(l.client && l.server);
    EXPECT_EQ(l.client->RemoteAddr(), l.listener->Addr());
    EXPECT_EQ(l.server->RemoteAddr(), l.client->LocalAddr());
    // Both ends are peer links whose unsent part in the kernel follows their rate
    // (tcp::PrepareLink; its own test is the tcp transport's).
    for (const auto& c : {l.client, l.server}) {
      auto* sock = dynamic_cast<base::SocketConn*>(c->Carrier());
      ASSERT_NE(sock, nullptr);
      int v = 0;
      socklen_t len = sizeof v;
      ASSERT_EQ(getsockopt(sock->Poll().Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, &len), 0);
      EXPECT_GE(v, tcp::kUnsentFloor);
      EXPECT_EQ(v, sock->UnsentMark());
    }
    for (size_t size : {size_t{1}, size_t{1500}, size_t{64} << 10, size_t{3} << 20}) {
      for (auto [w, r] : {std::pair{l.client, l.server}, std::pair{l.server, l.client}}) {
        auto out = Pattern(size, static_cast<int>(size));
        std::vector<uint8_t> in(size);
        std::thread writer([&, w = w] { EXPECT_TRUE(w->Write(out)); });
        EXPECT_TRUE(base::ReadFull(*r, in));
        writer.join();
        EXPECT_EQ(in, out) << size;
      }
    }
    // A read smaller than a message keeps the rest of it for the next read.
    for (auto [w, r] : {std::pair{l.client, l.server}, std::pair{l.server, l.client}}) {
      ASSERT_TRUE(w->Write(Bytes("0123456789")));
      ASSERT_TRUE(w->Write(Bytes("ab")));
      uint8_t small[4];
      std::string got;
      for (size_t want : {4, 4, 2, 2}) {
        auto n = r->Read(small);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, want);
        got.append(reinterpret_cast<char*>(small), *n);
      }
      EXPECT_EQ(got, "0123456789ab");
    }
    (void)l.client->Close();
    (void)l.server->Close();
    (void)l.listener->Close();
  }
}

TEST(WebSocketTransport, CloseFromEitherSideAndDeadlines) {
  Transport t;
  for (bool clientCloses : {true, false}) {
    auto l = Connect(t);
    ASSERT_TRUE(l.client && l.server);
    auto& closer = clientCloses ? l.client : l.server;
    auto& other = clientCloses ? l.server : l.client;
    // A blocked read on the closing side wakes up.
    std::optional<base::Error> own;
    std::thread blocked([&] {
      uint8_t b[8];
      auto r = closer->Read(b);
      if (!r) own = r.error();
    });
    ASSERT_TRUE(closer->Close());
    blocked.join();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->Is(base::ErrClosed)) << own->Message();
    uint8_t b[8];
    auto eof = other->Read(b);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(base::ErrEOF)) << eof.error().Message();
    EXPECT_EQ(eof.error().Message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    (void)other->Close();
  }

  auto l = Connect(t);
  ASSERT_TRUE(l.client && l.server);
  std::optional<base::Error> err;
  std::thread reader([&] {
    uint8_t b[8];
    auto r = l.client->Read(b);
    if (!r) err = r.error();
  });
  // A deadline in the past ends the pending read.
  ASSERT_TRUE(l.client->SetDeadline(base::SteadyClock::now() - 1s));
  reader.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::ErrTimeout)) << err->Message();
  auto w = l.client->Write(Bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrTimeout)) << w.error().Message();
}

// ---- framing, against frames made by hand ----

constexpr uint8_t kFin = 0x80;
constexpr std::array<uint8_t, 4> kKey = {0x37, 0xfa, 0x21, 0x3d};

// One frame: `b0` is the first byte (FIN, reserved bits, opcode); a masked frame uses kKey.
std::vector<uint8_t> Frame(uint8_t b0, std::string_view payload, bool masked, uint64_t claimed = UINT64_MAX) {
  uint64_t len = claimed != UINT64_MAX ? claimed : payload.size();
  std::vector<uint8_t> f{b0};
  uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    f.push_back(static_cast<uint8_t>(m | len));
  } else if (len <= 0xffff) {
    f.insert(f.end(), {static_cast<uint8_t>(m | 126), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  } else {
    f.push_back(static_cast<uint8_t>(m | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  if (masked) f.insert(f.end(), kKey.begin(), kKey.end());
  for (size_t i = 0; i < payload.size(); i++)
    f.push_back(static_cast<uint8_t>(payload[i]) ^ (masked ? kKey[i % 4] : 0));
  return f;
}

struct RawFrame {
  uint8_t b0 = 0;
  bool masked = false;
  std::string payload;
};

// Reads one frame as a peer sees it, unmasking its payload.
base::Result<RawFrame> ReadFrame(base::Conn& c) {
  uint8_t h[14];
  if (auto r = base::ReadFull(c, {h, 2}); !r) return base::Fail(r.error());
  RawFrame f{h[0], (h[1] & 0x80) != 0, ""};
  uint64_t len = h[1] & 0x7f;
  size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (auto r = base::ReadFull(c, {h + 2, ext + (f.masked ? 4 : 0)}); !r) return base::Fail(r.error());
  if (ext > 0) {
    len = 0;
    for (size_t i = 0; i < ext; i++) len = len << 8 | h[2 + i];
  }
  f.payload.resize(len);
  auto p = reinterpret_cast<uint8_t*>(f.payload.data());
  if (auto r = base::ReadFull(c, {p, f.payload.size()}); !r) return base::Fail(r.error());
  if (f.masked)
    for (size_t i = 0; i < len; i++) p[i] ^= h[2 + ext + i % 4];
  return f;
}

// A control frame as "pong(data)" or "close(code)", the way the table below names replies.
std::string Describe(const RawFrame& f) {
  switch (f.b0 & 0x0f) {
    case 0xa:
      return "pong(" + f.payload + ")";
    case 0x8:
      return f.payload.size() < 2 ? "close()"
                                  : fmt::format("close({})", (uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]));
    default:
      return fmt::format("frame {:#x} of {} bytes", f.b0, f.payload.size());
  }
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST(WebSocketFraming, ReadsWhatPeersMaySendAndAnswersControlFrames) {
  const std::string eof = "[websocket: close 1006 (abnormal closure): unexpected EOF]";
  const std::string long_payload(300, 'z');
  // Frames a client sends (masked) to our server end, unless `client` makes ours the client.
  struct Case {
    std::string name;
    bool client;
    std::function<std::vector<uint8_t>(bool masked)> frames;
    std::string read;  // data, and each failed read as "[error]"
    std::string replies;
  } cases[] = {
      {"fragments with a ping and a pong between them", false,
       [](bool m) {
         return Cat({Frame(0x2, "hello, ", m), Frame(kFin | 0x9, "p1", m), Frame(0x0, "fragmented ", m),
                     Frame(kFin | 0xa, "unasked", m), Frame(kFin | 0x0, "world", m)});
       },
       "hello, fragmented world" + eof, "pong(p1)"},
      {"as the client, unmasked frames with 16-bit lengths", true,
       [&](bool m) { return Cat({Frame(0x2, long_payload, m), Frame(kFin | 0x0, "!", m)}); },
       long_payload + "!" + eof, ""},
      {"empty frames carry nothing, a text message fails one read", false,
       [](bool m) {
         return Cat({Frame(kFin | 0x2, "", m), Frame(0x1, "te", m), Frame(kFin | 0x9, "", m), Frame(kFin | 0x0, "xt", m),
                     Frame(kFin | 0x1, "", m), Frame(kFin | 0x2, "binary", m)});
       },
       "[unexpected message type: 1][unexpected message type: 1]binary" + eof, "pong()"},
      {"a close frame is answered with its code", false,
       [](bool m) { return Cat({Frame(kFin | 0x2, "last", m), Frame(kFin | 0x8, "\x03\xe8going", m)}); },
       "last[websocket: close 1000 (normal): going]", "close(1000)"},
      {"a close frame without a code", true, [](bool m) { return Frame(kFin | 0x8, "", m); },
       "[websocket: close 1005 (no status)]", "close()"},
      {"an unmasked frame from a client", false, [](bool) { return Frame(kFin | 0x2, "plain", false); },
       "[websocket: unmasked frame from the client]", "close(1002)"},
      {"a masked frame from a server", true, [](bool) { return Frame(kFin | 0x2, "masked", true); },
       "[websocket: masked frame from the server]", "close(1002)"},
      {"a continuation without a message", false, [](bool m) { return Frame(kFin | 0x0, "x", m); },
       "[websocket: continuation frame without a message]", "close(1002)"},
      {"a new message inside a fragmented one", false,
       [](bool m) { return Cat({Frame(0x2, "a", m), Frame(kFin | 0x2, "b", m)}); },
       "a[websocket: new message inside a fragmented message]", "close(1002)"},
      {"a fragmented ping", false, [](bool m) { return Frame(0x9, "p", m); },
       "[websocket: fragmented control frame]", "close(1002)"},
      {"a ping too long for a control frame", false,
       [](bool m) { return Frame(kFin | 0x9, std::string(126, 'p'), m); }, "[websocket: control frame of 126 bytes]",
       "close(1002)"},
      {"reserved bits", false, [](bool m) { return Frame(kFin | 0x40 | 0x2, "x", m); },
       "[websocket: reserved bits set]", "close(1002)"},
      {"an unknown opcode", false, [](bool m) { return Frame(kFin | 0x3, "x", m); }, "[websocket: unknown opcode 3]",
       "close(1002)"},
      {"a frame over the size limit", false,
       [](bool m) { return Frame(kFin | 0x2, "", m, uint64_t{1} << 40); },
       "[websocket: frame of 1099511627776 bytes exceeds the limit of 16777216 bytes]", "close(1009)"},
  };
  for (const auto& c : cases) {
    // Small reads split frames and the mask at every offset; large ones take frames whole. The
    // third way reads as a parked reader does: the peer sends one byte at a time, and each byte
    // must wake the notification, after which ReadReady gives what is whole and keeps the rest.
    struct Way {
      size_t bufsize;
      bool ready;
    };
    for (Way way : {Way{3, false}, Way{4096, false}, Way{4096, true}}) {
      SCOPED_TRACE(fmt::format("{}, reads of {}{}", c.name, way.bufsize, way.ready ? " when ready" : ""));
      auto pair = base::SocketPair();
      ASSERT_TRUE(pair);
      auto [ours_raw, peer] = *pair;
      Conn ours(ours_raw, c.client ? Role::kClient : Role::kServer);
      auto in = c.frames(!c.client);
      std::string got;
      std::vector<uint8_t> buf(way.bufsize);
      // False once the reading ended.
      auto take = [&](const base::Result<size_t>& n) {
        if (n) {
          got.append(reinterpret_cast<char*>(buf.data()), *n);
          return true;
        }
        got += "[" + n.error().Message() + "]";
        return n.error().Message() == "unexpected message type: 1";
      };
      if (!way.ready) {
        ASSERT_TRUE(peer->Write(in));
        ASSERT_TRUE(peer->CloseWrite());
        while (take(ours.Read(buf))) {
        }
      } else {
        ASSERT_TRUE(ours.CanPark());
        ASSERT_EQ(base::AsReadReadiness(ours), &ours);
        bool more = true;
        for (size_t i = 0; more; i++) {
          // Everything that arrived so far, then nothing: a read now would wait.
          for (;;) {
            auto n = ours.ReadReady(buf);
            if (n && !*n) break;
            if (!(more = take(n ? base::Result<size_t>(**n) : base::Fail(n.error())))) break;
          }
          if (!more) break;
          if (i > in.size()) {
            ADD_FAILURE() << "the peer's close is not read as an end";
            break;
          }
          EXPECT_FALSE(ours.AwaitReadable(0ms));
          std::atomic<bool> woke{false};
          std::function<void()> fn = [&woke] { woke = true; };
          ASSERT_TRUE(ours.NotifyReadable(fn));
          EXPECT_FALSE(woke.load());
          if (i < in.size())
            ASSERT_TRUE(peer->Write({&in[i], 1}));
          else
            ASSERT_TRUE(peer->CloseWrite());
          ASSERT_TRUE(testsupport::Eventually([&] { return woke.load(); }));
        }
      }
      EXPECT_EQ(got, c.read);
      (void)ours.Close();
      std::string replies;
      while (auto f = ReadFrame(*peer)) {
        EXPECT_EQ(f->masked, c.client) << Describe(*f);
        replies += (replies.empty() ? "" : " ") + Describe(*f);
      }
      EXPECT_EQ(replies, c.replies);
    }
  }
}

// A multiplexer session over ws, as the peer links use it, parks its reader between bursts.
TEST(WebSocketTransport, AMuxSessionOverItParks) {
  Transport t;
  Link l = Connect(t);
  ASSERT_TRUE(l.client && l.server);
  testsupport::ExpectMuxSessionParksAndWakes(l.client, l.server);
  (void)l.listener->Close();
}

// Writers on several threads, a reader answering a stream of pings, and the peer checking
// that every frame arrives whole and every message intact.
TEST(WebSocketFraming, ConcurrentWritersAndPingsNeverInterleaveFrames) {
  constexpr int kWriters = 4, kMessages = 100;
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client" : "server");
    auto pair = base::SocketPair();
    ASSERT_TRUE(pair);
    auto [ours_raw, peer] = *pair;
    auto ours = std::make_shared<Conn>(ours_raw, client ? Role::kClient : Role::kServer);
    // Message `seq` of writer `w`: its own header, then a pattern of a size that varies.
    auto message = [](int w, int seq) {
      size_t size = 8 + static_cast<size_t>(w * 7919 + seq * 104729) % 70000;
      auto m = Pattern(size, w * 1000 + seq);
      m[0] = static_cast<uint8_t>(w);
      m[1] = static_cast<uint8_t>(seq);
      return m;
    };
    std::optional<base::Error> read_end;
    std::thread reader([&] {
      uint8_t b[256];
      for (;;)
        if (auto n = ours->Read(b); !n) {
          read_end = n.error();
          return;
        }
    });
    std::atomic<bool> writing{true};
    std::thread pinger([&] {
      for (int i = 0; writing; i++)
        if (!peer->Write(Frame(kFin | 0x9, fmt::format("ping {}", i), !client))) return;
    });
    std::vector<int> next(kWriters, 0);
    std::string last_pong, bad;
    bool closed = false;
    std::thread checker([&] {
      // A broken stream ends the connection, so that no writer waits for a reader any more.
      auto fail = [&](std::string what) {
        bad = std::move(what);
        (void)peer->Close();
      };
      while (auto f = ReadFrame(*peer)) {
        uint8_t op = f->b0 & 0x0f;
        if (op == 0xa) {
          last_pong = f->payload;
        } else if (op == 0x8) {
          closed = true;
        } else if (f->b0 != (kFin | 0x2) || f->payload.size() < 2) {
          return fail(fmt::format("frame {:#x} of {} bytes", f->b0, f->payload.size()));
        } else {
          int w = uint8_t(f->payload[0]);
          if (w >= kWriters) return fail(fmt::format("a message of writer {}", w));
          auto want = message(w, next[w]++);
          if (f->payload != std::string(want.begin(), want.end()))
            return fail(fmt::format("message {} of writer {} differs", next[w] - 1, w));
        }
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
      writers.emplace_back([&, w] {
        for (int seq = 0; seq < kMessages; seq++)
          if (!ours->Write(message(w, seq))) return;
      });
    for (auto& t : writers) t.join();
    writing = false;
    pinger.join();
    // The last ping is answered; the close after it ends the reader and is answered too.
    EXPECT_TRUE(peer->Write(Cat({Frame(kFin | 0x9, "last", !client), Frame(kFin | 0x8, "\x03\xe8", !client)})));
    reader.join();
    checker.join();
    EXPECT_EQ(bad, "");
    EXPECT_EQ(next, std::vector<int>(kWriters, kMessages));
    EXPECT_EQ(last_pong, "last");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(read_end);
    EXPECT_EQ(read_end->Message(), "websocket: close 1000 (normal)");
    auto after = ours->Write(Bytes("late"));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(base::ErrEOF)) << after.error().Message();
  }
}

TEST(WebSocketListener, RefusedUpgradesSurfaceAtAccept) {
  struct Case {
    const char* name;
    Upgrader upgrader;
    std::string request;  // "{host}" is replaced by the listener's address
    std::string status;
    std::string error;  // the next Accept's failure; empty when the upgrade succeeds
  } cases[] = {
      {"plain request", {}, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n", "HTTP/1.1 400", "websocket: "},
      {"no origin", {}, UpgradeRequest("{host}", ""), "HTTP/1.1 101", ""},
      {"same origin", {}, UpgradeRequest("{host}", "http://{HOST}"), "HTTP/1.1 101", ""},
      {"foreign origin",
       {},
       UpgradeRequest("{host}", "https://evil.example"),
       "HTTP/1.1 403",
       "websocket: request origin not allowed by Upgrader.CheckOrigin"},
      {"foreign origin, any allowed", {AcceptAnyOrigin}, UpgradeRequest("{host}", "https://evil.example"),
       "HTTP/1.1 101", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t({}, c.upgrader);
    auto ln = t.Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto l = *ln;
    base::Result<base::ConnPtr> accepted = base::Fail("none");
    std::thread acc([&] { accepted = l->Accept(); });
    std::string req = c.request;
    auto host = l->Addr();
    for (auto [key, val] : {std::pair{std::string("{host}"), host}, std::pair{std::string("{HOST}"), host}})
      for (size_t p; (p = req.find(key)) != std::string::npos;) req.replace(p, key.size(), val);
    std::string reply = RawExchange(host, req);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    acc.join();
    if (c.error.empty()) {
      EXPECT_TRUE(accepted) << accepted.error().Message();
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_TRUE(accepted.error().Message().starts_with(c.error)) << accepted.error().Message();
    }
    (void)l->Close();
  }
}

TEST(WebSocketListener, QueuesUpgradesAndClosesCleanly) {
  Transport t;
  auto ln = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto l = *ln;
  // A client that connects and never sends a request holds nothing up.
  auto silent = base::DialTCP(base::Background(), l->Addr(), 5s);
  ASSERT_TRUE(silent);

  base::ConnPtr first;
  std::thread acc([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c);
    first = *c;
  });
  auto c1 = t.Dial(l->Addr());
  ASSERT_TRUE(c1);
  acc.join();
  // Upgrades that arrive while no Accept waits are kept for the next ones.
  auto c2 = t.Dial(l->Addr());
  auto c3 = t.Dial(l->Addr());
  ASSERT_TRUE(c2 && c3);
  auto a2 = l->Accept();
  auto a3 = l->Accept();
  ASSERT_TRUE(a2 && a3);
  std::set<std::string> peers{(*a2)->RemoteAddr(), (*a3)->RemoteAddr()};
  EXPECT_EQ(peers, (std::set<std::string>{(*c2)->LocalAddr(), (*c3)->LocalAddr()}));

  // Close wakes a waiting Accept; later ones fail the same way.
  std::optional<base::Error> err;
  std::thread waiter([&] {
    auto c = l->Accept();
    if (!c) err = c.error();
  });
  ASSERT_TRUE(l->Close());
  waiter.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "http: Server closed");
  auto after = l->Accept();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "http: Server closed");
  // The connection still waiting for its request was closed with the server.
  uint8_t b[8];
  auto r = (*silent)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF));
  // Upgraded connections outlive the listener.
  ASSERT_TRUE((*c1)->Write(Bytes("still here")));
  std::vector<uint8_t> in(10);
  ASSERT_TRUE(base::ReadFull(*first, in));
  EXPECT_EQ(std::string(in.begin(), in.end()), "still here");
}

TEST(WebSocketListener, DropsAClientThatSendsNoRequest) {
  Upgrader u;
  u.RequestTimeout = 200ms;
  Transport t({}, u);
  auto ln = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto l = *ln;
  std::thread acc([&] { (void)l->Accept(); });
  auto silent = base::DialTCP(base::Background(), l->Addr(), 5s);
  ASSERT_TRUE(silent);
  (void)(*silent)->SetReadDeadline(base::SteadyClock::now() + 30s);
  uint8_t b[8];
  auto r = (*silent)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Message();
  ASSERT_TRUE(l->Close());
  acc.join();
}

// Each connection whose opening request is awaited holds a task: a stranger opening silent
// connections gets a bounded number of them, per source and in all; one beyond is closed at
// once, and a place that frees is taken again.
// Silent clients dialled from the steps' addresses in turn: each is kept waiting (admitted), or
// closed at once, as its step says. Then the first one leaves and `again` gets its place.
void ExpectSilentClients(Upgrader u, const std::string& listen, const std::vector<testsupport::AdmissionStep>& steps,
                         const std::string& again) {
  Transport t({}, u);
  auto ln = t.Listen(listen);
  ASSERT_TRUE(ln);
  auto l = *ln;
  std::thread acc([&] {
    while (l->Accept()) {
    }
  });
  testsupport::ExpectAdmissionSteps(steps, again, [&](const std::string& from) -> std::pair<base::ConnPtr, bool> {
    auto c = testsupport::DialTCPFrom(from, l->Addr());
    EXPECT_TRUE(c.has_value()) << from;
    if (!c) return {nullptr, false};
    // Kept waiting, unless the listener closes it at once.
    (void)(*c)->SetReadDeadline(base::SteadyClock::now() + 300ms);
    uint8_t b[8];
    auto r = (*c)->Read(b);
    return {*c, !(!r && r.error().Is(base::ErrEOF))};
  });
  ASSERT_TRUE(l->Close());
  acc.join();
}

TEST(WebSocketListener, SilentClientsAreBoundedPerSourceAndInAll) {
  Upgrader u;
  u.MaxUpgrading = 5;
  u.MaxUpgradingPerSource = 3;
  ExpectSilentClients(u, "127.0.0.1:0",
                      {
                          {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true},
                          {"127.0.0.1", false},  // the source's three places are taken
                          {"127.0.0.2", true}, {"127.0.0.2", true},
                          {"127.0.0.3", false},  // five in all
                      },
                      "127.0.0.3");
}

// Addresses of one /24 share its places: a stranger holding a block of addresses gets no more
// than one network's share. Loopback addresses are prefixes of their own, so the hosts here
// are TEST-NET addresses, all local inside a namespace of the test.
TEST(WebSocketListener, SilentClientsAreBoundedPerPrefix) {
  auto ns = testsupport::LocalNetworks("wspfx", {"198.51.100.0/24", "198.51.101.0/24"});
  if (!ns) GTEST_SKIP() << "needs root for a network namespace";
  Upgrader u;
  u.MaxUpgrading = 100;
  u.MaxUpgradingPerSource = 2;
  u.MaxUpgradingPerPrefix = 4;
  ns->Do([&] {
    ExpectSilentClients(u, "198.51.100.1:0",
                        {
                            {"198.51.100.2", true}, {"198.51.100.2", true},
                            {"198.51.100.3", true}, {"198.51.100.3", true},
                            {"198.51.100.4", false},  // the /24's four places are taken
                            {"198.51.100.200", false},
                            {"198.51.101.4", true},   // the next /24 has its own
                        },
                        "198.51.100.4");
  });
}

TEST(WebSocketProxy, EnvironmentChoosesTheProxy) {
  struct Case {
    std::string url, http, https, no;
    std::optional<std::string> want;
  } cases[] = {
      {"ws://relay.example:8080/x", "proxy.example:3128", "", "", "http://proxy.example:3128"},
      {"wss://relay.example/x", "http://p1:1", "http://p2:2", "", "http://p2:2"},
      {"ws://relay.example/x", "", "http://p2:2", "", std::nullopt},
      {"ws://127.0.0.1:80", "http://p1:1", "", "", std::nullopt},
      {"ws://localhost:80", "http://p1:1", "", "", std::nullopt},
      {"ws://a.relay.example", "http://p1:1", "", "relay.example", std::nullopt},
      {"ws://relay.example", "http://p1:1", "", ".relay.example", "http://p1:1"},
      {"ws://203.0.113.7:9", "http://p1:1", "", "203.0.113.0/24", std::nullopt},
      {"ws://203.0.113.7:9", "http://p1:1", "", "other.example, 198.51.100.1", "http://p1:1"},
      {"ws://relay.example:9", "http://p1:1", "", "relay.example:8", "http://p1:1"},
      {"ws://relay.example", "http://p1:1", "", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " no_proxy=" + c.no);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(v);
    setenv("HTTP_PROXY", c.http.c_str(), 1);
    setenv("HTTPS_PROXY", c.https.c_str(), 1);
    setenv("no_proxy", c.no.c_str(), 1);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u);
    auto p = ProxyFromEnvironment(*u);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want);
  }
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "no_proxy"}) unsetenv(v);
}

// An HTTP proxy that opens CONNECT tunnels, with a password.
TEST(WebSocketProxy, DialsThroughAnHTTPConnectProxy) {
  Transport server;
  auto target = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(target);
  auto proxy = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(proxy);
  std::string seenRequest;
  base::TaskGroup tasks;
  tasks.Go([&] {
    auto c = (*proxy)->Accept();
    if (!c) return;
    std::string head;
    uint8_t ch;
    while (!head.ends_with("\r\n\r\n")) {
      if (!(*c)->Read({&ch, 1})) return;
      head.push_back(static_cast<char>(ch));
    }
    seenRequest = head;
    auto up = base::DialTCP(base::Background(), (*target)->Addr(), 5s);
    if (!up) return;
    (void)(*c)->Write(Bytes("HTTP/1.1 200 Connection established\r\n\r\n"));
    // Relay both ways until either side ends.
    auto pipe = [](base::ConnPtr from, base::ConnPtr to) {
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto n = from->Read(buf);
        if (!n || !to->Write(std::span(buf.data(), *n))) break;
      }
      (void)from->Close();
      (void)to->Close();
    };
    std::thread back(pipe, base::ConnPtr(*up), base::ConnPtr(*c));
    pipe(*c, *up);
    back.join();
  });
  Dialer d;
  std::string proxyURL = "http://user:secret@" + (*proxy)->Addr();
  d.Proxy = [&](const URL&) -> base::Result<std::optional<std::string>> { return proxyURL; };
  Transport client(d);
  base::Result<base::ConnPtr> accepted = base::Fail("none");
  std::thread acc([&] { accepted = (*target)->Accept(); });
  auto c = client.Dial("ws://relay.example:443/tunnel");
  acc.join();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(seenRequest.starts_with("CONNECT relay.example:443 HTTP/1.1\r\n")) << seenRequest;
  EXPECT_NE(seenRequest.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << seenRequest;
  ASSERT_TRUE((*c)->Write(Bytes("via proxy")));
  std::vector<uint8_t> in(9);
  ASSERT_TRUE(base::ReadFull(**accepted, in));
  EXPECT_EQ(std::string(in.begin(), in.end()), "via proxy");
  (void)(*c)->Close();
  (void)(*accepted)->Close();
  (void)(*proxy)->Close();
  (void)(*target)->Close();
  tasks.Wait();
}

// ---- against a third-party implementation ----

class PyPeer {
 public:
  explicit PyPeer(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{"/usr/bin/python3", WS_PEER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PyPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
  }
  // The first line the peer prints (its port), waiting at most 30 s.
  std::string Line() {
    std::string s;
    char ch;
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, 30000) == 1 && read(stdout_, &ch, 1) == 1 && ch != '\n') s.push_back(ch);
    return s;
  }
  // Ends a serving peer (closes its input) and returns its exit status.
  int Wait() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

TEST(WebSocketInterop, OurClientWithPythonServer) {
  PyPeer peer({"serve"});
  std::string port = peer.Line();
  ASSERT_FALSE(port.empty());
  Transport t;
  auto c = t.Dial("127.0.0.1:" + port);
  ASSERT_TRUE(c) << c.error().Message();
  // Writing and reading at once: our pongs to the peer's pings cross our data frames.
  std::vector<uint8_t> all;
  std::vector<std::vector<uint8_t>> msgs;
  for (size_t size : {size_t{1}, size_t{1000}, size_t{64} << 10, size_t{1} << 20, size_t{300} << 10}) {
    for (int rep = 0; rep < 4; rep++) {
      msgs.push_back(Pattern(size, rep));
      all.insert(all.end(), msgs.back().begin(), msgs.back().end());
    }
  }
  std::thread writer([&] {
    for (auto& m : msgs) ASSERT_TRUE((*c)->Write(m));
  });
  std::vector<uint8_t> in(all.size());
  EXPECT_TRUE(base::ReadFull(**c, in));
  writer.join();
  EXPECT_EQ(in, all);
  // A text message fails that read; the next read goes on with the following message.
  ASSERT_TRUE((*c)->Write(Bytes("send text")));
  uint8_t buf[64];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected message type: 1");
  auto next = (*c)->Read(buf);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *next), "after text");
  // A message in fragments with pings between them reads as one run of bytes.
  ASSERT_TRUE((*c)->Write(Bytes("send fragments")));
  std::string want = "frag-one frag-two frag-three";
  std::vector<uint8_t> frag(want.size());
  ASSERT_TRUE(base::ReadFull(**c, frag));
  EXPECT_EQ(std::string(frag.begin(), frag.end()), want);
  (void)(*c)->Close();
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(WebSocketInterop, PythonClientWithOurListener) {
  Transport t;
  auto ln = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto l = *ln;
  base::TaskGroup tasks;
  tasks.Go([&] {
    auto c = l->Accept();
    if (!c) return;
    // Echo as a byte stream, reading and writing on two threads: the pongs the reader
    // sends cross the writer's data frames. What comes back may be split differently.
    base::Chan<std::vector<uint8_t>> chunks(64);
    std::thread writer([&, conn = *c] {
      while (auto chunk = chunks.Recv())
        if (!conn->Write(*chunk)) break;
    });
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      chunks.Send(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)));
    }
    chunks.Close();
    writer.join();
    (void)(*c)->Close();
  });
  PyPeer peer({"client", "ws://" + l->Addr() + "/peer", "20"});
  EXPECT_EQ(peer.Wait(), 0);
  (void)l->Close();
  tasks.Wait();
}

// ---- wss ----

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/wss-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = path / name;
    std::ofstream(p) << content;
    return p.string();
  }
};

TEST(WebSocketTLS, VerifiesAgainstTheSystemRoots) {
  TempDir dir;
  auto trusted = testing::MakeCA("Test Root");
  auto stranger = testing::MakeCA("Unknown Root");
  auto good = testing::MakeServerCert(trusted);
  auto bad = testing::MakeServerCert(stranger);
  // The system's trusted roots are the test CA alone.
  setenv("SSL_CERT_FILE", dir.Write("roots.pem", trusted.certPEM).c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path.c_str(), 1);
  struct Case {
    const testing::KeyAndCert* cert;
    std::string host;
    std::string error;
  } cases[] = {
      {&good, "127.0.0.1", ""},
      {&good, "localhost", ""},
      {&bad, "127.0.0.1",
       "failed to dial WebSocket: tls: failed to verify certificate: x509: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.error.empty() ? " trusted" : " untrusted"));
    auto certFile = dir.Write("cert.pem", c.cert->certPEM);
    auto keyFile = dir.Write("key.pem", c.cert->keyPEM);
    PyPeer peer({"serve", certFile, keyFile});
    std::string port = peer.Line();
    ASSERT_FALSE(port.empty());
    Transport t;
    auto conn = t.Dial("wss://" + c.host + ":" + port + "/relay");
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    for (size_t size : {size_t{5}, size_t{200} << 10}) {
      auto out = Pattern(size, 9);
      ASSERT_TRUE((*conn)->Write(out));
      std::vector<uint8_t> in(size);
      ASSERT_TRUE(base::ReadFull(**conn, in));
      EXPECT_EQ(in, out);
    }
    (void)(*conn)->Close();
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

// TLS between two of our own ends, over a socket pair: both directions at once.
// Server and client contexts: a certificate for localhost under a CA of its own, which the client trusts.
struct TlsContexts {
  std::shared_ptr<TLSContext> server, client;
};
TlsContexts MakeTlsContexts(const std::string& root) {
  auto ca = testing::MakeCA(root);
  auto leaf = testing::MakeServerCert(ca);
  auto sctx = TLSContext::NewServer(leaf.certPEM + ca.certPEM, leaf.keyPEM);
  auto cctx = TLSContext::NewClient(ca.certPEM);
  EXPECT_TRUE(sctx && cctx);
  return {sctx ? *sctx : nullptr, cctx ? *cctx : nullptr};
}

// A client and a server TLSConn over a socket pair, their handshake done.
void TlsPair(const TlsContexts& t, std::shared_ptr<TLSConn>& c, std::shared_ptr<TLSConn>& s) {
  ASSERT_TRUE(t.server && t.client);
  auto pair = base::SocketPair();
  ASSERT_TRUE(pair);
  base::Result<std::shared_ptr<TLSConn>> server = base::Fail("none");
  std::thread hs([&] { server = TLSConn::Server(pair->second, t.server); });
  auto client = TLSConn::Client(pair->first, t.client, "localhost");
  hs.join();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(server) << server.error().Message();
  c = *client;
  s = *server;
}

TEST(TLSConn, FullDuplexOverASocketPair) {
  const TlsContexts t = MakeTlsContexts("Pair Root");
  std::shared_ptr<TLSConn> client, server;
  ASSERT_NO_FATAL_FAILURE(TlsPair(t, client, server));

  const size_t size = 4 << 20;
  auto a = Pattern(size, 1), b = Pattern(size, 2);
  std::vector<uint8_t> gotA(size), gotB(size);
  base::TaskGroup tasks;
  tasks.Go([&] { EXPECT_TRUE(client->Write(a)); });
  tasks.Go([&] { EXPECT_TRUE(server->Write(b)); });
  tasks.Go([&] { EXPECT_TRUE(base::ReadFull(*server, gotA)); });
  tasks.Go([&] { EXPECT_TRUE(base::ReadFull(*client, gotB)); });
  tasks.Wait();
  EXPECT_EQ(gotA, a);
  EXPECT_EQ(gotB, b);

  // The name is checked as well as the chain.
  auto pair2 = base::SocketPair();
  std::thread hs2([&] { (void)TLSConn::Server(pair2->second, t.server); });
  auto wrong = TLSConn::Client(pair2->first, t.client, "relay.example");
  (void)pair2->first->Close();
  hs2.join();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "tls: failed to verify certificate: x509: hostname mismatch");

  ASSERT_TRUE(client->Close());
  uint8_t buf[4];
  auto eof = server->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(base::ErrEOF) || eof.error().Is(base::ErrUnexpectedEOF)) << eof.error().Message();
}

// wss as the peer links would run it: WebSocket over TLS over a socket. TLS offers readiness over
// the socket's, so a multiplexer session over it parks too, and wakes for messages that span
// several records.
TEST(TLSConn, ReadinessAndAMuxSessionOverWssParks) {
  const TlsContexts t = MakeTlsContexts("Park Root");
  std::shared_ptr<TLSConn> c, s;
  ASSERT_NO_FATAL_FAILURE(TlsPair(t, c, s));
  base::ReadReadiness* rd = base::AsReadReadiness(*s);
  ASSERT_EQ(rd, s.get());
  uint8_t buf[64];
  auto none = rd->ReadReady(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::atomic<bool> woke{false};
  std::function<void()> fn = [&] { woke = true; };
  ASSERT_TRUE(rd->NotifyReadable(fn));
  EXPECT_FALSE(woke.load());
  ASSERT_TRUE(c->Write(Bytes("sealed")));
  ASSERT_TRUE(testsupport::Eventually([&] { return woke.load(); }));
  auto got = rd->ReadReady(buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), **got), "sealed");
  // The close below a parked reader calls it back, and the read then fails.
  woke = false;
  fn = [&] { woke = true; };
  ASSERT_TRUE(rd->NotifyReadable(fn));
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(rd->ReadReady(buf));

  ASSERT_NO_FATAL_FAILURE(TlsPair(t, c, s));
  testsupport::ExpectMuxSessionParksAndWakes(std::make_shared<Conn>(c, Role::kClient),
                                             std::make_shared<Conn>(s, Role::kServer));
}

}  // namespace
}  // namespace vendral::transport::websocket
