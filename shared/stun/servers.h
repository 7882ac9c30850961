// The STUN servers a deployment names for this host, read the same way by the core daemon's
// configuration and by the desktop client's NAT test.
#pragma once

#include <string>
#include <vector>

namespace vendral::stun {

// The STUN servers ("host:port") that VENDRAL_STUN_SERVERS names, comma-separated; none when it
// is unset or empty. A deployment, or a demo on the loopback, names its own servers this way.
std::vector<std::string> EnvServers();

}  // namespace vendral::stun
