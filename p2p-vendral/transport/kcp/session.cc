#include "p2p-vendral/transport/kcp/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/workers.h"
#include "p2p-vendral/transport/kcp/ticker.h"

namespace vendral::transport::kcp {
namespace {

// Never destroyed, as the segment pool (kcp.cc).
BlockPool& TxPool() {
  static BlockPool* pool = new BlockPool(kMaxDatagram, 1 << 15);
  return *pool;
}

}  // namespace

const base::Error& ErrClosedPipe = base::Sentinel("io: read/write on closed pipe");
const base::Error& ErrSessionTimeout() {
  static const base::Error& e = *new base::Error(base::Error::WithCause("timeout", base::ErrTimeout));  // never destroyed, like a sentinel
  return e;
}

// ---- UDPSession ----

UDPSession::UDPSession(uint32_t conv, int data_shards, int parity_shards, std::shared_ptr<VirtualConn> vc,
                       const base::SockAddr& remote, const LocalIP& local, std::function<void(UDPSession*)> on_close)
    : conv_(conv),
      vc_(std::move(vc)),
      remote_(remote),
      local_(local),
      on_close_(std::move(on_close)),
      kcp_(conv, [this](const uint8_t* d, size_t n) { Output(d, n); }),
      decoder_(data_shards, parity_shards),
      encoder_(data_shards, parity_shards) {
  // Until the transport applies its tuning, a session runs with the engine's defaults,
  // its MTU the requested 1400 less the shard header.
  kcp_.SetMtu(static_cast<int>(kDefaultMtu - kFecHeaderSizePlus2));
}

std::shared_ptr<UDPSession> UDPSession::NewClient(uint32_t conv, int data_shards, int parity_shards,
                                                  std::shared_ptr<VirtualConn> vc, const base::SockAddr& remote) {
  std::shared_ptr<UDPSession> s(
      new UDPSession(conv, data_shards, parity_shards, std::move(vc), remote, LocalIP{}, nullptr));
  s->Start(true);
  return s;
}

std::shared_ptr<UDPSession> UDPSession::NewServer(uint32_t conv, int data_shards, int parity_shards,
                                                  std::shared_ptr<VirtualConn> vc, const base::SockAddr& remote,
                                                  const LocalIP& local, std::function<void(UDPSession*)> on_close) {
  std::shared_ptr<UDPSession> s(
      new UDPSession(conv, data_shards, parity_shards, std::move(vc), remote, local, std::move(on_close)));
  s->Start(false);
  return s;
}

UDPSession::~UDPSession() {
  (void)Close();
  for (TxItem& t : tx_) TxPool().Put(t.data);
}

void UDPSession::Start(bool reader) {
  {
    base::MutexLock lk(mu_);
    tick_anchor_ = base::SteadyClock::now();
  }
  if (reader) {
    vc_->SetOnQueued([w = weak_from_this()] {
      if (auto s = w.lock()) base::Workers::Shared().Run([s = std::move(s)] { s->DrainEndpoint(); });
    });
  }
}

std::string UDPSession::LocalAddr() const { return vc_->LocalAddr(); }

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  {
    base::MutexLock lk(mu_);
    kcp_.SetNoDelay(nodelay, interval, resend, nc);
    // The new interval counts from now; a busy engine has its next tick at once.
    tick_anchor_ = base::SteadyClock::now();
    if (ticking_) ArmTickLocked(tick_anchor_);
  }
}

void UDPSession::SetWindowSize(int snd, int rcv) {
  {
    base::MutexLock lk(mu_);
    kcp_.SetWndSize(snd, rcv);
    KeepTickingLocked();
  }
  write_cv_.notify_all();
}

bool UDPSession::SetMtu(int mtu) {
  if (mtu > static_cast<int>(kMaxDatagram)) return false;
  base::MutexLock lk(mu_);
  return kcp_.SetMtu(mtu - static_cast<int>(kFecHeaderSizePlus2));
}

void UDPSession::SetStreamMode(bool on) {
  base::MutexLock lk(mu_);
  kcp_.SetStream(on);
}

base::Status UDPSession::SetReadDeadline(base::TimePoint t) {
  {
    base::MutexLock lk(mu_);
    read_deadline_ = t;
  }
  read_cv_.notify_all();
  return base::Ok();
}

base::Status UDPSession::SetWriteDeadline(base::TimePoint t) {
  {
    base::MutexLock lk(mu_);
    write_deadline_ = t;
  }
  write_cv_.notify_all();
  return base::Ok();
}

base::Result<size_t> UDPSession::Read(std::span<uint8_t> buf) {
  base::MutexLock lk(mu_);
  for (;;) {
    if (closed_) return base::Fail(ErrClosedPipe);
    if (kcp_.Readable() > 0) {
      size_t n = kcp_.Recv(buf);
      KeepTickingLocked();  // a window that opens again is told to the peer
      return n;
    }
    if (read_deadline_ != base::kNoDeadline) {
      if (base::SteadyClock::now() >= read_deadline_) return base::Fail(ErrSessionTimeout());
      read_cv_.WaitUntil(mu_, read_deadline_);
    } else {
      read_cv_.Wait(mu_);
    }
  }
}

base::Result<std::optional<size_t>> UDPSession::ReadReady(std::span<uint8_t> buf) {
  base::MutexLock lk(mu_);
  if (closed_) return base::Fail(ErrClosedPipe);
  if (kcp_.Readable() == 0) return std::optional<size_t>();
  const size_t n = kcp_.Recv(buf);
  KeepTickingLocked();
  return std::optional<size_t>(n);
}

bool UDPSession::AwaitReadable(base::Duration d) {
  const base::TimePoint deadline = base::SteadyClock::now() + d;
  base::MutexLock lk(mu_);
  while (!closed_ && kcp_.Readable() == 0) {
    if (!read_cv_.WaitUntil(mu_, deadline)) return closed_ || kcp_.Readable() > 0;
  }
  return true;
}

bool UDPSession::NotifyReadable(std::function<void()>& fn) {
  {
    base::MutexLock lk(mu_);
    if (!closed_ && kcp_.Readable() == 0) {
      ready_fn_ = std::move(fn);
      return true;
    }
  }
  fn();
  return true;
}

std::function<void()> UDPSession::TakeReadyLocked() {
  if (!ready_fn_ || (!closed_ && kcp_.Readable() == 0)) return nullptr;
  return std::exchange(ready_fn_, nullptr);
}

base::Result<size_t> UDPSession::Write(std::span<const uint8_t> buf) {
  base::MutexLock lk(mu_);
  for (;;) {
    if (closed_) return base::Fail(ErrClosedPipe);
    if (write_err_) return base::Fail(*write_err_);
    if (kcp_.WaitSnd() < kcp_.SndWnd()) {
      kcp_.Send(buf);
      kcp_.Flush(false, CurrentMs());
      KeepTickingLocked();
      return buf.size();
    }
    if (write_deadline_ != base::kNoDeadline) {
      if (base::SteadyClock::now() >= write_deadline_) return base::Fail(ErrSessionTimeout());
      write_cv_.WaitUntil(mu_, write_deadline_);
    } else {
      write_cv_.Wait(mu_);
    }
  }
}

base::Status UDPSession::Close() {
  std::function<void()> ready;
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::Fail(ErrClosedPipe);
    closed_ = true;
    // One last flush: pending acknowledgements and what the window admits leave once more.
    kcp_.Flush(false, CurrentMs());
    // A tick armed or running now sees the close and does not come again.
    ticking_ = false;
    tick_gen_++;
    ready = TakeReadyLocked();
  }
  if (ready) ready();  // a parked reader comes back to the close
  read_cv_.notify_all();
  write_cv_.notify_all();
  {
    // What the last flush queued leaves from here, once a run on the pool has ended.
    base::MutexLock lk(tx_mu_);
    tx_stop_ = true;
    while (tx_running_) tx_cv_.Wait(tx_mu_);
    tx_running_ = true;
  }
  SendQueued();
  // The callback may drop the listener's reference, so nothing of this object is touched after it.
  if (auto cb = on_close_) cb(this);
  return base::Ok();
}

void UDPSession::Output(const uint8_t* data, size_t len) {
  uint8_t* b = TxPool().Get();
  std::memcpy(b + kFecHeaderSizePlus2, data, len);
  bool queued = false, start = false;
  {
    base::MutexLock lk(tx_mu_);
    if (tx_.size() < kTxQueue) {
      tx_.push_back({b, len + kFecHeaderSizePlus2});
      queued = true;
      // After the close, the closing thread sends what is left.
      start = !tx_running_ && !tx_stop_;
      tx_running_ |= start;
    }
  }
  if (!queued) {
    TxPool().Put(b);
    tx_dropped_++;
    return;
  }
  if (start) StartSender();
}

void UDPSession::StartSender() {
  if (auto self = weak_from_this().lock()) {
    base::Workers::Shared().Run([self = std::move(self)] { self->SendQueued(); });
    return;
  }
  // Being destroyed: its Close sends what is queued.
  base::MutexLock lk(tx_mu_);
  tx_running_ = false;
  tx_cv_.notify_all();
}

void UDPSession::SendQueued() {
  if (tx_items_.capacity() == 0) {
    tx_items_.reserve(kSendBatch);
    tx_batch_.reserve(kSendBatch * 2);
  }
  for (;;) {
    tx_items_.clear();
    {
      base::MutexLock lk(tx_mu_);
      if (tx_.empty()) {
        tx_running_ = false;
        tx_cv_.notify_all();
        return;
      }
      while (!tx_.empty() && tx_items_.size() < kSendBatch) {
        tx_items_.push_back(tx_.front());
        tx_.pop_front();
      }
    }
    tx_batch_.clear();
    tx_parity_.clear();
    base::SockAddr to;
    LocalIP from;
    {
      base::MutexLock lk(remote_mu_);
      to = remote_;
      from = local_;
    }
    const int64_t now = CurrentMs();
    for (TxItem& it : tx_items_) {
      int np = encoder_.Encode(it.data, it.len, now);
      tx_batch_.push_back({it.data, it.len, &to, &from});
      for (int p = 0; p < np; p++) {
        auto ps = encoder_.Parity(p);
        uint8_t* c = TxPool().Get();
        std::memcpy(c, ps.data(), ps.size());
        tx_parity_.push_back(c);
        tx_batch_.push_back({c, ps.size(), &to, &from});
      }
    }
    auto r = vc_->WriteBatch(tx_batch_);
    for (TxItem& it : tx_items_) TxPool().Put(it.data);
    for (uint8_t* c : tx_parity_) TxPool().Put(c);
    if (!r) {
      {
        base::MutexLock lk(mu_);
        write_err_ = r.error();
      }
      write_cv_.notify_all();
    }
  }
}

void UDPSession::KeepTickingLocked() {
  if (ticking_ || closed_ || kcp_.Idle()) return;
  ArmTickLocked(NextTickLocked());
}

base::TimePoint UDPSession::NextTickLocked() const {
  // The next grid point after now (a late tick skips the ones it missed, as a timed wait did).
  const auto interval = std::chrono::milliseconds(kcp_.Interval());
  return tick_anchor_ + ((base::SteadyClock::now() - tick_anchor_) / interval + 1) * interval;
}

void UDPSession::ArmTickLocked(base::TimePoint when) {
  ticking_ = true;
  Ticker::Shared().At(when, weak_from_this(), ++tick_gen_);
}

void UDPSession::Tick(uint64_t gen) {
  bool dead = false;
  {
    base::MutexLock lk(mu_);
    if (gen != tick_gen_ || closed_) return;
    ticking_ = false;
    const uint32_t now = CurrentMs();
    kcp_.Flush(false, now);
    dead = kcp_.DeadLink(now, dead_link_ms_.load());
    // An idle engine's flush would send nothing and change nothing: no tick until it has work.
    if (!dead && !kcp_.Idle()) ArmTickLocked(NextTickLocked());
  }
  // The peer has answered nothing for so long that it is gone: the session ends as a TCP
  // connection would, its readers see the close and the layers above let go of it. Without
  // this a session to a peer that had left kept retransmitting to it until the connection
  // manager gave up on its pings and a 30 s drain had passed.
  if (dead) {
    if (auto self = weak_from_this().lock()) base::Workers::Shared().Run([self = std::move(self)] { (void)self->Close(); });
  }
}

void UDPSession::DrainEndpoint() {
  // Whatever is queued joins one round, read where it lies, and leaves in one flush.
  const base::SockAddr remote = Remote();  // an outbound session's never changes
  while (vc_->TakeQueuedOrIdle(rx_queued_, kReadBatch)) {
    // An outbound session talks to its peer's address only.
    for (const auto& d : rx_queued_)
      if (d.addr == remote) InputDeferred(std::span<const uint8_t>(d.data, d.n));
    vc_->Release(rx_queued_);
    FlushDeferred();
  }
}

void UDPSession::InputLocked(std::span<const uint8_t> d, bool& flush, bool& flush_acks) {
  const uint32_t now = CurrentMs();
  const uint16_t type = Le16(d.data() + 4);
  auto feed = [&](std::span<const uint8_t> pkt, bool regular) REQUIRES(mu_) {
    auto r = kcp_.Input(pkt, regular, ack_nodelay_.load(), now);
    if (!r.ok) malformed_++;
    flush |= r.flush;
    flush_acks |= r.flush_acks;
  };
  if (type == kTypeData || type == kTypeParity) {
    if (type == kTypeData) feed(d.subspan(kFecHeaderSizePlus2), true);
    for (auto shard : decoder_.Decode(d)) {
      const uint16_t size = Le16(shard.data());
      if (size > 1 && shard.size() >= size) feed(shard.subspan(2, size - 2), false);
    }
  } else if (type == kTypeOOB) {
    oob_++;
  } else {
    feed(d, true);
  }
}

bool UDPSession::TakeOverFrom(const base::SockAddr& from, const LocalIP& local, std::span<const uint8_t> d) {
  if (d.size() < 6) return false;
  const uint16_t type = Le16(d.data() + 4);
  // Only a segment can show where the conversation stands: a parity shard cannot.
  std::span<const uint8_t> seg = type == kTypeData && d.size() >= kFecHeaderSizePlus2 ? d.subspan(kFecHeaderSizePlus2)
                                 : type == kTypeData || type == kTypeParity || type == kTypeOOB ? std::span<const uint8_t>()
                                                                                                : d;
  {
    base::MutexLock lk(mu_);
    if (closed_ || !kcp_.Plausible(seg)) return false;
  }
  base::MutexLock lk(remote_mu_);
  remote_ = from;
  local_ = local;
  return true;
}

void UDPSession::PacketInput(std::span<const uint8_t> d) {
  InputDeferred(d);
  FlushDeferred();
}

void UDPSession::InputDeferred(std::span<const uint8_t> d) {
  if (d.size() < 12) return;
  const uint16_t type = Le16(d.data() + 4);
  if ((type == kTypeData || type == kTypeParity) && d.size() < kFecHeaderSizePlus2) return;
  base::MutexLock lk(mu_);
  if (closed_) return;
  InputLocked(d, pending_flush_, pending_acks_);
}

void UDPSession::FlushDeferred() {
  bool readable = false, writable = false;
  std::function<void()> ready;
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    FlushDeferredLocked();
    KeepTickingLocked();
    readable = kcp_.Readable() > 0;
    writable = kcp_.WaitSnd() < kcp_.SndWnd();
    ready = TakeReadyLocked();
  }
  if (ready) ready();
  if (readable) read_cv_.notify_all();
  if (writable) write_cv_.notify_all();
}

void UDPSession::FlushDeferredLocked() {
  if (pending_flush_)
    kcp_.Flush(false, CurrentMs());
  else if (pending_acks_)
    kcp_.Flush(true, CurrentMs());
  pending_flush_ = pending_acks_ = false;
}

bool UDPSession::FirstMessageIn(const FirstMessageReady& ready) {
  std::array<uint8_t, kMaxFirstMessage> head;
  size_t n = 0;
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    n = kcp_.Peek(head);
  }
  if (n == 0) return false;
  return !ready || n == head.size() || ready(std::span<const uint8_t>(head.data(), n));
}

std::optional<base::SegmentCounters> UDPSession::Segments() {
  const auto st = GetStats();
  return base::SegmentCounters{st.sent + st.retransmits, st.retransmits, 0, st.spurious};
}

UDPSession::Stats UDPSession::GetStats() {
  base::MutexLock lk(mu_);
  Stats s;
  s.fec_recovered = decoder_.Recovered();
  s.fec_failed = decoder_.Failed();
  s.oob_dropped = oob_.load();
  s.malformed = malformed_.load();
  s.tx_dropped = tx_dropped_.load();
  s.sent = kcp_.Sent();
  s.retransmits = kcp_.Retransmits();
  s.timeouts = kcp_.Timeouts();
  s.spurious = kcp_.Spurious();
  s.repeats = kcp_.Repeats();
  s.mtu = kcp_.Mtu() + static_cast<uint32_t>(kFecHeaderSizePlus2);
  s.interval = kcp_.Interval();
  s.snd_wnd = kcp_.SndWnd();
  s.rcv_wnd = kcp_.RcvWnd();
  s.rto = kcp_.Rto();
  s.nodelay = kcp_.NoDelay();
  s.nocwnd = kcp_.NoCwnd();
  s.fast_resend = kcp_.FastResend();
  s.ticking = ticking_;
  return s;
}

// ---- SessionListener ----

SessionListener::SessionListener(std::shared_ptr<VirtualConn> vc, int data_shards, int parity_shards,
                                 FirstMessageReady ready, PendingLimits limits)
    : vc_(std::move(vc)),
      data_shards_(data_shards),
      parity_shards_(parity_shards),
      ready_(std::move(ready)),
      limits_(limits),
      pending_slots_(limits.total, limits.per_source, limits.per_prefix),
      self_(std::make_shared<Backref>()) {
  self_->listener = this;
}

std::shared_ptr<SessionListener> SessionListener::Serve(std::shared_ptr<VirtualConn> vc, int data_shards,
                                                        int parity_shards, FirstMessageReady ready,
                                                        PendingLimits limits) {
  std::shared_ptr<SessionListener> l(
      new SessionListener(std::move(vc), data_shards, parity_shards, std::move(ready), limits));
  l->tasks_.Go([p = l.get()] { p->ReadLoop(); });
  return l;
}

SessionListener::~SessionListener() { (void)Close(); }

base::Result<std::shared_ptr<UDPSession>> SessionListener::Accept() {
  auto s = accept_.Recv();
  if (!s) return base::Fail(base::ErrClosed);
  return *s;
}

size_t SessionListener::Sessions() {
  base::MutexLock lk(mu_);
  return sessions_.size();
}

size_t SessionListener::Pending() {
  base::MutexLock lk(mu_);
  return pending_.size();
}

base::Status SessionListener::Close() {
  if (closed_.exchange(true)) return base::Fail(base::ErrClosed);
  {
    base::MutexLock lk(self_->mu);
    self_->listener = nullptr;
  }
  {
    // Under the reader's lock: a deadline it sets after this would keep it reading.
    base::MutexLock lk(mu_);
    (void)vc_->SetReadDeadline(base::SteadyClock::now() - std::chrono::seconds(1));
  }
  tasks_.Wait();
  accept_.Close();
  // Sessions nobody accepted, or still waiting for their first message, would otherwise run on
  // unowned.
  std::optional<std::shared_ptr<UDPSession>> s;
  while (accept_.TryRecv(s) == base::ChanStatus::kOk) (void)(*s)->Close();
  std::unordered_map<std::string, Waiting> waiting;
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions;  // released outside the lock
  {
    base::MutexLock lk(mu_);
    waiting.swap(pending_);
    sessions.swap(sessions_);
  }
  for (auto& [key, w] : waiting) (void)w.session->Close();
  return base::Ok();
}

void SessionListener::Remove(const std::string& key, UDPSession* s) {
  std::shared_ptr<UDPSession> keep, waiting;  // released outside the lock
  base::MutexLock lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.get() != s)  // moved to another address since
    it = std::find_if(sessions_.begin(), sessions_.end(), [s](const auto& kv) { return kv.second.get() == s; });
  if (it != sessions_.end()) {
    keep = std::move(it->second);
    sessions_.erase(it);
  }
  if (auto w = pending_.find(key); w != pending_.end() && w->second.session.get() == s) {
    waiting = std::move(w->second.session);
    pending_.erase(w);
  }
}

bool SessionListener::ExpirePending() {
  std::vector<std::shared_ptr<UDPSession>> expired;
  {
    base::MutexLock lk(mu_);
    if (closed_.load()) return false;
    const base::TimePoint now = base::SteadyClock::now();
    base::TimePoint next = base::kNoDeadline;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.due <= now) {
        expired.push_back(std::move(it->second.session));
        it = pending_.erase(it);
        continue;
      }
      if (next == base::kNoDeadline || it->second.due < next) next = it->second.due;
      ++it;
    }
    if (next != read_due_) {
      (void)vc_->SetReadDeadline(next);
      read_due_ = next;
    }
  }
  // Their close takes them out of sessions_ (and sends what the engine still owes).
  for (auto& s : expired) (void)s->Close();
  return true;
}

bool SessionListener::HandOut(const std::shared_ptr<UDPSession>& s) {
  if (accept_.Len() < kAcceptBacklog && accept_.TrySend(s) == base::ChanStatus::kOk) return true;
  (void)s->Close();
  return false;
}

std::shared_ptr<UDPSession> SessionListener::Rebound(std::span<const uint8_t> d, uint16_t type, uint32_t conv,
                                                     const base::SockAddr& from, const LocalIP& local,
                                                     const std::string& key) {
  if (type == kTypeParity || type == kTypeOOB) return nullptr;
  std::shared_ptr<UDPSession> s;
  std::string was;
  {
    base::MutexLock lk(mu_);
    for (const auto& [k, v] : sessions_)
      if (v->GetConv() == conv) {
        s = v;
        was = k;
        break;
      }
  }
  if (!s || !s->TakeOverFrom(from, local, d)) return nullptr;
  base::MutexLock lk(mu_);
  auto it = sessions_.find(was);
  if (it == sessions_.end() || it->second != s || sessions_.contains(key)) return nullptr;
  sessions_.erase(it);
  sessions_[key] = s;
  return s;
}

void SessionListener::ReadLoop() {
  std::vector<uint8_t> buf(kMaxDatagram);
  std::vector<std::shared_ptr<UDPSession>> touched;
  touched.reserve(kReadBatch);
  std::vector<VirtualConn::Datagram> queued;
  queued.reserve(kReadBatch);
  auto take = [&](std::span<const uint8_t> d, const base::SockAddr& from, const LocalIP& local) {
    auto s = Dispatch(d, from, local);
    if (s && std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(std::move(s));
  };
  while (ExpirePending()) {
    base::SockAddr from;
    LocalIP local;
    auto n = vc_->ReadFrom(buf, &from, &local);
    if (!n) {
      if (closed_.load() || n.error().Is(base::ErrClosed)) return;
      continue;
    }
    take(std::span<const uint8_t>(buf.data(), *n), from, local);
    vc_->TakeQueued(queued, kReadBatch - 1);
    for (const auto& d : queued) take(std::span<const uint8_t>(d.data, d.n), d.addr, d.local);
    vc_->Release(queued);
    for (auto& s : touched) s->FlushDeferred();
    touched.clear();
  }
}

std::shared_ptr<UDPSession> SessionListener::Dispatch(std::span<const uint8_t> d, const base::SockAddr& from,
                                                      const LocalIP& local) {
  const size_t n = d.size();
  if (n < 12) return nullptr;
  const uint16_t type = Le16(d.data() + 4);
  // Only the first data segment of a conversation (a push numbered 0) opens one. An
  // acknowledgement also carries number 0 when it answers the first segment, and a window probe
  // always does: taken for an opening, the late acknowledgement of a conversation closed here
  // replaced the live session of the same peer, or left one behind that never got a request.
  bool has = false, opens = false;
  uint32_t conv = 0;
  auto opening = [&](size_t seg) { return d[seg + 4] == kCmdPush && Le32(d.data() + seg + 12) == 0; };
  if (type == kTypeData) {
    if (n >= kFecHeaderSizePlus2 + kOverhead) {
      has = true;
      conv = Le32(d.data() + 8);
      opens = opening(kFecHeaderSizePlus2);
    }
  } else if (type == kTypeOOB) {
    has = true;
    conv = Le32(d.data() + 8);
  } else if (type != kTypeParity) {
    if (n < kOverhead) return nullptr;
    has = true;
    conv = Le32(d.data());
    opens = opening(0);
  }

  const std::string& key = keys_.Key(from);
  std::shared_ptr<UDPSession> s, old;
  bool waiting = false;
  {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      if (!has || it->second->GetConv() == conv) {
        s = it->second;
        waiting = !pending_.empty() && pending_.contains(key);
      } else if (opens) {
        // The peer started over with a new conversation.
        old = std::move(it->second);
        sessions_.erase(it);
      } else {
        return nullptr;
      }
    }
  }
  // The peer's NAT gave it another port (or it roamed): its conversation follows it. The
  // session kept its old address and sent there until six health pings had failed (72 s).
  if (!s && !old && has && !opens) s = Rebound(d, type, conv, from, local, key);
  if (s) {
    s->InputDeferred(d);
    if (waiting && s->FirstMessageIn(ready_)) {
      {
        base::MutexLock lk(mu_);
        auto w = pending_.find(key);
        if (w == pending_.end() || w->second.session != s) return s;  // closed meanwhile
        pending_.erase(w);
      }
      if (!HandOut(s)) return nullptr;
    }
    return s;
  }
  if (old) (void)old->Close();
  if (!opens || accept_.Len() >= kAcceptBacklog) return nullptr;

  // Whether the opening segment alone holds the first message; one that does not takes a place
  // in the pool of unproven conversations before anything is made for it or sent to its address,
  // so a flood beyond the pool costs the reader a look at each datagram and nothing more.
  const size_t seg = type == kTypeData ? kFecHeaderSizePlus2 : 0;
  const auto first = d.subspan(seg + kOverhead).first(std::min<size_t>(Le32(d.data() + seg + 20), n - seg - kOverhead));
  const bool whole = !first.empty() && (!ready_ || first.size() >= kMaxFirstMessage || ready_(first));
  std::shared_ptr<void> slot;
  if (!whole && !(slot = pending_slots_.Take(base::HostOf(key)))) return nullptr;

  std::weak_ptr<Backref> back = self_;
  auto fresh = UDPSession::NewServer(conv, data_shards_, parity_shards_, vc_, from, local, [back, key](UDPSession* p) {
    if (auto b = back.lock()) {
      base::MutexLock lk(b->mu);
      if (b->listener) b->listener->Remove(key, p);
    }
  });
  fresh->InputDeferred(d);
  if (fresh->FirstMessageIn(ready_)) {
    // Nothing to wait for: the conversation takes nothing from the pool of unproven ones.
    {
      base::MutexLock lk(mu_);
      sessions_[key] = fresh;
    }
    if (!HandOut(fresh)) return nullptr;
    return fresh;
  }
  if (!slot && !(slot = pending_slots_.Take(base::HostOf(key)))) {
    // The segment looked whole but the engine took less of it.
    (void)fresh->Close();
    return nullptr;
  }
  {
    base::MutexLock lk(mu_);
    sessions_[key] = fresh;
    pending_[key] = Waiting{fresh, base::SteadyClock::now() + limits_.first_message, std::move(slot)};
  }
  return fresh;
}

}  // namespace vendral::transport::kcp
