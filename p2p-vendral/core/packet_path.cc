/*
 * Moves packets between the local TUN adapter and the peers, in both directions. Outbound, a read
 * loop fills pool buffers from the adapter, looks up the destination peer of each packet and hands
 * runs for the same peer to the connection manager; failed sends go through a per-peer backoff
 * that decides between reconnecting, probing and staying quiet. Inbound, a stream reader's packet
 * passes a source check and an optional gateway, then is written to the adapter at once or queued
 * for the write loop. Buffers belong to a shared pool, and an inbound handler's result tells the
 * caller whether it still has to return the buffer.
 */
#include "p2p-vendral/core/packet_path.h"

#include <cerrno>

#include <algorithm>

#include "base/ip.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"
#include "p2p-vendral/core/summary.h"

namespace vendral::core {

const base::Error& ErrBroadcastDisabled = base::Sentinel("broadcast forwarding disabled");

namespace {

// A write that takes this long or longer is logged as slow, in the batch loop and in writeSingle
// alike.
constexpr base::Duration kSlowWrite = std::chrono::milliseconds(100);
// The diagnostics line prints the raw packet count as inbound_pps, which is a true rate only while
// this tick is one second.
constexpr base::Duration kDiagnosticsTick = std::chrono::seconds(1);
constexpr base::Duration kDiagnosticsSlow = std::chrono::milliseconds(50);
constexpr int kSendFailureSamples = 5;
constexpr int kWriteSamples = 3;
// A read that keeps failing this many times in a row is treated as a lost adapter.
constexpr int kMaxTransientReadErrors = 8;

// A failed exchange reloads cur, so the loop ends either when v is stored or when another thread
// has already stored something at least as large. Spurious failures just go round again.
void raiseMax(std::atomic<uint64_t>& slot, uint64_t v) {
  uint64_t cur = slot.load(std::memory_order_relaxed);
  while (cur < v && !slot.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// A negative duration becomes 0; cast directly it would wrap to a huge value and stick as the
// maximum until the next swap.
uint64_t nanos(base::Duration d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

// The source address is at bytes 12 to 15 in an IPv4 header and 8 to 23 in an IPv6 one. A short
// packet or another version gives an empty address, which sourceRoutesTo refuses.
base::IP srcAddress(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 20 && pkt[0] >> 4 == 4) return base::IP::FromBytes(pkt.subspan(12, 4));
  if (pkt.size() >= 40 && pkt[0] >> 4 == 6) return base::IP::FromBytes(pkt.subspan(8, 16));
  return {};
}

}  // namespace

// Doubles from 5 s and stops at 60 s: attempts 1, 2, 3 and 4 give 5, 10, 20 and 40 s, and the
// fifth would be 80 s and is cut to 60. The clamp keeps the shift in range for zero, negative or
// very large counts.
base::Duration reconnectWait(int attemptCount) {
  const int n = std::clamp(attemptCount, 1, 10);
  const base::Duration wait = std::chrono::seconds(5) * (int64_t{1} << (n - 1));
  return std::min<base::Duration>(wait, std::chrono::seconds(60));
}

// The first failure for a peer is allowed at once and opens its record; later ones must wait out
// the backoff. A true result has already been counted as an attempt, so call this once per failure
// and act on the answer.
bool ReconnectBackoff::shouldReconnect(const std::string& peer, base::TimePoint now, base::Duration maxWait) {
  base::MutexLock lk(mu_);
  auto it = states_.find(peer);
  if (it == states_.end()) {
    states_.emplace(peer, ReconnectState{now, 1, now, {}});
    size_.store(states_.size(), std::memory_order_release);
    return true;
  }
  auto& st = it->second;
  // While the record is younger than kTrafficReconnectWindow the caller's maxWait caps the wait;
  // after that kMaxReconnectWait does. With attemptCount 3 the wait is the smaller of 20 s and
  // that cap.
  const base::Duration cap = now - st.since < kTrafficReconnectWindow ? maxWait : kMaxReconnectWait;
  // A refusal leaves lastAttempt alone, so steady traffic to a dead peer cannot keep pushing the
  // next attempt further away.
  if (now - st.lastAttempt < std::min(reconnectWait(st.attemptCount), cap)) return false;
  st.lastAttempt = now;
  ++st.attemptCount;
  return true;
}

// Probes start only once a peer has been failing for the whole traffic window. A peer without a
// record has no failure pending and gets none. A probe does not raise attemptCount, so it does not
// lengthen the reconnect wait.
bool ReconnectBackoff::shouldProbe(const std::string& peer, base::TimePoint now) {
  base::MutexLock lk(mu_);
  auto it = states_.find(peer);
  if (it == states_.end()) return false;
  auto& st = it->second;
  if (now - st.since < kTrafficReconnectWindow) return false;
  // Measured from the later of the last attempt and the last probe, so a probe does not follow
  // right behind a reconnect.
  if (now - std::max(st.lastAttempt, st.lastProbe) < kLivenessProbeInterval) return false;
  st.lastProbe = now;
  return true;
}

void ReconnectBackoff::Forget(const std::string& peer) {
  base::MutexLock lk(mu_);
  states_.erase(peer);
  // Stored while the lock is still held, so that size_ cannot end up behind a newer change to the
  // map.
  size_.store(states_.size(), std::memory_order_release);
}

void ReconnectBackoff::Clear() {
  base::MutexLock lk(mu_);
  states_.clear();
  size_.store(0, std::memory_order_release);
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<ReconnectState> ReconnectBackoff::Get(const std::string& peer) const {
  base::MutexLock lk(mu_);
  auto it = states_.find(peer);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// The clock and logger are taken from deps_, because the parameter has been moved from by then.
// The group vectors are reserved here so that batches up to the default size need no allocation on
// the packet path.
PacketPath::PacketPath(PacketPathDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : base::Clock::Real()), log_(deps_.log) {
  groupBufs_.reserve(kDefaultBatchSize);
  groupOffsets_.reserve(kDefaultBatchSize);
  groupLengths_.reserve(kDefaultBatchSize);
  scratch_[10] = scratch_[11] = 0xff;
}

// Packets still queued are not written; their buffers go back, so the pool must still be usable
// here.
PacketPath::~PacketPath() { drainWriteQueue(); }

bool PacketPath::isBroadcast4(std::span<const uint8_t, 4> d) const {
  if (d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255) return true;
  if (d[0] >= 224 && d[0] <= 239) return true;
  return deps_.isDirectedBroadcast && deps_.isDirectedBroadcast(d);
}

// Finds where the packet at buf[off, off+len) should go and puts the peer, or kBroadcastAll, in
// `peer`; use `peer` only when the result is kPeer or kBroadcastAll. For IPv4, scratch is left
// holding the destination, which resolveError reads later.
DestKind PacketPath::resolveDestPeer(std::span<const uint8_t> buf, size_t off, size_t len,
                                     std::array<uint8_t, 16>& scratch, std::string& peer) {
  // off is compared with the size first, because the subtraction after it would wrap if off were
  // larger.
  if (len < 20 || off > buf.size() || buf.size() - off < len) return DestKind::kTooShort;
  auto pkt = buf.subspan(off, len);
  const int version = pkt[0] >> 4;
  base::IP dst;
  bool broadcast = false;
  if (version == 4) {
    std::fill_n(scratch.begin(), 10, uint8_t{0});
    scratch[10] = scratch[11] = 0xff;
    std::copy_n(pkt.begin() + 16, 4, scratch.begin() + 12);
    broadcast = isBroadcast4(std::span<const uint8_t, 4>(scratch.data() + 12, 4));
    dst = base::IP::FromBytes(scratch);
  } else if (version == 6) {
    if (len < 40) return DestKind::kIPv6TooShort;
    // An IPv6 destination starting with ff is multicast and is handled like a broadcast.
    broadcast = pkt[24] == 0xff;
    dst = base::IP::FromBytes(pkt.subspan(24, 16));
  } else {
    return DestKind::kBadVersion;
  }
  if (broadcast) {
    switch (broadcastMode_.load(std::memory_order_relaxed)) {
      case BroadcastMode::kOn:
        peer.assign(kBroadcastAll);
        return DestKind::kBroadcastAll;
      case BroadcastMode::kOff:
        return DestKind::kBroadcastDisabled;
      // Without a broadcast setting the packet falls through to the normal route lookup, so a
      // route covering the address can still carry it.
      case BroadcastMode::kNoConfig:
        break;
    }
  }
  return deps_.router->FindRouteInto(dst, peer) ? DestKind::kPeer : DestKind::kNoRoute;
}

base::Error PacketPath::resolveError(DestKind k, std::span<const uint8_t> pkt, std::span<const uint8_t, 16> scratch) {
  switch (k) {
    case DestKind::kTooShort: return base::Error("packet too short");
    case DestKind::kIPv6TooShort: return base::Error("ipv6 packet too short");
    case DestKind::kBadVersion: return base::Errorf("unsupported protocol version: {}", pkt.empty() ? 0 : pkt[0] >> 4);
    case DestKind::kBroadcastDisabled: return ErrBroadcastDisabled;
    case DestKind::kNoRoute: {
      base::IP dst = (!pkt.empty() && pkt[0] >> 4 == 6 && pkt.size() >= 40) ? base::IP::FromBytes(pkt.subspan(24, 16))
                                                                              : base::IP::FromBytes(scratch).Unmap();
      return base::Errorf("no route found for {}", dst.String());
    }
    default: return base::Error("unknown destination");
  }
}

void PacketPath::logResolveFailure(DestKind k, std::span<const uint8_t> pkt, const std::array<uint8_t, 16>& scratch) {
  // Packets dropped because broadcasting is off are expected and stay silent. The level is tested
  // before the summary and the error text are built.
  if (k == DestKind::kBroadcastDisabled || !log_.Enabled(logger::Level::Debug)) return;
  log_.Debugf("Outbound TUN packet route lookup failed: packet={{{}}}, error={}",
              summarizePacket(pkt, 0, static_cast<long>(pkt.size())), resolveError(k, pkt, scratch));
}

// Takes over all slots and returns each one to the pool, including those past n that the read did
// not fill. Neighbours with the same destination are sent together and order is kept: packets for
// A, A, B, an empty slot and A make three sends, of two, one and one packets. n must not exceed
// the number of slots.
void PacketPath::routeBatch(std::span<types::PacketBuffer> slots, std::span<const size_t> sizes, int n) {
  auto& pool = *deps_.pool;
  const size_t count = static_cast<size_t>(std::max(n, 0));
  for (size_t i = count; i < slots.size(); ++i) pool.Put(slots[i]);

  auto spanOf = [&](size_t i) { return std::span<const uint8_t>(slots[i].data, slots[i].len); };
  size_t i = 0;
  while (i < count) {
    if (sizes[i] == 0) {
      pool.Put(slots[i++]);
      continue;
    }
    const auto k = resolveDestPeer(spanOf(i), kOutboundOffset, sizes[i], scratch_, destA_);
    if (k != DestKind::kPeer && k != DestKind::kBroadcastAll) {
      if (k != DestKind::kBroadcastDisabled && log_.Enabled(logger::Level::Debug)) {
        auto whole = spanOf(i);
        // The reported size may reach past the buffer, which is one way to get kTooShort, so the
        // logged part is cut to what is there.
        auto pkt = whole.subspan(kOutboundOffset, std::min(sizes[i], whole.size() - kOutboundOffset));
        logResolveFailure(k, pkt, scratch_);
      }
      pool.Put(slots[i++]);
      continue;
    }
    groupBufs_.clear();
    groupOffsets_.clear();
    groupLengths_.clear();
    size_t j = i;
    do {
      groupBufs_.push_back(spanOf(j));
      groupOffsets_.push_back(kOutboundOffset);
      groupLengths_.push_back(sizes[j]);
      ++j;
    } while (j < count && sizes[j] != 0 &&
             [&] {
               // Looks ahead into destB_ so that destA_ keeps the group's peer. The packet that
               // ends the run is resolved again when the outer loop reaches it, which also refills
               // scratch_ for its own log line.
               const auto k2 = resolveDestPeer(spanOf(j), kOutboundOffset, sizes[j], scratch_, destB_);
               return (k2 == DestKind::kPeer || k2 == DestKind::kBroadcastAll) && destB_ == destA_;
             }());
    sendGroup(destA_);
    // Only now, since groupBufs_ holds views into these buffers while the group is being sent.
    for (size_t g = i; g < j; ++g) pool.Put(slots[g]);
    i = j;
  }
}

void PacketPath::sendGroup(const std::string& dest) {
  auto& cm = *deps_.connMgr;
  if (dest == kBroadcastAll) {
    // A peer that fails during a broadcast is only logged. It neither stops the others nor touches
    // the backoff.
    for (const auto& peer : cm.ListConnections()) {
      auto st = cm.SendBatch(peer, groupBufs_, groupOffsets_, groupLengths_);
      if (!st) log_.Debugf("Error broadcasting batch to peer: peer_id={}, error={}", peer, st.error());
    }
    return;
  }
  auto st = cm.SendBatch(dest, groupBufs_, groupOffsets_, groupLengths_);
  if (st) {
    // One successful send ends the backoff, so the next failure may reconnect at once. The Empty
    // test skips Forget and its lock when no peer is failing.
    if (!deps_.backoff->Empty()) deps_.backoff->Forget(dest);
    return;
  }
  sendFailed(dest, groupBufs_.size(), st.error());
}

// Reads the group vectors for its samples, so it must be called before they are refilled.
void PacketPath::sendFailed(const std::string& peer, size_t count, const base::Error& err) {
  const bool allowed = deps_.backoff->shouldReconnect(peer, clock_.Now(), kTrafficReconnectWait);
  if (log_.Enabled(logger::Level::Debug)) {
    const auto samples = summarizePacketBatch(groupBufs_, groupOffsets_, groupLengths_, kSendFailureSamples);
    if (allowed) {
      log_.Debugf("Error sending batch to peer (triggering reconnect): peer_id={}, count={}, samples=[{}], error={}",
                  peer, count, samples, err);
    } else {
      log_.Debugf("Error sending batch to peer (reconnect suppressed): peer_id={}, count={}, samples=[{}], error={}",
                  peer, count, samples, err);
    }
  }
  if (allowed && deps_.reconnect) deps_.reconnect(peer);
  // A peer held back by the backoff may still be due a probe, which is how it gets checked between
  // reconnects.
  if (!allowed) probeIfDue(peer);
}

void PacketPath::probeIfDue(const std::string& peer) {
  // The callback is tested first, because shouldProbe records the probe as done when it says yes.
  if (deps_.probe && deps_.backoff->shouldProbe(peer, clock_.Now())) deps_.probe(peer);
}

// The single-packet counterpart of routeBatch. It does not return the buffer, which stays with the
// caller. It stores the peer in the member destA_, so calls must not overlap with each other or
// with routeBatch.
void PacketPath::handleOutboundPacketZeroCopy(std::span<const uint8_t> buf, size_t off, size_t len,
                                              std::array<uint8_t, 16>& scratch) {
  auto& cm = *deps_.connMgr;
  const auto k = resolveDestPeer(buf, off, len, scratch, destA_);
  if (k == DestKind::kBroadcastAll) {
    for (const auto& peer : cm.ListConnections()) {
      auto st = cm.SendZeroCopy(peer, buf, off, len);
      if (!st) log_.Debugf("Error broadcasting packet to peer: peer_id={}, error={}", peer, st.error());
    }
    return;
  }
  if (k != DestKind::kPeer) {
    if (off <= buf.size()) logResolveFailure(k, buf.subspan(off, std::min(len, buf.size() - off)), scratch);
    return;
  }
  auto st = cm.SendZeroCopy(destA_, buf, off, len);
  if (st) {
    if (!deps_.backoff->Empty()) deps_.backoff->Forget(destA_);
    return;
  }
  log_.Debugf("Error sending packet to peer: peer_id={}, error={}", destA_, st.error());
  if (deps_.backoff->shouldReconnect(destA_, clock_.Now(), kTrafficReconnectWait)) {
    log_.Infof("Attempting to reconnect to peer: peer_id={}", destA_);
    if (deps_.reconnect) deps_.reconnect(destA_);
  } else {
    probeIfDue(destA_);
  }
}

// No peer is named here, so the source check is skipped.
bool PacketPath::handleInboundPacketZeroCopy(types::PacketBuffer buf) { return admitInbound(nullptr, buf); }

bool PacketPath::handleInboundFromPeer(const std::string& peer, types::PacketBuffer buf) {
  return admitInbound(&peer, buf);
}

bool PacketPath::sourceRoutesTo(const std::string& peer, std::span<const uint8_t> pkt) const {
  // One string per stream reader thread: the lookup reuses its storage instead of allocating.
  thread_local std::string owner;
  const base::IP src = srcAddress(pkt);
  return src.Valid() && deps_.router->FindRouteInto(src, owner) && owner == peer;
}

// True means the buffer has been taken and will reach the pool from here or from the writer; false
// means the caller still owns it and must return it. Packets are counted before any check, so the
// totals include dropped ones, and the bytes include the kInboundOffset space in front of the
// packet.
bool PacketPath::admitInbound(const std::string* peer, types::PacketBuffer buf) {
  const auto start = clock_.Now();
  inboundPackets_.fetch_add(1, std::memory_order_relaxed);
  inboundBytes_.fetch_add(buf.len, std::memory_order_relaxed);
  // Each return below goes through this, so the handler's maximum also covers dropped packets.
  auto finish = [&](bool taken) {
    raiseMax(inboundHandlerMax_, nanos(clock_.Now() - start));
    return taken;
  };
  // Nothing to write: the stream reader returns the buffer.
  if (buf.data == nullptr || buf.len <= kInboundOffset) return finish(false);
  const auto pkt = std::span<const uint8_t>(buf.data + kInboundOffset, buf.len - kInboundOffset);

  // A member may send only from the addresses routed to it; otherwise it could speak with
  // another member's virtual address. The stream reader logs the drop and returns the buffer.
  if (peer != nullptr && !sourceRoutesTo(*peer, pkt)) {
    sourceRejected_.fetch_add(1, std::memory_order_relaxed);
    if (log_.Enabled(logger::Level::Debug)) {
      log_.Debugf("Inbound packet dropped: source address not routed to the sending peer: peer_id={}, packet={{{}}}",
                  *peer, summarizePacket(pkt, 0, static_cast<long>(pkt.size())));
    }
    return finish(false);
  }

  if (auto gw = gateway_.load(std::memory_order_acquire)) {
    const auto t0 = clock_.Now();
    // A match means the gateway has dealt with the packet, so it never reaches the adapter and its
    // buffer is returned here.
    const bool matched = gw->Intercept(buf.Span(), kInboundOffset, buf.len - kInboundOffset);
    raiseMax(gatewayInterceptMax_, nanos(clock_.Now() - t0));
    if (matched) {
      gatewayMatched_.fetch_add(1, std::memory_order_relaxed);
      deps_.pool->Put(buf);
      return finish(true);
    }
    gatewayUnmatched_.fetch_add(1, std::memory_order_relaxed);
  }
  if (ctx_.Done()) return finish(false);
  if (auto written = tryInlineWrite(buf, start)) return finish(*written);
  // Counted before the send, because the writer could otherwise take and finish the packet before
  // it was counted. A refused send takes the count back.
  queued_.fetch_add(1, std::memory_order_relaxed);
  if (tunWriteCh_.TrySend(buf) == base::ChanStatus::kOk) return finish(true);
  queued_.fetch_sub(1, std::memory_order_relaxed);
  queueFullDropped_.fetch_add(1, std::memory_order_relaxed);
  // Under overload this happens for nearly every packet: a line per drop would flood the log.
  if (const uint64_t drops = queueFullLog_.Note()) {
    log_.Warnf("Inbound data packet dropped before TUN: packet={{{}}}, queue={}/{}, drops={}",
               summarizePacket(buf.Span(), static_cast<long>(kInboundOffset),
                               static_cast<long>(buf.len) - static_cast<long>(kInboundOffset)),
               tunWriteCh_.Len(), tunWriteCh_.Cap(), drops);
  }
  return finish(false);
}

// No value means no write was tried and the packet should be queued. True means written and the
// buffer returned; false means the write failed and the buffer is still the caller's. The buffer
// must be longer than kInboundOffset, which admitInbound has checked.
std::optional<bool> PacketPath::tryInlineWrite(types::PacketBuffer buf, base::TimePoint now) {
  // A hand-off to the writer thread costs a thread wake-up, a good part of a round trip through
  // the tunnel; writing here saves it. During a burst the writer takes the packets instead, so
  // that the kernel's work inside the adapter write (it runs the receiving socket's stack) goes
  // on beside the stream reader: done here it made the reader the bottleneck of a bulk transfer.
  const int64_t t = now.time_since_epoch().count();
  // The time is replaced even when the packet goes to the queue, so a steady stream keeps using
  // the writer until there is a pause of at least kInlineWriteGap.
  const int64_t last = lastInbound_.exchange(t, std::memory_order_relaxed);
  if (t - last < std::chrono::nanoseconds(kInlineWriteGap).count()) return std::nullopt;
  // Nothing of this caller's may still wait in the queue, or this packet would overtake it.
  if (queued_.load(std::memory_order_acquire) != 0) return std::nullopt;
  // Set only while packetWriteLoop is running; before and after that packets take the queue.
  auto* tun = inlineTun_.load(std::memory_order_acquire);
  if (tun == nullptr) return std::nullopt;
  if (!writeSingle(*tun, buf)) return false;
  deps_.pool->Put(buf);
  return true;
}

// Runs until the context ends or the adapter is lost. Ok means an orderly stop, an error that
// reading cannot go on.
base::Status PacketPath::packetReadLoop(const base::Context& ctx, types::TUNManager& tun,
                                        const std::function<bool()>& running) {
  if (auto* io = dynamic_cast<types::TUNBatchIO*>(&tun)) {
    log_.Info("Starting packet read loop with batch mode");
    return packetReadLoopBatch(ctx, *io, running);
  }
  log_.Info("Starting packet read loop with single mode");
  return packetReadLoopSingle(ctx, tun, running);
}

bool PacketPath::readErrorIsFatal(const base::Context& ctx, const base::Error& err, int& consecutive) {
  // A closed descriptor or a device that is gone does not come back by retrying.
  const int e = err.Errno();
  if (ctx.Done() || err.Is(base::ErrClosed) || e == EBADFD || e == EBADF || e == ENODEV || e == ENXIO) return true;
  if (++consecutive > kMaxTransientReadErrors) return true;
  // Waits 10, 20, 40, 80, 160, 320 and 640 ms, then 1 s for the eighth failure; the ninth in a row
  // is fatal. The callers reset the count after a good read.
  const base::Duration wait = std::min<base::Duration>(std::chrono::milliseconds(10) * (1 << (consecutive - 1)),
                                                       std::chrono::seconds(1));
  log_.Warnf("Transient TUN read error, retrying: attempt={}/{}, retry_in={}, error={}", consecutive,
             kMaxTransientReadErrors, base::DurationText(wait), err);
  // A sleep cut short by the context also ends the loop; the caller then sees ctx.Done() and
  // returns Ok.
  return !clock_.Sleep(ctx, wait);
}

base::Status PacketPath::packetReadLoopBatch(const base::Context& ctx, types::TUNBatchIO& io,
                                             const std::function<bool()>& running) {
  int bs = io.BatchSize();
  if (bs > 0) {
    log_.Infof("Using batch size from device: {}", bs);
  } else {
    bs = kDefaultBatchSize;
    log_.Warnf("Failed to get batch size from device, using default: {}", bs);
  }
  std::vector<types::PacketBuffer> slots(static_cast<size_t>(bs));
  std::vector<size_t> sizes(static_cast<size_t>(bs));
  std::vector<std::span<uint8_t>> spans(static_cast<size_t>(bs));
  groupBufs_.reserve(slots.size());
  groupOffsets_.reserve(slots.size());
  groupLengths_.reserve(slots.size());
  int consecutive = 0;
  while (!ctx.Done()) {
    // New buffers are needed each round, because routeBatch has given the previous ones back.
    for (size_t i = 0; i < slots.size(); ++i) {
      auto b = deps_.pool->Get(ctx);
      if (!b) {
        // Slots from i on still hold buffers of the last round, already returned, so only those
        // fetched in this round go back.
        for (size_t k = 0; k < i; ++k) deps_.pool->Put(slots[k]);
        return base::Ok();
      }
      slots[i] = *b;
      spans[i] = std::span<uint8_t>(b->data, b->len);
    }
    auto r = io.BatchRead(spans, sizes, kOutboundOffset);
    if (!r) {
      for (auto& s : slots) deps_.pool->Put(s);
      if (!readErrorIsFatal(ctx, r.error(), consecutive)) continue;
      // A read error during shutdown is the usual result of closing the adapter and is not
      // reported as a failure.
      if (ctx.Done() || !running()) return base::Ok();
      log_.Errorf("Error batch reading from TUN: error={}", r.error());
      return base::Fail(r.error());
    }
    consecutive = 0;
    // The cap keeps routeBatch inside slots and sizes.
    routeBatch(slots, sizes, std::min(*r, bs));
  }
  return base::Ok();
}

base::Status PacketPath::packetReadLoopSingle(const base::Context& ctx, types::TUNManager& tun,
                                              const std::function<bool()>& running) {
  std::array<uint8_t, 16> scratch{};
  int consecutive = 0;
  while (!ctx.Done()) {
    auto b = deps_.pool->Get(ctx);
    if (!b) return base::Ok();
    std::span<uint8_t> whole(b->data, b->len);
    auto r = tun.Read(whole.subspan(kOutboundOffset));
    if (!r) {
      deps_.pool->Put(*b);
      if (!readErrorIsFatal(ctx, r.error(), consecutive)) continue;
      if (ctx.Done() || !running()) return base::Ok();
      log_.Errorf("Error reading from TUN: error={}", r.error());
      return base::Fail(r.error());
    }
    consecutive = 0;
    // A read of 0 bytes needs no special case: resolveDestPeer rejects it as too short. The buffer
    // can go back afterwards, whatever the outcome.
    handleOutboundPacketZeroCopy(whole, kOutboundOffset, *r, scratch);
    deps_.pool->Put(*b);
  }
  return base::Ok();
}

// Publishes the adapter for inline writes for as long as the loop runs, so tun must outlive this
// call. It is withdrawn before the queue is drained, and packets left in the queue are dropped.
void PacketPath::packetWriteLoop(const base::Context& ctx, types::TUNManager& tun) {
  inlineTun_.store(&tun, std::memory_order_release);
  if (auto* io = dynamic_cast<types::TUNBatchIO*>(&tun)) {
    log_.Info("Starting packet write loop with batch mode");
    packetWriteLoopBatch(ctx, *io);
  } else {
    log_.Info("Starting packet write loop with single mode");
    packetWriteLoopSingle(ctx, tun);
  }
  inlineTun_.store(nullptr, std::memory_order_release);
  drainWriteQueue();
}

void PacketPath::packetWriteLoopBatch(const base::Context& ctx, types::TUNBatchIO& io) {
  int bs = io.BatchSize();
  if (bs < 1) bs = kDefaultBatchSize;
  std::vector<types::PacketBuffer> batch;
  std::vector<std::span<const uint8_t>> spans;
  batch.reserve(static_cast<size_t>(bs));
  spans.reserve(static_cast<size_t>(bs));
  for (;;) {
    std::optional<types::PacketBuffer> b;
    if (tunWriteCh_.RecvCtx(ctx, b) != base::ChanStatus::kOk) return;
    batch.push_back(*b);
    // Waits only for the first packet, then adds what is already queued up to the batch size. With
    // three packets waiting, a batch of three is written straight away.
    tunWriteCh_.TryRecvMany(batch, static_cast<size_t>(bs) - 1);
    for (const auto& p : batch) spans.emplace_back(p.data, p.len);
    const auto t0 = clock_.Now();
    auto r = io.BatchWrite(spans, kInboundOffset);
    const auto elapsed = clock_.Now() - t0;
    // A failed batch is logged and dropped, not retried, and the loop carries on.
    if (!r) {
      log_.Warnf("Error batch writing to TUN: elapsed={}, count={}, samples=[{}], error={}",
                 base::DurationText(elapsed), batch.size(), summarizeTunPacketBatch(spans, kWriteSamples), r.error());
    } else if (elapsed >= kSlowWrite) {
      log_.Warnf("Slow batch write to TUN: elapsed={}, count={}, queue={}/{}, samples=[{}]", base::DurationText(elapsed),
                 batch.size(), tunWriteCh_.Len(), tunWriteCh_.Cap(), summarizeTunPacketBatch(spans, kWriteSamples));
    }
    // After the log lines above, whose samples read the packets through spans.
    deps_.pool->PutMany(batch);
    writtenFromQueue(batch.size());
    batch.clear();
    spans.clear();
  }
}

void PacketPath::packetWriteLoopSingle(const base::Context& ctx, types::TUNManager& tun) {
  for (;;) {
    std::optional<types::PacketBuffer> b;
    if (tunWriteCh_.RecvCtx(ctx, b) != base::ChanStatus::kOk) return;
    // writeSingle skips kInboundOffset bytes and subtracts it from the length, so shorter buffers
    // must be stopped here.
    if (b->len <= kInboundOffset) {
      log_.Warnf("Skipping invalid TUN packet with insufficient length: len={}", b->len);
      deps_.pool->Put(*b);
      writtenFromQueue(1);
      continue;
    }
    (void)writeSingle(tun, *b);
    deps_.pool->Put(*b);
    writtenFromQueue(1);
  }
}

// Shared by the inline path and the single write loop. It never returns the buffer to the pool;
// that is left to the caller, on success and on failure.
bool PacketPath::writeSingle(types::TUNManager& tun, const types::PacketBuffer& b) {
  const auto t0 = clock_.Now();
  auto r = tun.Write(b.Span().subspan(kInboundOffset));
  const auto elapsed = clock_.Now() - t0;
  // A lambda, so the summary is built only when a line is logged.
  const auto summary = [&] {
    return summarizePacket(b.Span(), static_cast<long>(kInboundOffset), static_cast<long>(b.len - kInboundOffset));
  };
  if (!r) {
    log_.Warnf("Error writing to TUN: packet={{{}}}, error={}", summary(), r.error());
    return false;
  }
  if (elapsed >= kSlowWrite) {
    log_.Warnf("Slow single packet write to TUN: elapsed={}, queue={}/{}, packet={{{}}}", base::DurationText(elapsed),
               tunWriteCh_.Len(), tunWriteCh_.Cap(), summary());
  }
  return true;
}

void PacketPath::drainWriteQueue() {
  for (;;) {
    std::optional<types::PacketBuffer> b;
    if (tunWriteCh_.TryRecv(b) != base::ChanStatus::kOk) return;
    deps_.pool->Put(*b);
    // Dropped packets are reported just like written ones, since each was counted when it was
    // queued.
    writtenFromQueue(1);
  }
}

// Each counter is read and reset in one step, so no increment is lost, but the six are not one
// snapshot: a packet being handled may show its count in one interval and its time in the next.
// The order must match the fields of Counters.
PacketPath::Counters PacketPath::SwapCounters() {
  return Counters{inboundPackets_.exchange(0),   inboundBytes_.exchange(0),      gatewayMatched_.exchange(0),
                  gatewayUnmatched_.exchange(0), inboundHandlerMax_.exchange(0), gatewayInterceptMax_.exchange(0)};
}

void PacketPath::inboundDiagnosticsLoop(const base::Context& ctx) {
  while (clock_.Sleep(ctx, kDiagnosticsTick)) {
    // Swapped on quiet ticks too, so that a logged line covers the last tick alone.
    const auto c = SwapCounters();
    const size_t qlen = tunWriteCh_.Len();
    const size_t qcap = tunWriteCh_.Cap();
    const auto slow = std::chrono::nanoseconds(kDiagnosticsSlow).count();
    // A line is logged when either maximum reaches 50 ms or the queue is at least three quarters
    // full. With a capacity of 1000, 749 waiting packets stay quiet and 750 do not.
    if (c.inboundHandlerMax < static_cast<uint64_t>(slow) && c.gatewayInterceptMax < static_cast<uint64_t>(slow) &&
        4 * qlen < 3 * qcap) {
      continue;
    }
    log_.Debugf(
        "Inbound diagnostics: inbound_pps={}, inbound_bytes={}, matched={}, unmatched={}, inbound_max={}, "
        "gateway_max={}, tun_write_ch={}",
        c.inboundPackets, c.inboundBytes, c.gatewayMatched, c.gatewayUnmatched,
        base::DurationText(std::chrono::nanoseconds(c.inboundHandlerMax)),
        base::DurationText(std::chrono::nanoseconds(c.gatewayInterceptMax)), qlen);
  }
}

}  // namespace vendral::core
