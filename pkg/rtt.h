// The round-trip time to an address, for the latency shown beside relays and members.
#pragma once

#include <string>

#include "base/error.h"

namespace pellora::pkg {

// One ICMP echo, awaited at most 300 ms. Three outcomes:
// - the address cannot be resolved: "pinger创建失败:<cause>" on standard error, the failure;
// - the echo cannot run (no ICMP socket): an empty text, no failure;
// - otherwise the whole milliseconds of the round trip, "0" when no reply came in time.
base::Result<std::string> GetRtt(const std::string& address);

}  // namespace pellora::pkg
