// The packet path of one node: packets that local applications write to the TUN adapter are
// routed to their peer and handed to the connection manager in runs per peer; packets that
// arrive from peers are offered to the LAN gateway, else written to the adapter: by the thread
// that delivers them when the inbound side is quiet, through a queue and a writer thread
// during a burst.
//
// Buffers come from the node's packet pool and are handed on with their offsets, never
// copied: outbound packets sit at offset 17 of a buffer, inbound ones at offset 16. The loops
// keep their slot arrays, group lists, scratch address and peer-ID strings for their whole
// life, so routing a packet allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "p2p-vendral/gateway/forwarder.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/pkg/buffer/pool.h"
#include "p2p-vendral/routing/router.h"
#include "p2p-vendral/types/types.h"

namespace vendral::core {

// Destination name of a packet for every connected peer.
inline constexpr std::string_view kBroadcastAll = "BROADCAST_ALL";
// A broadcast or multicast packet the configuration does not let through.
extern const base::Error& ErrBroadcastDisabled;  // "broadcast forwarding disabled"

inline constexpr size_t kOutboundOffset = 17;
inline constexpr size_t kInboundOffset = types::kPacketOffset;
inline constexpr size_t kTunWriteQueue = 512;
// An inbound packet that comes at least this long after the one before it, with nothing queued
// for the writer, is written to the adapter by the thread that delivers it.
inline constexpr base::Duration kInlineWriteGap = std::chrono::microseconds(500);
inline constexpr int kDefaultBatchSize = 32;

// Per-peer reconnect back-off: 5 s after the first attempt, doubling up to 60 s.
struct ReconnectState {
  base::TimePoint lastAttempt;
  int attemptCount = 0;
  base::TimePoint since;  // the first attempt since the peer was last reached
  base::TimePoint lastProbe;  // the last liveness probe (none yet: the epoch)
};
base::Duration reconnectWait(int attemptCount);
inline constexpr base::Duration kMaxReconnectWait = std::chrono::seconds(60);
// While packets for a peer keep coming, its reconnects are at most this far apart: after a long
// outage the wait had grown to 60 s, and the link's return went unnoticed for up to that long.
// That holds for kTrafficReconnectWindow from the first failed attempt; a peer not reached for
// longer is most likely gone (it left the network, its machine is off), and a round every 5 s
// on every transport sent it 16-33 packets a second for as long as anything was addressed to
// it. Its rounds then back off to a minute like the periodic ones; a sign of life (it dials in,
// a network change, new addresses of it in the directory) starts them again at once. A round
// costs about a dozen packets (a few SYNs on each tcp and ws port, kcp's handshake): half a
// minute of 5 s rounds ends within the first minute after a gone peer's sessions have failed,
// so the minute after holds one or two rounds.
inline constexpr base::Duration kTrafficReconnectWait = std::chrono::seconds(5);
inline constexpr base::Duration kTrafficReconnectWindow = std::chrono::seconds(30);
// Between the backed-off rounds, while packets still wait for the peer, one liveness probe at
// most this often: a single TCP connect to one of its tcp or ws addresses (a SYN, and a
// retransmission at most, within kLivenessProbeTimeout). An answer is a sign of life and starts
// a full round at once, so the end of an outage longer than the window is noticed within about
// this long instead of at the next round of either end (a minute at most). Twelve probes a
// minute cost at most 24 packets, which keeps the gone peer below 60 a minute.
inline constexpr base::Duration kLivenessProbeInterval = std::chrono::seconds(5);
inline constexpr base::Duration kLivenessProbeTimeout = std::chrono::seconds(1);

class ReconnectBackoff {
 public:
  // Allows and records an attempt, or refuses while the peer's wait, at most `maxWait` (within
  // kTrafficReconnectWindow of the first attempt; after it the wait alone), has not passed.
  bool shouldReconnect(const std::string& peer, base::TimePoint now, base::Duration maxWait = kMaxReconnectWait);
  // Allows and records a liveness probe of a peer whose rounds have backed off (past
  // kTrafficReconnectWindow), kLivenessProbeInterval after its last attempt or probe.
  bool shouldProbe(const std::string& peer, base::TimePoint now);
  void Forget(const std::string& peer);
  void Clear();
  std::optional<ReconnectState> Get(const std::string& peer) const;
  bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, ReconnectState> states_ GUARDED_BY(mu_);
  std::atomic<size_t> size_{0};
};

enum class DestKind { kPeer, kBroadcastAll, kBroadcastDisabled, kTooShort, kIPv6TooShort, kBadVersion, kNoRoute };

// How broadcast and multicast packets are treated: without a configuration they are routed
// like any other packet.
enum class BroadcastMode { kNoConfig, kOff, kOn };

struct PacketPathDeps {
  std::shared_ptr<routing::Router> router;                 // required
  std::shared_ptr<types::ConnectionManager> connMgr;       // required
  std::shared_ptr<buffer::WaitPool> pool;                  // required
  ReconnectBackoff* backoff = nullptr;                     // required
  // True for the adapter network's directed broadcast address (4 bytes); may be unset.
  std::function<bool(std::span<const uint8_t>)> isDirectedBroadcast;
  // Starts a background connect of the peer when it is configured; may be unset.
  std::function<void(const std::string& peer)> reconnect;
  // Starts a background liveness probe of the peer (see kLivenessProbeInterval); may be unset.
  std::function<void(const std::string& peer)> probe;
  base::Clock* clock = nullptr;  // the real clock when unset
  logger::Logger log;
};

class PacketPath {
 public:
  explicit PacketPath(PacketPathDeps deps);
  ~PacketPath();
  PacketPath(const PacketPath&) = delete;
  PacketPath& operator=(const PacketPath&) = delete;

  void SetBroadcastMode(BroadcastMode m) { broadcastMode_.store(m, std::memory_order_relaxed); }
  void SetGateway(std::shared_ptr<gateway::GatewayForwarder> gw) { gateway_.store(std::move(gw)); }
  std::shared_ptr<gateway::GatewayForwarder> Gateway() const { return gateway_.load(); }

  // The destination of the packet buf[off, off+len): the peer's node ID in `peer` (its
  // storage reused), kBroadcastAll, or why there is none.
  DestKind resolveDestPeer(std::span<const uint8_t> buf, size_t off, size_t len, std::array<uint8_t, 16>& scratch,
                           std::string& peer);
  // The error text of a failed resolution (built only for a log line).
  static base::Error resolveError(DestKind k, std::span<const uint8_t> pkt, std::span<const uint8_t, 16> scratch);

  // Routes slots 0..n-1 (packet i is sizes[i] bytes at offset 17) in runs per destination and
  // gives every slot's buffer back to the pool, slots n.. included.
  void routeBatch(std::span<types::PacketBuffer> slots, std::span<const size_t> sizes, int n);
  // Single mode: sends one packet; the buffer stays the caller's.
  void handleOutboundPacketZeroCopy(std::span<const uint8_t> buf, size_t off, size_t len,
                                    std::array<uint8_t, 16>& scratch);

  // The inbound callback: never waits. True when the buffer was taken over. While the write loop
  // runs, a packet after a quiet spell (kInlineWriteGap) with nothing queued is written to the
  // adapter right here; otherwise it is queued for the write loop. Several stream readers may
  // call this at once: each write to the adapter is one whole packet.
  bool handleInboundPacketZeroCopy(types::PacketBuffer buf);
  // The same after checking that the packet's source address routes to `peer`, the member whose
  // session carried it: a member may send only from the addresses routed to it. A packet that
  // fails the check is counted (SourceRejected) and refused.
  bool handleInboundFromPeer(const std::string& peer, types::PacketBuffer buf);
  // Inbound packets refused since the start because their source was not routed to the sender.
  uint64_t SourceRejected() const { return sourceRejected_.load(std::memory_order_relaxed); }
  // Inbound packets dropped since the start because the adapter's write queue was full; every
  // one is counted, though the log says so at most once a second.
  uint64_t QueueFullDropped() const { return queueFullDropped_.load(std::memory_order_relaxed); }

  // Loops, run by the controller's tasks until `ctx` ends. The read loop returns the error
  // that ended it (none when `ctx` ended).
  base::Status packetReadLoop(const base::Context& ctx, types::TUNManager& tun, const std::function<bool()>& running);
  void packetWriteLoop(const base::Context& ctx, types::TUNManager& tun);
  void inboundDiagnosticsLoop(const base::Context& ctx);

  // Sends one group; exposed for the benchmark.
  void sendGroup(const std::string& dest);

  base::Chan<types::PacketBuffer>& tunWriteCh() { return tunWriteCh_; }
  // Packets queued for the write loop and not yet written.
  size_t QueuedForWriter() const { return queued_.load(std::memory_order_acquire); }
  void drainWriteQueue();
  void setContext(const base::Context& ctx) { ctx_ = ctx; }

  struct Counters {
    uint64_t inboundPackets, inboundBytes, gatewayMatched, gatewayUnmatched, inboundHandlerMax, gatewayInterceptMax;
  };
  // Takes the counters and resets them (the diagnostics tick).
  Counters SwapCounters();

 private:
  bool isBroadcast4(std::span<const uint8_t, 4> dst) const;
  bool admitInbound(const std::string* peer, types::PacketBuffer buf);
  bool sourceRoutesTo(const std::string& peer, std::span<const uint8_t> pkt) const;
  base::Status packetReadLoopBatch(const base::Context& ctx, types::TUNBatchIO& io,
                                   const std::function<bool()>& running);
  base::Status packetReadLoopSingle(const base::Context& ctx, types::TUNManager& tun,
                                    const std::function<bool()>& running);
  void packetWriteLoopBatch(const base::Context& ctx, types::TUNBatchIO& io);
  void packetWriteLoopSingle(const base::Context& ctx, types::TUNManager& tun);
  // Writes one inbound packet (at offset 16 of `b`), logging a failure or a slow write.
  bool writeSingle(types::TUNManager& tun, const types::PacketBuffer& b);
  // Writes the packet on the calling thread when the path has been quiet and nothing is queued:
  // true when written (the buffer is back in the pool), false when the write failed (the caller
  // keeps it), nothing when the packet is for the queue.
  std::optional<bool> tryInlineWrite(types::PacketBuffer buf, base::TimePoint now);
  void writtenFromQueue(size_t n) { queued_.fetch_sub(n, std::memory_order_release); }
  // Decides whether a failed read ends the loop; waits before a retry.
  bool readErrorIsFatal(const base::Context& ctx, const base::Error& err, int& consecutive);
  void logResolveFailure(DestKind k, std::span<const uint8_t> pkt, const std::array<uint8_t, 16>& scratch);
  void sendFailed(const std::string& peer, size_t count, const base::Error& err);
  // A reconnect of `peer` was refused by its back-off: a probe instead, when one is due.
  void probeIfDue(const std::string& peer);

  PacketPathDeps deps_;
  base::Clock& clock_;
  logger::Logger& log_;
  base::Context ctx_;
  std::atomic<BroadcastMode> broadcastMode_{BroadcastMode::kNoConfig};
  std::atomic<std::shared_ptr<gateway::GatewayForwarder>> gateway_;
  base::Chan<types::PacketBuffer> tunWriteCh_{kTunWriteQueue};
  // Packets handed to the queue and not yet written or dropped: a packet may be written inline
  // only when this is 0, so that it never overtakes a packet of the same stream.
  std::atomic<size_t> queued_{0};
  // The adapter of the running write loop, for inline writes; null while no loop runs.
  std::atomic<types::TUNManager*> inlineTun_{nullptr};
  // When the last inbound packet came (nanoseconds of the path's clock).
  std::atomic<int64_t> lastInbound_{0};

  // The group being built by the read loop (one read loop per path).
  std::vector<std::span<const uint8_t>> groupBufs_;
  std::vector<size_t> groupOffsets_;
  std::vector<size_t> groupLengths_;
  std::array<uint8_t, 16> scratch_{};
  std::string destA_, destB_;
  std::vector<std::string> broadcastPeers_;

  std::atomic<uint64_t> inboundPackets_{0}, inboundBytes_{0}, gatewayMatched_{0}, gatewayUnmatched_{0};
  std::atomic<uint64_t> inboundHandlerMax_{0}, gatewayInterceptMax_{0};
  std::atomic<uint64_t> sourceRejected_{0};
  std::atomic<uint64_t> queueFullDropped_{0};
  logger::Throttle queueFullLog_{clock_};
};

}  // namespace vendral::core
