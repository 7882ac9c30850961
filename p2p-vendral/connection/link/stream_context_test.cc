#include "p2p-vendral/connection/link/stream_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/endian.h"
#include "base/mutex.h"
#include "p2p-vendral/connection/link/stream_test_util.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "tests/support/mux_park.h"

namespace vendral::connection {
namespace {

using namespace testing;

std::vector<uint8_t> Msg(size_t n, uint8_t type = 0x01) {
  std::vector<uint8_t> m(n);
  m[0] = type;
  for (size_t i = 1; i < n; i++) m[i] = static_cast<uint8_t>(i * 7);
  return m;
}

bytepool::Buffer PoolMsg(const std::vector<uint8_t>& m) {
  auto b = bytepool::Pool::Default().Get(m.size());
  std::memcpy(b.data(), m.data(), m.size());
  return b;
}

std::vector<uint8_t> BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

std::vector<uint8_t> ReadN(base::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(base::ReadFull(c, out));
  return out;
}

// A stream context on one end of a link; the test plays the peer on the other, raw end.
// kPlain: a socket pair, the context behind a recording connection. kMux: a stream of a
// multiplexed session over a socket pair, where the session's reader cuts data packets itself.
enum class LinkKind { kPlain, kMux };

struct RawLink {
  std::shared_ptr<RecordingConn> rec;
  transport::mux::SessionPtr client, server;
  base::ConnPtr peer;
  StreamContextPtr sc;
  std::shared_ptr<buffer::WaitPool> pool;
  base::Mutex mu;
  std::vector<std::vector<uint8_t>> packets;  // data handler's windows
  std::vector<types::PacketBuffer> held;      // buffers kept (`keep`)
  std::atomic<bool> accept{true};
  std::atomic<bool> keep{false};       // keep accepted buffers instead of giving them back
  std::function<void()> onPacket;      // runs in the data handler, before anything else

  explicit RawLink(StreamKind kind, LinkKind link = LinkKind::kPlain, int poolMax = 64, base::Clock* clock = nullptr)
      : pool(buffer::WaitPool::NewWaitPool(poolMax)) {
    auto sp = base::SocketPair();
    EXPECT_TRUE(sp);
    base::ConnPtr mine;
    if (link == LinkKind::kPlain) {
      rec = std::make_shared<RecordingConn>(sp->first);
      mine = rec;
      peer = sp->second;
    } else {
      auto cfg = transport::mux::DefaultConfig();
      client = *transport::mux::Session::Client(sp->first, cfg);
      server = *transport::mux::Session::Server(sp->second, cfg);
      auto out = client->OpenStream();
      EXPECT_TRUE(out);
      EXPECT_TRUE((*out)->Write(std::vector<uint8_t>{kind}));
      auto in = server->AcceptStream();
      EXPECT_TRUE(in);
      uint8_t k = 0;
      EXPECT_TRUE(base::ReadFull(**in, {&k, 1}));
      peer = *out;
      mine = *in;
    }
    sc = StreamContext::New(
        base::Background(), mine, nullptr, "peer-x", kind,
        [this](const std::string&, types::PacketBuffer b) {
          if (onPacket) onPacket();
          if (!accept) return false;
          base::MutexLock lk(mu);
          packets.emplace_back(b.data, b.data + b.len);
          if (keep) {
            held.push_back(b);
          } else {
            pool->Put(b);
          }
          return true;
        },
        StreamDeps{nullptr, pool, clock});
  }
  ~RawLink() { (void)sc->Close(); }
  size_t Packets() {
    base::MutexLock lk(mu);
    return packets.size();
  }
};

class DataReceive : public ::testing::TestWithParam<LinkKind> {};
INSTANTIATE_TEST_SUITE_P(Links, DataReceive, ::testing::Values(LinkKind::kPlain, LinkKind::kMux),
                         [](const auto& i) { return i.param == LinkKind::kMux ? "Mux" : "Plain"; });

TEST(StreamFraming, ControlMessageWireForm) {
  RawLink l(StreamKindControl);
  l.sc->StartTasks();
  auto ping = Msg(9);
  auto b = PoolMsg(ping);
  ASSERT_TRUE(l.sc->Write(b));
  EXPECT_TRUE(b.empty());
  auto wire = ReadN(*l.peer, 17);
  std::vector<uint8_t> want{0x01, 0, 0, 0, 8};
  want.insert(want.end(), ping.begin() + 1, ping.end());
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(wire, want);

  // The direct writer puts the same bytes on the wire, in four writes.
  ASSERT_TRUE(l.sc->WriteDirectControl(ping));
  EXPECT_EQ(ReadN(*l.peer, 17), want);
}

TEST(StreamFraming, ControlWriterCoalescesQueuedMessages) {
  struct Case {
    const char* name;
    std::vector<size_t> queued;  // message sizes queued while the writer is busy
    std::vector<size_t> writes;  // the writes that follow
  } cases[] = {
      {"ten pings in one write", std::vector<size_t>(10, 9), {170}},
      {"4096 bytes still coalesced", {9, 4096}, {17 + 4104}},
      {"4097 bytes alone in four writes", {9, 4097, 9}, {17, 1, 4, 4096, 4, 17}},
      {"exactly 8192 bytes fit", {4088, 4088}, {8192}},
      {"one byte over starts a new write", {4088, 4089}, {4096, 4097}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink l(StreamKindControl);
    l.sc->StartTasks();
    l.rec->Hold();
    auto first = PoolMsg(Msg(9));
    ASSERT_TRUE(l.sc->Write(first));
    ASSERT_TRUE(l.rec->WaitHeld());
    size_t wire = 17;
    for (size_t n : c.queued) {
      auto b = PoolMsg(Msg(n, 0x20));
      ASSERT_TRUE(l.sc->Write(b));
      wire += n + 8;
    }
    l.rec->Release();
    ASSERT_TRUE(l.rec->WaitWrites(1 + c.writes.size()));
    // Everything arrives, in order.
    auto bytes = ReadN(*l.peer, wire);
    EXPECT_EQ(bytes[17], 0x20);
    auto w = l.rec->Writes();
    EXPECT_EQ(std::vector<size_t>(w.begin() + 1, w.end()), c.writes);
  }
}

TEST_P(DataReceive, ReceiveLimits) {
  struct Case {
    const char* name;
    StreamKind kind;
    uint32_t len;
    bool delivered;
    const char* warning;  // nullptr: none expected
  } cases[] = {
      {"control chunk at the limit", StreamKindControl, 65552, true, nullptr},
      {"control chunk over the limit", StreamKindControl, 65553, false, "data_len=65553"},
      {"data frame filling the packet buffer", StreamKindData, 65536, true, nullptr},
      {"data frame that would overrun the headroom", StreamKindData, 65537, false, "data_len=65537, max=65536"},
      {"data frame over the wire limit", StreamKindData, 65553, false, "data_len=65553, max=65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    RawLink l(c.kind, GetParam());
    l.sc->StartTasks();
    std::vector<uint8_t> wire;
    if (c.kind == StreamKindControl) wire.push_back(0x02);
    auto len = BE32(c.len);
    wire.insert(wire.end(), len.begin(), len.end());
    const size_t payloadAt = wire.size();
    wire.resize(wire.size() + (c.delivered ? c.len : 0), 0x45);
    if (c.kind == StreamKindControl && c.delivered) wire.insert(wire.end(), {0, 0, 0, 0});
    ASSERT_TRUE(l.peer->Write(wire));
    if (c.delivered) {
      if (c.kind == StreamKindControl) {
        std::optional<bytepool::Buffer> m;
        ASSERT_EQ(l.sc->ReadCh()->RecvFor(m, kBound), base::ChanStatus::kOk);
        EXPECT_EQ(m->size(), size_t{c.len} + 1);
        EXPECT_EQ((*m)[0], 0x02);
      } else {
        ASSERT_TRUE(Eventually([&] { return l.Packets() == 1; }));
        base::MutexLock lk(l.mu);
        EXPECT_EQ(l.packets[0].size(), size_t{c.len} + 16);
        EXPECT_EQ(l.packets[0][16], wire[payloadAt]);
      }
      EXPECT_TRUE(l.sc->IsActive());
    } else {
      ASSERT_TRUE(Eventually([&] { return !l.sc->IsActive(); }));
      EXPECT_TRUE(logs.Contains(std::string("Data stream frame too large, closing stream: peer_id=peer-x, ") + c.warning));
      EXPECT_EQ(l.Packets(), 0u);
      EXPECT_EQ(l.pool->Outstanding(), 0u);
    }
  }
}

TEST_P(DataReceive, SkipsEmptyFramesAndKeepsReadingAfterARefusal) {
  LogCapture logs;
  base::FakeClock clock;
  RawLink l(StreamKindData, GetParam(), 64, &clock);
  std::atomic<int> offered{0};
  l.onPacket = [&] { offered++; };
  l.sc->StartTasks();
  std::vector<uint8_t> empty = BE32(0);
  ASSERT_TRUE(l.peer->Write(empty));
  // Refused packets go back to the pool and the next one is still read. A flood of refusals
  // (the adapter behind) is one line a second, carrying how many were refused since the last.
  l.accept = false;
  std::vector<uint8_t> frame = BE32(20);
  std::vector<uint8_t> ip(20, 0);
  ip[0] = 0x45;
  ip[9] = 17;
  frame.insert(frame.end(), ip.begin(), ip.end());
  const std::string refused = "Data stream packet dropped by inbound handler: peer_id=peer-x, packet={ip=4, proto=udp";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.peer->Write(frame));
  ASSERT_TRUE(Eventually([&] { return offered == 3 && l.pool->Outstanding() == 0; }));
  EXPECT_EQ(logs.Count(refused), 1);
  EXPECT_TRUE(logs.Lines(refused)[0].ends_with(", drops=1"));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(l.peer->Write(frame));
  ASSERT_TRUE(logs.WaitForPart(", drops=3"));
  EXPECT_EQ(logs.Count(refused), 2);
  EXPECT_NE(l.sc->getLastRecvAt(), base::WallTime{});
  EXPECT_TRUE(Eventually([&] { return l.pool->Outstanding() == 0; }));
  l.accept = true;
  ASSERT_TRUE(l.peer->Write(frame));
  ASSERT_TRUE(Eventually([&] { return l.Packets() == 1; }));
  EXPECT_TRUE(l.sc->IsActive());
}

TEST_P(DataReceive, HandlerMayEndItsOwnStream) {
  RawLink l(StreamKindData, GetParam());
  std::atomic<int> calls{0};
  l.accept = false;
  l.onPacket = [&] {
    calls++;
    (void)l.sc->Close();  // from the thread delivering the packet: must not wait for itself
  };
  l.sc->StartTasks();
  std::vector<uint8_t> frame = BE32(4);
  frame.insert(frame.end(), {0x45, 0, 0, 0});
  ASSERT_TRUE(l.peer->Write(frame));
  ASSERT_TRUE(Eventually([&] { return !l.sc->IsActive(); }));
  EXPECT_TRUE(l.sc->Close());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(l.pool->Outstanding(), 0u);
}

// Length and packet may be cut anywhere on the way; packets still arrive whole and in order.
TEST_P(DataReceive, PacketsCutAnywhereArriveWhole) {
  RawLink l(StreamKindData, GetParam());
  l.sc->StartTasks();
  std::vector<uint8_t> wire;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t n : {20, 1400, 1, 65536, 3}) {
    std::vector<uint8_t> pkt(n);
    for (size_t i = 0; i < n; ++i) pkt[i] = static_cast<uint8_t>(n + i * 13);
    auto len = BE32(static_cast<uint32_t>(n));
    wire.insert(wire.end(), len.begin(), len.end());
    wire.insert(wire.end(), pkt.begin(), pkt.end());
    sent.push_back(std::move(pkt));
  }
  for (size_t at = 0, piece = 1; at < wire.size(); piece = piece % 7 + 1) {
    const size_t k = std::min(wire.size() - at, at > 100 && at < wire.size() - 100 ? piece * 4099 : piece);
    ASSERT_TRUE(l.peer->Write({wire.data() + at, k}));
    at += k;
  }
  ASSERT_TRUE(Eventually([&] { return l.Packets() == sent.size(); }));
  base::MutexLock lk(l.mu);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(std::vector<uint8_t>(l.packets[i].begin() + 16, l.packets[i].end()), sent[i]) << i;
}

// A stream that ends inside a packet gives the packet's buffer back and says where it ended.
TEST_P(DataReceive, EndInsideAPacketReturnsItsBuffer) {
  LogCapture logs;
  RawLink l(StreamKindData, GetParam());
  l.sc->StartTasks();
  std::vector<uint8_t> part = BE32(100);
  part.resize(4 + 50, 0x45);
  ASSERT_TRUE(l.peer->Write(part));
  ASSERT_TRUE(Eventually([&] { return l.pool->Outstanding() == 1; }));
  (void)l.peer->Close();
  ASSERT_TRUE(logs.WaitForPart("Data stream read failed: peer_id=peer-x, stage=payload, bytes=100, "));
  ASSERT_TRUE(Eventually([&] { return !l.sc->IsActive(); }));
  EXPECT_TRUE(Eventually([&] { return l.pool->Outstanding() == 0; }));
  EXPECT_EQ(l.Packets(), 0u);
}

// The session's reader serves every stream and never waits: with no packet buffer free, a packet
// is dropped and later ones are delivered once buffers are back.
TEST(StreamFraming, MultiplexedReaderDropsAPacketWhenNoBufferIsFree) {
  LogCapture logs;
  RawLink l(StreamKindData, LinkKind::kMux, 1);
  l.keep = true;
  l.sc->StartTasks();
  auto frame = [](uint8_t tag) {
    auto f = BE32(20);
    std::vector<uint8_t> ip(20, tag);
    ip[0] = 0x45;
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
  };
  ASSERT_TRUE(l.peer->Write(frame(1)));
  ASSERT_TRUE(Eventually([&] { return l.Packets() == 1; }));
  ASSERT_TRUE(l.peer->Write(frame(2)));  // the only buffer is held
  ASSERT_TRUE(logs.WaitForPart("Data stream packet dropped: peer_id=peer-x, bytes=20"));
  {
    base::MutexLock lk(l.mu);
    for (auto b : l.held) l.pool->Put(b);
    l.held.clear();
  }
  ASSERT_TRUE(l.peer->Write(frame(3)));
  ASSERT_TRUE(Eventually([&] { return l.Packets() == 2; }));
  base::MutexLock lk(l.mu);
  EXPECT_EQ(l.packets[1][17], 3);
  EXPECT_TRUE(l.sc->IsActive());
}

TEST_P(DataReceive, EmptyDataFrameLeavesReceiveTimeUnset) {
  RawLink l(StreamKindData, GetParam());
  l.sc->StartTasks();
  auto z = BE32(0);
  std::vector<uint8_t> twice(z);
  twice.insert(twice.end(), z.begin(), z.end());
  ASSERT_TRUE(l.peer->Write(twice));
  // Closing our side makes the reader finish whatever it has read.
  (void)l.peer->Close();
  ASSERT_TRUE(Eventually([&] { return !l.sc->IsActive(); }));
  EXPECT_EQ(l.sc->getLastRecvAt(), base::WallTime{});
  EXPECT_EQ(l.Packets(), 0u);
}

TEST(StreamFraming, DataWritesAndTheirErrors) {
  std::vector<uint8_t> pkt(100, 0x60);
  const std::span<const uint8_t> p(pkt);
  const std::span<const uint8_t> three[] = {p, p, p};
  const size_t offs[] = {0, 0, 0};
  const size_t lens[] = {10, 10};

  RawLink data(StreamKindData);
  RawLink control(StreamKindControl);
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    const char* error;  // nullptr: success
  } cases[] = {
      {"zero length writes nothing", [&] { return data.sc->WriteDirectDataFromBuffer(p, 10, 0); }, nullptr},
      {"offset beyond the buffer", [&] { return data.sc->WriteDirectDataFromBuffer(p, 101, 0); },
       "invalid buffer range"},
      {"window past the end", [&] { return data.sc->WriteDirectDataFromBuffer(p, 50, 51); }, "invalid buffer range"},
      {"negative offset", [&] { return data.sc->WriteDirectDataFromBuffer(p, -1, 5); }, "invalid buffer range"},
      {"frame on a control stream", [&] { return control.sc->WriteDirectData(p); }, "invalid stream kind"},
      {"batch of unequal lists", [&] { return data.sc->WriteDirectDataBatch(three, offs, lens); },
       "invalid data batch: buffers=3, offsets=3, lengths=2"},
      {"empty batch", [&] { return data.sc->WriteDirectDataBatch({}, {}, {}); }, nullptr},
      {"control message on a data stream writer", [&] { return data.sc->WriteDirectControl(p); },
       "invalid stream kind"},
      {"empty control message", [&] { return control.sc->WriteDirectControl({}); }, "empty data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    } else {
      EXPECT_TRUE(st);
    }
  }
  EXPECT_TRUE(data.rec->Writes().empty());
  EXPECT_TRUE(data.sc->IsActive());
  EXPECT_EQ(data.sc->GetLastDataSentAt(), base::WallTime{});
}

TEST(StreamFraming, SingleFrameAndBatchAreOneWriteEach) {
  RawLink l(StreamKindData);
  std::vector<uint8_t> a(1500, 0xaa), b(1500, 0xbb);
  const std::span<const uint8_t> bufs[] = {a, b};
  const size_t offs[] = {0, 0};
  const size_t lens[] = {1500, 1500};
  ASSERT_TRUE(l.sc->WriteDirectDataBatch(bufs, offs, lens));
  ASSERT_TRUE(l.sc->WriteDirectDataFromBuffer(a, 100, 60));
  EXPECT_EQ(l.rec->Writes(), (std::vector<size_t>{3008, 64}));
  auto wire = ReadN(*l.peer, 3008 + 64);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4), BE32(1500));
  EXPECT_EQ(wire[4], 0xaa);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 1504, wire.begin() + 1508), BE32(1500));
  EXPECT_EQ(wire[1508], 0xbb);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 3008, wire.begin() + 3012), BE32(60));
  EXPECT_NE(l.sc->GetLastDataSentAt(), base::WallTime{});
  EXPECT_EQ(l.pool->Outstanding(), 0u);

  // A batch larger than a packet buffer is still one write.
  std::vector<std::span<const uint8_t>> many(50, std::span<const uint8_t>(a));
  std::vector<size_t> zeros(50, 0), full(50, 1500);
  std::thread drain([&] { ReadN(*l.peer, 50 * 1504); });
  ASSERT_TRUE(l.sc->WriteDirectDataBatch(many, zeros, full));
  drain.join();
  EXPECT_EQ(l.rec->Writes().back(), 50u * 1504);
}

TEST(StreamFraming, FailedWritesEndTheStream) {
  struct Case {
    const char* name;
    StreamKind kind;
    std::function<base::Status(StreamContext&)> write;
    const char* error;
  } cases[] = {
      {"data frame", StreamKindData,
       [](StreamContext& sc) {
         std::vector<uint8_t> p(10, 1);
         return sc.WriteDirectData(p);
       },
       "failed to write data frame: use of closed network connection"},
      {"data batch", StreamKindData,
       [](StreamContext& sc) {
         std::vector<uint8_t> p(10, 1);
         const std::span<const uint8_t> b[] = {p};
         const size_t o[] = {0}, n[] = {10};
         return sc.WriteDirectDataBatch(b, o, n);
       },
       "failed to write batch: use of closed network connection"},
      {"direct control message", StreamKindControl,
       [](StreamContext& sc) { return sc.WriteDirectControl(Msg(9)); },
       "failed to write type: use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink l(c.kind);
    l.sc->StartTasks();
    l.rec->FailWrites();
    auto st = c.write(*l.sc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // The peer sees the end of the stream instead of a torn frame.
    EXPECT_FALSE(l.sc->IsActive());
    uint8_t byte;
    EXPECT_FALSE(l.peer->Read({&byte, 1}));
  }
}

TEST(StreamFraming, FailedControlFlushClosesTheStream) {
  RawLink l(StreamKindControl);
  l.sc->StartTasks();
  l.rec->FailWrites();
  auto b = PoolMsg(Msg(9));
  ASSERT_TRUE(l.sc->Write(b));
  ASSERT_TRUE(Eventually([&] { return !l.sc->IsActive(); }));
  uint8_t byte;
  EXPECT_FALSE(l.peer->Read({&byte, 1}));
  auto again = PoolMsg(Msg(9));
  auto st = l.sc->Write(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stream is closed");
  EXPECT_EQ(again.size(), 9u);
}

// A peer that takes nothing fills its control queue; the next writer is refused at once with
// the message left to it (it waited for the stream's end before, holding the health loop that
// pings every peer, or the pool thread of the peer's own reader that answers a ping), and writes
// pass again once the queue drains.
TEST(StreamFraming, FullControlQueueRefusesTheWriterAtOnce) {
  RawLink l(StreamKindControl);
  l.sc->StartTasks();
  l.rec->Hold();
  auto first = PoolMsg(Msg(9));
  ASSERT_TRUE(l.sc->Write(first));
  ASSERT_TRUE(l.rec->WaitHeld());
  for (size_t i = 0; i < kStreamQueueSize; i++) {
    auto b = PoolMsg(Msg(9));
    ASSERT_TRUE(l.sc->Write(b));
  }
  std::atomic<bool> returned{false};
  base::Status refused;
  auto last = PoolMsg(Msg(9));
  std::thread t([&] {
    refused = l.sc->Write(last);
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load(); })) << "the writer waits for a peer that takes nothing";
  l.rec->Release();
  t.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrControlQueueFull));
  EXPECT_EQ(last.size(), 9u);  // still the caller's
  EXPECT_TRUE(l.sc->IsActive());
  EXPECT_TRUE(Eventually([&] {
    auto again = PoolMsg(Msg(9));
    return static_cast<bool>(l.sc->Write(again));
  }));
  EXPECT_TRUE(l.sc->Close());
  EXPECT_FALSE(l.sc->IsActive());
}

TEST(StreamFraming, BlockedDataWriteIsCutOffByTheDeadline) {
  RawLink l(StreamKindData);
  std::vector<uint8_t> big(60000, 7);
  base::Status st;
  // Nobody reads the peer end: the socket buffer fills and a write blocks until its deadline.
  for (int i = 0; i < 1000 && st; i++) st = l.sc->WriteDirectData(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrTimeout)) << st.error().Message();
  EXPECT_FALSE(l.sc->IsActive());
}

// Two multiplexed sessions over a socket pair.
struct MuxSessions {
  transport::mux::SessionPtr client, server;
  std::shared_ptr<base::SocketConn> clientConn;
  ~MuxSessions() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};
std::unique_ptr<MuxSessions> MakeMuxSessions() {
  auto sp = base::SocketPair();
  EXPECT_TRUE(sp);
  auto cfg = transport::mux::DefaultConfig();
  auto client = transport::mux::Session::Client(sp->first, cfg);
  auto server = transport::mux::Session::Server(sp->second, cfg);
  EXPECT_TRUE(client && server);
  auto m = std::make_unique<MuxSessions>();
  m->client = *client;
  m->server = *server;
  m->clientConn = sp->first;
  return m;
}
// A stream the client opens with its kind byte, and the server's end of it past that byte.
std::pair<transport::mux::StreamPtr, transport::mux::StreamPtr> OpenKindStream(MuxSessions& m, StreamKind kind) {
  auto out = m.client->OpenStream();
  EXPECT_TRUE(out);
  EXPECT_TRUE((*out)->Write(std::vector<uint8_t>{kind}));
  auto in = m.server->AcceptStream();
  EXPECT_TRUE(in);
  uint8_t k = 0;
  EXPECT_TRUE(base::ReadFull(**in, {&k, 1}));
  EXPECT_EQ(k, kind);
  return {*out, *in};
}

// On a multiplexed stream a control message that finds nothing queued and a link that takes it
// at once goes out from the caller's thread (no job on the shared pool, no hand-over). One that
// cannot (the peer gave no credit yet) is queued for the pool as before, and what follows it
// waits behind it: the peer reads every message in the order written.
TEST(StreamFraming, ControlMessagesGoOutFromTheCallerWhenTheLinkTakesThemAndKeepTheirOrder) {
  auto m = MakeMuxSessions();
  auto [out, in] = OpenKindStream(*m, StreamKindControl);
  ASSERT_TRUE(out && in);
  auto tx = StreamContext::New(base::Background(), out, nullptr, "peer-b", StreamKindControl, nullptr, {});
  tx->StartTasks();

  // Message i: its type, then i in the first two payload bytes, then filler.
  auto message = [](size_t i, size_t n) {
    auto m = Msg(n, 0x20);
    m[1] = static_cast<uint8_t>(i >> 8);
    m[2] = static_cast<uint8_t>(i);
    return m;
  };
  auto expect_in_order = [&](size_t from, size_t to, size_t n) {
    for (size_t i = from; i < to; ++i) {
      auto wire = ReadN(*in, n + 8);
      ASSERT_EQ(wire[0], 0x20);
      const auto m = message(i, n);
      ASSERT_EQ(std::vector<uint8_t>(wire.begin() + 5, wire.end() - 4), std::vector<uint8_t>(m.begin() + 1, m.end()))
          << "message " << i;
    }
  };

  // The sessions' start-up is over (its round trips written and answered, nobody writing) and
  // the link has taken up what the set-up wrote.
  ASSERT_TRUE(Eventually([&] { return m->client->RTT() > 0ns && m->server->RTT() > 0ns; }));
  ASSERT_TRUE(Eventually(testsupport::MuxTasksParked));
  ASSERT_TRUE(Eventually([&] { return m->clientConn->WriteFitsNow(64); }));
  const uint64_t posted = SerialPool::Shared().Posted();
  for (size_t i = 0; i < 3; ++i) {
    auto b = PoolMsg(message(i, 9));
    ASSERT_TRUE(tx->Write(b));
  }
  EXPECT_EQ(SerialPool::Shared().Posted(), posted);
  expect_in_order(0, 3, 9);

  // 80 messages of 4000 bytes pass the stream's first window (256 KiB) while nothing reads
  // them: the ones past it are queued, and the first of those stays first.
  constexpr size_t kMany = 80, kSize = 4000;
  for (size_t i = 0; i < kMany; ++i) {
    auto b = PoolMsg(message(i, kSize));
    ASSERT_TRUE(tx->Write(b));
  }
  EXPECT_GT(SerialPool::Shared().Posted(), posted);
  expect_in_order(0, kMany, kSize);
  (void)tx->Close();
}

// A fake clock that tells when a thread other than the test's (the shared pool's, writing the
// stream's queue) has read it, and can make that thread start `late`: the time jumps by that
// much at its first reading there.
class WriterClock : public base::FakeClock {
 public:
  explicit WriterClock(base::Duration late = base::Duration::zero()) : late_(late) {}
  base::TimePoint Now() override {
    if (std::this_thread::get_id() != test_ && readsElsewhere_.fetch_add(1) == 0) Advance(late_);
    return FakeClock::Now();
  }
  bool WriterStarted() const { return readsElsewhere_.load() > 0; }

 private:
  const base::Duration late_;
  const std::thread::id test_ = std::this_thread::get_id();
  std::atomic<int> readsElsewhere_{0};
};

// A slow link leaves data frames in the stream's queue. One that waited longer than
// kDataQueueMaxWait when its turn comes is dropped whole; fresh frames queued behind it still
// go out, and the peer reads every frame it gets whole, in order.
TEST(StreamFraming, DataFramesThatWaitedTooLongAreDroppedWhole) {
  auto m = MakeMuxSessions();
  auto [out, in] = OpenKindStream(*m, StreamKindData);
  ASSERT_TRUE(out && in);
  WriterClock clock;
  auto tx = StreamContext::New(base::Background(), out, nullptr, "peer-b", StreamKindData, nullptr,
                               {nullptr, nullptr, &clock});
  tx->StartTasks();

  constexpr size_t kLen = 1000;
  auto frame = [&](uint32_t i) {
    std::vector<uint8_t> p(kLen, static_cast<uint8_t>(i));
    base::PutU32(p.data(), i);
    return p;
  };
  // Past the stream's first window (256 KiB), which nobody reads: the rest waits in the queue.
  constexpr uint32_t kStale = 400, kFresh = 5, kFirstFresh = 1000;
  for (uint32_t i = 0; i < kStale; ++i) ASSERT_TRUE(tx->WriteDirectData(frame(i))) << i;
  // The writer has started and waits behind the window: the time passes with a queue standing.
  ASSERT_TRUE(Eventually([&] { return clock.WriterStarted(); }));
  clock.Advance(kDataQueueMaxWait + 10ms);
  for (uint32_t i = kFirstFresh; i < kFirstFresh + kFresh; ++i) ASSERT_TRUE(tx->WriteDirectData(frame(i))) << i;

  std::vector<uint32_t> got;
  while (got.empty() || got.back() != kFirstFresh + kFresh - 1) {
    const auto len = ReadN(*in, 4);
    ASSERT_EQ(base::GetU32(len.data()), kLen) << "after frame " << (got.empty() ? -1 : int64_t(got.back()));
    const auto p = ReadN(*in, kLen);
    const uint32_t i = base::GetU32(p.data());
    ASSERT_EQ(std::vector<uint8_t>(p.begin() + 4, p.end()), std::vector<uint8_t>(kLen - 4, static_cast<uint8_t>(i)));
    ASSERT_TRUE(got.empty() || i > got.back()) << i << " after " << got.back();
    got.push_back(i);
  }
  const auto fresh = std::count_if(got.begin(), got.end(), [](uint32_t i) { return i >= kFirstFresh; });
  EXPECT_EQ(fresh, kFresh);
  // The drops are counted once the writer is through its batch, which may be just after the
  // last frame reached the reader.
  EXPECT_TRUE(Eventually([&] { return got.size() + tx->LateDataDrops() == kStale + kFresh; }))
      << got.size() << " read, " << tx->LateDataDrops() << " dropped";
  EXPECT_GT(tx->LateDataDrops(), 0u);
  EXPECT_EQ(tx->LateDataDropPackets(), tx->LateDataDrops());
  (void)tx->Close();
}

// Frames queue behind the stream's window (the link takes none now), and the thread that writes
// them starts 50 ms later: they waited for a thread, not behind a standing queue, and all go out
// (the first of them used to be dropped as late: a quiet stream's opening packets lost on a
// busy machine).
TEST(StreamFraming, FramesThatWaitedOnlyForTheWriterToStartAreNotLate) {
  auto m = MakeMuxSessions();
  auto [out, in] = OpenKindStream(*m, StreamKindData);
  ASSERT_TRUE(out && in);
  WriterClock clock(kDataQueueMaxWait + 10ms);
  auto tx = StreamContext::New(base::Background(), out, nullptr, "peer-b", StreamKindData, nullptr,
                               {nullptr, nullptr, &clock});
  tx->StartTasks();

  constexpr size_t kLen = 1000;
  constexpr uint32_t kFrames = 400;  // past the stream's first window (256 KiB): the rest queues
  for (uint32_t i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> p(kLen, static_cast<uint8_t>(i));
    base::PutU32(p.data(), i);
    ASSERT_TRUE(tx->WriteDirectData(p)) << i;
  }
  for (uint32_t want = 0; want < kFrames; ++want) {
    ASSERT_EQ(base::GetU32(ReadN(*in, 4).data()), kLen);
    ASSERT_EQ(base::GetU32(ReadN(*in, kLen).data()), want);
  }
  EXPECT_EQ(tx->LateDataDrops(), 0u);
  (void)tx->Close();
}

TEST(StreamFraming, RoundTripOverMultiplexedStreams) {
  auto m = MakeMuxSessions();
  auto pool = buffer::WaitPool::NewWaitPool(16);
  base::Mutex mu;
  std::vector<std::vector<uint8_t>> got;
  DataInboundHandler keep = [&](const std::string& peer, types::PacketBuffer b) {
    EXPECT_EQ(peer, "peer-a");
    base::MutexLock lk(mu);
    got.emplace_back(b.data + 16, b.data + b.len);
    pool->Put(b);
    return true;
  };

  for (StreamKind kind : {StreamKindControl, StreamKindData}) {
    SCOPED_TRACE(int(kind));
    auto [out, in] = OpenKindStream(*m, kind);
    ASSERT_TRUE(out && in);
    auto tx = StreamContext::New(base::Background(), out, nullptr, "peer-b", kind, nullptr, {nullptr, pool, nullptr});
    auto rx = StreamContext::New(base::Background(), in, nullptr, "peer-a", kind, keep, {nullptr, pool, nullptr});
    EXPECT_EQ(rx->StreamID(), in->StreamID());
    tx->StartTasks();
    rx->StartTasks();
    if (kind == StreamKindControl) {
      for (uint8_t type : {0x01, 0x02, 0x20}) {
        auto b = PoolMsg(Msg(9, type));
        ASSERT_TRUE(tx->Write(b));
      }
      for (uint8_t type : {0x01, 0x02, 0x20}) {
        std::optional<bytepool::Buffer> m;
        ASSERT_EQ(rx->ReadCh()->RecvFor(m, kBound), base::ChanStatus::kOk);
        EXPECT_EQ(std::vector<uint8_t>(m->data(), m->data() + m->size()), Msg(9, type));
      }
      EXPECT_NE(rx->getLastRecvAt(), base::WallTime{});
    } else {
      std::vector<uint8_t> a(1400, 1), b(70, 2);
      const std::span<const uint8_t> bufs[] = {a, b};
      const size_t offs[] = {0, 10}, lens[] = {1400, 60};
      ASSERT_TRUE(tx->WriteDirectDataBatch(bufs, offs, lens));
      ASSERT_TRUE(tx->WriteDirectData(a));
      ASSERT_TRUE(Eventually([&] {
        base::MutexLock lk(mu);
        return got.size() == 3;
      }));
      base::MutexLock lk(mu);
      EXPECT_EQ(got[0], a);
      EXPECT_EQ(got[1], std::vector<uint8_t>(60, 2));
      EXPECT_EQ(got[2], a);
    }
    (void)tx->Close();
    ASSERT_TRUE(Eventually([&] { return !rx->IsActive(); }));
    (void)rx->Close();
  }
  EXPECT_EQ(pool->Outstanding(), 0u);
}

}  // namespace
}  // namespace vendral::connection
