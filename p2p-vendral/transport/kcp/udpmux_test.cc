#include "p2p-vendral/transport/kcp/udpmux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "p2p-vendral/transport/kcp/fec.h"
#include "p2p-vendral/transport/kcp/transport.h"
#include "tests/support/netns.h"

namespace vendral::transport::kcp {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t kMarker = 0xEE;
const Bytes kMarkerDatagram = {kMarker};

std::shared_ptr<base::UDPConn> Peer() {
  auto c = base::ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(c);
  return *c;
}

base::SockAddr AddrOf(const std::shared_ptr<base::UDPConn>& c) { return *base::SockAddr::Parse(c->LocalAddr()); }
base::SockAddr AddrOf(const std::shared_ptr<MuxConn>& m) { return *base::SockAddr::Parse(m->LocalAddr()); }

// Everything the endpoint received before the marker datagram.
std::vector<Bytes> ReadUntilMarker(VirtualConn& vc) {
  std::vector<Bytes> got;
  uint8_t buf[2048];
  EXPECT_TRUE(vc.SetReadDeadline(base::SteadyClock::now() + 10s));
  for (;;) {
    auto n = vc.ReadFrom(buf, nullptr);
    if (!n) {
      ADD_FAILURE() << "no marker: " << n.error().Message();
      return got;
    }
    if (*n == 1 && buf[0] == kMarker) return got;
    got.emplace_back(buf, buf + *n);
  }
}

Bytes WithConvAt(size_t len, size_t off, uint32_t conv, uint16_t type_at_4) {
  Bytes b(len, 0x11);
  if (len >= 6) PutLe16(b.data() + 4, type_at_4);
  if (len >= off + 4) PutLe32(b.data() + off, conv);
  return b;
}

TEST(UDPMux, RoutesEachDatagramKind) {
  auto mux = MuxConn::New("udp", "127.0.0.1:0");
  ASSERT_TRUE(mux);
  auto m = *mux;
  auto a = Peer(), b = Peer();
  const uint32_t conv = 0xA1B2C3D4;
  auto client = m->NewClientConn(AddrOf(a), conv);
  auto listener = m->NewListenerConn();
  base::Mutex smu;
  std::vector<Bytes> stun;
  m->SetSTUNHandler([&](std::span<const uint8_t> d, const base::SockAddr&) {
    base::MutexLock lk(smu);
    stun.emplace_back(d.begin(), d.end());
  });

  Bytes stun20(20, 0);
  stun20[4] = 0x21, stun20[5] = 0x12, stun20[6] = 0xA4, stun20[7] = 0x42;
  Bytes stun19(stun20.begin(), stun20.end() - 1);
  PutLe32(stun19.data(), conv);

  struct Case {
    const char* name;
    Bytes d;
    bool to_client, to_listener, to_stun;
  };
  const std::vector<Case> cases = {
      {"STUN cookie, 20 bytes", stun20, false, false, true},
      {"cookie in a 19-byte KCP datagram", stun19, true, false, false},
      {"5 bytes matched at offset 0", WithConvAt(5, 0, conv, 0), true, false, false},
      {"5 bytes, other conv", WithConvAt(5, 0, conv + 1, 0), false, true, false},
      {"2 bytes name no conversation", Bytes{0x00, 0x01}, true, false, false},
      {"short data shard", WithConvAt(11, 8, conv + 1, kTypeData), true, false, false},
      {"data shard of the session", WithConvAt(40, 8, conv, kTypeData), true, false, false},
      {"data shard of another conversation", WithConvAt(40, 8, conv + 1, kTypeData), false, true, false},
      {"out-of-band message", WithConvAt(20, 8, conv, kTypeOOB), true, false, false},
      {"plain KCP segment", WithConvAt(24, 0, conv, 0x0051), true, false, false},
      {"plain KCP segment, other conv", WithConvAt(24, 0, 7, 0x0051), false, true, false},
      {"parity shard goes to both", WithConvAt(30, 0, 1, kTypeParity), true, true, false},
  };
  for (const auto& tc : cases) {
    {
      base::MutexLock lk(smu);
      stun.clear();
    }
    ASSERT_TRUE(a->WriteTo(tc.d, AddrOf(m)));
    ASSERT_TRUE(a->WriteTo(kMarkerDatagram, AddrOf(m)));  // 1 byte from a: to the client endpoint
    ASSERT_TRUE(b->WriteTo(kMarkerDatagram, AddrOf(m)));  // from b, unknown sender: to the listener
    auto c = ReadUntilMarker(*client);
    auto l = ReadUntilMarker(*listener);
    EXPECT_EQ(c.size(), tc.to_client ? 1u : 0u) << tc.name;
    EXPECT_EQ(l.size(), tc.to_listener ? 1u : 0u) << tc.name;
    if (tc.to_client && !c.empty()) {
      EXPECT_EQ(c[0], tc.d) << tc.name;
    }
    if (tc.to_listener && !l.empty()) {
      EXPECT_EQ(l[0], tc.d) << tc.name;
    }
    base::MutexLock lk(smu);
    EXPECT_EQ(stun.size(), tc.to_stun ? 1u : 0u) << tc.name;
  }
  EXPECT_TRUE(m->Close());
}

TEST(UDPMux, DatagramsWithoutAnyRouteAreDropped) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto a = Peer();
  auto client = m->NewClientConn(AddrOf(a), 5);
  auto other = Peer();
  // From an unknown sender with no listener side: dropped; the client endpoint sees only its marker.
  ASSERT_TRUE(other->WriteTo(WithConvAt(24, 0, 5, 0x51), AddrOf(m)));
  ASSERT_TRUE(a->WriteTo(kMarkerDatagram, AddrOf(m)));
  EXPECT_TRUE(ReadUntilMarker(*client).empty());
  // Another conversation from the client's address, no listener: dropped too.
  ASSERT_TRUE(a->WriteTo(WithConvAt(24, 0, 6, 0x51), AddrOf(m)));
  ASSERT_TRUE(a->WriteTo(kMarkerDatagram, AddrOf(m)));
  EXPECT_TRUE(ReadUntilMarker(*client).empty());
}

TEST(UDPMux, ClientEndpointsAreKeyedByAddressAndConversation) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto a = Peer();
  auto first = m->NewClientConn(AddrOf(a), 1);
  auto second = m->NewClientConn(AddrOf(a), 2);  // a second dial to the same address
  ASSERT_TRUE(a->WriteTo(WithConvAt(24, 0, 1, 0x51), AddrOf(m)));
  ASSERT_TRUE(a->WriteTo(WithConvAt(24, 0, 2, 0x51), AddrOf(m)));
  ASSERT_TRUE(a->WriteTo(WithConvAt(24, 0, 1, 0x51), AddrOf(m)));
  ASSERT_TRUE(a->WriteTo(kMarkerDatagram, AddrOf(m)));  // no conversation: the newest endpoint
  EXPECT_EQ(ReadUntilMarker(*second).size(), 1u);
  uint8_t buf[64];
  EXPECT_TRUE(first->SetReadDeadline(base::SteadyClock::now() + 10s));
  EXPECT_EQ(*first->ReadFrom(buf, nullptr), 24u);
  EXPECT_EQ(*first->ReadFrom(buf, nullptr), 24u);

  // The same address and conversation again replaces the route and closes the old endpoint.
  testing::internal::CaptureStderr();
  auto again = m->NewClientConn(AddrOf(a), 1);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("KCP mux client route replaced: remote=" + a->LocalAddr() + " old_conn=0x"), std::string::npos)
      << line;
  EXPECT_NE(line.find(" old_closed=false\n"), std::string::npos) << line;
  auto r = first->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrClosed));
  // Closing the replaced endpoint later leaves the new route alone.
  EXPECT_FALSE(first->Close());
  EXPECT_EQ(m->ClientConn(AddrOf(a), 1), again);
  EXPECT_TRUE(again->Close());
  EXPECT_EQ(m->ClientConn(AddrOf(a), 1), nullptr);
  EXPECT_EQ(m->ClientConn(AddrOf(a), 2), second);
}

TEST(UDPMux, ReadFromCutsLongDatagramsAndHonoursDeadlines) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto a = Peer();
  auto client = m->NewClientConn(AddrOf(a), 9);
  uint8_t small[100];
  // A deadline in the past fails at once with the time-out error.
  EXPECT_TRUE(client->SetReadDeadline(base::SteadyClock::now() - 1s));
  auto r = client->ReadFrom(small, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout));
  EXPECT_EQ(r.error().Message(), "i/o timeout");

  EXPECT_TRUE(client->SetReadDeadline(base::SteadyClock::now() + 10s));
  Bytes big = WithConvAt(1350, 0, 9, 0x51);
  ASSERT_TRUE(a->WriteTo(big, AddrOf(m)));
  base::SockAddr from;
  auto n = client->ReadFrom(small, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(from, AddrOf(a));
}

TEST(UDPMux, OversizedDatagramsAreSkipped) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto a = Peer();
  auto client = m->NewClientConn(AddrOf(a), 9);
  Bytes huge = WithConvAt(3000, 0, 9, 0x51);
  ASSERT_TRUE(a->WriteTo(huge, AddrOf(m)));
  ASSERT_TRUE(a->WriteTo(kMarkerDatagram, AddrOf(m)));
  EXPECT_TRUE(ReadUntilMarker(*client).empty());
  EXPECT_EQ(m->Oversized(), 1u);
}

TEST(UDPMux, ClosingEndsReads) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto client = m->NewClientConn(*base::SockAddr::Parse("127.0.0.1:9"), 1);
  auto listener = m->NewListenerConn();
  EXPECT_EQ(m->NewListenerConn(), listener);

  // A blocked read wakes when the endpoint closes; a second close reports it closed.
  std::thread t([&] {
    uint8_t buf[16];
    auto r = client->ReadFrom(buf, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrClosed));
  });
  EXPECT_TRUE(client->Close());
  t.join();
  auto again = client->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrClosed));
  EXPECT_FALSE(client->WriteTo(kMarkerDatagram, *base::SockAddr::Parse("127.0.0.1:9")));

  // Closing the demultiplexer ends a blocked read on the listener side.
  std::thread t2([&] {
    uint8_t buf[16];
    auto r = listener->ReadFrom(buf, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrClosed));
  });
  EXPECT_TRUE(m->Close());
  t2.join();
  EXPECT_TRUE(m->Close());
}

// A reader that falls behind: the queue takes a burst far beyond its first size, in order,
// and drops only what goes beyond its limit.
TEST(UDPMux, QueueGrowsForABurstAndDropsBeyondItsLimit) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto a = Peer();
  auto client = m->NewClientConn(AddrOf(a), 3);
  const size_t total = kEndpointQueue + 100;
  size_t sent = 0;
  while (sent < total) {
    // In steps, so the socket buffer in front of the receive task never overflows.
    for (size_t i = 0; i < 256 && sent < total; i++, sent++) {
      Bytes d = WithConvAt(24, 0, 3, 0x51);
      PutLe32(d.data() + 12, static_cast<uint32_t>(sent));
      ASSERT_TRUE(a->WriteTo(d, AddrOf(m)));
    }
    const auto end = base::SteadyClock::now() + 10s;
    while (client->Queued() + client->Dropped() < sent && base::SteadyClock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client->Queued() + client->Dropped(), sent);
  }
  EXPECT_EQ(client->Queued(), kEndpointQueue);
  EXPECT_EQ(client->Dropped(), 100u);
  std::vector<VirtualConn::Datagram> got;
  client->TakeQueued(got, kEndpointQueue + 10);
  ASSERT_EQ(got.size(), kEndpointQueue);
  for (uint32_t i = 0; i < kEndpointQueue; i++) ASSERT_EQ(Le32(got[i].data + 12), i);
  client->Release(got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(client->Queued(), 0u);
}

// Batches leave as runs of equal-length datagrams where they can; every shape arrives as the
// same datagrams, in order, at the right peer.
TEST(UDPMux, BatchedWritesArriveAsTheSameDatagramsInOrder) {
  auto m = *MuxConn::New("udp", "127.0.0.1:0");
  auto a = Peer(), b = Peer();
  for (auto* p : {&a, &b}) {
    const int size = kSocketBuffer;  // a whole case is in flight at once
    ASSERT_EQ(setsockopt((*p)->Poll().Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
  const base::SockAddr to_a = AddrOf(a), to_b = AddrOf(b);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, const base::SockAddr*>> shape;  // length and peer of each datagram
  };
  auto run = [](size_t count, size_t len, const base::SockAddr* to) {
    return std::vector<std::pair<size_t, const base::SockAddr*>>(count, {len, to});
  };
  auto join = [](std::initializer_list<std::vector<std::pair<size_t, const base::SockAddr*>>> parts) {
    std::vector<std::pair<size_t, const base::SockAddr*>> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<std::pair<size_t, const base::SockAddr*>> distinct;
  for (size_t i = 0; i < 150; i++) distinct.push_back({100 + i, &to_a});
  std::vector<std::pair<size_t, const base::SockAddr*>> alternating;
  for (size_t i = 0; i < 90; i++) alternating.push_back({1350, i % 2 ? &to_b : &to_a});
  const std::vector<Case> cases = {
      {"all lengths differ", distinct},
      {"one long run, beyond one segmented send", run(300, 1350, &to_a)},
      {"runs ended by a shorter datagram", join({run(7, 1350, &to_a), run(1, 200, &to_a), run(12, 1350, &to_a),
                                                 run(1, 1349, &to_a), run(5, 30, &to_a)})},
      {"a longer datagram breaks a run", join({run(5, 500, &to_a), run(1, 1350, &to_a), run(5, 500, &to_a)})},
      {"peers alternate", alternating},
      {"runs to two peers", join({run(50, 1350, &to_a), run(50, 1350, &to_b), run(3, 77, &to_a)})},
  };
  for (const auto& tc : cases) {
    std::vector<Bytes> payloads;
    std::vector<OutDatagram> msgs;
    for (size_t i = 0; i < tc.shape.size(); i++) {
      Bytes p(tc.shape[i].first, static_cast<uint8_t>(i));
      PutLe32(p.data(), static_cast<uint32_t>(i));
      payloads.push_back(std::move(p));
    }
    for (size_t i = 0; i < tc.shape.size(); i++) msgs.push_back({payloads[i].data(), payloads[i].size(), tc.shape[i].second});
    auto n = m->WriteBatch(msgs);
    ASSERT_TRUE(n) << tc.name;
    EXPECT_EQ(*n, msgs.size()) << tc.name;
    for (auto* peer : {&a, &b}) {
      const base::SockAddr& addr = peer == &a ? to_a : to_b;
      EXPECT_TRUE((*peer)->SetReadDeadline(base::SteadyClock::now() + 10s));
      uint8_t buf[2048];
      for (size_t i = 0; i < tc.shape.size(); i++) {
        if (!(*tc.shape[i].second == addr)) continue;
        auto r = (*peer)->ReadFrom(buf, nullptr);
        ASSERT_TRUE(r) << tc.name << " datagram " << i;
        ASSERT_EQ(Bytes(buf, buf + *r), payloads[i]) << tc.name << " datagram " << i;
      }
    }
  }
}

// A socket bound to every address: the listener side learns which address of ours each datagram
// was sent to, and answers sent from it leave from that address (a run of equal datagrams in
// one segmented send as well as a single one). An address of ours that is gone meanwhile does
// not stop the answer: it leaves from the kernel's choice.
TEST(UDPMux, AnswersLeaveFromTheAddressThePeerReached) {
  for (const char* bind : {"0.0.0.0:0", ":0"}) {
    SCOPED_TRACE(bind);
    auto mux = MuxConn::New("udp", bind);
    ASSERT_TRUE(mux);
    auto m = *mux;
    auto listener = m->NewListenerConn();
    auto peer = Peer();
    // Loopback holds all of 127/8: the peer reaches the mux at an address other than the one
    // the kernel would answer from (127.0.0.1, the peer's own).
    const auto reached = *base::SockAddr::Parse(fmt::format("127.0.0.3:{}", m->LocalPort()));
    const Bytes hello = {1, 2, 3, 4};
    ASSERT_TRUE(peer->WriteTo(hello, reached));
    uint8_t buf[2048];
    base::SockAddr from;
    LocalIP local;
    ASSERT_TRUE(listener->SetReadDeadline(base::SteadyClock::now() + 10s));
    auto n = listener->ReadFrom(buf, &from, &local);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(from, AddrOf(peer));  // as IPv4 also on the dual-stack socket
    ASSERT_TRUE(local.Has());

    LocalIP gone = local;  // 192.0.2.1, in the same form: no address of this host
    const uint8_t other[4] = {192, 0, 2, 1};
    std::memcpy(gone.addr + (gone.family == AF_INET ? 0 : 12), other, 4);
    struct Case {
      const char* name;
      const LocalIP* source;
      std::string seen;  // the address the peer sees the answers come from
    };
    const std::vector<Case> cases = {
        {"from where the peer reached", &local, "127.0.0.3"},
        {"from an address that is gone", &gone, "127.0.0.1"},
        {"no source asked", nullptr, "127.0.0.1"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Bytes> payloads;
      for (uint8_t i = 0; i < 6; i++) payloads.push_back(Bytes(i < 5 ? 1200 : 300, i));  // a run, then a single
      std::vector<OutDatagram> msgs;
      for (const auto& p : payloads) msgs.push_back({p.data(), p.size(), &from, c.source});
      auto w = m->WriteBatch(msgs);
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ(*w, msgs.size());
      ASSERT_TRUE(peer->SetReadDeadline(base::SteadyClock::now() + 10s));
      for (const auto& p : payloads) {
        base::SockAddr sender;
        auto r = peer->ReadFrom(buf, &sender);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(Bytes(buf, buf + *r), p);
        EXPECT_EQ(sender.IP(), c.seen);
        EXPECT_EQ(sender.Port(), m->LocalPort());
      }
    }
  }
}

// A datagram the network cannot route for a moment (a link down, or up before its default route
// is back) is lost as the network would lose it: the session goes on and what it sent arrives
// once the route is back. Before, the send's error stayed the session's and every later write
// failed with it.
TEST(UDPMux, ASessionOutlivesAMomentWithoutARoute) {
  if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  testsupport::NetNs ns("kcpnoroute");
  ASSERT_TRUE(ns.ok());
  std::shared_ptr<Transport> server, client;
  base::ConnPtr dialled, accepted;
  ns.Do([&] {
    server = Transport::NewTransport(DefaultConfig());
    auto l = server->Listen("127.0.0.2:0");
    ASSERT_TRUE(l);
    client = Transport::NewTransport(DefaultConfig());
    ASSERT_TRUE(client->Bind("127.0.0.1:0"));
    auto c = client->Dial((*l)->Addr());
    ASSERT_TRUE(c);
    dialled = *c;
    const Bytes hello = {'h', 'i'};
    ASSERT_TRUE(dialled->Write(hello));
    auto a = (*l)->Accept();
    ASSERT_TRUE(a);
    accepted = *a;
  });
  ASSERT_TRUE(accepted);
  uint8_t buf[64];
  ASSERT_TRUE(accepted->SetReadDeadline(base::SteadyClock::now() + 10s));
  ASSERT_TRUE(accepted->Read(buf));
  // The server's address has no route: the loopback's own rule moves behind one that says so.
  for (const std::vector<std::string>& rule : {std::vector<std::string>{"rule", "add", "pref", "10", "table", "local"},
                                               {"rule", "del", "pref", "0"},
                                               {"rule", "add", "pref", "5", "to", "127.0.0.2", "unreachable"}})
    ASSERT_TRUE(ns.Ip(rule));
  const Bytes during = {'d', 'u', 'r', 'i', 'n', 'g'}, after = {'a', 'f', 't', 'e', 'r'};
  auto w = dialled->Write(during);  // its segment leaves at once and finds no route
  EXPECT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(ns.Ip({"rule", "del", "pref", "5"}));
  w = dialled->Write(after);
  ASSERT_TRUE(w) << w.error().Message();
  Bytes got;
  while (got.size() < during.size() + after.size()) {
    auto n = accepted->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(std::string(got.begin(), got.end()), "duringafter");
  (void)dialled->Close();
  (void)accepted->Close();
  (void)client->Close();
  (void)server->Close();
}

}  // namespace
}  // namespace vendral::transport::kcp
