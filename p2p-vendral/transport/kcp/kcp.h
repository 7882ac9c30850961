// The KCP protocol engine: segments, windows, acknowledgements, retransmission and the
// round-trip estimate. Not thread-safe: the session serialises every call.
//
// Segment header (24 bytes, little-endian), segments packed back to back in a packet:
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | payload
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace vendral::transport::kcp {

inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;
inline constexpr uint8_t kCmdWins = 84;
inline constexpr size_t kOverhead = 24;
inline constexpr uint32_t kRtoNoDelayMin = 30;
inline constexpr uint32_t kRtoMin = 100;
inline constexpr uint32_t kRtoDefault = 200;
inline constexpr uint32_t kRtoMax = 60000;
// While the peer has answered nothing for four of its round-trip time-outs (at least
// kSilentAfterMin, at most kSilentAfter), a segment's time-out doubles at each expiry, up to
// kSilentRtoMax: growing by half the round-trip time-out only, the retransmissions towards a
// peer that had gone kept coming several times a second for as long as the session lived. A
// fixed 2 s still let a short round trip's window of segments go out a dozen times each
// first. The cap bounds how long a link that comes back waits for the next retransmission.
inline constexpr uint32_t kSilentAfterMin = 250;
inline constexpr uint32_t kSilentAfter = 2000;
inline constexpr uint32_t kSilentRtoMax = 5000;
inline constexpr uint32_t kProbeInit = 500;
inline constexpr uint32_t kProbeLimit = 120000;
inline constexpr uint32_t kDefaultWnd = 32;
inline constexpr uint32_t kDefaultMtu = 1400;
inline constexpr uint32_t kDefaultInterval = 100;

// Milliseconds since an arbitrary point of this process; wire time stamps are its low 32 bits.
uint32_t CurrentMs();

class KCP {
 public:
  // Receives each packet the engine emits; the bytes are valid during the call only.
  using Output = std::function<void(const uint8_t* data, size_t len)>;

  KCP(uint32_t conv, Output output);
  ~KCP();
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  uint32_t Conv() const { return conv_; }

  // Queues all of `data` (stream mode merges it into full segments).
  void Send(std::span<const uint8_t> data);
  // Copies up to buf.size() ready bytes out; returns how many (0 when none are ready).
  size_t Recv(std::span<uint8_t> buf);
  // Bytes ready for Recv.
  size_t Readable() const { return readable_; }
  // Copies up to buf.size() ready bytes out and leaves them for Recv; returns how many.
  size_t Peek(std::span<uint8_t> buf) const;

  struct InputResult {
    bool ok = false;         // the whole packet was understood
    bool flush = false;      // segments were freed or a fast retransmit is due
    bool flush_acks = false; // acknowledgements are waiting and should leave now
  };
  // Processes one KCP packet. `regular`: it arrived as sent (a rebuilt packet does not update
  // the peer's window or the round-trip estimate).
  InputResult Input(std::span<const uint8_t> packet, bool regular, bool ack_nodelay, uint32_t now);

  // Sends what is due. `acks_only` sends the pending acknowledgements alone.
  void Flush(bool acks_only, uint32_t now);

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(int snd, int rcv);
  bool SetMtu(int mtu);
  void SetStream(bool on) { stream_ = on; }

  uint32_t Mtu() const { return mtu_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Interval() const { return interval_; }
  uint32_t SndWnd() const { return snd_wnd_; }
  uint32_t RcvWnd() const { return rcv_wnd_; }
  uint32_t RmtWnd() const { return rmt_wnd_; }
  uint32_t Rto() const { return rx_rto_; }
  // How long nothing heard makes the peer silent (see kSilentAfter).
  uint32_t SilentAfter() const { return std::clamp(4 * rx_rto_, kSilentAfterMin, kSilentAfter); }
  int32_t SRtt() const { return rx_srtt_; }
  uint32_t MinRto() const { return rx_minrto_; }
  bool NoDelay() const { return nodelay_ != 0; }
  int FastResend() const { return fastresend_; }
  bool NoCwnd() const { return nocwnd_; }
  // True when segments have waited `after` ms or more for an acknowledgement and nothing at all
  // came from the peer meanwhile (the dead link of the engine this one follows, by time
  // instead of by a count of transmissions).
  bool DeadLink(uint32_t now, uint32_t after) const {
    return !snd_buf_.empty() && waiting_ && static_cast<int32_t>(now - Heard()) >= static_cast<int32_t>(after);
  }
  // Whether the first segment of `packet` could only come from the peer of this conversation:
  // it names the conversation, acknowledges nothing this side has not sent, and a push lies
  // within the receive window. Someone off the path knows neither the conversation nor where
  // its numbers stand.
  bool Plausible(std::span<const uint8_t> packet) const;
  // Segments queued plus those in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  size_t InFlight() const { return snd_buf_.size(); }
  // Nothing for a flush to do until the next Send, Input or Recv: no segment queued or in
  // flight, no acknowledgement or window answer owed, and the peer's window open (a closed one
  // is probed on a timer). A flush now would send nothing and change nothing.
  bool Idle() const {
    return snd_queue_.empty() && snd_buf_.empty() && acklist_.empty() && probe_ == 0 && rmt_wnd_ != 0 &&
           probe_wait_ == 0 && ts_probe_ == 0;
  }
  uint64_t Repeats() const { return repeats_; }
  // Segments sent for the first time; with Retransmits, the share this session had to send again.
  uint64_t Sent() const { return sent_; }
  uint64_t Retransmits() const { return retrans_; }
  // Of those, the ones a passed time-out caused (the rest were fast or early retransmissions).
  uint64_t Timeouts() const { return timeouts_; }
  // Of the retransmitted segments, those acknowledged sooner after their last send than any
  // round trip this session has seen: the peer had the first copy, which came late, not lost.
  uint64_t Spurious() const { return spurious_; }
  // The fast-acknowledgement count of the in-flight segment `sn` (-1 when not in flight).
  int FastAck(uint32_t sn) const;

 private:
  struct Segment {
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint32_t ts = 0, sn = 0, resendts = 0, rto = 0, fastack = 0, xmit = 0;
    uint32_t first_ts = 0;  // the stamp of its first send (`ts` is its last one's)
    bool fast_sent = false;  // fast-retransmitted since its last time-out
    uint32_t len = 0;
    uint8_t* data = nullptr;
  };
  Segment NewSegment(uint32_t size);
  void FreeSegment(Segment& s);
  uint16_t WndUnused() const;
  uint8_t* Encode(uint8_t* p, const Segment& s) const;
  void Emit(uint8_t*& ptr);
  // Flush's steps, in its order. Room starts a new datagram when `need` more bytes would not
  // fit the current one.
  inline void Room(uint8_t*& ptr, size_t need);
  inline void FlushAcks(uint8_t*& ptr);
  // Times the probing of a closed remote window, then asks for and tells the window as owed.
  inline void FlushProbes(uint8_t*& ptr, uint32_t now);
  // Moves queued segments into flight as far as the window lets (one at a time to a silent
  // peer); how many moved.
  inline size_t FillWindow(bool silent);
  // What the sending of the in-flight segments saw: a fast retransmission, a time-out.
  struct SendMarks {
    bool change = false;
    bool lost = false;
  };
  // Sends each in-flight segment that is due: new, fast-retransmitted or timed out.
  inline SendMarks FlushSegments(uint8_t*& ptr, uint32_t now, bool silent, size_t new_segs, uint32_t resent);
  // The congestion window after a flush.
  inline void AdjustCwnd(SendMarks marks, uint32_t resent);
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  bool ParseUna(uint32_t una, uint32_t now);
  // Counts `s`, acknowledged at `now` (by an acknowledgement of the copy sent at `ackTs` where
  // known), among the spurious retransmissions when it was one.
  void NoteAcked(const Segment& s, uint32_t now, std::optional<uint32_t> ackTs = std::nullopt);
  // The later of the last packet heard and the start of the current wait for acknowledgements.
  uint32_t Heard() const {
    return !heard_ || static_cast<int32_t>(waiting_since_ - heard_at_) > 0 ? waiting_since_ : heard_at_;
  }
  bool ParseAck(uint32_t sn, uint32_t ts, uint32_t now);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(Segment seg);
  void MoveToQueue();

  const uint32_t conv_;
  Output output_;
  uint32_t mtu_ = kDefaultMtu, mss_ = kDefaultMtu - kOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttvar_ = 0, rx_srtt_ = 0, rx_minrtt_ = 0;
  uint32_t rx_rto_ = kRtoDefault, rx_minrto_ = kRtoMin;
  uint32_t snd_wnd_ = kDefaultWnd, rcv_wnd_ = kDefaultWnd, rmt_wnd_ = kDefaultWnd, cwnd_ = 1;
  uint32_t incr_ = 0, probe_ = 0;
  uint32_t interval_ = kDefaultInterval;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  int nodelay_ = 0;
  bool heard_ = false, waiting_ = false;
  uint32_t heard_at_ = 0, waiting_since_ = 0;
  int fastresend_ = 0;
  bool nocwnd_ = false;
  bool stream_ = false;
  std::deque<Segment> snd_queue_, snd_buf_, rcv_queue_, rcv_buf_;
  size_t rcv_front_off_ = 0;  // bytes of rcv_queue_.front() already read
  size_t readable_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // (sn, ts)
  std::vector<uint8_t> buffer_;
  uint64_t repeats_ = 0, sent_ = 0, retrans_ = 0, timeouts_ = 0, spurious_ = 0;
};

}  // namespace vendral::transport::kcp
