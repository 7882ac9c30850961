// The classic discovery against a scripted RFC 3489 server on the loopback: four real
// sockets (two addresses by two ports), each answering as the case says. The
// server names the mapped address, so the verdicts behind a NAT show without one.
#include "shared/stun/classic.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "shared/stun/message.h"

namespace vendral::stun {
namespace {

struct Behaviour {
  bool answer = true;      // answer anything at all
  bool nat = true;         // report a public address instead of the sender's
  bool symmetric = false;  // the other address sees another mapped port
  bool answer_change_both = false;
  bool answer_change_port = false;
  bool ignore_change = false;   // answer change requests from the socket asked
  bool refuse_change = false;   // answer change requests with an error response
  bool changed_address = true;  // send CHANGED-ADDRESS
};

template <class F>
Behaviour With(F f) {
  Behaviour b;
  f(b);
  return b;
}

class ClassicDouble {
 public:
  explicit ClassicDouble(Behaviour b) : b_(b) {
    // 0: primary, 1: other port, 2: other address and port (CHANGED-ADDRESS), 3: other
    // address, primary port.
    socks_.push_back(*base::ListenUDP("127.0.0.1:0"));
    socks_.push_back(*base::ListenUDP("127.0.0.1:0"));
    socks_.push_back(*base::ListenUDP("127.0.0.2:" + std::to_string(Addr(1).Port())));
    socks_.push_back(*base::ListenUDP("127.0.0.2:" + std::to_string(Addr(0).Port())));
    for (size_t i = 0; i < socks_.size(); i++) threads_.emplace_back([this, i] { Serve(i); });
  }
  ~ClassicDouble() {
    for (auto& s : socks_) (void)s->Close();
    for (auto& t : threads_) t.join();
  }
  base::SockAddr Primary() const { return Addr(0); }

 private:
  base::SockAddr Addr(size_t i) const { return *base::SockAddr::Parse(socks_[i]->LocalAddr()); }

  void Serve(size_t i) {
    std::array<uint8_t, 1500> buf{};
    for (;;) {
      base::SockAddr from;
      auto n = socks_[i]->ReadFrom(buf, &from);
      if (!n) return;
      auto m = Decode(std::span<const uint8_t>(buf.data(), *n));
      if (!m || !b_.answer) continue;
      const uint32_t flags = *ChangeFlags(*m);
      size_t out = i;
      if (flags && !b_.ignore_change) {
        if (b_.refuse_change) {
          std::vector<uint8_t> err(kHeaderSize, 0);
          auto bare = BindingRequest(m->txid);
          std::copy(bare.begin(), bare.end(), err.begin());
          err[0] = 0x01;
          err[1] = 0x11;  // Binding error response
          EXPECT_TRUE(socks_[i]->WriteTo(err, from));
          continue;
        }
        if ((flags & kChangeIP) && !b_.answer_change_both) continue;
        if (flags == kChangePort && !b_.answer_change_port) continue;
        out = (flags & kChangeIP) ? 2 : 1;
      }
      base::SockAddr mapped = from;
      if (b_.nat) mapped = *base::SockAddr::Parse(i >= 2 && b_.symmetric ? "198.51.100.9:40001" : "198.51.100.9:40000");
      auto resp = ClassicSuccess(m->txid, mapped, Addr(out), b_.changed_address ? Addr(2) : base::SockAddr());
      EXPECT_TRUE(socks_[out]->WriteTo(resp, from));
    }
  }

  Behaviour b_;
  std::vector<std::shared_ptr<base::UDPConn>> socks_;
  std::vector<std::thread> threads_;
};

TEST(ClassicDiscovery, VerdictFollowsTheAnswers) {
  struct Case {
    const char* name;
    Behaviour b;
    NATType want;
  };
  const std::vector<Case> cases = {
      {"open", With([](Behaviour& b) {
         b.nat = false;
         b.answer_change_both = true;
       }),
       NATType::kNone},
      {"own address, change dropped", With([](Behaviour& b) { b.nat = false; }), NATType::kSymmetricUDPFirewall},
      {"full cone", With([](Behaviour& b) { b.answer_change_both = true; }), NATType::kFull},
      {"restricted", With([](Behaviour& b) { b.answer_change_port = true; }), NATType::kRestricted},
      {"port restricted", Behaviour{}, NATType::kPortRestricted},
      {"symmetric", With([](Behaviour& b) { b.symmetric = true; }), NATType::kSymmetric},
      {"blocked", With([](Behaviour& b) { b.answer = false; }), NATType::kBlocked},
      {"change ignored", With([](Behaviour& b) { b.ignore_change = true; }), NATType::kUnknown},
      {"change refused", With([](Behaviour& b) { b.refuse_change = true; }), NATType::kUnknown},
      {"no other address", With([](Behaviour& b) { b.changed_address = false; }), NATType::kUnknown},
  };
  // Loopback answers come within microseconds; a second is plenty on a loaded machine.
  ClassicTiming fast;
  fast.first_resend = std::chrono::milliseconds(50);
  fast.window = std::chrono::seconds(1);
  for (const auto& tc : cases) {
    ClassicDouble server(tc.b);
    auto conn = base::ListenUDP(":0");
    ASSERT_TRUE(conn);
    auto d = DiscoverNAT(base::Background(), **conn, server.Primary(), fast);
    ASSERT_TRUE(d) << tc.name << ": " << d.error().Message();
    EXPECT_EQ(d->type, tc.want) << tc.name;
    if (tc.b.answer) {
      ASSERT_TRUE(d->mapped) << tc.name;
      EXPECT_EQ(d->mapped->Port(), tc.b.nat ? 40000 : (*conn)->LocalPort()) << tc.name;
    }
  }
}

TEST(ClassicDiscovery, CancelWakesAWaitingTest) {
  ClassicDouble server(With([](Behaviour& b) { b.answer = false; }));
  auto conn = base::ListenUDP(":0");
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Usually the discovery is already waiting when the cancel comes; either order must end it
  // at once instead of after its ten-minute window.
  std::thread canceller([c = cancel] { c(); });
  ClassicTiming slow;
  slow.window = std::chrono::minutes(10);
  auto d = DiscoverNAT(ctx, **conn, server.Primary(), slow);
  canceller.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::ErrCanceled)) << d.error().Message();
}

}  // namespace
}  // namespace vendral::stun
