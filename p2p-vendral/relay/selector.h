// Chooses which configured relay servers a node links to: by the measured round-trip time to
// each relay's host, then by configured priority (lower first).
//
// The round trip is measured in-process with ICMP echo (three requests, each awaited at most
// 1 s, averaged over the replies): no external command is run, so a relay host from the
// configuration can never become a command argument. Hosts must be IP literals or DNS names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "p2p-vendral/config/config.h"

namespace vendral::relay {

// The rank of a relay whose measurement failed.
inline constexpr base::Duration kFailedLatency = std::chrono::seconds(10);

struct LatencyResult {
  config::RelayServerConfig Server;
  base::Duration Latency{0};
  std::optional<base::Error> Error;
};

// Measures the round trip to a host; must return once `ctx` ends.
using RTTProbe = std::function<base::Result<base::Duration>(const base::Context& ctx, const std::string& host)>;

// Whether `host` is an IP address or a DNS name (letters, digits, '-', '_' and '.', labels of 1 to
// 63 characters not starting or ending with '-', at most 253 in all).
bool validRelayHost(std::string_view host);

// The host of a relay address without its port: "invalid relay URL: %w" when the address does
// not parse, an empty text when it has no host.
base::Result<std::string> relayURLHost(std::string_view addr);

// ICMP echo to `host`: three requests, each awaited at most 1 s, the mean of the replies.
// Uses an unprivileged ping socket where the system allows it, else a raw socket (root).
base::Result<base::Duration> ICMPEchoRTT(const base::Context& ctx, const std::string& host);

class Selector {
 public:
  explicit Selector(base::Duration pingTimeout, RTTProbe probe = ICMPEchoRTT)
      : pingTimeout_(pingTimeout), probe_(std::move(probe)) {}

  // Latency 0 with "invalid relay URL: %w" or "empty host in relay URL: %s"; latency 10 s with
  // "ping failed: %w" when the measurement fails or outlives the time-out.
  std::pair<base::Duration, base::Status> MeasureLatency(const config::RelayServerConfig& server) const;
  // One result per server in input order, measured in parallel.
  std::vector<LatencyResult> MeasureLatencies(const std::vector<config::RelayServerConfig>& servers) const;
  // The `count` best servers (at least 1); the configured list unchanged when it is not longer
  // than `count`. Fails only with "no relay servers provided".
  base::Result<std::vector<config::RelayServerConfig>> SelectRelays(
      const std::vector<config::RelayServerConfig>& servers, int count) const;

 private:
  base::Duration pingTimeout_;
  RTTProbe probe_;
};

}  // namespace vendral::relay
