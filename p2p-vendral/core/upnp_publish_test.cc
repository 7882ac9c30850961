/*
 * Checks which router mappings follow from a transport section and a relay section, and in which
 * order. The same two configurations pass through a table of cases that differ in the held ports,
 * the relay switch and whether the sections exist at all. Each result is flattened to short texts,
 * so one vector comparison covers the order, both protocol names, the port and the relay mark.
 */
#include "p2p-vendral/core/upnp_publish.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vendral::core {
namespace {

std::vector<std::string> Texts(const std::vector<MappingRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    out.push_back(fmt::format("{} {}:{}{}", r.transportProtocol, r.upnpProtocol, r.port, r.relay ? " relay" : ""));
  }
  return out;
}

TEST(UPnPRequests, OrderKeysAndHeldPorts) {
  config::TransportConfig t;
  t.TCP = {.Enabled = true, .Port = 7000, .AutoPort = true};
  t.KCP = {.Enabled = true, .Port = 7001, .AutoPort = false};
  t.WebSocket = {.Enabled = true, .Port = 7002, .Path = "/ws", .AutoPort = false};
  config::RelayConfig r;
  r.Enabled = true;
  // The first address wants the TCP transport's own port, so it is mapped only where that
  // transport has moved away. The ws one parses but has port 0, which cannot be mapped.
  r.ListenAddrs = {"tcp://0.0.0.0:7000", "kcp://0.0.0.0:7003", "ws://0.0.0.0:0", "udp://0.0.0.0:7004",
                   "kcp://0.0.0.0", "wss://relay.example.net:7005/r"};
  // The 0 at the end stands for kcp and means "cannot tell", so its configured 7001 is expected.
  // With tcp on 7100, the key TCP:7000 is free again for the relay.
  auto moved = [](const std::string& p) -> std::optional<uint16_t> {
    if (p == "tcp") return 7100;  // moved off a taken port
    if (p == "ws") return std::nullopt;  // its listener did not start
    return 0;
  };
  struct Case {
    const char* name;
    std::optional<config::TransportConfig> transports;
    std::optional<config::RelayConfig> relay;
    HeldPorts held;
    std::vector<std::string> want;
  };
  config::RelayConfig off = r;
  off.Enabled = false;
  const Case cases[] = {
      {"configured ports: the transport keeps TCP:7000 before the relay",
       t, r, {},
       {"tcp TCP:7000", "kcp UDP:7001", "ws TCP:7002", "kcp UDP:7003 relay", "wss TCP:7005 relay"}},
      {"held ports replace the configured ones; a listener that is not running maps nothing",
       t, r, {moved, [](size_t i) -> std::optional<uint16_t> { return i == 1 ? 7203 : 0; }},
       {"tcp TCP:7100", "kcp UDP:7001", "tcp TCP:7000 relay", "kcp UDP:7203 relay", "wss TCP:7005 relay"}},
      {"relay switched off", t, off, {}, {"tcp TCP:7000", "kcp UDP:7001", "ws TCP:7002"}},
      {"no sections", std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> skipped;
    auto got = upnpMappingRequests(c.transports, c.relay, c.held,
                                   [&](const std::string& a, const std::string&) { skipped.push_back(a); });
    EXPECT_EQ(Texts(got), c.want) << c.name;
    if (c.relay && c.relay->Enabled) {
      // Only addresses that do not parse are reported; port 0 and odd protocols are left out quietly.
      EXPECT_EQ(skipped, (std::vector<std::string>{"udp://0.0.0.0:7004", "kcp://0.0.0.0"})) << c.name;
    }
  }
}

}  // namespace
}  // namespace vendral::core
