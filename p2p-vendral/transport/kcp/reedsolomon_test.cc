/*
 * Checks the field arithmetic against known products, the slice routines against the scalar one,
 * and the coder by encoding, wiping and rebuilding shards. Random bytes come from fixed seeds, so
 * a failure repeats.
 */
#include "p2p-vendral/transport/kcp/reedsolomon.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vendral::transport::kcp {
namespace {

TEST(GaloisField, ArithmeticOfTheField) {
  // x^8 = x^4 + x^3 + x^2 + 1 in this field: 2^8 reduces to 0x1D.
  EXPECT_EQ(GalExp(2, 8), 0x1D);
  EXPECT_EQ(GalMul(0x80, 2), 0x1D);
  EXPECT_EQ(GalMul(0, 0x57), 0);
  EXPECT_EQ(GalExp(0, 0), 1);
  // Zero is left out, having no inverse.
  for (int a = 1; a < 256; a++) EXPECT_EQ(GalMul(static_cast<uint8_t>(a), GalInverse(static_cast<uint8_t>(a))), 1);
}

TEST(GaloisField, SliceMultiplyMatchesScalarOnEveryLength) {
  std::mt19937 rng(7);
  // Lengths on both sides of the 32-byte block: none, tail only, exactly one block, a block plus
  // one byte, and 1344 = 42 blocks with no tail.
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 100u, 1344u}) {
    for (uint8_t c : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{129}, uint8_t{255}}) {
      std::vector<uint8_t> in(n), out(n), want(n);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      // Computed before the call, which overwrites the old contents of out.
      for (size_t i = 0; i < n; i++) want[i] = out[i] ^ GalMul(c, in[i]);
      GalMulSliceXor(c, in.data(), out.data(), n);
      EXPECT_EQ(out, want) << "n=" << n << " c=" << int(c);
      // out still holds the previous result, so a product XORed in rather than stored would show.
      GalMulSlice(c, in.data(), out.data(), n);
      for (size_t i = 0; i < n; i++) want[i] = GalMul(c, in[i]);
      EXPECT_EQ(out, want) << "n=" << n << " c=" << int(c);
    }
  }
}

TEST(ReedSolomon, CodingMatrixOfTenPlusOne) {
  auto rs = ReedSolomon::New(10, 1);
  ASSERT_TRUE(rs);
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) EXPECT_EQ(rs->Coef(r, c), r == c ? 1 : 0) << r << "," << c;
  // Pins the parity row to fixed values: a change of polynomial or matrix construction could still
  // pass the round trip below, yet yield different parity.
  const int parity[10] = {129, 150, 175, 184, 210, 196, 254, 232, 3, 2};
  for (int c = 0; c < 10; c++) EXPECT_EQ(rs->Coef(10, c), parity[c]) << "column " << c;
}

TEST(ReedSolomon, RejectsImpossibleShapes) {
  EXPECT_FALSE(ReedSolomon::New(0, 1));
  EXPECT_FALSE(ReedSolomon::New(10, 0));
  // 257 shards, one over the limit; the next line sits exactly on it.
  EXPECT_FALSE(ReedSolomon::New(200, 57));
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

struct LossCase {
  int data, parity;
  std::vector<int> lost;
  bool rebuilt;
};

// The failing cases leave too few shards: 10+1 without 3 and 7 has 9 of the 10 needed, 4+2 without
// 0, 1 and 4 has 3 of 4.
TEST(ReedSolomon, RebuildsAnyLossUpToTheParityCount) {
  const std::vector<LossCase> cases = {
      {10, 1, {0}, true},       {10, 1, {9}, true},        {10, 1, {10}, true},  {10, 1, {3, 7}, false},
      {10, 3, {0, 5, 9}, true}, {10, 3, {1, 10, 12}, true}, {4, 2, {2, 3}, true}, {4, 2, {0, 1, 4}, false},
  };
  std::mt19937 rng(11);
  // 24 blocks of 32 plus 9 bytes, so a vector path leaves a tail.
  const size_t size = 777;
  for (const auto& tc : cases) {
    auto rs = ReedSolomon::New(tc.data, tc.parity);
    ASSERT_TRUE(rs);
    const int total = tc.data + tc.parity;
    std::vector<std::vector<uint8_t>> shards(total, std::vector<uint8_t>(size));
    for (int i = 0; i < tc.data; i++)
      for (auto& b : shards[i]) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t*> ptrs(total);
    for (int i = 0; i < total; i++) ptrs[i] = shards[i].data();
    rs->Encode(ptrs, size);
    auto orig = shards;
    bool present[256];
    for (int i = 0; i < total; i++) present[i] = true;
    for (int l : tc.lost) {
      present[l] = false;
      // Wipes the lost shard in place, so ptrs stays valid and stale data cannot pass for a
      // rebuilt shard.
      std::fill(shards[l].begin(), shards[l].end(), 0xEE);
    }
    auto st = rs->ReconstructData(ptrs, std::span<const bool>(present, total), size);
    EXPECT_EQ(st.has_value(), tc.rebuilt) << tc.data << "+" << tc.parity;
    if (tc.rebuilt) {
      // Data shards only, since a lost parity shard keeps its filler.
      for (int i = 0; i < tc.data; i++) EXPECT_EQ(shards[i], orig[i]) << "shard " << i;
    }
  }
}

}  // namespace
}  // namespace vendral::transport::kcp
