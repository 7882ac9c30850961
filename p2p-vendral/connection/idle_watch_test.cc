// The watches for stalled and lossy primaries on a peer that carries nothing: a hub's idle
// peers must cost them no per-peer work, and a primary that starts sending into silence is
// still caught on the first pass.
#include <gtest/gtest.h>

#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/peer_test_util.h"
#include "tests/support/log_capture.h"

namespace vendral::connection {
namespace {

using namespace testing;

TEST(IdleWatches, PassOverAPeerThatSendsNothingAndCatchItsStallAtOnce) {
  // Both ends on test clocks, a's never moved: neither runs its health loop, so nothing but the
  // packets below reaches b's streams.
  SyncedFakeClock clock, quiet;
  PeerPair p("tcp", &clock, &quiet);
  p.b.m->paths().setProbePinger([](const StreamContextPtr&) { return base::Status(base::Fail("no probe")); });
  Liveness& live = p.b.m->liveness();
  PathTables& paths = p.b.m->paths();
  ASSERT_TRUE(p.b.m->Connect(p.a.id.id, p.ConfigOfA()));
  ASSERT_TRUE(DeliversEventually(p.b, p.a, "b to a"));
  ASSERT_TRUE(DeliversEventually(p.a, p.b, "a to b"));

  // Sending, the primary is read by both.
  live.stallWatchPass();
  (void)paths.watchPrimaryLoss();
  const uint64_t scans = live.stallScans(), reads = paths.lossReads();
  EXPECT_GE(scans, 1u);
  EXPECT_GE(reads, 1u);

  // Idle: a minute of passes at their periods reads nothing of the peer.
  clock.Advance(5s);
  for (int pass = 0; pass < 240; ++pass) {
    live.stallWatchPass();
    (void)paths.watchPrimaryLoss();
    clock.Advance(250ms);
  }
  EXPECT_EQ(live.stallScans(), scans);
  EXPECT_EQ(paths.lossReads(), reads);

  // b sends again and has heard nothing for a minute: the next pass starts the stall check.
  testsupport::LogCapture logs;
  const std::string pkt = "into silence";
  ASSERT_TRUE(p.b.m->SendZeroCopy(p.a.id.id, Bytes(pkt), 0, pkt.size()));
  live.stallWatchPass();
  EXPECT_EQ(live.stallScans(), scans + 1);
  EXPECT_TRUE(Eventually([&] { return logs.Has("Primary session sends without hearing back"); }));
  (void)paths.watchPrimaryLoss();
  EXPECT_EQ(paths.lossReads(), reads + 1);
}

}  // namespace
}  // namespace vendral::connection
