// The LAN gateway: packets from members for this node's local networks are taken off the
// way to the TUN adapter and forwarded with the node's own sockets. UDP flows go through
// connected UDP sockets, ICMP echo through one raw ICMP socket, TCP through the TCP proxy.
// Answers come back as IPv4 packets from the LAN host to the member and are sent to the
// peer that the routing table names for the member's address.
//
// Nothing a member sends owns a thread: the flows' sockets are read on the shared readiness
// loops, answers queue for the forwarder's fixed sending tasks, and flows are capped per member
// (its virtual address) and in all; a flow beyond a cap fails alone (dropped or reset).
//
// The controller builds the forwarder (InitGatewayForwarder), offers it every packet that
// arrives from a peer (Intercept) and closes it when it stops. What the gateway needs of the
// controller is kept small: the routing table and a PeerSender.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/event_loop.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/gateway/flow_limits.h"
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
  std::atomic<int64_t> last_active{0};       // Clock::Now() in nanoseconds since its epoch
  std::shared_ptr<void> slot;                // the flow's place under the caps

  // The socket connected to the LAN host (one descriptor, nothing else) and its watch on a
  // readiness loop. Whoever uses `fd` holds `mu` and finds -1 once Close took the socket out of
  // the loop and closed it, so a call already on its way never touches a reused descriptor.
  base::Mutex mu;
  int fd = -1;
  std::string local;  // its local address, for the log
  base::EventLoop* loop = nullptr;
  uint64_t watch = 0;
  // Leaves the loop, closes the socket and gives the slot back. Idempotent.
  void Close();
};

// The UDP flows. Whoever removes an entry closes its socket.
class NATTable {
 public:
  std::shared_ptr<UDPProxySession> GetUDP(const ConnKey& k) const;
  // False when the table is closed (the session was not entered).
  bool SetUDP(const ConnKey& k, std::shared_ptr<UDPProxySession> s);
  // Removes the entry only while it still holds `s`.
  void DeleteUDP(const ConnKey& k, const UDPProxySession* s);
  // Closes and removes every session idle for strictly more than `max_idle` at `now`; the
  // keys of those removed are added to `closed` when given.
  size_t CleanupExpiredUDP(base::Duration max_idle, base::TimePoint now, std::vector<ConnKey>* closed = nullptr);
  // The session of `k`, or one made by `make` and entered in the same step. `created` tells
  // whether `make` ran; a null result: `make` failed (a cap, a descriptor) or the table is
  // closed.
  template <class Make>
  std::shared_ptr<UDPProxySession> GetOrCreateUDP(const ConnKey& k, Make&& make, bool& created);
  void Close();
  size_t Len() const;

 private:
  mutable base::SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<ConnKey, std::shared_ptr<UDPProxySession>, ConnKeyHash> udp_conns_ GUARDED_BY(mu_);
};

struct GatewayOptions {
  TCPProxyOptions tcp;
  // UDP flows (a socket each) in all and of one member; a new flow beyond either is dropped.
  size_t max_udp_flows = 4096;
  size_t max_udp_flows_per_member = 512;
  base::Duration udp_idle = std::chrono::seconds(30);
  base::Duration icmp_timeout = std::chrono::seconds(3);
  // Echo requests waiting for their reply, in all and of one member; beyond them one is dropped.
  size_t max_echoes = 1024;
  size_t max_echoes_per_member = 64;
  // UDP and ICMP answers waiting for the sending task; a full queue drops.
  size_t reply_queue = 4096;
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
  // Echo requests waiting for their reply.
  size_t EchoesWaiting();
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
  std::shared_ptr<UDPProxySession> NewUDPSession(const ConnKey& k);
  // Puts the session's socket on a readiness loop; false (the flow is then dropped) when no
  // loop takes it.
  bool WatchUDP(const std::shared_ptr<UDPProxySession>& s);
  // Readable: passes what has arrived on as answers, then asks for the next readiness.
  void ReadUDP(const std::shared_ptr<UDPProxySession>& s);
  void EndUDP(const std::shared_ptr<UDPProxySession>& s);
  void CleanupLoop();
  void TCPResponseLoop();
  void ReplyLoop();
  // Queues an answer for the sending task; never waits.
  void QueueReply(std::span<const uint8_t> pkt);
  void SendTCPResponseBatch(std::span<std::vector<uint8_t>> pkts);
  void SendResponse(const IPv4& dst, std::span<const uint8_t> pkt);
  // The peer serving `dst`, copied into `peer` (no allocation once warm with the trie).
  bool FindPeer(const IPv4& dst, std::string& peer);
  // Sends an echo request through the shared raw socket; its reply (matched by sender,
  // identifier and sequence number) or its time-out ends it on the ICMP socket's loop.
  base::Status ForwardICMPEcho(const IPv4& src, const IPv4& dst, std::span<const uint8_t> msg);
  base::Status EnsureICMPSocketLocked() REQUIRES(icmp_mu_);
  void ArmICMPLocked() REQUIRES(icmp_mu_);
  void ReadICMP();
  void ExpireEcho(uint64_t key, uint64_t serial);
  int64_t NowNs() { return clock_.Now().time_since_epoch().count(); }
  std::shared_ptr<void> Hold() { return holds_.Get(); }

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
  PacketQueue replies_;                       // UDP and ICMP answers
  logger::Throttle replyFullLog_{clock_}, refusedLog_{clock_}, dialFailLog_{clock_};
  base::SourceSlots udp_slots_, echo_slots_;
  Holds holds_;  // carried by the calls armed on the loops and by the echo timers

  base::SharedMutex life_mu_;  // Intercept shares it; Close takes it to mark the end
  bool closed_ GUARDED_BY(life_mu_) = false;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> sweeps_{0};

  // ICMP echo: one raw socket read on a readiness loop; each request waits in the table, with
  // a timer for its time-out, until its reply comes.
  struct EchoWait {
    IPv4 src{}, dst{};
    uint64_t serial = 0;
    uint64_t timer = 0;
    std::shared_ptr<void> slot;
  };
  base::Mutex icmp_mu_;
  int icmp_fd_ GUARDED_BY(icmp_mu_) = -1;
  bool icmp_closed_ GUARDED_BY(icmp_mu_) = false;
  base::EventLoop* icmp_loop_ GUARDED_BY(icmp_mu_) = nullptr;
  uint64_t icmp_watch_ GUARDED_BY(icmp_mu_) = 0;
  uint64_t echo_serial_ GUARDED_BY(icmp_mu_) = 0;
  std::multimap<uint64_t, EchoWait> echo_waits_ GUARDED_BY(icmp_mu_);  // (addr, id, seq)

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
std::shared_ptr<UDPProxySession> NATTable::GetOrCreateUDP(const ConnKey& k, Make&& make, bool& created) {
  created = false;
  {
    base::ReaderMutexLock lk(mu_);
    if (auto it = udp_conns_.find(k); it != udp_conns_.end()) return it->second;
  }
  base::MutexLock lk(mu_);
  if (closed_) return nullptr;
  if (auto it = udp_conns_.find(k); it != udp_conns_.end()) return it->second;
  std::shared_ptr<UDPProxySession> s = make();
  if (!s) return nullptr;
  created = true;
  udp_conns_.emplace(k, s);
  return s;
}

}  // namespace vendral::gateway
