#include "p2p-vendral/transport/mux/queues.h"

#include <gtest/gtest.h>

namespace vendral::transport::mux::detail {
namespace {

// The frame queue grows its slots as it first gets longer: order must survive every growth,
// also when the queue has wrapped round its slots, and it is full at its bound, not before.
TEST(MuxRing, GrowsOnDemandKeepingOrderAcrossWrapsUpToItsBound) {
  Ring<int> r(20);
  EXPECT_EQ(r.Slots(), 0u);
  int next_in = 0, next_out = 0;
  // Short bursts with the head moved round: an idle session's few frames need few slots.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 3; ++i) r.Push(next_in++);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(r.Pop(), next_out++);
  }
  EXPECT_LE(r.Slots(), 4u);
  // Leave the head inside the slots, then fill to the bound: growth from a wrapped ring.
  r.Push(next_in++);
  r.Push(next_in++);
  ASSERT_EQ(r.Pop(), next_out++);
  while (!r.Full()) r.Push(next_in++);
  EXPECT_EQ(r.Size(), 20u);
  EXPECT_EQ(r.Slots(), 20u);
  // Interleaved pops and pushes at the bound keep order, and the slots stay.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(r.Pop(), next_out++);
    r.Push(next_in++);
  }
  while (!r.Empty()) ASSERT_EQ(r.Pop(), next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(r.Slots(), 20u);
}

}  // namespace
}  // namespace vendral::transport::mux::detail
