// The hardware address the session reports as "mac-bin": that of the interface holding the local
// address of a connection to the cloud, so a machine with several adapters names the one its
// cloud traffic leaves by.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace saascli {

// How long the probe connection may take. Left to the kernel, a connect to an unreachable cloud
// lasts about two minutes, and the client's construction with it.
inline constexpr base::Duration kMacProbeTimeout = std::chrono::seconds(5);

// The MAC of the interface holding `ip` as lower-case hex pairs joined by ":"; empty when no
// interface holds it or the one that does has no hardware address (the loopback's all-zero one
// counts as none).
std::string HardwareAddrForIP(std::string_view ip);

// Connects to `address` (host:port), reads the local address and closes again; empty on any
// failure, including the probe not connecting within `timeout`.
std::string MacForAddress(const base::Context& ctx, std::string_view address,
                          base::Duration timeout = kMacProbeTimeout);

}  // namespace saascli
