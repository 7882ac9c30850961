/*
 * Checks the STUN encoders and readers against fixed byte strings, and against each other by
 * encoding and then decoding. The fixed bytes matter because a mistake made the same way on both
 * sides would survive a round trip. The rejection cases for Decode each damage a copy of one valid
 * message, so that a failure points to a particular check. Encoded buffers are kept in named
 * variables because decoded attributes only view them.
 */
#include "shared/stun/message.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendral::stun {
namespace {

using Bytes = std::vector<uint8_t>;

const TransactionID kID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(STUNMessage, BindingRequestIsTheBareHeader) {
  auto req = BindingRequest(kID);
  const Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                      0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  auto m = Decode(req);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, kMethodBinding);
  EXPECT_EQ(m->cls, kClassRequest);
}

TEST(STUNMessage, DecodesTheSampleIPv4Response) {
  // The sample IPv4 response of the STUN test vectors: SOFTWARE, XOR-MAPPED-ADDRESS,
  // MESSAGE-INTEGRITY and FINGERPRINT; mapped address 192.0.2.1:32853.
  const Bytes d = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
                   0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
                   0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
                   0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
                   0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
  auto m = Decode(d);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->method, kMethodBinding);
  EXPECT_EQ(m->cls, kClassSuccess);
  EXPECT_EQ(m->txid, kID);
  // SOFTWARE has 11 bytes plus one of padding, so finding four attributes also shows that the
  // reader steps over padding.
  EXPECT_EQ(m->attrs.size(), 4u);
  auto a = XorMappedAddress(*m);
  ASSERT_TRUE(a);
  // The port is 0xa147 ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201 is
  // 192.0.2.1.
  EXPECT_EQ(a->String(), "192.0.2.1:32853");
}

TEST(STUNMessage, SuccessResponsesRoundTrip) {
  // One address of each family, since IPv6 is also masked with the transaction ID and takes 20
  // bytes instead of 4.
  for (const char* addr : {"203.0.113.7:40000", "[2001:db8::1]:5000"}) {
    auto mapped = *base::SockAddr::Parse(addr);
    auto b = BindingSuccess(kID, mapped);
    auto m = Decode(b);
    ASSERT_TRUE(m) << addr;
    auto got = XorMappedAddress(*m);
    ASSERT_TRUE(got) << addr;
    EXPECT_EQ(got->String(), addr);
  }
}

TEST(STUNMessage, RejectsMalformedDatagrams) {
  // This is 32 bytes: the header, an attribute header and an 8-byte value, with a message length
  // of 12.
  auto good = BindingSuccess(kID, *base::SockAddr::Parse("198.51.100.1:1"));
  struct Case {
    const char* name;
    Bytes d;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", Bytes(good.begin(), good.begin() + 19)});
  // Leaves 28 bytes while the header still promises 32.
  Bytes cut(good.begin(), good.end() - 4);
  cases.push_back({"length beyond the datagram", cut});
  Bytes badtype = good;
  badtype[0] |= 0x80;
  cases.push_back({"top bits of the type set", badtype});
  Bytes badcookie = good;
  badcookie[7] ^= 1;
  cases.push_back({"wrong cookie", badcookie});
  Bytes overflow = good;
  // The message length stays right, so the framing check passes and the attribute bound has to
  // catch 64 bytes claimed against 8 remaining.
  overflow[kHeaderSize + 3] = 0x40;  // attribute claims 64 bytes
  cases.push_back({"attribute past the end", overflow});
  Bytes odd = good;
  // Length and size both drop by two, to 10 and 30, so they still agree and only the multiple-of-4
  // test can refuse the message.
  odd[3] = static_cast<uint8_t>(odd[3] - 2);
  odd.resize(odd.size() - 2);
  cases.push_back({"length not a multiple of 4", odd});
  for (const auto& tc : cases) EXPECT_FALSE(Decode(tc.d)) << tc.name;

  // A success response without the attribute.
  Bytes bare = good;
  bare.resize(kHeaderSize);
  // Without this the length would still say 12, and Decode would fail before XorMappedAddress is
  // reached.
  bare[3] = 0;
  auto m = Decode(bare);
  ASSERT_TRUE(m);
  EXPECT_FALSE(XorMappedAddress(*m));
}

TEST(STUNMessage, ChangeRequestCarriesItsFlags) {
  auto req = ChangeRequest(kID, kChangeIP | kChangePort);
  // The length of 8 is a 4-byte attribute header plus a 4-byte value, and the flags 4 | 2 make the
  // final 6.
  const Bytes want = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06};
  EXPECT_EQ(req, want);
  auto m = Decode(req);
  ASSERT_TRUE(m);
  EXPECT_EQ(*ChangeFlags(*m), kChangeIP | kChangePort);
  auto bare = BindingRequest(kID);
  EXPECT_EQ(*ChangeFlags(*Decode(bare)), 0u);
}

TEST(STUNMessage, ClassicResponseAddresses) {
  // MAPPED-ADDRESS 192.0.2.1:32853 as an RFC 3489 server writes it, without XOR.
  const Bytes d = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
                   0xfa, 0x87, 0xdf, 0xae, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x80, 0x55, 0xc0, 0x00, 0x02, 0x01};
  auto m = Decode(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(PlainAddress(*m, kAttrMappedAddress)->String(), "192.0.2.1:32853");
  EXPECT_FALSE(PlainAddress(*m, kAttrChangedAddress));

  // The second round mixes families in one message: two 8-byte IPv4 values, then a 20-byte IPv6
  // one.
  for (const char* changed : {"198.51.100.2:3479", "[2001:db8::2]:3479"}) {
    auto b = ClassicSuccess(kID, *base::SockAddr::Parse("203.0.113.7:40000"),
                            *base::SockAddr::Parse("198.51.100.1:3478"), *base::SockAddr::Parse(changed));
    auto r = Decode(b);
    ASSERT_TRUE(r) << changed;
    EXPECT_EQ(PlainAddress(*r, kAttrMappedAddress)->String(), "203.0.113.7:40000");
    EXPECT_EQ(PlainAddress(*r, kAttrSourceAddress)->String(), "198.51.100.1:3478");
    EXPECT_EQ(PlainAddress(*r, kAttrChangedAddress)->String(), changed);
  }
}

TEST(STUNMessage, RejectsMalformedPlainAddresses) {
  struct Case {
    const char* name;
    Bytes value;
  };
  const std::vector<Case> cases = {
      {"too short", {0x00, 0x01, 0x00}},
      {"unknown family", {0x00, 0x03, 0x00, 0x01, 1, 2, 3, 4}},
      {"IPv4 of IPv6 length", {0x00, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"IPv6 cut short", {0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4}},
  };
  for (const auto& tc : cases) {
    Message m;
    // The message is assembled directly so that only the value checks are exercised; the view
    // stays valid because cases outlives m.
    m.attrs.push_back({kAttrMappedAddress, tc.value});
    EXPECT_FALSE(PlainAddress(m, kAttrMappedAddress)) << tc.name;
  }
  Message bad;
  const Bytes three = {0, 0, 6};
  bad.attrs.push_back({kAttrChangeRequest, three});
  EXPECT_FALSE(ChangeFlags(bad));
}

}  // namespace
}  // namespace vendral::stun
