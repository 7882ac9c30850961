/*
 * Runs two tables through the address helpers: ParseAddress, which turns a URL-like text into a
 * protocol and host:port, and Dialable, which judges such a host:port. The first table compares
 * results and exact error texts, the second only a yes or no. Some ports, such as 99999, pass the
 * first function and are left for the second to refuse.
 */
#include "p2p-vendral/pkg/addr/addr.h"

#include <gtest/gtest.h>

namespace vendral::addr {
namespace {

TEST(ParseAddress, Table) {
  struct Case {
    // An empty err marks a row that must succeed; when err is set, proto and hostport are not
    // looked at.
    std::string in, proto, hostport, err;
  } cases[] = {
      {"TCP://1.2.3.4:51000", "tcp", "1.2.3.4:51000", ""},
      {"kcp://0.0.0.0:52101", "kcp", "0.0.0.0:52101", ""},
      {"tcp://[::1]:51000", "tcp", "[::1]:51000", ""},
      {"tcp://relay.example:443", "tcp", "relay.example:443", ""},
      {"tcp://host:http", "tcp", "host:http", ""},        // the port is not checked further
      {"tcp://host:99999", "tcp", "host:99999", ""},
      {"ws://example-host/ws", "ws", "example-host:80", ""},
      {"WSS://example-host", "wss", "example-host:443", ""},
      {"wss://[fd00::1]/x", "wss", "[fd00::1]:443", ""},
      {"ws://fd00::1", "ws", "[fd00::1]:80", ""},
      {"ws://[fd00::1]:8080/p", "ws", "[fd00::1]:8080", ""},
      {"ws://host:8080/path/sub", "ws", "host:8080", ""},
      {"tcp://host", "", "", "invalid address format: address host: missing port in address"},
      {"kcp://fd00::1", "", "", "invalid address format: address fd00::1: missing port in address"},
      {"tcp://[::1", "", "", "invalid address format: address [::1: missing port in address"},
      {"kcp://:52101", "", "", "invalid address format: empty host in :52101"},
      {"tcp://host:", "", "", "invalid address format: empty port in host:"},
      {"ws://:8080/x", "", "", "invalid address format: empty host in :8080"},
      {"ws://", "", "", "invalid address format: empty host in "},
      {"wss:///path", "", "", "invalid address format: empty host in "},
      {"udp://1.2.3.4:1", "", "", "unsupported protocol: udp"},
      {"://1.2.3.4:1", "", "", "unsupported protocol: "},
      {"1.2.3.4:51000", "", "", "invalid address format: 1.2.3.4:51000"},
      {"", "", "", "invalid address format: "},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.proto) << c.in;
      EXPECT_EQ(r->second, c.hostport) << c.in;
    } else {
      // The streamed values are read only if the assertion fails, which is when r does hold a
      // result.
      ASSERT_FALSE(r) << c.in << " gave " << r->first << " " << r->second;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

// A port is tested as a number only if all its characters are digits, so http passes as a service
// name. "00" parses to 0 and is refused, 65536 is just past the range, and 99999999999 does not
// fit the unsigned that from_chars fills, which gives an error code.
TEST(Dialable, Table) {
  const struct {
    const char* hostport;
    bool dialable;
  } cases[] = {
      {"1.2.3.4:51000", true}, {"[fd00::1]:1", true},   {"host:65535", true}, {"host:http", true},
      {"1.2.3.4:0", false},    {"[fd00::1]:00", false}, {"host:65536", false}, {"host:99999999999", false},
      {":51000", false},       {"host:", false},        {"host", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Dialable(c.hostport), c.dialable) << c.hostport;
}

}  // namespace
}  // namespace vendral::addr
