// The records that travel over a controller's event bus. Each ends with `Time`, the wall
// clock when the event was emitted; events travel as copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vendral::event {

struct EvtPeerConnected {
  std::string PeerID;
  base::WallTime Time;
};

struct EvtPeerDisconnected {
  std::string PeerID;
  std::string Reason;
  base::WallTime Time;
};

struct EvtRelayConnectionEstablished {
  std::string RelayAddr;
  base::WallTime Time;
};

struct EvtRelayConnectionLost {
  std::string RelayAddr;
  std::string Reason;
  base::WallTime Time;
};

// Source: "auto_port", "external_address" or "relay_kcp_stun"; Address: a transport address.
struct EvtExternalAddressDiscovered {
  std::string Source;
  std::string Address;
  base::WallTime Time;
};

// The public host:port texts now known, in no particular order.
struct EvtSTUNAddressChanged {
  std::vector<std::string> Addresses;
  base::WallTime Time;
};

// The adapter address in CIDR text.
struct EvtTUNAddressChanged {
  std::string Address;
  base::WallTime Time;
};

struct EvtStreamDisconnected {
  std::string PeerID;
  uint32_t StreamID = 0;
  uint8_t Kind = 0;  // 1 control, 2 data
  base::WallTime Time;
};

// Protocol: "tcp", "kcp" or "ws"; External and Internal: host:port.
struct EvtUPnPMappingEstablished {
  std::string Protocol;
  std::string External;
  std::string Internal;
  base::WallTime Time;
};

struct EvtUPnPMappingFailed {
  std::string Protocol;
  uint16_t Port = 0;
  std::string Error;
  base::WallTime Time;
};

}  // namespace vendral::event
