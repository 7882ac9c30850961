// A stream's life (start, end) and its reading; its writes are in stream_write.cc.
#include "p2p-vendral/connection/link/stream_context.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/endian.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::connection {

const base::Error& ErrStreamContextClosed = base::Sentinel("stream is closed");
const base::Error& ErrDataQueueFull = base::Sentinel("data stream queue full");
const base::Error& ErrControlQueueFull = base::Sentinel("control stream queue full");

namespace {

// The stream context whose data handler runs on this thread (the session's reader delivering).
thread_local const StreamContext* tlsDelivering = nullptr;

}  // namespace

StreamContextPtr StreamContext::New(const base::Context& parent, base::ConnPtr stream, SessionPtr session,
                                    std::string peerID, StreamKind kind, DataInboundHandler dataHandler,
                                    StreamDeps deps) {
  StreamContextPtr sc(new StreamContext());
  if (auto* ms = dynamic_cast<transport::mux::Stream*>(stream.get())) {
    sc->streamID_ = ms->StreamID();
    sc->muxStream_ = ms;
  }
  sc->stream_ = std::move(stream);
  sc->session_ = std::move(session);
  sc->peerID_ = std::move(peerID);
  sc->streamKind_ = kind;
  if (kind == StreamKindControl) sc->readCh_.emplace(kStreamQueueSize);
  if (kind == StreamKindData) sc->dataHandler_ = std::move(dataHandler);
  auto [ctx, cancel] = base::WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  sc->log_ = logger::NewLogger("stream_context");
  sc->bufPool_ = deps.bufPool ? deps.bufPool : &bytepool::Pool::Default();
  sc->packetPool_ = deps.packetPool ? std::move(deps.packetPool) : buffer::WaitPool::NewWaitPool(0);
  sc->clock_ = deps.clock ? deps.clock : &base::Clock::Real();
  sc->refusedLog_.emplace(*sc->clock_);
  sc->dropLog_.emplace(*sc->clock_);
  sc->lateLog_.emplace(*sc->clock_);
  return sc;
}

StreamContext::~StreamContext() { (void)Close(); }

void StreamContext::StartTasks() {
  {
    base::MutexLock lk(closeMu_);
    if (tasksStarted_) return;
    tasksStarted_ = true;
  }
  wg_.Go([this] {
    readerThread_ = std::this_thread::get_id();
    readLoop();
  });
}

void StreamContext::Start(ControlInboundHandler onControl, StreamEndHandler onEnd, SerialTaskPtr serial,
                          CallGatePtr gate) {
  {
    base::MutexLock lk(closeMu_);
    if (tasksStarted_) return;
    tasksStarted_ = true;
  }
  onControl_ = std::move(onControl);
  {
    base::ReleasableLock lk(mu_);
    onEnd_ = std::move(onEnd);
  }
  auto ms = std::dynamic_pointer_cast<transport::mux::Stream>(stream_);
  if (!ms) {
    wg_.Go([this] {
      readerThread_ = std::this_thread::get_id();
      readLoop();
    });
    return;
  }
  const bool notified = serial != nullptr;
  if (!notified) serial = std::make_shared<SerialTask>();
  {
    base::ReleasableLock lk(mu_);
    serial_ = serial;
    gate_ = gate;
  }
  serial->SetRun(
      [w = weak_from_this()] {
        if (auto sc = w.lock()) sc->drain();
      },
      std::move(gate));
  // Reads never wait: the serial task reads what the notification announced, and the end.
  (void)ms->SetReadDeadline(base::TimePoint{} + std::chrono::nanoseconds(1));
  if (streamKind_ == StreamKindData) {
    // `this` outlives every call: Close closes the stream, which waits for a call in progress and
    // lets no further one start.
    auto sink = [this, raw = ms.get()](std::span<const uint8_t> in) {
      const StreamContext* outer = std::exchange(tlsDelivering, this);
      // Closing would wait for the writer; a reset never does, and the peer's reads end alike.
      if (!sinkData(in)) (void)raw->Reset();
      tlsDelivering = outer;
    };
    if (auto st = ms->SetSink(sink); !st) {
      finish(&st.error());
      return;
    }
  }
  if (!notified) {
    if (auto st = ms->SetReadNotify([t = serial] { t->Notify(); }); !st) {
      finish(&st.error());
      return;
    }
  }
  serial->Notify();  // whatever came before
}

void StreamContext::abort() {
  {
    base::ReleasableLock lk(mu_);
    active_ = false;
  }
  if (cancel_) cancel_();
  if (stream_) (void)stream_->Close();
  closeWrites();
  closeDataQueue();
}

void StreamContext::closeDataQueue() {
  std::deque<QueuedData> dropped;
  {
    base::MutexLock lk(dmu_);
    dclosed_ = true;
    dropped.swap(dq_);
    dqBytes_ = 0;
  }
  for (auto& m : dropped) bufPool_->Put(std::move(m.frame));
}

void StreamContext::closeWrites() {
  std::deque<bytepool::Buffer> dropped;
  {
    base::MutexLock lk(wmu_);
    wclosed_ = true;
    dropped.swap(wq_);
  }
  for (auto& m : dropped) bufPool_->Put(std::move(m));
}

void StreamContext::finish(const base::Error* err) {
  if (finished_.exchange(true)) return;
  const bool report = !ctx_.Done();
  abort();  // on a sunk stream: waits for a delivery in progress, and none comes after it
  if (streamKind_ == StreamKindData) {
    if (report && err) logDataReadEnd(*err, sink_.want);
    if (sink_.pb.data) packetPool_->Put(std::exchange(sink_.pb, types::PacketBuffer{}));
  }
  StreamEndHandler onEnd;
  SerialTaskPtr serial;
  {
    base::ReleasableLock lk(mu_);
    onEnd = std::move(onEnd_);
    serial = serial_;
  }
  if (serial) serial->SetRun(nullptr);
  // From the destructor there is nobody left to tell.
  if (auto self = weak_from_this().lock(); self && onEnd) onEnd(self);
}

base::Status StreamContext::Close() {
  if (tlsDelivering == this) {
    // The data handler ending its own stream on the session's reader: waiting for this
    // stream's reader or for another Close could wait for this very call. The reader ends
    // on its own once the stream is closed.
    abort();
    return base::Ok();
  }
  base::ReleasableLock lk(closeMu_);
  abort();
  if (readCh_) readCh_->Close();
  bool evented;
  {
    base::ReaderMutexLock g(mu_);
    evented = serial_ != nullptr;
  }
  if (evented) {
    lk.Unlock();
    finish(nullptr);
  } else if (std::this_thread::get_id() != readerThread_.load()) {
    wg_.Wait();
  }
  return base::Ok();
}

bool StreamContext::IsActive() const {
  base::ReaderMutexLock lk(mu_);
  return active_;
}

SessionPtr StreamContext::GetSession() const {
  base::ReaderMutexLock lk(mu_);
  return session_;
}

std::pair<bool, SessionPtr> StreamContext::Snapshot() const {
  base::ReaderMutexLock lk(mu_);
  return {active_, session_};
}

base::ConnPtr StreamContext::streamIfActive() const {
  base::ReaderMutexLock lk(mu_);
  return active_ ? stream_ : nullptr;
}

base::WallTime StreamContext::GetLastDataSentAt() const { return lastSentAt_.load(std::memory_order_relaxed); }

base::WallTime StreamContext::getLastRecvAt() const { return lastRecvAt_.load(std::memory_order_relaxed); }

bool StreamContext::hasRecentDataReceive(base::WallTime now, std::chrono::nanoseconds window) const {
  const base::WallTime at = getLastRecvAt();
  return at != base::WallTime{} && now - at <= window;
}

bool StreamContext::hasRecentDataSend(base::WallTime now, std::chrono::nanoseconds window) const {
  const base::WallTime at = GetLastDataSentAt();
  return at != base::WallTime{} && now - at <= window;
}

// Marked for every packet received (by the session's reader) and every batch sent (by the
// adapter's reader): a lock here had them contend with each other and with every reader of the
// stream's state.
void StreamContext::markDataReceived(base::WallTime t) { lastRecvAt_.store(t, std::memory_order_relaxed); }

void StreamContext::markDataSent(base::WallTime t) {
  lastSentAt_.store(t, std::memory_order_relaxed);
  if (session_) session_->NoteDataSent(t);
}
// ---- reader ----

base::Result<uint32_t> StreamContext::readStreamChunkLen() {
  uint8_t b[4];
  if (auto st = base::ReadFull(*stream_, {b, 4}); !st) return base::Fail(st.error());
  return base::GetU32(b);
}

void StreamContext::readLoop() {
  if (streamKind_ == StreamKindControl) {
    readLoopControl();
  } else {
    readLoopData();
  }
  finish(nullptr);
}

void StreamContext::readLoopControl() {
  uint8_t buf[4096];
  while (!ctx_.Done()) {
    auto r = stream_->Read(buf);
    if (!r || !feedControl({buf, *r})) return;
  }
}

bool StreamContext::feedControl(std::span<const uint8_t> in) {
  ControlState& cs = control_;
  while (!in.empty()) {
    if (!cs.haveType) {
      cs.type = in[0];
      cs.haveType = true;
      in = in.subspan(1);
      markDataReceived(clock_->WallNow());
      continue;
    }
    if (cs.want == 0) {
      const auto got = cs.hdr.Feed(in);
      if (!got) return true;
      const uint32_t len = *got;
      if (len == 0) {  // the end marker: a type byte comes next
        cs.haveType = false;
        continue;
      }
      if (len > kMaxControlChunkLen) {
        log_.Warnf("Data stream frame too large, closing stream: peer_id={}, data_len={}, {}",
                   logger::FormatPeerID(peerID_), len, describeStreamContext(this));
        return false;
      }
      cs.want = len;
      cs.got = 0;
      cs.msg = bufPool_->Get(size_t{len} + 1);
      cs.msg[0] = cs.type;
      continue;
    }
    const size_t k = std::min<size_t>(cs.want - cs.got, in.size());
    std::memcpy(cs.msg.data() + 1 + cs.got, in.data(), k);
    in = in.subspan(k);
    if ((cs.got += k) < cs.want) return true;
    cs.want = 0;
    if (!emitControl(std::move(cs.msg))) return false;
  }
  return true;
}

bool StreamContext::emitControl(bytepool::Buffer msg) {
  if (onControl_) {
    auto self = shared_from_this();
    if (!onControl_(self, msg)) bufPool_->Put(std::move(msg));
    return true;
  }
  return readCh_ && readCh_->SendCtx(ctx_, std::move(msg)) == base::ChanStatus::kOk;
}

void StreamContext::drain() {
  if (finished_.load()) return;
  if (streamKind_ == StreamKindData) {
    // The sink takes every byte: a read only tells whether the stream ended.
    uint8_t b[1];
    auto r = stream_->Read(b);
    if (!r && !r.error().Is(base::ErrTimeout)) finish(&r.error());
    return;
  }
  uint8_t buf[4096];
  while (!ctx_.Done()) {
    auto r = stream_->Read(buf);
    if (!r && r.error().Is(base::ErrTimeout)) return;  // all read; the next bytes notify again
    if (!r || !feedControl({buf, *r})) break;
  }
  finish(nullptr);
}

void StreamContext::readLoopData() {
  if (auto ms = std::dynamic_pointer_cast<transport::mux::Stream>(stream_)) {
    readLoopDataSink(*ms);
    return;
  }
  while (!ctx_.Done()) {
    auto len = readStreamChunkLen();
    if (!len) {
      logDataReadEnd(len.error());
      return;
    }
    if (*len == 0) continue;
    if (!dataFrameFits(*len)) return;
    auto got = packetPool_->Get(ctx_);
    if (!got) return;
    types::PacketBuffer pb = *got;
    if (auto st = base::ReadFull(*stream_, {pb.data + types::kPacketOffset, *len}); !st) {
      logDataReadEnd(st.error(), *len);
      packetPool_->Put(pb);
      return;
    }
    deliverData(pb, *len);
  }
}

void StreamContext::logDataReadEnd(const base::Error& err, uint32_t packetLen) {
  if (ctx_.Done()) return;
  if (packetLen == 0) {
    log_.Warnf("Data stream read failed: peer_id={}, stage=length, {}, error={}", logger::FormatPeerID(peerID_),
               describeStreamContext(this), err);
  } else {
    log_.Warnf("Data stream read failed: peer_id={}, stage=payload, bytes={}, {}, error={}",
               logger::FormatPeerID(peerID_), packetLen, describeStreamContext(this), err);
  }
}

bool StreamContext::dataFrameFits(uint32_t len) {
  // The packet goes behind 16 bytes of headroom, so a packet buffer holds at most 65,536
  // bytes of it; a longer frame would be read past the buffer's end.
  if (len <= kMaxDataFrameLen) return true;
  log_.Warnf("Data stream frame too large, closing stream: peer_id={}, data_len={}, max={}, {}",
             logger::FormatPeerID(peerID_), len, kMaxDataFrameLen, describeStreamContext(this));
  return false;
}

void StreamContext::deliverData(types::PacketBuffer pb, uint32_t len) {
  markDataReceived(clock_->WallNow());
  pb.len = types::kPacketOffset + len;
  if (dataHandler_ && dataHandler_(peerID_, pb)) return;
  if (log_.Enabled(logger::Level::Warn)) {
    if (const uint64_t drops = refusedLog_->Note()) {
      log_.Warnf("Data stream packet dropped by inbound handler: peer_id={}, packet={{{}}}, {}, drops={}",
                 logger::FormatPeerID(peerID_),
                 summarizePacket({pb.data, pb.len}, static_cast<int64_t>(types::kPacketOffset), len),
                 describeStreamContext(this), drops);
    }
  }
  packetPool_->Put(pb);
}

// On a multiplexed stream the packets are cut out and handed on by the session's reader task
// itself: a thread hand-over less per packet, which is most of a packet's latency where waking
// a thread is slow. That task serves every stream of the session, so nothing here may wait: a
// packet that finds the pool empty is dropped. This task only waits for the stream's end.
void StreamContext::readLoopDataSink(transport::mux::Stream& ms) {
  // `this` outlives every call: Close closes the stream, which waits for a call in progress and
  // lets no further one start.
  auto sink = [this, &ms](std::span<const uint8_t> in) {
    const StreamContext* outer = std::exchange(tlsDelivering, this);
    // Closing would wait for the writer; a reset never does, and the peer's reads end alike.
    if (!sinkData(in)) (void)ms.Reset();
    tlsDelivering = outer;
  };
  if (auto st = ms.SetSink(sink); !st) {
    logDataReadEnd(st.error());
    return;
  }
  uint8_t b[1];
  auto r = ms.Read(b);
  while (r) r = ms.Read(b);
  const bool report = !ctx_.Done();
  (void)ms.Close();  // waits for a delivery in progress; none comes after it
  if (report) logDataReadEnd(r.error(), sink_.want);
  if (sink_.pb.data) packetPool_->Put(std::exchange(sink_.pb, types::PacketBuffer{}));
}

std::optional<uint32_t> StreamContext::LengthPrefix::Feed(std::span<const uint8_t>& in) {
  const size_t k = std::min(sizeof b - got, in.size());
  std::memcpy(b + got, in.data(), k);
  in = in.subspan(k);
  if ((got += k) < sizeof b) return std::nullopt;
  got = 0;
  return base::GetU32(b);
}

bool StreamContext::sinkData(std::span<const uint8_t> in) {
  SinkState& st = sink_;
  while (!in.empty()) {
    if (st.want == 0) {
      const auto got = st.hdr.Feed(in);
      if (!got) return true;
      const uint32_t len = *got;
      if (len == 0) continue;
      if (!dataFrameFits(len)) return false;
      st.want = len;
      st.got = 0;
      auto b = packetPool_->TryGet();
      st.pb = b ? *b : types::PacketBuffer{};
      if (!b && log_.Enabled(logger::Level::Debug))
        log_.Debugf("Data stream packet dropped: peer_id={}, bytes={}, {}, error={}", logger::FormatPeerID(peerID_),
                    len, describeStreamContext(this), b.error());
      continue;
    }
    const size_t k = std::min<size_t>(st.want - st.got, in.size());
    if (st.pb.data) std::memcpy(st.pb.data + types::kPacketOffset + st.got, in.data(), k);
    in = in.subspan(k);
    if ((st.got += k) < st.want) return true;
    const uint32_t len = st.want;
    st.want = 0;
    if (!st.pb.data) continue;
    const types::PacketBuffer pb = std::exchange(st.pb, types::PacketBuffer{});
    if (ctx_.Done()) {
      packetPool_->Put(pb);
      continue;
    }
    deliverData(pb, len);
  }
  return true;
}

}  // namespace vendral::connection
