// Which ports the controller asks the LAN's Internet gateway to forward: the listeners of the
// enabled transports, then the local relay's listen addresses, one request per router protocol
// and port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p-vendral/config/config.h"

namespace vendral::core {

struct MappingRequest {
  std::string transportProtocol;  // "tcp", "kcp", "ws" or "wss"
  std::string upnpProtocol;       // "TCP", or "UDP" for kcp
  uint16_t port = 0;              // local port, also the wanted external port
  bool relay = false;             // a port of the local relay service
};

// A port number from 1 to 65535 written in decimal.
std::optional<uint16_t> portNumber(std::string_view s);

// The ports the listeners really hold. Each answer: the port; 0 when it cannot tell (the
// configured port is used then); nullopt when nothing listens (nothing is mapped). An unset
// function answers 0.
struct HeldPorts {
  std::function<std::optional<uint16_t>(const std::string& protocol)> transport;  // "tcp", "kcp", "ws"
  std::function<std::optional<uint16_t>(size_t index)> relay;                    // index in listen_addrs
};

// The requests in publication order, the first of each "TCP:7000"-style key kept. A relay listen
// address that does not parse is reported through `skipped` (address, error) and left out; one
// with another protocol or a configured port outside 1..65535 is left out silently.
std::vector<MappingRequest> upnpMappingRequests(const std::optional<config::TransportConfig>& transports,
                                            const std::optional<config::RelayConfig>& relay, const HeldPorts& held,
                                            const std::function<void(const std::string&, const std::string&)>& skipped);

}  // namespace vendral::core
