// Repeats the PC's limited broadcasts (UDP to 255.255.255.255) onto its other interfaces,
// the mesh's TUN adapter included, so LAN discovery protocols reach the virtual network.
//
// A raw UDP socket sees every UDP packet the host handles, the broadcasts it sends itself
// among them. A broadcast whose source is one of our own interface addresses and whose time to
// live is at least 2 is re-sent out of every other up IPv4 interface with a time to live of 1,
// so the relay never repeats its own copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::winbroadcast {

// An interface that limited broadcasts can leave by: its IPv4 address (network byte order)
// and index. The counterpart of a direct 255.255.255.255/32 route.
struct BroadcastRoute {
  uint32_t next_hop = 0;
  int if_index = 0;
  std::string if_name;
};

// The up IPv4 interfaces, in the system's order, read afresh on each call.
base::Result<std::vector<BroadcastRoute>> GetIpForwardTable();

bool FindLocalAddressInBroadcastRoutes(const std::vector<BroadcastRoute>& table, uint32_t addr);

// Writes the UDP checksum (RFC 768, with the pseudo-header) into bytes 6 and 7.
void ComputeUdpChecksum(std::span<uint8_t> datagram, uint32_t src, uint32_t dst);

// The UDP datagram to repeat of a received IPv4 packet (header included), after the checks it
// must pass; `src` receives its source. None when it is not to be repeated, or its header does
// not describe it (a header shorter than 20 bytes, a total length beyond the bytes received
// or too short for a UDP header).
std::optional<std::span<const uint8_t>> RelayedDatagram(std::span<const uint8_t> packet,
                                                       const std::vector<BroadcastRoute>& table, uint32_t* src);

class Service {
 public:
  static std::shared_ptr<Service> NewService();
  ~Service();

  base::Status Start();
  // Ends the relay task and closes its socket; safe to call more than once.
  base::Status Stop();

 private:
  Service();
  void Run(std::shared_ptr<base::PollFd> sock);
  void RelayBroadcast(const std::vector<BroadcastRoute>& table, std::span<const uint8_t> datagram, uint32_t src);
  void SendBroadcast(const BroadcastRoute& route, std::span<const uint8_t> datagram);

  base::Context ctx_;
  base::CancelFunc cancel_;
  logger::Logger log_;
  std::shared_ptr<base::PollFd> sock_;
  base::TaskGroup tasks_;
};

}  // namespace vendral::winbroadcast
