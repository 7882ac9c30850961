/*
 * Turns a byte stream into numbered, acknowledged and retransmitted segments, and back again. Send
 * cuts data into snd_queue_; Flush numbers segments, moves them to snd_buf_ and writes datagrams
 * through output_, and they stay there until an acknowledgement frees them. Input frees
 * acknowledged segments and sorts arriving ones into rcv_buf_, from where the unbroken run passes
 * to rcv_queue_ for Recv. Input sends nothing itself: acknowledgements and probe requests wait for
 * the next Flush, and its result tells the caller when one is due. Sequence numbers and clock
 * values wrap, so their order is judged by signed distance.
 */
#include "p2p-vendral/transport/kcp/kcp.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2p-vendral/transport/kcp/fec.h"
#include "p2p-vendral/transport/kcp/pool.h"

namespace vendral::transport::kcp {
namespace {

// Bits of probe_: ask the peer for its window, and tell it ours. Both can be pending at once.
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;
constexpr uint32_t kThreshMin = 2;

// Never destroyed: the shared workers may still be freeing a session's segments while the
// process exits, after the statics' destructors have run.
BlockPool& SegmentPool() {
  static BlockPool* pool = new BlockPool(kMaxDatagram, 1 << 16);
  return *pool;
}

// Signed distance that survives the wrap: Diff(2, 0xFFFFFFFF) is 3. The order is right only while
// the two values are less than 2^31 apart.
inline int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

// Milliseconds since the first call. The value wraps after about 49.7 days, so compare two stamps
// with Diff and not with <.
uint32_t CurrentMs() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

KCP::KCP(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  buffer_.resize(kMaxDatagram);
  acklist_.reserve(256);
}

// A Segment is copied between the lists by value, with its raw data pointer. One list at a time
// owns the block, so freeing the four lists returns each block once.
KCP::~KCP() {
  for (auto* q : {&snd_queue_, &snd_buf_, &rcv_queue_, &rcv_buf_})
    for (Segment& s : *q) FreeSegment(s);
}

KCP::Segment KCP::NewSegment(uint32_t size) {
  Segment s;
  s.data = SegmentPool().Get();
  s.len = size;
  return s;
}

void KCP::FreeSegment(Segment& s) {
  SegmentPool().Put(s.data);
  s.data = nullptr;
}

// Counts only the segments waiting for the reader; those held in rcv_buf_ behind a gap do not
// narrow the advertised window.
uint16_t KCP::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) return static_cast<uint16_t>(rcv_wnd_ - rcv_queue_.size());
  return 0;
}

// Window and rcv_nxt_ are read at the moment of writing, so a retransmission or a probe also
// carries the newest acknowledgement of everything below rcv_nxt_.
uint8_t* KCP::Encode(uint8_t* p, const Segment& s) const {
  PutLe32(p, conv_);
  p[4] = s.cmd;
  p[5] = s.frg;
  PutLe16(p + 6, WndUnused());
  PutLe32(p + 8, s.ts);
  PutLe32(p + 12, s.sn);
  PutLe32(p + 16, rcv_nxt_);
  PutLe32(p + 20, s.len);
  return p + kOverhead;
}

// Sends what has been built and rewinds ptr. With nothing built it sends nothing, so callers may
// end with it unconditionally.
void KCP::Emit(uint8_t*& ptr) {
  const size_t n = static_cast<size_t>(ptr - buffer_.data());
  if (n >= kOverhead) output_(buffer_.data(), n);
  ptr = buffer_.data();
}

void KCP::Send(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  if (left == 0) return;
  if (stream_ && !snd_queue_.empty()) {
    // Topping up the last segment is possible because segments in snd_queue_ have no number and
    // were not sent yet. With mss_ 1000 and 700 bytes in the last one, 1500 new bytes become 300
    // here, then segments of 1000 and 200.
    Segment& last = snd_queue_.back();
    if (last.len < mss_) {
      size_t take = std::min<size_t>(mss_ - last.len, left);
      std::memcpy(last.data + last.len, p, take);
      last.len += static_cast<uint32_t>(take);
      p += take;
      left -= take;
    }
  }
  while (left > 0) {
    size_t take = std::min<size_t>(mss_, left);
    Segment s = NewSegment(static_cast<uint32_t>(take));
    std::memcpy(s.data, p, take);
    s.frg = 0;
    snd_queue_.push_back(s);
    p += take;
    left -= take;
  }
}

size_t KCP::Recv(std::span<uint8_t> buf) {
  // Taken before reading, as the loop below is what makes the room.
  const bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < buf.size() && !rcv_queue_.empty()) {
    Segment& s = rcv_queue_.front();
    size_t take = std::min(buf.size() - n, s.len - rcv_front_off_);
    std::memcpy(buf.data() + n, s.data + rcv_front_off_, take);
    n += take;
    rcv_front_off_ += take;
    // A segment is released only when read to its end; until then rcv_front_off_ remembers how far
    // a short buffer got.
    if (rcv_front_off_ == s.len) {
      FreeSegment(s);
      rcv_queue_.pop_front();
      rcv_front_off_ = 0;
    }
  }
  readable_ -= n;
  // The freed places may let segments move up that were held back only by the full queue.
  MoveToQueue();
  // The peer saw a closed window: tell it at once that room opened.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

// Copies like Recv but consumes nothing; the offset applies to the front segment alone, hence the
// reset to 0 on each step.
size_t KCP::Peek(std::span<uint8_t> buf) const {
  size_t n = 0, off = rcv_front_off_;
  for (auto it = rcv_queue_.begin(); n < buf.size() && it != rcv_queue_.end(); ++it, off = 0) {
    const size_t take = std::min(buf.size() - n, it->len - off);
    std::memcpy(buf.data() + n, it->data + off, take);
    n += take;
  }
  return n;
}

int KCP::FastAck(uint32_t sn) const {
  for (const Segment& s : snd_buf_)
    if (s.sn == sn) return static_cast<int>(s.fastack);
  return -1;
}

// Smooths the round trip and derives the timeout. A first sample of 100 gives srtt 100, rttvar 50
// and, with interval_ at most 200, an rto of 300 before the clamp. A following 180 gives srtt 110,
// rttvar 57 and rto 338.
void KCP::UpdateAck(int32_t rtt) {
  if (rtt > 0 && (rx_minrtt_ == 0 || rtt < rx_minrtt_)) rx_minrtt_ = rtt;
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta / 8;
    if (delta < 0) delta = -delta;
    // A sample well below the average moves the variance by 1/32 instead of 1/4, so a path that
    // suddenly got faster does not inflate the timeout.
    if (rtt < rx_srtt_ - rx_rttvar_)
      rx_rttvar_ += (delta - rx_rttvar_) / 32;
    else
      rx_rttvar_ += (delta - rx_rttvar_) / 4;
  }
  // Zero means that no sample was taken yet, so a measured average must not fall to it.
  if (rx_srtt_ < 1) rx_srtt_ = 1;
  int64_t rto = static_cast<int64_t>(rx_srtt_) + std::max<int64_t>(interval_, 4 * static_cast<int64_t>(rx_rttvar_));
  rx_rto_ = static_cast<uint32_t>(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

// The oldest segment still in flight defines snd_una_, so it also moves past segments acknowledged
// one by one. Run it after removals: the range checks and the send window start from this value.
void KCP::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// A retransmitted segment whose acknowledgement answers an earlier copy was not lost, only late
// (reordering, a jittery path): the acknowledgement echoes the stamp of the copy it answers,
// and each send restamps the segment (Eifel's test). The receiver acknowledges by `una` alone
// what it already moved past; there the clock decides: no acknowledgement of the retransmission
// comes sooner than a round trip after it. A quarter of the shortest round trip seen is left for
// the clock's millisecond; on a path of a millisecond or two the clock counts nothing.
// An acknowledgement of the first copy makes every retransmission of the segment needless; of
// one in between, or by the clock, the last one at least.
void KCP::NoteAcked(const Segment& s, uint32_t now, std::optional<uint32_t> ackTs) {
  if (s.xmit <= 1) return;
  // Sent at 1000, 1200 and 1500, an acknowledgement echoing 1000 adds 2 and one echoing 1200 adds
  // 1. When first and last copy share a millisecond, their stamps cannot tell them apart.
  if (ackTs && *ackTs == s.first_ts && s.first_ts != s.ts)
    spurious_ += s.xmit - 1;
  else if ((ackTs && Diff(s.ts, *ackTs) > 0) || (rx_minrtt_ > 0 && Diff(now, s.ts) < rx_minrtt_ * 3 / 4))
    spurious_++;
}

// `una` is the next number the peer expects. snd_buf_ is in number order, so with 5, 6 and 8 in
// flight a `una` of 7 frees 5 and 6 and stops.
bool KCP::ParseUna(uint32_t una, uint32_t now) {
  bool freed = false;
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) {
    NoteAcked(snd_buf_.front(), now);
    FreeSegment(snd_buf_.front());
    snd_buf_.pop_front();
    freed = true;
  }
  return freed;
}

bool KCP::ParseAck(uint32_t sn, uint32_t ts, uint32_t now) {
  // Numbers outside the range in flight are stale or were not sent, so there is nothing to search
  // for.
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return false;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      NoteAcked(*it, now, ts);
      FreeSegment(*it);
      snd_buf_.erase(it);
      return true;
    }
    if (Diff(sn, it->sn) < 0) break;
  }
  return false;
}

void KCP::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment& s : snd_buf_) {
    if (Diff(sn, s.sn) < 0) break;
    // An acknowledgement of a later number counts against the earlier ones it skipped, but only if
    // it answers a copy sent no earlier than theirs. After a fast resend the segment is left out
    // until a timeout clears fast_sent.
    if (sn != s.sn && !s.fast_sent && Diff(ts, s.ts) >= 0) s.fastack++;
  }
}

// Takes over the segment's block: it is either stored in rcv_buf_ or freed here, so the caller
// must not use it afterwards.
void KCP::ParseData(Segment seg) {
  const uint32_t sn = seg.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) {
    FreeSegment(seg);
    return;
  }
  // Insert by number, newest first; a number already held is a repeat.
  auto it = rcv_buf_.end();
  bool repeat = false;
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (repeat) {
    repeats_++;
    FreeSegment(seg);
  } else {
    rcv_buf_.insert(it, seg);
  }
  MoveToQueue();
}

// Stops at the first gap or at a full queue. With rcv_nxt_ 5 and 5, 6, 8 held, 5 and 6 move and
// rcv_nxt_ becomes 7. While the queue is full rcv_nxt_ stands still, which holds the peer back.
void KCP::MoveToQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    readable_ += rcv_buf_.front().len;
    rcv_queue_.push_back(rcv_buf_.front());
    rcv_buf_.pop_front();
    rcv_nxt_++;
  }
}

// Handles the segments of one packet in turn. Effects of the segments before a malformed one
// remain, although `ok` is then false. Without `regular`, neither the peer's window nor the round
// trip is updated from the packet.
KCP::InputResult KCP::Input(std::span<const uint8_t> packet, bool regular, bool ack_nodelay, uint32_t now) {
  InputResult r;
  const uint8_t* p = packet.data();
  size_t left = packet.size();
  if (left < kOverhead) return r;
  const uint32_t prev_una = snd_una_;
  bool have_ack = false;
  uint32_t latest_ts = 0;
  bool freed = false;
  bool complete = true;
  while (left >= kOverhead) {
    const uint32_t conv = Le32(p);
    const uint8_t cmd = p[4];
    const uint8_t frg = p[5];
    const uint16_t wnd = Le16(p + 6);
    const uint32_t ts = Le32(p + 8);
    const uint32_t sn = Le32(p + 12);
    const uint32_t una = Le32(p + 16);
    const uint32_t len = Le32(p + 20);
    // `len` is compared with the bytes that remain before the payload is touched.
    if (conv != conv_ || left - kOverhead < len || cmd < kCmdPush || cmd > kCmdWins) {
      complete = false;
      break;
    }
    p += kOverhead;
    left -= kOverhead;
    if (regular) rmt_wnd_ = wnd;
    // The acknowledged segment first, while it is still in flight: the `una` beside it usually
    // covers it too, and only this acknowledgement tells which copy arrived.
    if (cmd == kCmdAck) freed |= ParseAck(sn, ts, now);
    freed |= ParseUna(una, now);
    ShrinkBuf();
    switch (cmd) {
      case kCmdAck:
        ParseFastAck(sn, ts);
        have_ack = true;
        latest_ts = ts;
        break;
      case kCmdPush:
        // A number beyond the window is dropped without an acknowledgement, so the peer will send
        // it again. One below rcv_nxt_ is acknowledged once more, as the earlier acknowledgement
        // may have been lost.
        if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acklist_.emplace_back(sn, ts);
          if (Diff(sn, rcv_nxt_) >= 0) {
            Segment s = NewSegment(len);
            s.cmd = cmd;
            s.frg = frg;
            s.ts = ts;
            s.sn = sn;
            std::memcpy(s.data, p, len);
            ParseData(s);
          } else {
            repeats_++;
          }
        }
        break;
      case kCmdWask:
        probe_ |= kAskTell;
        break;
      default:
        break;
    }
    ShrinkBuf();
    p += len;
    left -= len;
  }
  r.ok = complete;
  // One well-formed header is enough to count as a sign of life, even if the rest of the packet
  // was rejected.
  if (p != packet.data()) {
    heard_ = true;
    heard_at_ = now;
  }
  // Uses the stamp of the packet's last acknowledgement only, and skips it if it lies in the
  // future.
  if (have_ack && regular && Diff(now, latest_ts) >= 0) UpdateAck(Diff(now, latest_ts));

  // Slow start and congestion avoidance, when the congestion window is in use.
  if (!nocwnd_ && Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    // Below ssthresh_ the window grows by one segment for each packet that moves snd_una_, however
    // many segments it acknowledged.
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss_;
    } else {
      if (incr_ < mss_) incr_ = mss_;
      // incr_ is the window in bytes and collects fractions of a segment. With mss_ 1000 and incr_
      // 10000 the first step adds 100 + 62; cwnd_ moves from 10 once incr_ reaches 11000, here on
      // the seventh such packet.
      incr_ += (mss_ * mss_) / incr_ + (mss_ / 16);
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / (mss_ > 0 ? mss_ : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }

  bool fast_due = false;
  if (fastresend_ > 0)
    for (const Segment& s : snd_buf_)
      if (s.fastack >= static_cast<uint32_t>(fastresend_)) {
        fast_due = true;
        break;
      }
  // Freed segments may open the window for queued data, and a segment skipped often enough should
  // not wait for its timer.
  r.flush = freed || fast_due;
  // Acknowledgements alone ask for a flush when the caller wants no delay or when there are enough
  // to fill a datagram.
  r.flush_acks = !acklist_.empty() && (ack_nodelay || acklist_.size() >= mtu_ / kOverhead);
  return r;
}

// Judges a packet by its first header without changing any state: does it fit what this connection
// has in flight and expects?
bool KCP::Plausible(std::span<const uint8_t> packet) const {
  if (packet.size() < kOverhead) return false;
  const uint8_t* p = packet.data();
  const uint8_t cmd = p[4];
  const uint32_t sn = Le32(p + 12), una = Le32(p + 16);
  if (Le32(p) != conv_ || cmd < kCmdPush || cmd > kCmdWins) return false;
  if (Diff(una, snd_una_) < 0 || Diff(snd_nxt_, una) < 0) return false;
  // Numbers up to one window behind rcv_nxt_ pass too, since repeats of received data are normal.
  if (cmd == kCmdPush) return Diff(sn, rcv_nxt_ - rcv_wnd_) >= 0 && Diff(sn, rcv_nxt_ + rcv_wnd_) < 0;
  if (cmd == kCmdAck) return Diff(sn, snd_una_) >= 0 && Diff(sn, snd_nxt_) < 0;
  return true;
}

// Call before writing `need` bytes. A full segment needs mss_ plus the header, which is exactly
// mtu_, so it fits once the buffer has been emptied.
inline void KCP::Room(uint8_t*& ptr, size_t need) {
  if (static_cast<size_t>(ptr - buffer_.data()) + need > mtu_) Emit(ptr);
}

inline void KCP::FlushAcks(uint8_t*& ptr) {
  Segment hdr;
  hdr.cmd = kCmdAck;
  for (size_t i = 0; i < acklist_.size(); i++) {
    const auto [sn, ts] = acklist_[i];
    // `una` in the header already covers numbers below rcv_nxt_, but the last entry is kept so
    // that the peer gets a stamp to measure. With rcv_nxt_ 10, the entries 8, 9, 12, 9 send 12 and
    // the final 9.
    if (Diff(sn, rcv_nxt_) < 0 && i + 1 != acklist_.size()) continue;
    Room(ptr, kOverhead);
    hdr.sn = sn;
    hdr.ts = ts;
    ptr = Encode(ptr, hdr);
  }
  acklist_.clear();
}

inline void KCP::FlushProbes(uint8_t*& ptr, uint32_t now) {
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      // The first flush that sees a closed window only starts the timer. Later probes wait half as
      // long again each time, up to kProbeLimit, and an open window resets this.
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  Segment ctl;
  if (probe_ & kAskSend) {
    ctl.cmd = kCmdWask;
    Room(ptr, kOverhead);
    ptr = Encode(ptr, ctl);
  }
  if (probe_ & kAskTell) {
    ctl.cmd = kCmdWins;
    Room(ptr, kOverhead);
    ptr = Encode(ptr, ctl);
  }
  probe_ = 0;
}

// Numbers are given out here, counted from snd_una_: with snd_una_ 100, a window of 32 and
// snd_nxt_ 130, two segments may follow. The congestion window has a say only while nocwnd_ is
// off.
inline size_t KCP::FillWindow(bool silent) {
  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // Silence implies a segment in flight, so a window of one lets nothing new through.
  if (silent) cwnd = 1;
  size_t new_segs = 0;
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = snd_queue_.front();
    snd_queue_.pop_front();
    s.cmd = kCmdPush;
    s.sn = snd_nxt_++;
    // Zero tells FlushSegments that this segment has not been sent yet.
    s.xmit = 0;
    s.fastack = 0;
    snd_buf_.push_back(s);
    new_segs++;
  }
  return new_segs;
}

// Decides for each segment in flight whether it goes out now: for the first time, because later
// ones were acknowledged past it, or because its timer ran out. The marks report which kind of
// resend happened, for AdjustCwnd.
inline KCP::SendMarks KCP::FlushSegments(uint8_t*& ptr, uint32_t now, bool silent, size_t new_segs,
                                         uint32_t resent) {
  SendMarks marks;
  for (Segment& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit = 1;
      s.first_ts = now;
      sent_++;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent || (fastresend_ > 0 && s.fastack > 0 && new_segs == 0)) {
      // With no new data to draw further acknowledgements, the threshold might not be reached, so
      // a single skip is enough then.
      send = true;
      s.xmit++;
      s.fastack = 0;
      s.fast_sent = true;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
      marks.change = true;
      retrans_++;
    } else if (Diff(now, s.resendts) >= 0 && (!silent || &s == &snd_buf_.front())) {
      send = true;
      s.xmit++;
      const uint32_t grown = s.rto + (nodelay_ ? rx_rto_ / 2 : rx_rto_);
      // With rx_rto_ 200, timeouts grow 200, 400, 600, or 200, 300, 400 with nodelay_. Towards a
      // silent peer they at least double up to kSilentRtoMax; a timeout already above that limit
      // is kept, not shortened.
      s.rto = silent ? std::min(std::max(grown, s.rto * 2), std::max(kSilentRtoMax, s.rto)) : grown;
      s.fastack = 0;
      s.fast_sent = false;
      s.resendts = now + s.rto;
      marks.lost = true;
      retrans_++;
      timeouts_++;
    }
    if (!send) continue;
    // The fresh stamp is what the peer echoes, so NoteAcked can later tell which copy was
    // answered.
    s.ts = now;
    Room(ptr, kOverhead + s.len);
    ptr = Encode(ptr, s);
    if (s.len > 0) {
      std::memcpy(ptr, s.data, s.len);
      ptr += s.len;
    }
  }
  return marks;
}

// A fast resend with 20 in flight and `resent` 2 sets ssthresh_ 10 and cwnd_ 12. A timeout in the
// same flush is applied after that: ssthresh_ 6 and cwnd_ 1.
inline void KCP::AdjustCwnd(SendMarks marks, uint32_t resent) {
  if (marks.change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (marks.lost) {
    ssthresh_ = std::max(cwnd_ / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

// Acknowledgements, probes and data are written in that order through one ptr, so they share
// datagrams; the closing Emit sends the unfinished one. With acks_only, data and timers are left
// alone.
void KCP::Flush(bool acks_only, uint32_t now) {
  uint8_t* ptr = buffer_.data();
  FlushAcks(ptr);
  if (acks_only) {
    Emit(ptr);
    return;
  }
  FlushProbes(ptr, now);

  // A peer silent with segments in flight gets one segment at a time, the oldest: each
  // segment backing off on its own still sent a window's worth of retransmissions every 5 s
  // (about 20 datagrams a second towards a gone peer with the tunnel's pings queued), and
  // new data would only join them. The first acknowledgement ends the silence and the rest
  // follow at once.
  const bool silent = waiting_ && !snd_buf_.empty() && Diff(now, Heard()) >= static_cast<int32_t>(SilentAfter());
  // Must follow the silence test, which reads waiting_ as the previous flush left it.
  const size_t new_segs = FillWindow(silent);

  if (snd_buf_.empty()) {
    waiting_ = false;
  } else if (!waiting_) {
    waiting_ = true;
    // Set only when data goes in flight after a time with none, so later flushes do not push the
    // start of the wait forward.
    waiting_since_ = now;
  }
  // With fast resend off the threshold is out of practical reach, which leaves retransmission to
  // the timers.
  const uint32_t resent = fastresend_ > 0 ? static_cast<uint32_t>(fastresend_) : 0xFFFFFFFFu;
  const SendMarks marks = FlushSegments(ptr, now, silent, new_segs, resent);
  Emit(ptr);
  AdjustCwnd(marks, resent);
}

// Negative arguments keep the current setting. The interval is held within 10 to 5000 ms, so 5
// becomes 10, and it is also the least margin that UpdateAck adds to the average round trip.
void KCP::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = nodelay;
    rx_minrto_ = nodelay ? kRtoNoDelayMin : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc != 0;
}

// Zero or negative sizes keep the current window.
void KCP::SetWndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<uint32_t>(snd);
  if (rcv > 0) rcv_wnd_ = static_cast<uint32_t>(rcv);
}

bool KCP::SetMtu(int mtu) {
  // Leaves 8 bytes in front for the error-correction header, so the largest accepted value is
  // 1492. A refused value changes nothing.
  if (mtu < 50 || static_cast<size_t>(mtu) > kMaxDatagram - kFecHeaderSizePlus2) return false;
  mtu_ = static_cast<uint32_t>(mtu);
  mss_ = mtu_ - kOverhead;
  return true;
}

}  // namespace vendral::transport::kcp
