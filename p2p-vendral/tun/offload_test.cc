/*
 * Tests that large packets are cut into wire-size segments and that such segments are joined
 * again. Pkt builds packets byte by byte with checksum code of its own, Super wraps one as a
 * kernel's oversized packet, and Segments models what the wire would have carried instead.
 * SplitAll and JoinAll drive Splitter and Joiner over whole inputs and collect what comes out. The
 * join test feeds each joined packet back through the splitter, so the two directions check each
 * other.
 */
#include "p2p-vendral/tun/offload.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vendral::tun::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits of TCP header byte 13, which Build fills from Pkt::flags.
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10, kURG = 0x20, kCWR = 0x80;

// The checksum the slow way, word by word, independent of the code under test.
uint16_t SlowSum(const uint8_t* p, size_t n, uint32_t s = 0) {
  // Words are read big-endian and an odd last byte counts as a high half: 01 02 03 gives 0x0102 +
  // 0x0300 = 0x0402. A 64 KiB packet has about 32768 words of at most 0xffff, so 32 bits hold the
  // sum and folding can wait until the end.
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // Returned without the final complement, so a caller can pass it on as the start value of
  // another sum.
  return static_cast<uint16_t>(s);
}

void Put16(uint8_t* p, uint32_t v) {
  // Network byte order. Bits above the low 16 are dropped, so Build splits seq and ack into halves
  // itself.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One IP packet as a host's stack sends it on a wire.
struct Pkt {
  // The defaults give an IPv4 TCP data segment. id, ttl and df reach the packet for IPv4 only;
  // seq, ack, flags, window and options for TCP only.
  bool v6 = false;
  uint8_t proto = 6;
  uint16_t srcPort = 40000, dstPort = 5201;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = kACK;
  uint16_t window = 512;
  uint16_t id = 300;
  uint8_t ttl = 64;
  bool df = true;
  Bytes options;  // TCP options, a multiple of 4
  Bytes payload;

  size_t L3() const { return v6 ? 40 : 20; }
  size_t L4Hdr() const { return proto == 6 ? 20 + options.size() : 8; }

  // `partial`: the transport checksum left as the pseudo-header sum of the whole packet, as a
  // kernel hands over a packet whose checksum it leaves to the device.
  Bytes Build(bool partial = false) const {
    const size_t l3 = L3(), l4 = L4Hdr() + payload.size(), total = l3 + l4;
    // The buffer starts as zeros, and the sums below depend on it: a checksum field must read as
    // zero while its own sum is taken.
    Bytes b(total);
    uint8_t* p = b.data();
    if (v6) {
      p[0] = 0x60;
      Put16(p + 4, static_cast<uint32_t>(l4));
      p[6] = proto;
      p[7] = 64;
      for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0xfd), p[24 + i] = static_cast<uint8_t>(0xfd);
      p[23] = 1, p[39] = 2;
    } else {
      p[0] = 0x45;
      Put16(p + 2, static_cast<uint32_t>(total));
      Put16(p + 4, id);
      Put16(p + 6, df ? 0x4000 : 0);
      p[8] = ttl;
      p[9] = proto;
      p[12] = 10, p[13] = 40, p[14] = 0, p[15] = 1;
      p[16] = 10, p[17] = 40, p[18] = 0, p[19] = 2;
      // Comes after the other header fields because the sum covers them.
      Put16(p + 10, static_cast<uint16_t>(~SlowSum(p, 20)));
    }
    uint8_t* t = p + l3;
    Put16(t, srcPort);
    Put16(t + 2, dstPort);
    size_t at;
    if (proto == 6) {
      Put16(t + 4, seq >> 16);
      Put16(t + 6, seq & 0xffff);
      Put16(t + 8, ack >> 16);
      Put16(t + 10, ack & 0xffff);
      // The upper four bits count 4-byte words: 12 bytes of options make a 32-byte header, 8
      // words, stored as 0x80.
      t[12] = static_cast<uint8_t>((L4Hdr() / 4) << 4);
      t[13] = flags;
      Put16(t + 14, window);
      std::copy(options.begin(), options.end(), t + 20);
      at = 16;
    } else {
      Put16(t + 4, static_cast<uint32_t>(l4));
      at = 6;
    }
    std::copy(payload.begin(), payload.end(), t + L4Hdr());
    // The pseudo-header sum covers both addresses, the protocol and the transport length. The
    // addresses fill 32 bytes from offset 8 in IPv6 and 8 bytes from offset 12 in IPv4.
    uint32_t pseudo = v6 ? SlowSum(p + 8, 32) : SlowSum(p + 12, 8);
    pseudo += proto + static_cast<uint32_t>(l4);
    // With no bytes to read, SlowSum only folds the carries into 16 bits.
    const uint16_t ps = SlowSum(nullptr, 0, pseudo);
    if (partial) {
      Put16(t + at, ps);
    } else {
      uint16_t c = static_cast<uint16_t>(~SlowSum(t, l4, ps));
      // A UDP checksum field of 0 means that none was computed, so a computed 0 is sent as 0xffff.
      if (c == 0 && proto == 17) c = 0xffff;
      Put16(t + at, c);
    }
    return b;
  }
};

Bytes Payload(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  // With seed 1 the bytes run 1, 8, 15 and repeat after 256. A segment cut at offset 1000
  // therefore starts with 89, not 1, and a wrong offset or swapped segments show up in the
  // comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};

Bytes WithHdr(const VnetHdr& h, const Bytes& pkt) {
  Bytes out(kVnetHdrLen);
  EncodeVnetHdr(h, std::span<uint8_t, kVnetHdrLen>(out.data(), kVnetHdrLen));
  out.insert(out.end(), pkt.begin(), pkt.end());
  return out;
}

// A super-packet as the kernel hands it over: the whole payload behind one header.
Bytes Super(const Pkt& p, uint16_t gsoSize) {
  VnetHdr h;
  h.flags = kFlagNeedsCsum;
  h.gsoType = p.proto == 17 ? kGsoUDPL4 : (p.v6 ? kGsoTCPv6 : kGsoTCPv4);
  // Covers the IP and transport headers together, 20 + 32 = 52 for IPv4 with the timestamp
  // options. csumStart counts from the start of the IP packet, not of the virtio header.
  h.hdrLen = static_cast<uint16_t>(p.L3() + p.L4Hdr());
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(p.L3());
  h.csumOffset = p.proto == 17 ? 6 : 16;
  return WithHdr(h, p.Build(true));
}

// What a kernel without offloads would have sent for the same data.
std::vector<Bytes> Segments(const Pkt& p, size_t gsoSize) {
  std::vector<Bytes> out;
  // A payload of 2500 cut at 1200 gives 1200, 1200 and 100. An empty payload gives no segment, so
  // the test of a request without payload compares with Build() instead.
  for (size_t off = 0, i = 0; off < p.payload.size(); off += gsoSize, ++i) {
    Pkt s = p;
    const size_t n = std::min(gsoSize, p.payload.size() - off);
    s.payload.assign(p.payload.begin() + static_cast<long>(off), p.payload.begin() + static_cast<long>(off + n));
    // Sequence and id wrap as their fields do: from seq 0xffffff00, a 1448-byte cut puts the
    // second segment at 1192, and id 0xffff is followed by 0.
    s.seq = p.seq + static_cast<uint32_t>(off);
    s.id = static_cast<uint16_t>(p.id + i);
    const bool last = off + n == p.payload.size();
    // FIN and PSH stay on the last segment, CWR on the first. A lone segment is both and keeps
    // them.
    if (!last) s.flags &= static_cast<uint8_t>(~(kFIN | kPSH));
    if (i > 0) s.flags &= static_cast<uint8_t>(~kCWR);
    out.push_back(s.Build());
  }
  return out;
}

struct SplitOut {
  SplitResult result;
  std::vector<Bytes> packets;
};

SplitOut SplitAll(const Bytes& in) {
  Splitter s;
  SplitOut out{s.Reset(in), {}};
  // One buffer serves every Next call, so each packet is copied out before the next is written.
  Bytes buf(kMaxIPPacket);
  while (s.Pending()) {
    size_t n = s.Next(buf);
    // Leaving the loop on 0 makes the list come out short, which the callers' comparisons report.
    if (n == 0) break;
    out.packets.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
  }
  return out;
}

TEST(OffloadSplit, SegmentsAreWhatTheKernelWouldSend) {
  Pkt tcp4;
  tcp4.options = kTimestamps;
  tcp4.flags = kACK | kPSH | kCWR;
  tcp4.payload = Payload(3000);
  Pkt tcp6 = tcp4;
  tcp6.v6 = true;
  tcp6.flags = kACK | kPSH | kFIN;
  tcp6.payload = Payload(2500, 9);
  Pkt udp4;
  udp4.proto = 17;
  udp4.payload = Payload(2500, 3);
  Pkt udp6 = udp4;
  udp6.v6 = true;
  Pkt seqWraps = tcp4;
  seqWraps.seq = 0xffffff00;
  seqWraps.id = 0xffff;
  struct Row {
    const char* name;
    Pkt pkt;
    uint16_t gsoSize;
  } rows[] = {
      {"tcp4 with options, even cut", tcp4, 1000},
      {"tcp6 with options, short last", tcp6, 1200},
      {"udp4 segmentation, short last", udp4, 1000},
      {"udp6 segmentation", udp6, 1250},
      {"tcp4 sequence and id wrap", seqWraps, 1448},
      {"gso_size beyond the payload: one segment", tcp4, 9000},
  };
  for (const auto& r : rows) {
    auto got = SplitAll(Super(r.pkt, r.gsoSize));
    ASSERT_EQ(got.result, SplitResult::kOk) << r.name;
    EXPECT_EQ(got.packets, Segments(r.pkt, r.gsoSize)) << r.name;
  }
}

TEST(OffloadSplit, SinglePackets) {
  Pkt tcp;
  tcp.payload = Payload(100);
  Pkt udp = tcp;
  udp.proto = 17;
  udp.v6 = true;
  // Asks for the checksum but for no segmentation, so the packet must come out in one piece with
  // its checksum completed.
  auto partial = [](const Pkt& p) {
    VnetHdr h;
    h.flags = kFlagNeedsCsum;
    h.csumStart = static_cast<uint16_t>(p.L3());
    h.csumOffset = p.proto == 17 ? 6 : 16;
    return WithHdr(h, p.Build(true));
  };
  Pkt bare = tcp;  // a segmentation request without payload: sent whole
  bare.payload.clear();
  Bytes odd = {0x00, 0x01, 0x02};  // not IP, no offload asked: handed on untouched
  struct Row {
    const char* name;
    Bytes in;
    Bytes want;
  } rows[] = {
      {"tcp checksum left to the device", partial(tcp), tcp.Build()},
      {"udp6 checksum left to the device", partial(udp), udp.Build()},
      {"complete packet, no request", WithHdr({}, tcp.Build()), tcp.Build()},
      {"no request, not even IP", WithHdr({}, odd), odd},
      {"segmentation request without payload", Super(bare, 1000), bare.Build()},
  };
  for (const auto& r : rows) {
    auto got = SplitAll(r.in);
    ASSERT_EQ(got.result, SplitResult::kOk) << r.name;
    ASSERT_EQ(got.packets.size(), 1u) << r.name;
    EXPECT_EQ(got.packets[0], r.want) << r.name;
  }
}

TEST(OffloadSplit, MalformedReadsAreRefused) {
  Pkt tcp;
  tcp.options = kTimestamps;
  tcp.payload = Payload(3000);
  // Starts from a well-formed request and changes packet bytes for one defect. Checksums are not
  // refreshed, and the expected results name the edited field, not the stale sum.
  auto edit = [&](auto&& f) {
    Bytes b = Super(tcp, 1000);
    f(b);
    return b;
  };
  // Changes the virtio header alone, by decoding and encoding it; the packet behind it stays as
  // built.
  auto hdr = [&](auto&& f) {
    Bytes b = Super(tcp, 1000);
    VnetHdr h = DecodeVnetHdr(std::span<const uint8_t, kVnetHdrLen>(b.data(), kVnetHdrLen));
    f(h);
    EncodeVnetHdr(h, std::span<uint8_t, kVnetHdrLen>(b.data(), kVnetHdrLen));
    return b;
  };
  Pkt v6 = tcp;
  v6.v6 = true;
  struct Row {
    const char* name;
    Bytes in;
    SplitResult want;
  } rows[] = {
      {"shorter than the virtio header", Bytes(5), SplitResult::kShortHeader},
      {"virtio header alone", Bytes(kVnetHdrLen), SplitResult::kShortHeader},
      {"checksum request on 2 bytes of IP", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x45, 0}, SplitResult::kShortHeader},
      {"gso_size 0", hdr([](VnetHdr& h) { h.gsoSize = 0; }), SplitResult::kBadGsoSize},
      {"ip total length beyond the read", edit([](Bytes& b) { Put16(&b[kVnetHdrLen + 2], 0xffff); }), SplitResult::kBadIP},
      {"ip header length below 20", edit([](Bytes& b) { b[kVnetHdrLen] = 0x44; }), SplitResult::kBadIP},
      {"ip version 5", edit([](Bytes& b) { b[kVnetHdrLen] = 0x55; }), SplitResult::kBadIP},
      {"fragment", edit([](Bytes& b) { b[kVnetHdrLen + 6] = 0x20; }), SplitResult::kBadIP},
      {"tcp header beyond the packet",
       edit([](Bytes& b) {
         // Leaves 24 bytes of transport while 0xf0 claims a TCP header of 15 * 4 = 60. The IP
         // length is set to 20 + 24 = 44 so that the IP checks pass and the transport check is
         // reached.
         b.resize(kVnetHdrLen + 20 + 24);
         Put16(&b[kVnetHdrLen + 2], 44);
         b[kVnetHdrLen + 20 + 12] = 0xf0;
       }),
       SplitResult::kBadTransport},
      {"tcp request on udp", edit([](Bytes& b) { b[kVnetHdrLen + 9] = 17; }), SplitResult::kBadTransport},
      {"checksum offset beyond the packet", hdr([](VnetHdr& h) { h.csumOffset = 60000; }), SplitResult::kBadChecksum},
      {"checksum start not at the transport header", hdr([](VnetHdr& h) { h.csumStart = 24; }),
       SplitResult::kBadChecksum},
      {"segmentation without checksum request", hdr([](VnetHdr& h) { h.flags = 0; }), SplitResult::kBadChecksum},
      {"tcp4 request on an IPv6 packet",
       [&] {
         Bytes b = Super(v6, 1000);
         b[1] = kGsoTCPv4;
         return b;
       }(),
       SplitResult::kUnsupported},
      {"udp fragmentation offload", hdr([](VnetHdr& h) { h.gsoType = 3; }), SplitResult::kUnsupported},
  };
  for (const auto& r : rows) {
    // A refused Reset must leave nothing to fetch, so a caller that goes on regardless still gets
    // no packet.
    Splitter s;
    EXPECT_EQ(s.Reset(r.in), r.want) << r.name;
    EXPECT_FALSE(s.Pending()) << r.name;
    Bytes out(kMaxIPPacket);
    EXPECT_EQ(s.Next(out), 0u) << r.name;
  }
}

TEST(OffloadSplit, SegmentTooLargeForTheBufferIsSkipped) {
  Pkt tcp;
  tcp.payload = Payload(3000);
  Splitter s;
  Bytes in = Super(tcp, 1000);
  ASSERT_EQ(s.Reset(in), SplitResult::kOk);
  // A segment is 20 + 20 + 1000 = 1040 bytes: too long for the first buffer, short enough for the
  // second.
  Bytes small(500), big(2000);
  EXPECT_EQ(s.Next(small), 0u);  // the first segment is skipped
  auto want = Segments(tcp, 1000);
  ASSERT_EQ(s.Next(big), want[1].size());
  EXPECT_TRUE(std::equal(want[1].begin(), want[1].end(), big.begin()));
  EXPECT_TRUE(s.Pending());
}

// Runs packets through a joiner the way the adapter's batched write does: per write, how many
// packets it holds and, for a joined one, its bytes.
struct Write {
  int count;
  Bytes bytes;  // empty for a packet written as it came
};
std::vector<Write> JoinAll(const std::vector<Bytes>& pkts) {
  Bytes buf(kMaxSuperPacket);
  Joiner j(buf);
  std::vector<Write> out;
  for (size_t i = 0; i < pkts.size();) {
    // A packet that Start turns down is written alone. One that Append refuses is not lost: k
    // stays on it and the outer loop offers it to Start.
    size_t k = i + 1;
    if (j.Start(pkts[i])) {
      while (k < pkts.size() && j.Append(pkts[k])) ++k;
    }
    // Also reached when Start accepted a packet but nothing followed. Finish is not called then,
    // so the next Start has to begin afresh.
    if (k - i == 1) {
      out.push_back({1, {}});
    } else {
      const int n = j.Count();
      auto w = j.Finish();
      out.push_back({n, Bytes(w.begin(), w.end())});
    }
    i = k;
  }
  return out;
}

TEST(OffloadJoin, OnlyConsecutiveSegmentsOfOneFlowJoin) {
  Pkt base;
  base.options = kTimestamps;
  base.payload = Payload(4000);
  Pkt v6 = base;
  v6.v6 = true;
  v6.payload = Payload(2900);
  auto segs = [](const Pkt& p, size_t mss = 1000) { return Segments(p, mss); };
  // Rebuilds one segment with its proper payload, seq and id, then applies one change. Build sums
  // after the change, so the change itself and not a bad checksum decides whether it joins.
  auto edited = [&](size_t which, auto&& f) {
    auto s = segs(base);
    Pkt p = base;
    p.payload.assign(base.payload.begin() + static_cast<long>(which * 1000),
                     base.payload.begin() + static_cast<long>(which * 1000 + 1000));
    p.seq = base.seq + static_cast<uint32_t>(which * 1000);
    p.id = static_cast<uint16_t>(base.id + which);
    f(p);
    s[which] = p.Build();
    return s;
  };
  Pkt other = base;
  other.srcPort = 40001;
  auto interleaved = segs(base);
  interleaved.insert(interleaved.begin() + 2, segs(other)[0]);
  auto gap = segs(base);
  gap.erase(gap.begin() + 1);
  auto badSum = segs(base);
  // The payload changes but its checksum does not, so segment 2 is written alone and segment 3 has
  // no follower.
  badSum[2][badSum[2].size() - 1] ^= 0xff;
  auto shortMiddle = segs(base);
  {
    // Segment 1 carries 500 bytes and the later ones move up, at offsets 1500 and 2500, so the
    // sequence has no gap. A short segment may join but must be the last, hence 2 and 2.
    Pkt p = base;
    p.payload.assign(base.payload.begin() + 1000, base.payload.begin() + 1500);
    p.seq = base.seq + 1000;
    p.id = static_cast<uint16_t>(base.id + 1);
    shortMiddle[1] = p.Build();
    for (size_t i = 2; i < 4; ++i) {
      Pkt q = base;
      q.payload.assign(base.payload.begin() + static_cast<long>(500 + i * 1000 - 1000),
                       base.payload.begin() + static_cast<long>(500 + i * 1000));
      q.seq = base.seq + static_cast<uint32_t>(500 + (i - 1) * 1000);
      q.id = static_cast<uint16_t>(base.id + i);
      shortMiddle[i] = q.Build();
    }
  }
  Pkt noDF = base;
  noDF.df = false;
  Pkt pure = base;
  pure.payload.clear();
  Pkt big = base;
  big.options.clear();
  // Headers take 40 bytes here, so 46 segments make 40 + 46 * 1400 = 64440. One more would make
  // 65840, past the 65535 an IP length field can hold.
  big.payload = Payload(50 * 1400);
  struct Row {
    const char* name;
    std::vector<Bytes> pkts;
    // Packets per write, in order. A FIN at position 1, for example, neither joins nor is
    // continued, which gives 1, 1, 2.
    std::vector<int> want;
  } rows[] = {
      {"tcp4 with options", segs(base), {4}},
      {"tcp6 with a short last", segs(v6), {3}},
      {"another flow in between", interleaved, {2, 1, 2}},
      {"gap in the sequence", gap, {1, 2}},
      {"PSH ends the joined packet", edited(1, [](Pkt& p) { p.flags |= kPSH; }), {2, 2}},
      {"FIN", edited(1, [](Pkt& p) { p.flags |= kFIN; }), {1, 1, 2}},
      {"SYN", edited(2, [](Pkt& p) { p.flags |= kSYN; }), {2, 1, 1}},
      {"RST", edited(3, [](Pkt& p) { p.flags = kRST | kACK; }), {3, 1}},
      {"URG", edited(1, [](Pkt& p) { p.flags |= kURG; }), {1, 1, 2}},
      {"CWR", edited(0, [](Pkt& p) { p.flags |= kCWR; }), {1, 3}},
      // The changed segment starts a packet of its own, which the next one cannot continue.
      {"changed options", edited(2, [](Pkt& p) { p.options[7] = 10; }), {2, 1, 1}},
      {"changed acknowledgement", edited(2, [](Pkt& p) { p.ack += 1; }), {2, 1, 1}},
      {"changed window", edited(2, [](Pkt& p) { p.window += 1; }), {2, 1, 1}},
      {"changed TTL", edited(2, [](Pkt& p) { p.ttl = 63; }), {2, 1, 1}},
      {"bad checksum", badSum, {2, 1, 1}},
      {"short segment in the middle", shortMiddle, {2, 2}},
      {"IPv4 without DF", segs(noDF), {1, 1, 1, 1}},
      {"pure acknowledgements", {pure.Build(), pure.Build()}, {1, 1}},
      {"64 KiB at most", segs(big, 1400), {46, 4}},
  };
  for (const auto& r : rows) {
    auto got = JoinAll(r.pkts);
    std::vector<int> counts;
    for (const auto& w : got) counts.push_back(w.count);
    EXPECT_EQ(counts, r.want) << r.name;
    // Cutting a joined write up again gives back the segments it was made of.
    size_t at = 0;
    for (const auto& w : got) {
      if (w.count > 1) {
        auto split = SplitAll(w.bytes);
        ASSERT_EQ(split.result, SplitResult::kOk) << r.name;
        // at is the index of this write's first input packet. Comparing with the originals shows
        // that ids, sequence numbers and a closing PSH survive the round trip.
        std::vector<Bytes> want(r.pkts.begin() + static_cast<long>(at), r.pkts.begin() + static_cast<long>(at + w.count));
        EXPECT_EQ(split.packets, want) << r.name;
      }
      at += static_cast<size_t>(w.count);
    }
  }
}

}  // namespace
}  // namespace vendral::tun::offload
