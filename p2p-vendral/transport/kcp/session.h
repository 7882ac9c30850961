// KCP sessions over a VirtualConn of the shared socket, with the error-correction shards
// around every packet, and the listener that turns inbound datagrams into sessions.
//
// Tasks of a session: flush ticks while anything is in flight, queued or owed to the peer
// (ticker.h), a sender (error-correction headers, parity, sendmmsg batches) and, for an
// outbound session, a reader of its endpoint. Inbound sessions are fed by the listener's
// reader. Close ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/transport/kcp/fec.h"
#include "p2p-vendral/transport/kcp/kcp.h"
#include "p2p-vendral/transport/kcp/pool.h"
#include "p2p-vendral/transport/kcp/ticker.h"
#include "p2p-vendral/transport/kcp/udpmux.h"

namespace vendral::transport::kcp {

// "io: read/write on closed pipe"
extern const base::Error& ErrClosedPipe;
// "timeout"; Is(base::ErrTimeout) holds as well. A function: it wraps another unit's global.
const base::Error& ErrSessionTimeout();

inline constexpr size_t kTxQueue = 2048;
inline constexpr size_t kAcceptBacklog = 128;
inline constexpr size_t kSendBatch = 64;
inline constexpr size_t kReadBatch = 256;

// Whether the first bytes a peer sent on an inbound conversation let the listener's user answer
// it without waiting for more: its first message is complete, or it starts like nothing the
// user takes. Without one, any byte does.
using FirstMessageReady = std::function<bool(std::span<const uint8_t> head)>;
// The most of a conversation's first bytes looked at; a peer that sent this much is answered.
inline constexpr size_t kMaxFirstMessage = 2048;

// Inbound conversations whose first message has not arrived yet. One datagram from a forged
// address opens one and proves nothing, so they hold a pool of their own (in total, per address
// and per prefix), no thread, and only until the first-message deadline; a conversation whose
// first message is there at once takes nothing from the pool.
struct PendingLimits {
  size_t total = 64;
  size_t per_source = 8;
  size_t per_prefix = 16;
  base::Duration first_message = std::chrono::seconds(5);
};

// A session whose peer answered nothing for this long while data waited ends: longer than the
// outages the sessions of the other transports survive (30 s), short of the minute a peer that
// left was sent to before.
inline constexpr std::chrono::milliseconds kDeadLink{45000};

class UDPSession : public base::Conn,
                   public base::ReadReadiness,
                   public Tickable,
                   public std::enable_shared_from_this<UDPSession> {
 public:
  // An outbound session: reads datagrams of `vc` itself. The endpoint stays the caller's.
  static std::shared_ptr<UDPSession> NewClient(uint32_t conv, int data_shards, int parity_shards,
                                               std::shared_ptr<VirtualConn> vc, const base::SockAddr& remote);
  // An inbound session, fed through PacketInput by its listener. It answers from `local`, the
  // address of ours the peer reached (when the socket tells).
  static std::shared_ptr<UDPSession> NewServer(uint32_t conv, int data_shards, int parity_shards,
                                               std::shared_ptr<VirtualConn> vc, const base::SockAddr& remote,
                                               const LocalIP& local, std::function<void(UDPSession*)> on_close);
  ~UDPSession() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Data reaches the session through whoever reads its endpoint, so readiness is the engine's
  // own: bytes in its receive queue or the close. The notification runs on that reader.
  base::Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override;
  bool AwaitReadable(base::Duration d) override;
  bool NotifyReadable(std::function<void()>& fn) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override { return Remote().String(); }
  std::string Network() const override { return "kcp"; }
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int snd, int rcv);
  // The largest datagram, error-correction header included.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool on) { ack_nodelay_.store(on); }
  void SetStreamMode(bool on);
  // How long segments may wait for an acknowledgement with nothing heard from the peer before
  // the session ends on its own (kDeadLink; tests shorten it).
  void SetDeadLink(std::chrono::milliseconds d) { dead_link_ms_ = static_cast<uint32_t>(d.count()); }
  uint32_t GetConv() const { return conv_; }
  // Whether the bytes ready to read satisfy `ready` (see FirstMessageReady), read or not.
  bool FirstMessageIn(const FirstMessageReady& ready);
  base::SockAddr Remote() const EXCLUDES(remote_mu_) {
    base::MutexLock lk(remote_mu_);
    return remote_;
  }
  // A listener's session whose peer's datagrams now come from `from` (its NAT mapped it to
  // another port, or it roamed): when `d` could only come from the peer of this conversation
  // (KCP::Plausible), the session sends to `from` from now on, from `local` (where `d` arrived).
  bool TakeOverFrom(const base::SockAddr& from, const LocalIP& local, std::span<const uint8_t> d);

  // One datagram from the peer.
  void PacketInput(std::span<const uint8_t> d);
  // The same in two steps, for readers that take several queued datagrams at once: the
  // engine sees each datagram, and what is due leaves in one flush after the last of them.
  void InputDeferred(std::span<const uint8_t> d);
  void FlushDeferred();

  struct Stats {
    uint64_t fec_recovered = 0, fec_failed = 0, oob_dropped = 0, malformed = 0, tx_dropped = 0;
    uint64_t sent = 0, retransmits = 0, timeouts = 0, repeats = 0, spurious = 0;
    uint32_t mtu = 0, interval = 0, snd_wnd = 0, rcv_wnd = 0, rto = 0;
    bool nodelay = false, nocwnd = false;
    int fast_resend = 0;
    bool ticking = false;  // a flush tick is armed (none while the engine is idle)
  };
  Stats GetStats();
  // Sent and resent segments from the statistics above.
  std::optional<base::SegmentCounters> Segments() override;

 private:
  struct TxItem {
    uint8_t* data;
    size_t len;
  };
  UDPSession(uint32_t conv, int data_shards, int parity_shards, std::shared_ptr<VirtualConn> vc,
             const base::SockAddr& remote, const LocalIP& local, std::function<void(UDPSession*)> on_close);
  void Start(bool reader);
  // The engine's output, called by it under mu_ (through a call back the analysis cannot see
  // holding the lock).
  void Output(const uint8_t* data, size_t len) EXCLUDES(tx_mu_);
  // After anything that may have given the engine work: arms the next tick on the interval's
  // grid when the engine is busy and none is armed.
  void KeepTickingLocked() REQUIRES(mu_);
  base::TimePoint NextTickLocked() const REQUIRES(mu_);
  void ArmTickLocked(base::TimePoint when) REQUIRES(mu_);
  void Tick(uint64_t gen) override;
  // Starts a sender run on the shared pool (tx_running_ was set by the caller).
  void StartSender() EXCLUDES(tx_mu_);
  // Sends what is queued until nothing is, then ends the run (one run at a time).
  void SendQueued() EXCLUDES(tx_mu_, mu_);
  // Feeds what the endpoint queued to the engine until it is empty (an outbound session).
  void DrainEndpoint();
  void InputLocked(std::span<const uint8_t> d, bool& flush, bool& flush_acks) REQUIRES(mu_);
  void FlushDeferredLocked() REQUIRES(mu_);

  const uint32_t conv_;
  std::shared_ptr<VirtualConn> vc_;
  mutable base::Mutex remote_mu_;
  base::SockAddr remote_ GUARDED_BY(remote_mu_);  // only a listener's session changes it
  LocalIP local_ GUARDED_BY(remote_mu_);          // where the peer reaches us; a listener's only
  std::function<void(UDPSession*)> on_close_;
  std::vector<VirtualConn::Datagram> rx_queued_;  // DrainEndpoint's (one run at a time)

  base::Mutex mu_;  // the engine, the decoder, deadlines
  base::CondVar read_cv_, write_cv_;
  KCP kcp_ GUARDED_BY(mu_);
  FecDecoder decoder_ GUARDED_BY(mu_);
  std::atomic<bool> ack_nodelay_{false};
  base::TimePoint read_deadline_ GUARDED_BY(mu_){};
  base::TimePoint write_deadline_ GUARDED_BY(mu_){};
  std::optional<base::Error> write_err_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> ready_fn_ GUARDED_BY(mu_);  // the reader parked on this session, called once
  bool pending_flush_ GUARDED_BY(mu_) = false;
  bool pending_acks_ GUARDED_BY(mu_) = false;
  // Ticks fall on a grid of the interval from tick_anchor_, as a tick every interval would;
  // tick_gen_ names the one armed (ticking_) and is bumped to cancel it.
  base::TimePoint tick_anchor_ GUARDED_BY(mu_){};
  uint64_t tick_gen_ GUARDED_BY(mu_) = 0;
  std::atomic<uint32_t> dead_link_ms_{static_cast<uint32_t>(kDeadLink.count())};
  bool ticking_ GUARDED_BY(mu_) = false;
  // The parked reader's call when a Read would not wait now.
  std::function<void()> TakeReadyLocked() REQUIRES(mu_);

  // The engine's output queue; mu_ → tx_mu_ (the engine outputs under mu_).
  base::Mutex tx_mu_ ACQUIRED_AFTER(mu_);
  base::CondVar tx_cv_;
  std::deque<TxItem> tx_ GUARDED_BY(tx_mu_);
  bool tx_stop_ GUARDED_BY(tx_mu_) = false;
  bool tx_running_ GUARDED_BY(tx_mu_) = false;  // a sender run is on its way or running
  // The sender run's own (one run at a time).
  FecEncoder encoder_;
  std::vector<TxItem> tx_items_;
  std::vector<uint8_t*> tx_parity_;
  std::vector<OutDatagram> tx_batch_;

  std::atomic<uint64_t> oob_{0}, malformed_{0}, tx_dropped_{0};
};

// The session layer's listener on the listener side of the shared socket.
class SessionListener {
 public:
  // Conversations are handed out once their first message is there (see PendingLimits).
  static std::shared_ptr<SessionListener> Serve(std::shared_ptr<VirtualConn> vc, int data_shards, int parity_shards,
                                                FirstMessageReady ready = nullptr, PendingLimits limits = {});
  ~SessionListener();

  // The next inbound session; ErrClosed once the listener is closed.
  base::Result<std::shared_ptr<UDPSession>> Accept();
  base::Status Close();
  std::string Addr() const { return vc_->LocalAddr(); }
  size_t Sessions();
  // Conversations waiting for their first message.
  size_t Pending();
  bool Closed() const { return closed_.load(); }

 private:
  struct Waiting {
    std::shared_ptr<UDPSession> session;
    base::TimePoint due;
    std::shared_ptr<void> slot;
  };
  SessionListener(std::shared_ptr<VirtualConn> vc, int data_shards, int parity_shards, FirstMessageReady ready,
                  PendingLimits limits);
  void ReadLoop();
  // Closes the conversations past their deadline and points the reader's deadline at the next
  // one; false once the listener is closed.
  bool ExpirePending();
  // Queues an inbound session for Accept; false (and closed) when the backlog is full.
  bool HandOut(const std::shared_ptr<UDPSession>& s);
  // Hands the datagram to its session (deferring the flush) and returns that session.
  std::shared_ptr<UDPSession> Dispatch(std::span<const uint8_t> d, const base::SockAddr& from, const LocalIP& local);
  void Remove(const std::string& key, UDPSession* s);
  // A datagram from an address no session has, of a conversation a session at another address
  // holds: that session moves to the address when the datagram proves it comes from its peer.
  std::shared_ptr<UDPSession> Rebound(std::span<const uint8_t> d, uint16_t type, uint32_t conv,
                                      const base::SockAddr& from, const LocalIP& local, const std::string& key);

  std::shared_ptr<VirtualConn> vc_;
  AddrKeyCache keys_;  // reader task only
  const int data_shards_, parity_shards_;
  base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions_ GUARDED_BY(mu_);
  const FirstMessageReady ready_;
  const PendingLimits limits_;
  base::SourceSlots pending_slots_;
  std::unordered_map<std::string, Waiting> pending_ GUARDED_BY(mu_);  // by the same key as sessions_
  base::TimePoint read_due_ = base::kNoDeadline;       // reader task only
  base::Chan<std::shared_ptr<UDPSession>> accept_{kAcceptBacklog};
  std::atomic<bool> closed_{false};
  // A closing session calls Remove under Backref::mu, which takes mu_: Backref::mu → mu_.
  struct Backref {
    base::Mutex mu;
    SessionListener* listener GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<Backref> self_;  // cleared on close; closing sessions call back through it
  base::TaskGroup tasks_;
};

}  // namespace vendral::transport::kcp
