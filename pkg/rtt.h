// The round-trip time to an address, for the latency shown beside relays and members.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pellora::pkg {

// One ICMP echo, awaited at most 300 ms. Three outcomes:
// - the address cannot be resolved: "pinger创建失败:<cause>" on standard error, the failure;
// - the echo cannot run (no ICMP socket): an empty text, no failure;
// - otherwise the whole milliseconds of the round trip ("0" for less than one), or an empty
//   text when no reply came in time: a number there would read as a measured time, and the
//   page shows the empty value as no answer ("—").
// With a `device` the echo leaves by that adapter alone: a device that is not there, or no
// route through it, is an echo that cannot run (an empty text), never one out of another route.
base::Result<std::string> GetRtt(const std::string& address, const std::string& device = {});

// GetRtt for each address, all echoes at once from a few sockets (base::EchoEach) and no thread:
// hundreds of addresses take one wait of 300 ms, not one each. The outcomes in the order of the
// addresses, each as GetRtt gives it.
std::vector<base::Result<std::string>> GetRtts(const std::vector<std::string>& addresses,
                                               const std::string& device = {});

}  // namespace pellora::pkg
