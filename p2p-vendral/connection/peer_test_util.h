// Test helper: a node whose manager delivers received packets into a channel, and two nodes
// that know each other. Connect, send, ping and migration tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/wire/testnode_test.h"
#include "tests/support/eventually.h"

namespace vendral::connection::testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = 10s;  // generous bound for anything that happens on the loopback

using testsupport::Eventually;

// A test clock that starts at the real time: socket deadlines of the handshake are taken from
// the manager's clock, so a node on it can still connect before the test moves it on.
struct SyncedFakeClock : base::FakeClock {
  SyncedFakeClock() : base::FakeClock(base::Clock::Real().WallNow()) { Advance(base::SteadyClock::now() - Now()); }
};

struct PeerNode {
  explicit PeerNode(base::Clock* clock = nullptr) {
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
    c.NodeID = id.id;
    c.NAT.Enabled = false;
    EXPECT_TRUE(id.cfg->LoadFromConfig(&c));
    m = Manager::NewManager(
        nullptr, id.auth, nullptr,
        DeliverInto(received),
        clock);
    m->SetLocalNodeID(id.id);
    m->SetConfigManager(id.cfg);
  }
  ~PeerNode() { m->Close(); }
  // Lists `p` among this node's configured peers.
  void Configure(const config::PeerConfig& p) {
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
    c.NodeID = id.id;
    c.NAT.Enabled = false;
    c.Peers.push_back(p);
    EXPECT_TRUE(id.cfg->LoadFromConfig(&c));
  }
  TestNode id;
  base::Chan<std::string> received{256};
  ManagerPtr m;
};

// Two trusting nodes; `a` listens on `proto` (and `b` too for KCP, which dials from the socket
// of its own listener).
struct PeerPair {
  explicit PeerPair(const std::string& proto, base::Clock* clockB = nullptr, base::Clock* clockA = nullptr)
      : a(clockA), b(clockB) {
    a.id.Trust(b.id);
    b.id.Trust(a.id);
    EXPECT_TRUE(a.m->ListenWithOptions(proto, "127.0.0.1:0", {}));
    if (proto == "kcp") {
      EXPECT_TRUE(b.m->ListenWithOptions(proto, "127.0.0.1:0", {}));
    }
    addr = proto + "://" + a.m->ListenerAddress(proto);
  }
  config::PeerConfig ConfigOfA() const {
    config::PeerConfig p;
    p.ID = a.id.id;
    p.Addresses = {addr};
    return p;
  }
  PeerNode a, b;
  std::string addr;
};

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// `pkt` sent from `from` arrives whole as the next packet `to` receives.
inline ::testing::AssertionResult Delivers(PeerNode& from, PeerNode& to, const std::string& pkt) {
  if (auto st = from.m->SendZeroCopy(to.id.id, Bytes(pkt), 0, pkt.size()); !st)
    return ::testing::AssertionFailure() << "send refused: " << st.error().Message();
  std::optional<std::string> got;
  if (to.received.RecvFor(got, kBound) != base::ChanStatus::kOk)
    return ::testing::AssertionFailure() << "nothing arrived within " << kBound.count() << " s";
  if (*got != pkt) return ::testing::AssertionFailure() << "another packet arrived: " << *got;
  return ::testing::AssertionSuccess();
}

// Both ends of a new session may open a data stream and the stream layer keeps one of the two, so
// a packet written on the other may be lost: `pkt` is sent again until a copy arrives.
inline bool DeliversEventually(PeerNode& from, PeerNode& to, const std::string& pkt) {
  return Eventually([&] {
    if (!from.m->SendZeroCopy(to.id.id, Bytes(pkt), 0, pkt.size())) return false;
    std::optional<std::string> got;
    return to.received.RecvFor(got, 500ms) == base::ChanStatus::kOk && got == pkt;
  });
}

}  // namespace vendral::connection::testing
