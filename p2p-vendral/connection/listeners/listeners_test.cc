// Listeners and inbound admission, run inside real managers over the loopback.
#include "p2p-vendral/connection/listeners/listeners.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <any>
#include <array>

#include "base/fd.h"
#include "base/net.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"
#include "tests/support/eventually.h"
#include "tests/support/kcp_forge.h"
#include "tests/support/threads.h"

namespace vendral::connection {
namespace {

using testing::kWait;
using testing::PeerNode;
using testing::RecvWithin;
using testing::TestNode;
using namespace std::chrono_literals;
using testsupport::Eventually;

TEST(ManagerLoopback, InboundFromRouteNetworkIsClosedBeforeTheHandshake) {
  PeerNode a;
  config::PeerConfig routed;
  routed.ID = TestNode().id;
  routed.Routes = {config::RouteConfig{"127.0.0.0/8", 0}};
  a.Configure(routed);
  ASSERT_FALSE(a.m->getRouteCIDRs().empty());
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  auto c = base::DialTCP(base::Background(), a.m->ListenerAddress("tcp"), 5s);
  ASSERT_TRUE(c);
  std::array<uint8_t, 1> b{};
  (void)(*c)->SetReadDeadline(base::SteadyClock::now() + kWait);
  auto n = (*c)->Read(b);
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().Is(base::ErrTimeout)) << n.error().Message();
}

// A stranger that opens connections and says nothing holds at most its address's share of the
// handshakes in progress: past it, connections from that address are closed at once, and a peer
// there is let in again as soon as one of them ends.
TEST(ManagerLoopback, SilentConnectionsHoldABoundedShareOfHandshakes) {
  PeerNode a, b;
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  const std::string addr = a.m->ListenerAddress("tcp");
  std::vector<base::ConnPtr> silent;
  for (size_t i = 0; i < kMaxInboundHandshakesPerSource; ++i) {
    auto c = base::DialTCP(base::Background(), addr, 5s);
    ASSERT_TRUE(c);
    silent.push_back(*c);
  }
  auto refused = base::DialTCP(base::Background(), addr, 5s);
  ASSERT_TRUE(refused);
  std::array<uint8_t, 1> byte{};
  (void)(*refused)->SetReadDeadline(base::SteadyClock::now() + kWait);
  auto n = (*refused)->Read(byte);
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().Is(base::ErrTimeout)) << n.error().Message();
  EXPECT_FALSE(b.m->dialDirect(a.id.id, "tcp://" + addr, 5s));

  (void)silent.back()->Close();
  EXPECT_TRUE(Eventually([&] { return b.m->dialDirect(a.id.id, "tcp://" + addr, 5s).has_value(); }));
  for (auto& c : silent) (void)c->Close();
}

// A kcp first push of a made-up conversation is one short datagram from any address, forged or
// not. A flood of them from many addresses and ports leaves a member's new tcp link to be let in
// at once, and a member's new kcp link too: they wait in kcp's own small pool for a request that
// never comes, on no thread.
TEST(ManagerLoopback, ForgedKCPOpeningsTakeNoSlotOrThreadOfOtherLinks) {
  PeerNode a, b, c;
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  ASSERT_TRUE(a.m->ListenWithOptions("kcp", "127.0.0.1:0", {}));
  ASSERT_TRUE(c.m->ListenWithOptions("kcp", "127.0.0.1:0", {}));  // kcp dials from its listener's socket
  for (PeerNode* m : {&b, &c}) {
    a.id.Trust(m->id);
    m->id.Trust(a.id);
  }
  auto to = base::SockAddr::Parse(a.m->ListenerAddress("kcp"));
  ASSERT_TRUE(to);
  // Besides the shared pool ("mux-"), which sends for every kcp session and is sized by what
  // runs at once.
  const int threads = testsupport::ThreadCountWithout("mux-");
  // 20 addresses x 32 ports, 33 bytes each: a push numbered 0 with 9 bytes of a request.
  std::vector<std::shared_ptr<base::UDPConn>> senders;
  uint32_t conv = 0x5000;
  for (int host = 1; host <= 20; ++host) {
    for (int port = 0; port < 32; ++port) {
      auto u = base::ListenUDP("127.0.0." + std::to_string(host) + ":0");
      ASSERT_TRUE(u);
      const auto d = testsupport::ForgedKCPOpening(++conv);
      ASSERT_TRUE((*u)->WriteTo(d, *to));
      senders.push_back(*u);
    }
  }
  auto kcp = a.m->getTransport("kcp");
  ASSERT_TRUE(kcp);
  auto l = (*kcp)->Listen(a.m->ListenerAddress("kcp"));  // the open listener, handed out again
  ASSERT_TRUE(l);
  auto& inner = dynamic_cast<transport::kcp::KCPListener*>(l->get())->Inner();
  const transport::kcp::PendingLimits pool;
  EXPECT_TRUE(Eventually([&] { return inner.Pending() == pool.total; })) << inner.Pending();
  EXPECT_TRUE(b.m->dialDirect(a.id.id, "tcp://" + a.m->ListenerAddress("tcp"), 5s));
  // A member's kcp link sends its whole request with the opening: it needs no place in the pool.
  EXPECT_TRUE(c.m->dialDirect(a.id.id, "kcp://" + a.m->ListenerAddress("kcp"), 5s));
  EXPECT_LT(testsupport::ThreadCountWithout("mux-"), threads + 40) << testsupport::ThreadNames();
  for (auto& u : senders) (void)u->Close();
}

// Descriptors a stranger's connection would take from the reserve (the owner's API, the node's
// own dials) are refused at accept: with the process near its limit a new inbound link is
// closed at once, and let in again once descriptors are free.
TEST(ManagerLoopback, InboundLinksGiveWayWhenDescriptorsRunShort) {
  PeerNode a, b;
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  a.id.Trust(b.id);
  b.id.Trust(a.id);
  const std::string addr = "tcp://" + a.m->ListenerAddress("tcp");
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct Restore {
    rlimit r;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{was};
  const int lowest = ::dup(0);  // the lowest free number
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // A soft limit with room for this test, and descriptors held up to the reserve's edge.
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(lowest) + 256;
  ASSERT_LE(low.rlim_cur, was.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const uint64_t edge = low.rlim_cur - base::DescriptorReserve(low.rlim_cur);
  std::vector<int> held;
  for (;;) {  // every number below the edge taken (dup takes the lowest free)
    const int fd = ::dup(0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    if (static_cast<uint64_t>(fd) + 1 >= edge) break;
  }

  auto st = b.m->dialDirect(a.id.id, addr, 5s);
  EXPECT_FALSE(st);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(b.m->dialDirect(a.id.id, addr, 5s));
}

TEST(ManagerListeners, OpenStopAndAutoPort) {
  PeerNode a;
  auto bus = eventbus::NewEventBus(base::Background(), 16);
  a.m->SetEventBus(bus);
  auto sub = bus->Subscribe({types::EventTypeOf<event::EvtExternalAddressDiscovered>()});
  ASSERT_TRUE(sub);

  struct Case {
    std::string protocol, address, want;
  };
  const Case errs[] = {{"", "127.0.0.1:0", "protocol cannot be empty"},
                       {"tcp", "", "address cannot be empty"},
                       {"udp", "127.0.0.1:0", "transport protocol udp not supported"}};
  for (const auto& c : errs) {
    auto st = a.m->ListenWithOptions(c.protocol, c.address, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }

  // Port 0: the actual address differs from the requested one and is published.
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  const std::string actual = a.m->ListenerAddress("tcp");
  EXPECT_NE(actual, "127.0.0.1:0");
  auto ev = RecvWithin((*sub)->Out());
  ASSERT_TRUE(ev);
  auto rec = std::any_cast<event::EvtExternalAddressDiscovered>(*ev);
  EXPECT_EQ(rec.Source, "auto_port");
  EXPECT_EQ(rec.Address, "tcp://" + actual);

  auto again = a.m->ListenWithOptions("tcp", "127.0.0.1:0", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already listening on protocol tcp");
  EXPECT_EQ(a.m->ListenerAddress("tcp"), actual);

  // A port held by another socket: fails without AutoPort, moves to a system port with it.
  auto holder = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(holder);
  const std::string held = (*holder)->Addr();
  auto st = a.m->ListenWithOptions("ws", held, {false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to listen on ws://" + held + ": ")) << st.error().Message();
  EXPECT_TRUE(isAddrInUseError(&st.error()));
  ASSERT_TRUE(a.m->Listen("ws", held));
  const std::string moved = a.m->ListenerAddress("ws");
  EXPECT_NE(moved, held);
  EXPECT_TRUE(moved.starts_with("127.0.0.1:"));

  EXPECT_TRUE(a.m->StopListen("kcp"));  // never opened: nothing happens
  ASSERT_TRUE(a.m->StopListen("tcp"));
  EXPECT_EQ(a.m->ListenerAddress("tcp"), "");
  ASSERT_TRUE(a.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));  // can be opened again
  ASSERT_TRUE(a.m->StopAllListeners());
  EXPECT_EQ(a.m->ListenerAddress("tcp"), "");
  EXPECT_EQ(a.m->ListenerAddress("ws"), "");
}

// A listener whose accept keeps failing with an error that is not a time-out.
class FailingListener : public base::Listener {
 public:
  base::Result<base::ConnPtr> Accept() override {
    if (closed_) return base::Fail(base::ErrClosed);
    ++calls_;
    return base::Fail("accept: too many open files");
  }
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  std::string Addr() const override { return "198.51.100.1:7000"; }
  std::atomic<int> calls_{0};
  std::atomic<bool> closed_{false};
};

class FailingTransport : public types::Transport {
 public:
  bool CanPunch() override { return false; }
  base::Result<base::ConnPtr> Dial(const std::string&) override { return base::Fail("no dial"); }
  base::Result<base::ListenerPtr> Listen(const std::string&) override { return base::ListenerPtr(listener); }
  base::Status Punch(const base::Context&, const std::vector<std::string>&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  std::shared_ptr<types::SharedDatagramSocket> SharedSocket() override { return nullptr; }
  std::shared_ptr<FailingListener> listener = std::make_shared<FailingListener>();
};

TEST(ManagerListeners, AcceptErrorsBackOffAndClosedListenerEndsTheLoop) {
  base::FakeClock clock;
  auto m = Manager::NewManager(nullptr, nullptr, nullptr, nullptr, &clock);
  auto t = std::make_shared<FailingTransport>();
  m->RegisterTransport("flaky", t);
  ASSERT_TRUE(m->ListenWithOptions("flaky", "198.51.100.1:7000", {}));
  auto& calls = t->listener->calls_;
  // After each failure the loop sleeps: 5 ms, then doubling up to 1 s.
  base::Duration expect{5ms};
  for (int i = 1; i <= 10; ++i) {
    // The i-th failure has been seen once the count moved; the loop then sleeps again.
    ASSERT_TRUE(Eventually([&] { return calls.load() == i; })) << i;
    ASSERT_TRUE(clock.WaitForSleepers(1, kWait));
    if (expect > 5ms) {
      clock.Advance(expect - 1ms);  // not yet
      EXPECT_EQ(calls.load(), i);
      EXPECT_EQ(clock.Sleepers(), 1);
      clock.Advance(1ms);
    } else {
      clock.Advance(expect);
    }
    expect = std::min<base::Duration>(expect * 2, 1s);
  }
  ASSERT_TRUE(Eventually([&] { return calls.load() == 11; }));
  ASSERT_TRUE(m->StopListen("flaky"));  // wakes the sleeping loop, which ends
  ASSERT_TRUE(m->StopAllListeners());
  EXPECT_EQ(calls.load(), 11);
  m->Close();
}

TEST(ManagerListeners, AddrInUseRecognition) {
  EXPECT_FALSE(isAddrInUseError(nullptr));
  const base::Error wrapped = base::Wrap(base::FromErrno(EADDRINUSE), "listen tcp 0.0.0.0:7000");
  EXPECT_TRUE(isAddrInUseError(&wrapped));
  const base::Error text("Only one usage of each socket address (protocol/network address/port) is normally permitted");
  EXPECT_TRUE(isAddrInUseError(&text));
  const base::Error other("permission denied");
  EXPECT_FALSE(isAddrInUseError(&other));
}


}  // namespace
}  // namespace vendral::connection
