/*
 * Runs ReadEchoReply over a table of inputs and checks whether each is taken as a reply and, if
 * so, where its message starts and which identifier and sequence number it carries.
 */
#include "base/icmp.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace base {
namespace {

// What the ping and the LAN gateway take from their sockets as an echo reply.
TEST(EchoReply, WhatIsTakenFromTheSocketsBytes) {
  // The checksum, 0xabcd, does not match these bytes: ReadEchoReply never looks at it.
  const std::vector<uint8_t> msg = {0, 0, 0xab, 0xcd, 0x12, 0x34, 0x00, 0x07, 'x', 'y'};
  // `first` states the header's length in its low four bits, independently of `hdr`: 0x47 says 7 *
  // 4 = 28 bytes, 0x4f says 60, more than the 30 present.
  auto withHeader = [&](uint8_t first, size_t hdr, size_t keep) {
    std::vector<uint8_t> p(hdr, 0);
    p[0] = first;
    p.insert(p.end(), msg.begin(), msg.begin() + static_cast<ptrdiff_t>(keep));
    return p;
  };
  std::vector<uint8_t> v6 = msg;
  v6[0] = 129;
  struct {
    const char* name;
    std::vector<uint8_t> in;
    bool ip_header;
    uint8_t type;
    std::optional<size_t> at;  // where the message starts; none: not a reply
  } cases[] = {
      {"ping socket", msg, false, 0, 0},
      {"ICMPv6", v6, false, 129, 0},
      {"ICMPv6 read as IPv4", v6, false, 0, std::nullopt},
      {"echo request", {8, 0, 0, 0, 0, 0, 0, 1}, false, 0, std::nullopt},
      {"7 bytes", {0, 0, 0, 0, 0, 0, 0}, false, 0, std::nullopt},
      {"raw socket", withHeader(0x45, 20, 10), true, 0, 20},
      {"raw socket, header with options", withHeader(0x47, 28, 10), true, 0, 28},
      {"header longer than the bytes", withHeader(0x4f, 20, 10), true, 0, std::nullopt},
      {"header shorter than 20 bytes", withHeader(0x44, 20, 10), true, 0, std::nullopt},
      {"not IPv4", withHeader(0x65, 20, 10), true, 0, std::nullopt},
      {"header and 7 bytes", withHeader(0x45, 20, 7), true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ReadEchoReply(c.in, c.ip_header, c.type);
    // A mismatch ends the test here, so `*c.at` below is read only when set.
    ASSERT_EQ(r.has_value(), c.at.has_value()) << c.name;
    if (!r) continue;
    // Compares addresses, not contents: the message must be a view into the input.
    EXPECT_EQ(r->message.data(), c.in.data() + *c.at) << c.name;
    EXPECT_EQ(r->message.size(), c.in.size() - *c.at) << c.name;
    EXPECT_EQ(r->id, 0x1234) << c.name;
    EXPECT_EQ(r->seq, 7) << c.name;
  }
}

}  // namespace
}  // namespace base
