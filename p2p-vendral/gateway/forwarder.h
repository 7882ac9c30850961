// The LAN gateway: packets from members for this node's local networks are taken off the
// way to the TUN adapter and forwarded with the node's own sockets. UDP flows go through
// connected UDP sockets, ICMP echo through one raw ICMP socket, TCP through the TCP proxy.
// Answers come back as IPv4 packets from the LAN host to the member and are sent to the
// peer that the routing table names for the member's address.
//
// The controller builds the forwarder (InitGatewayForwarder), offers it every packet that
// arrives from a peer (Intercept) and closes it when it stops. What the gateway needs of the
// controller is kept small: the routing table and a PeerSender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/gateway/packet.h"
#include "p2p-vendral/gateway/packet_queue.h"
#include "p2p-vendral/gateway/tcp_proxy.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/routing/router.h"
#include "p2p-vendral/types/types.h"

namespace vendral::gateway {

// Sends packets to a peer of the mesh. The sender copies the bytes; the buffers stay the
// caller's. Implemented over the connection manager by SenderFor.
class PeerSender {
 public:
  virtual ~PeerSender() = default;
  virtual base::Status SendZeroCopy(const std::string& peer_id, std::span<const uint8_t> buf, size_t offset,
                                    size_t length) = 0;
  virtual base::Status SendBatch(const std::string& peer_id, std::span<const std::span<const uint8_t>> bufs,
                                 std::span<const size_t> offsets, std::span<const size_t> lengths) = 0;
};
std::shared_ptr<PeerSender> SenderFor(std::shared_ptr<types::ConnectionManager> cm);

// The key of one flow: the member's side first, then the LAN host.
struct ConnKey {
  IPv4 SrcIP{};
  uint16_t SrcPort = 0;
  IPv4 DstIP{};
  uint16_t DstPort = 0;
  uint8_t Proto = kProtoUDP;
  bool operator==(const ConnKey&) const = default;
};
struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const;
};

struct UDPProxySession {
  ConnKey key;
  std::shared_ptr<base::UDPConn> conn;       // connected to the LAN host
  std::atomic<int64_t> last_active{0};       // Clock::Now() in nanoseconds since its epoch
};

// The UDP flows. Whoever removes an entry closes its socket.
class NATTable {
 public:
  std::shared_ptr<UDPProxySession> GetUDP(const ConnKey& k) const;
  // False when the table is closed (the session was not entered).
  bool SetUDP(const ConnKey& k, std::shared_ptr<UDPProxySession> s);
  // Removes the entry only while it still holds `s`.
  void DeleteUDP(const ConnKey& k, const UDPProxySession* s);
  // Closes and removes every session idle for strictly more than `max_idle` at `now`.
  size_t CleanupExpiredUDP(base::Duration max_idle, base::TimePoint now);
  // The session of `k`, or one made by `make` and entered in the same step. With `max`
  // flows already present the least recently active one is closed first. `created` tells
  // whether `make` ran; a null result: `make` failed or the table is closed.
  template <class Make>
  std::shared_ptr<UDPProxySession> GetOrCreateUDP(const ConnKey& k, size_t max, Make&& make, bool& created);
  void Close();
  size_t Len() const;

 private:
  void EvictOldestLocked();
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::unordered_map<ConnKey, std::shared_ptr<UDPProxySession>, ConnKeyHash> udp_conns_;
};

struct GatewayOptions {
  TCPProxyOptions tcp;
  size_t max_udp_flows = 4096;
  base::Duration udp_idle = std::chrono::seconds(30);
  base::Duration icmp_timeout = std::chrono::seconds(3);
};

class GatewayForwarder {
 public:
  static std::shared_ptr<GatewayForwarder> NewGatewayForwarder(logger::Logger log,
                                                               const std::vector<config::RouteConfig>& routes,
                                                               std::shared_ptr<types::Router> router,
                                                               std::shared_ptr<PeerSender> sender,
                                                               base::Clock& clock = base::Clock::Real(),
                                                               GatewayOptions opts = {});
  GatewayForwarder(const GatewayForwarder&) = delete;
  GatewayForwarder& operator=(const GatewayForwarder&) = delete;
  ~GatewayForwarder();

  // Replaces the networks served (what the node shares now); flows already open stay.
  void SetRoutes(const std::vector<config::RouteConfig>& routes);
  // Takes the node's own addresses, starts the TCP proxy, the UDP expiry and the TCP answer
  // task. Fails with "failed to start TCP proxy: <cause>" (the forwarder still intercepts).
  base::Status Start();
  // Cancels, closes the TCP proxy and every flow, waits for every task. Always succeeds.
  base::Status Close();
  // Packet = `length` bytes of `buf` at `offset`. True: the packet was for the LAN and the
  // forwarder took it (forwarded, queued or dropped); nothing of `buf` is kept.
  bool Intercept(std::span<const uint8_t> buf, size_t offset, size_t length);
  // Every packet the TCP proxy sends comes here; copied and queued, never waits.
  void HandleTCPResponse(std::span<const uint8_t> pkt);

  // The private IPv4 networks of the node's up, non-loopback interfaces: what it could share.
  // None of them is served unless shared.
  static std::vector<std::string> DiscoverLocalSubnets();
  // The same rule over given interface addresses (address, prefix length).
  static std::vector<std::string> PrivateSubnets(const std::vector<base::IPPrefix>& addrs);

  size_t UDPFlows() const { return nat_.Len(); }
  // Completed UDP expiry sweeps (for tests of the expiry).
  uint64_t Sweeps() const { return sweeps_.load(); }

 private:
  GatewayForwarder(logger::Logger log, std::vector<base::IPPrefix> routes, std::shared_ptr<types::Router> router,
                   std::shared_ptr<PeerSender> sender, base::Clock& clock, GatewayOptions opts);

  static std::vector<std::pair<uint32_t, uint32_t>> V4Words(const std::vector<base::IPPrefix>& routes);
  void RefreshLocalIPs();
  bool MatchRoute(const IPv4& dst) const;
  void HandleUDP(std::span<const uint8_t> pkt, size_t ihl);
  void HandleICMP(std::span<const uint8_t> pkt, size_t ihl);
  void HandleTCP(std::span<const uint8_t> pkt);
  void UDPResponseLoop(std::shared_ptr<UDPProxySession> s);
  void CleanupLoop();
  void TCPResponseLoop();
  void SendTCPResponseBatch(std::span<std::vector<uint8_t>> pkts);
  void SendResponse(const IPv4& dst, std::span<const uint8_t> pkt);
  // The peer serving `dst`, copied into `peer` (no allocation once warm with the trie).
  bool FindPeer(const IPv4& dst, std::string& peer);
  void EchoTask(IPv4 src, IPv4 dst, std::vector<uint8_t> msg);
  // Sends an echo request through the shared raw socket and waits for its reply, matched by
  // sender, identifier and sequence number.
  base::Result<std::vector<uint8_t>> ForwardICMPEcho(const IPv4& dst, std::span<const uint8_t> msg);
  base::Status EnsureICMPSocket();
  void ICMPReadLoop(std::shared_ptr<base::UDPConn> sock);
  int64_t NowNs() { return clock_.Now().time_since_epoch().count(); }

  logger::Logger log_;
  // Under life_mu_ (SetRoutes replaces them).
  std::vector<base::IPPrefix> local_routes_;
  std::vector<std::pair<uint32_t, uint32_t>> v4_routes_;  // (network, mask), host order
  std::shared_ptr<types::Router> router_;
  std::shared_ptr<PeerSender> sender_;
  base::Clock& clock_;
  GatewayOptions opts_;
  routing::Router* trie_;  // router_ when it is the routing trie, for lookups into a reused string
  NATTable nat_;
  std::unique_ptr<TCPProxy> tcp_proxy_;
  std::unordered_set<uint32_t> local_ips_;  // written in Start, read afterwards
  base::Context ctx_;
  base::CancelFunc cancel_;
  PacketQueue tcp_responses_{4096};
  logger::Throttle responseFullLog_{clock_};  // one queue-full line a second under a burst

  std::shared_mutex life_mu_;  // Intercept shares it; Close takes it to mark the end
  bool closed_ = false;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> sweeps_{0};

  // ICMP echo: one raw socket, replies handed to the waiting request.
  struct EchoWait {
    std::vector<uint8_t> reply;
    bool done = false;
  };
  std::mutex icmp_mu_;
  std::condition_variable icmp_cv_;
  std::shared_ptr<base::UDPConn> icmp_sock_;
  std::multimap<uint64_t, std::shared_ptr<EchoWait>> echo_waits_;  // (addr, id, seq)

  base::TaskGroup tasks_;
};

// The controller's set-up of the gateway with the networks this node shares (its configured
// `local_routes` and the routes the network gives it). Null when there is nothing to serve;
// otherwise the forwarder is started (a failed start is logged and the forwarder is returned
// all the same). Private networks on the node's interfaces are never served unasked.
std::shared_ptr<GatewayForwarder> InitGatewayForwarder(logger::Logger log,
                                                       std::vector<config::RouteConfig> local_routes,
                                                       std::shared_ptr<types::Router> router,
                                                       std::shared_ptr<PeerSender> sender);

template <class Make>
std::shared_ptr<UDPProxySession> NATTable::GetOrCreateUDP(const ConnKey& k, size_t max, Make&& make, bool& created) {
  created = false;
  {
    std::shared_lock lk(mu_);
    if (auto it = udp_conns_.find(k); it != udp_conns_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  if (closed_) return nullptr;
  if (auto it = udp_conns_.find(k); it != udp_conns_.end()) return it->second;
  if (max > 0 && udp_conns_.size() >= max) EvictOldestLocked();
  std::shared_ptr<UDPProxySession> s = make();
  if (!s) return nullptr;
  created = true;
  udp_conns_.emplace(k, s);
  return s;
}

}  // namespace vendral::gateway
