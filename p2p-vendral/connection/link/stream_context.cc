#include "p2p-vendral/connection/link/stream_context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/endian.h"
#include "base/text.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::connection {

const base::Error& ErrStreamContextClosed = base::Sentinel("stream is closed");
const base::Error& ErrDataQueueFull = base::Sentinel("data stream queue full");
const base::Error& ErrControlQueueFull = base::Sentinel("control stream queue full");

namespace {

// The stream context whose data handler runs on this thread (the session's reader delivering).
thread_local const StreamContext* tlsDelivering = nullptr;

// Places one message in wire form (type, length, payload, end marker) at `out`.
size_t PutControlWire(uint8_t* out, std::span<const uint8_t> msg) {
  out[0] = msg[0];
  const size_t payload = msg.size() - 1;
  base::PutU32(out + 1, static_cast<uint32_t>(payload));
  std::memcpy(out + 5, msg.data() + 1, payload);
  base::PutU32(out + 5 + payload, 0);
  return msg.size() + 8;
}

std::string Elapsed(base::Duration d) { return base::DurationText(d); }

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

// ---- writes ----

base::Status StreamContext::Write(bytepool::Buffer& msg) {
  if (streamKind_ == StreamKindData) return WriteDirectDataFromBuffer(msg.span(), 0, static_cast<int64_t>(msg.size()));
  if (!IsActive()) return base::Fail(ErrStreamContextClosed);
  // A message without payload byte cannot be framed: its length 0 would read as the end marker
  // and the peer would take the marker for the next message's type.
  if (msg.size() < 2) return base::Fail(msg.empty() ? "empty data" : "control message has no payload");
  CallGatePtr gate;
  {
    base::ReaderMutexLock g(mu_);
    gate = gate_;
  }
  base::ReleasableLock lk(wmu_);
  if (wclosed_) return base::Fail(ErrStreamContextClosed);
  if (wq_.size() >= kStreamQueueSize) return base::Fail(ErrControlQueueFull);
  if (!writing_ && wq_.empty() && writeControlNow(msg, gate)) return base::Ok();
  wq_.push_back(std::move(msg));
  if (!writing_) {
    // Written on the shared pool, what others queue meanwhile included: no stream needs a
    // writer thread of its own, and no caller (the health loop's ping) waits for a link that
    // stopped taking bytes.
    writing_ = true;
    SerialPool::Shared().Post([self = shared_from_this()] { self->flushQueued(); });
  }
  return base::Ok();
}

bool StreamContext::writeControlNow(bytepool::Buffer& msg, const CallGatePtr& gate) {
  if (msg.size() > kLargeControlMessage) return false;
  auto* ms = dynamic_cast<transport::mux::Stream*>(stream_.get());
  if (!ms) return false;
  // Through the owner's gate, as the pool's writes: its buffer pool may be gone once it closed
  // (the message is then queued and dropped by the pool's job, as before).
  if (gate && !gate->Enter()) return false;
  struct Leave {
    const CallGatePtr& g;
    ~Leave() {
      if (g) g->Leave();
    }
  } leave{gate};
  // Writing, so that messages queued meanwhile wait behind this one.
  writing_ = true;
  wmu_.Unlock();
  std::array<uint8_t, kLargeControlMessage + 8> wire;
  const size_t n = PutControlWire(wire.data(), msg.span());
  auto r = ms->TryWrite({wire.data(), n});
  if (!r) abort();  // as a queued message's failed write would
  wmu_.Lock();
  writing_ = false;
  if (r && !*r) {
    wq_.push_front(std::move(msg));  // ahead of anything queued meanwhile
  } else {
    bufPool_->Put(std::move(msg));
  }
  if (!wq_.empty() && !wclosed_) {
    writing_ = true;
    SerialPool::Shared().Post([self = shared_from_this()] { self->flushQueued(); });
  }
  return true;
}

void StreamContext::flushQueued() {
  CallGatePtr gate;
  {
    base::ReaderMutexLock lk(mu_);
    gate = gate_;
  }
  const bool in = !gate || gate->Enter();
  base::ReleasableLock lk(wmu_);
  if (in) {
    flushControl();
  } else {
    wq_.clear();  // the owner of the pool they came from has closed
    writing_ = false;
  }
  lk.Unlock();
  if (in && gate) gate->Leave();
}

void StreamContext::flushControl() {
  writing_ = true;
  bytepool::Buffer out = bufPool_->Get(kControlCoalesceSize);
  std::deque<bytepool::Buffer> batch;
  while (!wq_.empty() && !wclosed_) {
    batch.swap(wq_);
    wmu_.Unlock();
    const bool ok = writeControlBatch(batch, out);
    wmu_.Lock();
    if (!ok) break;
  }
  writing_ = false;
  wmu_.Unlock();
  bufPool_->Put(std::move(out));
  wmu_.Lock();
}

base::Status StreamContext::writeFrame(std::span<const uint8_t> frame, bool& deadlineSet) {
  deadlineSet = static_cast<bool>(stream_->SetWriteDeadline(base::SteadyClock::now() + kDataWriteTimeout));
  auto r = stream_->Write(frame);
  if (deadlineSet) (void)stream_->SetWriteDeadline(base::kNoDeadline);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status StreamContext::sendData(std::span<const uint8_t> frame, bytepool::Buffer* owned, size_t packets,
                                     const std::function<std::string()>& describe) {
  base::ReleasableLock lk(dmu_);
  if (dclosed_) return base::Fail(ErrStreamContextClosed);
  if (!dwriting_ && dq_.empty()) {
    dwriting_ = true;  // frames that come meanwhile queue behind this one
    lk.Unlock();
    auto r = muxStream_->TryWrite(frame);
    lk.Lock();
    dwriting_ = false;
    if (!r) {
      lk.Unlock();
      if (log_.Enabled(logger::Level::Warn))
        log_.Warnf("Data stream write failed: peer_id={}, stream_id={}, stage=frame, bytes={}, packets={}, {}, error={}",
                   logger::FormatPeerID(peerID_), streamID_, frame.size(), packets, describe(), r.error());
      abort();
      return base::Fail(r.error());
    }
    if (*r) {
      if (!dq_.empty() && !dclosed_) {
        dwriting_ = true;
        SerialPool::Shared().Post([self = shared_from_this()] { self->flushData(); });
      }
      lk.Unlock();
      markDataSent(clock_->WallNow());
      return base::Ok();
    }
    if (dclosed_) return base::Fail(ErrStreamContextClosed);
  }
  if (dqBytes_ + frame.size() > kDataQueueBytes) {
    const size_t queued = dqBytes_;
    lk.Unlock();
    if (const uint64_t drops = dropLog_->Note(); drops && log_.Enabled(logger::Level::Warn))
      log_.Warnf("Data stream queue full, packets dropped: peer_id={}, stream_id={}, queued_bytes={}, drops={}",
                 logger::FormatPeerID(peerID_), streamID_, queued, drops);
    return base::Fail(ErrDataQueueFull);
  }
  bytepool::Buffer b;
  if (owned && owned->size() == frame.size()) {
    b = std::move(*owned);
  } else {
    b = bufPool_->Get(frame.size());
    std::memcpy(b.data(), frame.data(), frame.size());
  }
  dqBytes_ += frame.size();
  dq_.push_back({std::move(b), clock_->Now(), packets});
  if (!dwriting_) {
    // Written on the shared pool, as control messages are: no stream has a writer thread, and
    // no caller waits for a link that stopped taking bytes.
    dwriting_ = true;
    SerialPool::Shared().Post([self = shared_from_this()] { self->flushData(); });
  }
  return base::Ok();
}

void StreamContext::flushData() {
  // What waited for this job to start waited for a thread, not behind the link: on a busy
  // machine that can be longer than kDataQueueMaxWait with no queue standing, and counting it
  // dropped the first packets of a quiet stream (a connection's opening among them).
  const auto began = clock_->Now();
  CallGatePtr gate;
  {
    base::ReaderMutexLock lk(mu_);
    gate = gate_;
  }
  const bool in = !gate || gate->Enter();
  base::ReleasableLock lk(dmu_);
  std::deque<QueuedData> batch;
  while (in && !dq_.empty() && !dclosed_) {
    batch.swap(dq_);
    const size_t bytes = std::exchange(dqBytes_, 0);
    lk.Unlock();
    const auto start = clock_->Now();
    base::Status st;
    uint64_t late = 0, latePackets = 0;
    for (auto& q : batch) {
      // Judged when its turn comes: the frames ahead of it may have taken the time.
      if (st && clock_->Now() - std::max(q.at, began) > kDataQueueMaxWait) {
        ++late;
        latePackets += q.packets;
      } else if (st) {
        bool deadlineSet = false;
        st = writeFrame(q.frame.span(), deadlineSet);
      }
      bufPool_->Put(std::move(q.frame));
    }
    const size_t writes = batch.size() - late;
    batch.clear();
    const auto elapsed = clock_->Now() - start;
    if (late > 0) {
      lateDrops_.fetch_add(late, std::memory_order_relaxed);
      lateDropPackets_.fetch_add(latePackets, std::memory_order_relaxed);
      // At most a line a second while a slow path keeps dropping, with the totals so far.
      if (lateLog_->Note() && log_.Enabled(logger::Level::Info))
        log_.Infof("Late data frames dropped from the stream queue: peer_id={}, stream_id={}, frames={}, packets={}",
                   logger::FormatPeerID(peerID_), streamID_, LateDataDrops(), LateDataDropPackets());
    }
    if (!st) {
      log_.Warnf("Data stream queued write failed: peer_id={}, stream_id={}, writes={}, bytes={}, elapsed={}, error={}",
                 logger::FormatPeerID(peerID_), streamID_, writes, bytes, Elapsed(elapsed), st.error());
      abort();  // part of a frame may be out: the stream can no longer be read in step
      lk.Lock();
      break;
    }
    if (writes > 0) markDataSent(clock_->WallNow());  // dropped frames were not sent
    if (elapsed >= kSlowDataWrite)
      log_.Warnf("Slow data stream queued write complete: peer_id={}, stream_id={}, writes={}, bytes={}, elapsed={}",
                 logger::FormatPeerID(peerID_), streamID_, writes, bytes, Elapsed(elapsed));
    lk.Lock();
  }
  if (!in) {
    dq_.clear();  // the owner of the pool the buffers came from has closed
    dqBytes_ = 0;
  }
  dwriting_ = false;
  lk.Unlock();
  if (in && gate) gate->Leave();
}

base::Status StreamContext::WriteDirectDataFromBuffer(std::span<const uint8_t> buf, int64_t offset, int64_t length) {
  if (streamKind_ != StreamKindData) return base::Fail("invalid stream kind");
  const auto size = static_cast<int64_t>(buf.size());
  if (offset < 0 || length < 0 || offset > size || length > size - offset) return base::Fail("invalid buffer range");
  if (length == 0) return base::Ok();
  base::ConnPtr s = streamIfActive();
  if (!s) return base::Fail(base::Errorf("data stream is closed: peer_id={}, stream_id={}", peerID_, streamID_));

  auto frame = bufPool_->Get(static_cast<size_t>(length) + 4);
  base::PutU32(frame.data(), static_cast<uint32_t>(length));
  std::memcpy(frame.data() + 4, buf.data() + offset, static_cast<size_t>(length));
  if (muxStream_) {
    auto st = sendData(frame.span(), &frame, 1, [&] { return "packet={" + summarizePacket(buf, offset, length) + "}"; });
    if (frame.data()) bufPool_->Put(std::move(frame));
    if (!st && !st.error().Is(ErrDataQueueFull)) return base::Fail(base::Wrap(st.error(), "failed to write data frame"));
    return st;
  }
  const auto start = clock_->Now();
  base::Status st;
  {
    base::MutexLock lk(dataWriteMu_);
    bool deadlineSet = false;
    st = writeFrame(frame.span(), deadlineSet);
  }
  bufPool_->Put(std::move(frame));
  const auto elapsed = clock_->Now() - start;
  if (!st) {
    if (log_.Enabled(logger::Level::Warn))
      log_.Warnf("Data stream write failed: peer_id={}, stream_id={}, stage=frame, bytes={}, elapsed={}, packet={{{}}}, error={}",
                 logger::FormatPeerID(peerID_), streamID_, length, Elapsed(elapsed),
                 summarizePacket(buf, offset, length), st.error());
    abort();
    return base::Fail(base::Wrap(st.error(), "failed to write data frame"));
  }
  if (elapsed >= kSlowDataWrite && log_.Enabled(logger::Level::Warn))
    log_.Warnf("Slow data stream write complete: peer_id={}, stream_id={}, packet={{{}}}, bytes={}, elapsed={}",
               logger::FormatPeerID(peerID_), streamID_, summarizePacket(buf, offset, length), length, Elapsed(elapsed));
  markDataSent(clock_->WallNow());
  return base::Ok();
}

base::Status StreamContext::WriteDirectDataBatch(std::span<const std::span<const uint8_t>> bufs,
                                                 std::span<const size_t> offsets, std::span<const size_t> lengths) {
  if (!stream_) return base::Fail(ErrStreamContextClosed);
  if (streamKind_ != StreamKindData) return base::Fail("invalid stream kind");
  if (bufs.size() != offsets.size() || bufs.size() != lengths.size())
    return base::Fail(base::Errorf("invalid data batch: buffers={}, offsets={}, lengths={}", bufs.size(),
                                   offsets.size(), lengths.size()));
  if (bufs.empty()) return base::Ok();
  size_t total = 0;
  for (size_t i = 0; i < bufs.size(); i++) {
    if (offsets[i] > bufs[i].size() || lengths[i] > bufs[i].size() - offsets[i])
      return base::Fail("invalid buffer range");
    total += lengths[i] + 4;
  }

  // A batch that fits one packet buffer takes one from the packet pool; larger ones a general
  // buffer of exactly their size.
  types::PacketBuffer pkt;
  bytepool::Buffer big;
  uint8_t* out = nullptr;
  if (total <= types::kPacketBufferSize) {
    auto got = packetPool_->Get(ctx_);
    if (!got) return base::Fail(ErrStreamContextClosed);
    pkt = *got;
    out = pkt.data;
  } else {
    big = bufPool_->Get(total);
    out = big.data();
  }
  size_t pos = 0;
  for (size_t i = 0; i < bufs.size(); i++) {
    base::PutU32(out + pos, static_cast<uint32_t>(lengths[i]));
    if (lengths[i] > 0) std::memcpy(out + pos + 4, bufs[i].data() + offsets[i], lengths[i]);
    pos += lengths[i] + 4;
  }
  if (muxStream_) {
    auto st = sendData({out, total}, pkt.data ? nullptr : &big, bufs.size(), [&] {
      return fmt::format("packets={}, bytes={}", bufs.size(), total);
    });
    if (pkt.data) {
      packetPool_->Put(pkt);
    } else if (big.data()) {
      bufPool_->Put(std::move(big));
    }
    if (!st && !st.error().Is(ErrDataQueueFull)) return base::Fail(base::Wrap(st.error(), "failed to write batch"));
    return st;
  }
  const auto start = clock_->Now();
  base::Status st;
  {
    base::MutexLock lk(dataWriteMu_);
    bool deadlineSet = false;
    st = writeFrame({out, total}, deadlineSet);
  }
  if (pkt.data) {
    packetPool_->Put(pkt);
  } else {
    bufPool_->Put(std::move(big));
  }
  const auto elapsed = clock_->Now() - start;
  if (!st) {
    log_.Warnf("Data stream batch write failed: peer_id={}, stream_id={}, packets={}, bytes={}, elapsed={}, error={}",
               logger::FormatPeerID(peerID_), streamID_, bufs.size(), total, Elapsed(elapsed), st.error());
    abort();
    return base::Fail(base::Wrap(st.error(), "failed to write batch"));
  }
  if (elapsed >= kSlowDataWrite)
    log_.Warnf("Slow data stream batch write complete: peer_id={}, stream_id={}, packets={}, bytes={}, elapsed={}",
               logger::FormatPeerID(peerID_), streamID_, bufs.size(), total, Elapsed(elapsed));
  markDataSent(clock_->WallNow());
  return base::Ok();
}

base::Status StreamContext::WriteDirectControl(std::span<const uint8_t> msg) {
  base::ConnPtr s = streamIfActive();
  if (!s) return base::Fail(ErrStreamContextClosed);
  if (streamKind_ != StreamKindControl) return base::Fail("invalid stream kind");
  if (msg.empty()) return base::Fail("empty data");
  if (msg.size() < 2) return base::Fail("control message has no payload");
  uint8_t len[4];
  base::PutU32(len, static_cast<uint32_t>(msg.size() - 1));
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  struct Step {
    std::span<const uint8_t> bytes;
    const char* what;
  } steps[] = {{msg.first(1), "failed to write type"},
               {{len, 4}, "failed to write length"},
               {msg.subspan(1), "failed to write payload"},
               {{kZero, 4}, "failed to write zero marker"}};
  for (const auto& step : steps) {
    if (auto r = s->Write(step.bytes); !r) {
      // Part of the message may be out: the stream can no longer be read in step.
      abort();
      return base::Fail(base::Wrap(r.error(), step.what));
    }
  }
  return base::Ok();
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

// ---- writer ----

bool StreamContext::writeLargeControlPacket(const bytepool::Buffer& msg) {
  uint8_t len[4];
  base::PutU32(len, static_cast<uint32_t>(msg.size() - 1));
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  const std::span<const uint8_t> parts[] = {msg.span().first(1), {len, 4}, msg.span().subspan(1), {kZero, 4}};
  for (const auto& p : parts) {
    if (!stream_->Write(p)) {
      // A torn message would make the peer read the rest of the stream out of step.
      abort();
      return false;
    }
  }
  return true;
}

bool StreamContext::writeControlBatch(std::deque<bytepool::Buffer>& batch, bytepool::Buffer& out) {
  size_t n = 0;
  auto flush = [&]() -> bool {
    if (n == 0) return true;
    auto r = stream_->Write({out.data(), n});
    n = 0;
    if (!r) {
      abort();
      return false;
    }
    return true;
  };
  bool ok = true;
  for (auto& m : batch) {
    if (ok) {
      const bool large = m.size() > kLargeControlMessage;
      if (large || n + m.size() + 8 > kControlCoalesceSize) {
        ok = flush();
        if (ok && large) ok = writeLargeControlPacket(m);
      }
      if (ok && !large) n += PutControlWire(out.data() + n, m.span());
    }
    bufPool_->Put(std::move(m));
  }
  batch.clear();
  return ok && flush();
}

}  // namespace vendral::connection
