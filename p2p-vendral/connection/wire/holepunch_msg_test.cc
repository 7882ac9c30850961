/*
 * Checks the encoding and decoding of the three hole punch messages, whose first bytes are 0x20,
 * 0x21 and 0x22. Fixed byte strings pin the layout, round trips cover unusual values, and a table
 * of cut or overlong buffers pins the exact refusal texts. Most of those buffers are put together
 * by hand from small byte vectors, so the readers also meet input that breaks off at a chosen
 * point.
 */
#include "p2p-vendral/connection/wire/holepunch_msg.h"

#include <gtest/gtest.h>

#include <functional>

namespace vendral::connection {
namespace {

using ByteVec = std::vector<uint8_t>;

ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteVec Text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// The 44 bytes are 1 for the type, 8 for the stamp, 2 for the count, then 2 + 15 and 2 + 14 for
// the addresses. Writer and reader are both held against this literal, because a round trip alone
// would still pass if they shared the same layout mistake.
TEST(HolePunchMsg, InitGoldenBytes) {
  const std::string a = "kcp://1.2.3.4:5";  // 15 bytes
  const std::string b = "ws://1.2.3.4:5";   // 14 bytes
  const ByteVec want = Concat({{0x20, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x02, 0x00, 0x0F}, Text(a), {0x00, 0x0E}, Text(b)});
  ASSERT_EQ(want.size(), 44u);
  EXPECT_EQ(serializeHolePunchInit(1, {a, b}), want);

  auto m = deserializeHolePunchInit(want);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->initTimestamp, 1u);
  EXPECT_EQ(m->addresses, (std::vector<std::string>{a, b}));
}

TEST(HolePunchMsg, RoundTripsEveryMessage) {
  // Full 64-bit stamps, an empty text and bytes that are not ASCII travel unchanged.
  const uint64_t t1 = 0xFEDCBA9876543210ull, t2 = 0x0123456789ABCDEFull;
  // The explicit size 2 keeps the NUL byte, which would otherwise end the literal. The
  // 300-character text needs both length bytes (0x01 0x2C); below 256 the high byte would stay
  // zero.
  const std::vector<std::string> addrs = {"tcp://[2001:db8::1]:443", "", std::string("\0\xff", 2),
                                          std::string(300, 'x')};

  auto init = serializeHolePunchInit(t1, addrs);
  EXPECT_EQ(init[0], 0x20);
  auto i = deserializeHolePunchInit(init);
  ASSERT_TRUE(i) << i.error().Message();
  EXPECT_EQ(i->initTimestamp, t1);
  EXPECT_EQ(i->addresses, addrs);

  auto reply = serializeHolePunchReply(t1, t2, addrs);
  EXPECT_EQ(reply[0], 0x21);
  EXPECT_EQ(reply.size(), init.size() + 8);
  auto r = deserializeHolePunchReply(reply);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->initTimestamp, t1);
  EXPECT_EQ(r->replyTimestamp, t2);
  EXPECT_EQ(r->addresses, addrs);

  auto start = serializeHolePunchStart(t2, t1);
  // Passing t2 before t1, with distinct bytes in each, exposes a wrong field order as well as a
  // wrong byte order.
  EXPECT_EQ(start, Concat({{0x22, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
                           {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}}));
  auto s = deserializeHolePunchStart(start);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->sendTime, t2);
  EXPECT_EQ(s->startTime, t1);
}

// Each reader's outcome on one buffer: "" for success, otherwise the exact failure text.
struct ReadCase {
  const char* name;
  std::function<base::Status(std::span<const uint8_t>)> read;
  ByteVec data;
  std::string err;
};

// The three readers return different result types; each wrapper drops the decoded value and keeps
// the error, so that all fit the one signature in ReadCase.
base::Status ReadInit(std::span<const uint8_t> d) {
  auto r = deserializeHolePunchInit(d);
  return r ? base::Ok() : base::Status(base::Fail(r.error()));
}
base::Status ReadReply(std::span<const uint8_t> d) {
  auto r = deserializeHolePunchReply(d);
  return r ? base::Ok() : base::Status(base::Fail(r.error()));
}
base::Status ReadStart(std::span<const uint8_t> d) {
  auto r = deserializeHolePunchStart(d);
  return r ? base::Ok() : base::Status(base::Fail(r.error()));
}

ByteVec Zeros(size_t n) { return ByteVec(n, 0); }

TEST(HolePunchMsg, ReadersAcceptOrRefuseWithTheirTexts) {
  // Announces two entries and leaves them to each case, so a buffer can break off at a chosen
  // point of the second one.
  const ByteVec initHead2 = {0x20, 0, 0, 0, 0, 0, 0, 0, 9, 0x00, 0x02};
  const ByteVec replyHead2 = Concat({{0x21}, Zeros(16), {0x00, 0x02}});
  const ByteVec entry = {0x00, 0x03, 'a', 'b', 'c'};
  // The shortest accepted buffers are the fixed parts: 1 + 8 + 2 = 11 bytes for init, 1 + 16 + 2 =
  // 19 for reply, 1 + 16 = 17 for start. An entry fails in one of two ways: too few bytes left for
  // its length give "unexpected end", a length larger than the rest gives "truncated". Address
  // indexes in the texts start at 0.
  const std::vector<ReadCase> cases = {
      {"init of 11 bytes, count 0", ReadInit, Concat({{0x20}, Zeros(10)}), ""},
      {"init of 10 bytes", ReadInit, Concat({{0x20}, Zeros(9)}), "message too short: 10"},
      {"init of 0 bytes", ReadInit, {}, "message too short: 0"},
      {"init ends after first entry", ReadInit, Concat({initHead2, entry}), "unexpected end of message at address 1"},
      {"init ends inside second length", ReadInit, Concat({initHead2, entry, {0x00}}),
       "unexpected end of message at address 1"},
      {"init second entry too long", ReadInit, Concat({initHead2, entry, {0x00, 0x04, 'x', 'y', 'z'}}),
       "address 1 truncated"},
      {"init first entry claims 65535", ReadInit, Concat({initHead2, {0xFF, 0xFF, 'x'}}), "address 0 truncated"},
      {"init with trailing bytes", ReadInit, Concat({initHead2, entry, entry, {1, 2, 3}}), ""},
      {"reply of 18 bytes", ReadReply, Concat({{0x21}, Zeros(17)}), "message too short: 18"},
      {"reply of 19 bytes, count 0", ReadReply, Concat({{0x21}, Zeros(18)}), ""},
      {"reply ends after first entry", ReadReply, Concat({replyHead2, entry}), "unexpected end of message at address 1"},
      {"reply second entry too long", ReadReply, Concat({replyHead2, entry, {0x00, 0x09, 'x'}}), "address 1 truncated"},
      {"start of 16 bytes", ReadStart, Concat({{0x22}, Zeros(15)}), "message too short: 16"},
      {"start of 20 bytes", ReadStart, Concat({{0x22}, Zeros(19)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.read(c.data);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(HolePunchMsg, StartIgnoresTrailingBytes) {
  auto b = serializeHolePunchStart(7, 8);
  b.insert(b.end(), {0xAA, 0xBB, 0xCC});
  auto s = deserializeHolePunchStart(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sendTime, 7u);
  EXPECT_EQ(s->startTime, 8u);
}

TEST(HolePunchMsg, RefusesMoreAddressesThanANodeAdvertises) {
  // A count above the bound is refused before any entry is read, even when every entry is
  // present: each address becomes a dial target of the punch.
  std::vector<std::string> most(kMaxHolePunchAddresses, "kcp://203.0.113.7:4000");
  // One above the bound. The refusal texts below name 33, which also fixes kMaxHolePunchAddresses
  // at 32.
  auto tooMany = most;
  tooMany.push_back("kcp://203.0.113.8:4000");

  auto ok = deserializeHolePunchInit(serializeHolePunchInit(1, most));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->addresses.size(), kMaxHolePunchAddresses);
  auto okReply = deserializeHolePunchReply(serializeHolePunchReply(1, 2, most));
  ASSERT_TRUE(okReply) << okReply.error().Message();

  auto i = deserializeHolePunchInit(serializeHolePunchInit(1, tooMany));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Message(), "too many addresses: 33");
  auto r = deserializeHolePunchReply(serializeHolePunchReply(1, 2, tooMany));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "too many addresses: 33");
  // A huge count on a short buffer is refused the same way, without reserving for it.
  auto huge = deserializeHolePunchInit(ByteVec{0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
  // The 11 bytes are just enough for the length check, so the refusal comes from the bound and not
  // from the missing entries.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "too many addresses: 65535");
}

}  // namespace
}  // namespace vendral::connection
