/*
 * Runs prefix parsing, masking and containment over a table of inputs, then checks a few single
 * addresses.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IP, PrefixParseMaskAndContains) {
  struct Case {
    const char* in;
    const char* masked;  // nullptr: parse fails
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},    {"192.168.1.77/24", "192.168.1.0/24"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},    {"fd00::1234/64", "fd00::/64"},        {"10.0.0.0/33", nullptr},
      {"10.0.0.0", nullptr},           {"10.0.0.0/08", nullptr},              {"bogus/8", nullptr},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.in);
    if (!c.masked) {
      EXPECT_FALSE(p.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Message();
    // The text must come back as written, host bits included; clearing them is left to Masked.
    EXPECT_EQ(p->String(), c.in);
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
  auto p = *IPPrefix::Parse("192.168.1.0/24");
  EXPECT_TRUE(p.Contains(*IP::Parse("192.168.1.200")));
  EXPECT_FALSE(p.Contains(*IP::Parse("192.168.2.1")));
  // An address of the other family is outside, whatever its bits.
  EXPECT_FALSE(p.Contains(*IP::Parse("::1")));
  EXPECT_EQ(IP::Parse("::ffff:1.2.3.4")->Unmap().String(), "1.2.3.4");
  EXPECT_TRUE(IP::Parse("172.20.0.1")->IsPrivate());
  EXPECT_FALSE(IP::Parse("172.32.0.1")->IsPrivate());
}

}  // namespace
}  // namespace base
