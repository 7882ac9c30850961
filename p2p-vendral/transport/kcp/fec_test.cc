#include "p2p-vendral/transport/kcp/fec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace vendral::transport::kcp {
namespace {

using Datagram = std::vector<uint8_t>;

// Encodes KCP packets of the given lengths (filled with a pattern) as the sender would, the
// shards spaced `gap_ms` apart, and returns every datagram sent in order.
std::vector<Datagram> Send(FecEncoder& enc, const std::vector<size_t>& packet_lens, int64_t gap_ms = 1,
                           uint8_t seed = 1) {
  std::vector<Datagram> out;
  int64_t now = 1000;
  for (size_t i = 0; i < packet_lens.size(); i++) {
    Datagram d(kFecHeaderSizePlus2 + packet_lens[i]);
    for (size_t k = kFecHeaderSizePlus2; k < d.size(); k++) d[k] = static_cast<uint8_t>(seed + i * 31 + k);
    int np = enc.Encode(d.data(), d.size(), now);
    out.push_back(d);
    for (int p = 0; p < np; p++) out.emplace_back(enc.Parity(p).begin(), enc.Parity(p).end());
    now += gap_ms;
  }
  return out;
}

TEST(FecEncoder, DataShardHeader) {
  FecEncoder enc(10, 1);
  auto sent = Send(enc, {100});
  ASSERT_EQ(sent.size(), 1u);
  const Datagram& d = sent[0];
  EXPECT_EQ(d.size(), 108u);
  const uint8_t header[8] = {0, 0, 0, 0, 0xF1, 0x00, 102, 0};
  EXPECT_EQ(0, std::memcmp(d.data(), header, 8));
}

TEST(FecEncoder, ParityFollowsTheTenthShardPaddedToTheLongest) {
  FecEncoder enc(10, 1);
  // Datagram lengths 200, 1350 and eight of 500.
  std::vector<size_t> lens = {192, 1342, 492, 492, 492, 492, 492, 492, 492, 492};
  auto sent = Send(enc, lens);
  ASSERT_EQ(sent.size(), 11u);
  const Datagram& parity = sent[10];
  EXPECT_EQ(parity.size(), 1350u);
  EXPECT_EQ(Le32(parity.data()) % 11, 10u);
  EXPECT_EQ(Le32(parity.data()), 10u);
  EXPECT_EQ(Le16(parity.data() + 4), kTypeParity);
  // Each parity byte is the coding row applied to the zero-padded shards from offset 6.
  auto rs = ReedSolomon::New(10, 1);
  for (size_t k = 0; k < 1344; k += 97) {
    uint8_t want = 0;
    for (int i = 0; i < 10; i++) {
      uint8_t b = k < sent[i].size() - 6 ? sent[i][6 + k] : 0;
      want ^= GalMul(rs->Coef(10, i), b);
    }
    EXPECT_EQ(parity[6 + k], want) << "byte " << k;
  }
  // The next group starts at seqid 11.
  auto next = Send(enc, {50});
  EXPECT_EQ(Le32(next[0].data()), 11u);
}

TEST(FecEncoder, LateTenthShardSkipsParityButKeepsTheGroupAligned) {
  FecEncoder enc(10, 1);
  Datagram d(60);
  int64_t now = 0;
  for (int i = 0; i < 9; i++) ASSERT_EQ(enc.Encode(d.data(), d.size(), now += 10), 0);
  EXPECT_EQ(enc.Encode(d.data(), d.size(), now += 600), 0);
  EXPECT_EQ(Le32(d.data()), 9u);
  enc.Encode(d.data(), d.size(), now += 1);
  EXPECT_EQ(Le32(d.data()), 11u);
}

TEST(FecEncoder, SeqIDWrapsAtAMultipleOfTheGroup) {
  EXPECT_EQ(SeqLimit(11), 4294967292u);
  EXPECT_EQ(SeqLimit(11) % 11, 0u);
  EXPECT_EQ(SeqLimit(4), 4294967292u);
}

// Feeds datagrams to a decoder; returns the KCP packets it rebuilt (size field stripped).
std::vector<Datagram> Receive(FecDecoder& dec, const std::vector<Datagram>& sent, const std::vector<int>& drop) {
  std::vector<Datagram> rebuilt;
  for (size_t i = 0; i < sent.size(); i++) {
    if (std::find(drop.begin(), drop.end(), static_cast<int>(i)) != drop.end()) continue;
    for (auto shard : dec.Decode(sent[i])) {
      uint16_t size = Le16(shard.data());
      if (size > 1 && shard.size() >= size) rebuilt.emplace_back(shard.begin() + 2, shard.begin() + size);
    }
  }
  return rebuilt;
}

TEST(FecDecoder, RebuildsOneLostShardOfAGroupNotTwo) {
  struct Case {
    const char* name;
    std::vector<int> drop;  // indexes into the sent datagrams (10 is the parity shard)
    std::vector<int> rebuilt;
  };
  const std::vector<Case> cases = {
      {"none lost", {}, {}},
      {"first data shard", {0}, {0}},
      {"longest data shard", {1}, {1}},
      {"last data shard", {9}, {9}},
      {"parity only", {10}, {}},
      {"two data shards", {2, 5}, {}},
  };
  std::vector<size_t> lens = {192, 1342, 492, 100, 492, 24, 492, 600, 492, 300};
  for (const auto& tc : cases) {
    FecEncoder enc(10, 1);
    FecDecoder dec(10, 1);
    auto sent = Send(enc, lens);
    auto got = Receive(dec, sent, tc.drop);
    ASSERT_EQ(got.size(), tc.rebuilt.size()) << tc.name;
    for (size_t i = 0; i < got.size(); i++) {
      const Datagram& orig = sent[tc.rebuilt[i]];
      EXPECT_EQ(got[i], Datagram(orig.begin() + 8, orig.end())) << tc.name;
    }
  }
}

TEST(FecDecoder, IgnoresDuplicatesAndStaleGroups) {
  FecEncoder enc(10, 1);
  FecDecoder dec(10, 1);
  std::vector<size_t> lens(60, 200);
  auto sent = Send(enc, lens);  // six groups of 11
  // Group 0 loses shard 3, but its parity arrives only after five newer groups.
  std::vector<Datagram> order;
  for (int i = 0; i < 10; i++)
    if (i != 3) order.push_back(sent[i]);
  order.push_back(sent[0]);  // duplicate
  for (size_t i = 11; i < sent.size(); i++) order.push_back(sent[i]);
  order.push_back(sent[10]);
  EXPECT_TRUE(Receive(dec, order, {}).empty());
  EXPECT_EQ(dec.Recovered(), 0u);
}

TEST(FecDecoder, LearnsTheSendersShape) {
  FecEncoder enc(4, 2);
  FecDecoder dec(10, 1);
  std::vector<size_t> lens(200, 120);
  auto sent = Send(enc, lens);  // 50 groups of 6
  // Drop two data shards in one group late in the stream, after the shape is learned.
  std::vector<int> drop = {6 * 40 + 1, 6 * 40 + 2};
  auto got = Receive(dec, sent, drop);
  EXPECT_EQ(dec.DataShards(), 4);
  EXPECT_EQ(dec.ParityShards(), 2);
  // Shards skipped while the shape was learned may be rebuilt too; the lost ones come last.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], Datagram(sent[drop[0]].begin() + 8, sent[drop[0]].end()));
  EXPECT_EQ(got[got.size() - 1], Datagram(sent[drop[1]].begin() + 8, sent[drop[1]].end()));
}

TEST(FecDecoder, RejectsMalformedShards) {
  FecDecoder dec(10, 1);
  Datagram tiny = {0, 0, 0, 0, 0xF1, 0};
  EXPECT_TRUE(dec.Decode(tiny).empty());
  Datagram other = {0, 0, 0, 0, 0x51, 0, 0, 0};
  EXPECT_TRUE(dec.Decode(other).empty());
  Datagram huge(1501, 0);
  huge[4] = 0xF1;
  EXPECT_TRUE(dec.Decode(huge).empty());
}

}  // namespace
}  // namespace vendral::transport::kcp
