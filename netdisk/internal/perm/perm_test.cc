#include "netdisk/internal/perm/perm.h"

#include <gtest/gtest.h>

namespace netdisk::perm {
namespace {

TEST(CORSHost, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:5173", true},   {"http://app.localhost", true},  {"http://192.168.1.5:8080", true},
      {"http://[fd00::1]:80", true},     {"http://169.254.3.4", true},    {"http://127.0.0.1", true},
      {"http://10.1.2.3", true},         {"http://172.31.0.1", true},     {"http://[fe80::1]", true},
      {"https://example.com", false},    {"null", false},                 {"::not a url", false},
      {"http://8.8.8.8", false},         {"http://172.32.0.1", false},    {"http://", false},
      {"http://localhost.evil.com", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(IsAllowedCORSHost(origin), ok) << origin;
}

TEST(Loopback, RemoteAddressForms) {
  EXPECT_TRUE(IsLoopback("127.0.0.1:5000"));
  EXPECT_TRUE(IsLoopback("127.9.9.9"));
  EXPECT_TRUE(IsLoopback("[::1]:80"));
  EXPECT_TRUE(IsLoopback("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopback("10.0.0.2:1"));
  EXPECT_FALSE(IsLoopback("garbage"));
  EXPECT_EQ(RemoteHost("::ffff:10.1.2.9"), "10.1.2.9");
  EXPECT_EQ(RemoteHost("10.1.2.9:443"), "10.1.2.9");
}

TEST(Actions, OnlyTheFourAndOnlyWhenOn) {
  for (auto a : kActions) EXPECT_TRUE(Allowed(a));
  EXPECT_FALSE(Allowed("purge"));
  SetAllowed("move", false);
  EXPECT_FALSE(Allowed("move"));
  SetAllowed("move", true);
}

}  // namespace
}  // namespace netdisk::perm
