// Transport addresses: "<scheme>://host:port", the scheme one of tcp, ws, wss, kcp (any case).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vendral::addr {

// Returns the lower-cased protocol and a host:port text a transport can dial or listen on
// (IPv6 hosts in brackets). A WebSocket address may carry a path, which is dropped, and may leave
// out the port (80 for ws, 443 for wss). The port is not checked beyond being present.
base::Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address);

// Whether a host:port (as ParseAddress gives it) names something a dial can reach: a host, and
// a port that is not 0 (which no listener has) and in range when written as a number.
bool Dialable(std::string_view hostport);

}  // namespace vendral::addr
