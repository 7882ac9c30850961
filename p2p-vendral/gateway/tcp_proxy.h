// The TCP side of the LAN gateway: members' TCP connections to LAN hosts end on a user-space
// TCP/IP stack (lwIP) inside the daemon, and each one is bridged to an ordinary TCP
// connection from this node to the LAN host.
//
// Whole IPv4 packets from the mesh go in through HandleIPv4; every packet the stack sends
// (handshake answers, acknowledgements, data from the LAN host, resets) comes out through
// the packet callback, with the LAN host's address as its source.
//
// A new connection is dialled on the LAN before the member's handshake is answered: the
// member's SYN is held while the dial runs (at most 10 s) and then handed to the stack, so
// a refused or unreachable LAN port answers the member with a reset instead of an
// established connection that closes at once.
//
// lwIP keeps one stack per process. Every proxy has its own network interface in it, and its
// listeners and connections are bound to that interface, so several proxies stay apart.
// Every call into the stack holds lwIP's core lock; lwIP's callbacks run under it and
// never block.
//
// No connection owns a thread: the LAN dial and both directions of a bridge are steps run on the
// shared readiness loops when the LAN socket is ready (or the stack has room or data), each a
// bounded amount of non-blocking work under the core lock. Connections are capped per member
// (source address) and in all.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event_loop.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/gateway/flow_limits.h"
#include "p2p-vendral/gateway/packet.h"
#include "p2p-vendral/gateway/packet_queue.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"

struct netif;
struct tcp_pcb;
struct pbuf;
struct ip4_addr;

namespace vendral::gateway {

// lwIP's core lock (one stack per process, one lock for it) as the analysis sees it: what only
// code under the lock may touch is marked GUARDED_BY(lwip_core), and code that expects it held
// REQUIRES(lwip_core). lwIP calls its callbacks with it held; calls through lwIP's function
// pointers are not checked, so the callbacks' REQUIRES states what lwIP promises.
class CAPABILITY("mutex") LwipCoreLock {
 public:
  void Lock() ACQUIRE();
  void Unlock() RELEASE();
};
inline LwipCoreLock lwip_core;

struct TCPProxyOptions {
  base::Duration dial_timeout = std::chrono::seconds(10);
  // How long a dialled request waits for the member to finish its handshake.
  base::Duration handshake_timeout = std::chrono::seconds(20);
  // Connection requests (LAN dial and handshake) in progress at once, in all and of one member;
  // further SYNs are dropped and the member retransmits them.
  size_t max_requests = 1024;
  size_t max_requests_per_member = 128;
  // Connections (requests and bridges) at once, in all and of one member; a SYN beyond either is
  // answered with a reset.
  size_t max_bridges = 4096;
  size_t max_bridges_per_member = 1024;
  size_t inbound_queue = 1024;
  size_t outbound_queue = 256;
  base::Clock* clock = nullptr;  // paces the queue-full warnings; nullptr: the real clock
};

class TCPProxy {
 public:
  // Called on the proxy's write task for every packet the stack sends; the bytes are valid
  // during the call only, and the callee must not wait.
  using PacketCallback = std::function<void(std::span<const uint8_t>)>;

  static base::Result<std::unique_ptr<TCPProxy>> NewTCPProxy(logger::Logger log, PacketCallback on_packet,
                                                             TCPProxyOptions opts = {});
  ~TCPProxy();
  TCPProxy(const TCPProxy&) = delete;
  TCPProxy& operator=(const TCPProxy&) = delete;

  // Queues a copy of one whole IPv4 packet for the stack; never waits (a full queue drops).
  void HandleIPv4(std::span<const uint8_t> pkt);
  // Ends every task: dials in progress are cancelled, open bridges have their sockets shut
  // down. Idempotent.
  void Close();

  // Connection requests in progress and bridges open (for tests and diagnostics).
  size_t InFlight() const;
  size_t Bridges() const;
  // Packets waiting for the stack.
  size_t Queued() const { return inbound_.Len(); }

 private:
  struct Key {
    IPv4 src{};
    uint16_t sport = 0;
    IPv4 dst{};
    uint16_t dport = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Request;
  struct Bridge;

  TCPProxy(logger::Logger log, PacketCallback on_packet, TCPProxyOptions opts);
  base::Status Setup();

  void InjectLoop();
  void WriteLoop();
  void Inject(std::span<const uint8_t> pkt);
  // Hands one packet to the stack as received on this proxy's interface.
  void InjectLocked(std::span<const uint8_t> pkt) REQUIRES(lwip_core);
  bool HasConnectionLocked(const Key& k) const REQUIRES(lwip_core);
  bool EnsureListenerLocked(uint16_t port, std::string* err) REQUIRES(lwip_core);
  // A new connection request: places under the caps, then the LAN dial.
  void StartRequestLocked(const Key& k, std::span<const uint8_t> syn, uint32_t seq) REQUIRES(lwip_core);
  // The dial's outcome (the socket became writable) and the time-outs, on the socket's loop.
  void DialReady(const std::shared_ptr<Request>& req) EXCLUDES(lwip_core);
  void RequestTimedOut(const std::shared_ptr<Request>& req) EXCLUDES(lwip_core);
  // Ends a request that did not become a bridge; a reset answers the member when asked.
  void FailRequestLocked(const std::shared_ptr<Request>& req, const base::Error* why, bool reset)
      REQUIRES(lwip_core);
  // Both directions' non-blocking steps, then what the bridge waits for next.
  void StepBridgeLocked(const std::shared_ptr<Bridge>& b) REQUIRES(lwip_core);
  void CopyVPNToLANLocked(Bridge& b) REQUIRES(lwip_core);
  void CopyLANToVPNLocked(Bridge& b) REQUIRES(lwip_core);
  // Asks the loop for what the bridge waits for now (room on the LAN socket, bytes from it).
  void ArmBridgeLocked(const std::shared_ptr<Bridge>& b) REQUIRES(lwip_core);
  // A step on the loop soon, whatever the LAN socket is ready for.
  void KickBridgeLocked(const std::shared_ptr<Bridge>& b) REQUIRES(lwip_core);
  void EndBridgeLocked(const std::shared_ptr<Bridge>& b) REQUIRES(lwip_core);
  void SendReset(const Key& k, uint32_t syn_seq);
  bool ShouldLogLANDialFailure(const std::string& dest);

  // lwIP callbacks, called with the core lock held.
  static int8_t OnOutput(struct netif* nif, struct pbuf* p, const struct ip4_addr* dst) REQUIRES(lwip_core);
  static int8_t OnNetifInit(struct netif* nif) REQUIRES(lwip_core);
  static int8_t OnAccept(void* arg, struct tcp_pcb* pcb, int8_t err) REQUIRES(lwip_core);
  static int8_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t err) REQUIRES(lwip_core);
  static int8_t OnSent(void* arg, struct tcp_pcb* pcb, uint16_t len) REQUIRES(lwip_core);
  static void OnErr(void* arg, int8_t err) REQUIRES(lwip_core);

  logger::Logger log_;
  PacketCallback on_packet_;
  TCPProxyOptions opts_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  PacketQueue inbound_;
  // A full queue drops nearly every packet of a burst: one line a second for each kind of drop.
  logger::Throttle inboundFullLog_, malformedFullLog_;
  PacketQueue outbound_;

  std::unique_ptr<struct netif> netif_;
  bool netif_added_ GUARDED_BY(lwip_core) = false;
  std::map<uint16_t, struct tcp_pcb*> listeners_ GUARDED_BY(lwip_core);
  std::vector<uint8_t> out_scratch_ GUARDED_BY(lwip_core);

  mutable base::Mutex mu_ ACQUIRED_AFTER(lwip_core);  // taken inside the core lock, never around it
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<Key, std::shared_ptr<Request>, KeyHash> pending_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Bridge>> bridges_ GUARDED_BY(mu_);
  base::SourceSlots request_slots_, conn_slots_;  // by member address
  logger::Throttle refusedLog_;
  Holds holds_;  // carried by the calls armed on the loops and by the time-outs

  base::Mutex dial_log_mu_;
  std::unordered_map<std::string, base::TimePoint> lan_dial_logs_ GUARDED_BY(dial_log_mu_);
  base::TimePoint dial_logs_pruned_ GUARDED_BY(dial_log_mu_){};

  std::atomic<bool> close_started_{false};
  base::TaskGroup tasks_;
};

}  // namespace vendral::gateway
