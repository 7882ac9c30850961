/*
 * Checks the batch text on five packets, one of them junk, with offset and length lists shorter
 * than the batch, and on an empty batch.
 */
#include "p2p-vendral/connection/sending/summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendral::connection {
namespace {

TEST(Summary, PacketBatch) {
  std::vector<uint8_t> icmp(28, 0);
  icmp[0] = 0x45;
  icmp[9] = 1;
  icmp[12] = 10, icmp[15] = 1, icmp[16] = 10, icmp[19] = 2;
  icmp[20] = 8;
  std::vector<uint8_t> junk{0x00, 1, 2};
  std::vector<std::span<const uint8_t>> bufs(5, std::span<const uint8_t>(icmp));
  bufs[1] = junk;
  // Packet 0 gets both values, packet 1 an offset alone and packet 2 neither, so both defaults are
  // exercised in one call.
  const std::vector<size_t> offsets{0, 0};
  const std::vector<size_t> lengths{28};
  const std::string first =
      "#0{ip=4, proto=icmp, src=10.0.0.1, dst=10.0.0.2, len=28, icmp_type=echo_request(8), icmp_code=0}";
  EXPECT_EQ(summarizePacketBatch(bufs, offsets, lengths, 3),
            first + "; #1{non_ip(version=0,len=3,first_byte=0x00)}; #2{" + first.substr(3) + "; ...+2 more");
  EXPECT_EQ(summarizePacketBatch(bufs, {}, {}, 0), first + "; ...+4 more");
  EXPECT_EQ(summarizePacketBatch({}, {}, {}, 3), "empty");
}

}  // namespace
}  // namespace vendral::connection
