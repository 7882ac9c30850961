// The send path serves every peer from one caller (the adapter's reader): one peer's
// back-pressure must slow only that peer.
#include <gtest/gtest.h>

#include <atomic>

#include "base/mutex.h"

#include "p2p-vendral/connection/peer_test_util.h"

namespace vendral::connection {
namespace {

using namespace testing;

// A member whose packet handler stops at the first packet until released: its session's reader
// no longer reads the link, so neither credit nor bytes come back from it.
struct StalledNode {
  StalledNode() {
    config::Config c = config::NewConfig();
    c.PrivateKey = crypto::PrivateKeyToBase58(id.keys.private_key);
    c.NodeID = id.id;
    c.NAT.Enabled = false;
    EXPECT_TRUE(id.cfg->LoadFromConfig(&c));
    m = Manager::NewManager(nullptr, id.auth, nullptr, [this](const std::string&, types::PacketBuffer) {
      base::MutexLock lk(mu);
      stalled = true;
      cv.Wait(mu, [&] { return released; });
      return false;
    });
    m->SetLocalNodeID(id.id);
    m->SetConfigManager(id.cfg);
  }
  void Release() {
    base::MutexLock lk(mu);
    released = true;
    cv.notify_all();
  }
  ~StalledNode() {
    Release();
    m->Close();
  }
  TestNode id;
  base::Mutex mu;
  base::CondVar cv;
  bool stalled = false, released = false;
  ManagerPtr m;
};

TEST(SendPath, APeerThatDoesNotReadSlowsOnlyItself) {
  PeerNode hub, good;
  StalledNode stalled;
  for (TestNode* n : {&good.id, &stalled.id}) {
    hub.id.Trust(*n);
    n->Trust(hub.id);
  }
  ASSERT_TRUE(hub.m->ListenWithOptions("tcp", "127.0.0.1:0", {}));
  const std::string addr = "tcp://" + hub.m->ListenerAddress("tcp");
  ASSERT_TRUE(good.m->dialDirect(hub.id.id, addr));
  ASSERT_TRUE(stalled.m->dialDirect(hub.id.id, addr));
  ASSERT_TRUE(Eventually([&] { return hub.m->IsConnected(good.id.id) && hub.m->IsConnected(stalled.id.id); }));

  // One thread sends to both, as the adapter's reader does: a burst to the member that stopped
  // reading, then one packet to the other, which must keep arriving. Each send to the stalled
  // member used to hold that thread for the 2 s write deadline once its link was full, so the
  // other's packets took minutes; the bound is generous for a loaded machine.
  const std::vector<uint8_t> bulk(1200, 0x45);
  const std::string ping = "\x45 ping";
  constexpr int kPings = 200;
  int full = 0, got = 0;
  const auto deadline = base::SteadyClock::now() + kBound;
  for (int round = 0; round < kPings && base::SteadyClock::now() < deadline; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto st = hub.m->SendZeroCopy(stalled.id.id, bulk, 0, bulk.size());
      if (!st && st.error().Is(ErrDataQueueFull)) ++full;
    }
    ASSERT_TRUE(hub.m->SendZeroCopy(good.id.id, Bytes(ping), 0, ping.size()));
    for (std::optional<std::string> m; good.received.TryRecv(m) == base::ChanStatus::kOk; m.reset()) ++got;
  }
  while (got < kPings && base::SteadyClock::now() < deadline &&
         RecvWithin(good.received, deadline - base::SteadyClock::now()))
    ++got;
  EXPECT_EQ(got, kPings);
  {
    base::MutexLock lk(stalled.mu);
    EXPECT_TRUE(stalled.stalled);
  }
  EXPECT_GT(full, 0) << "the stalled member's queue never filled: the test did not stall it";
}

}  // namespace
}  // namespace vendral::connection
