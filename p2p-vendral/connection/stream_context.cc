/*
 * Carries one control or data stream of a peer's session. StartTasks launches a reader and a
 * writer: control messages pass through readCh_ and writeCh_, while data packets go from the
 * reader straight to the data handler and are written on the caller's own thread. Data frames are
 * a 4-byte length and the payload; control messages are a type byte, length-prefixed chunks and a
 * zero length. Failed reads and writes end in abort, which marks the stream inactive without
 * waiting, while Close normally also waits for both tasks.
 */
#include "p2p-vendral/connection/stream_context.h"

#include <cstring>
#include <utility>

#include "base/endian.h"
#include "base/text.h"
#include "p2p-vendral/connection/stream_describe.h"
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::connection {

const base::Error& ErrStreamContextClosed = base::Sentinel("stream is closed");

namespace {

// The stream context whose data handler runs on this thread (the session's reader delivering).
thread_local const StreamContext* tlsDelivering = nullptr;

// Places one message in wire form (type, length, payload, end marker) at `out`.
size_t PutControlWire(uint8_t* out, std::span<const uint8_t> msg) {
  // The wire form takes the message's size plus 8: the type byte moves over, and two 4-byte
  // numbers are added. A 3-byte message has a length field of 2 and fills 1 + 4 + 2 + 4 = 11
  // bytes. The caller must have room for that and must not pass an empty message.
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
  // Other kinds of connection carry no stream number, so streamID_ then keeps its initial value.
  if (auto* ms = dynamic_cast<transport::mux::Stream*>(stream.get())) sc->streamID_ = ms->StreamID();
  sc->stream_ = std::move(stream);
  sc->session_ = std::move(session);
  sc->peerID_ = std::move(peerID);
  sc->streamKind_ = kind;
  // Each kind gets just the inbound path it uses: a control stream has a queue and ignores the
  // handler passed in, a data stream has a handler and no queue. Code touching readCh_ therefore
  // has to check the kind or the optional first.
  if (kind == StreamKindControl) sc->readCh_.emplace(kStreamQueueSize);
  if (kind == StreamKindData) sc->dataHandler_ = std::move(dataHandler);
  auto [ctx, cancel] = base::WithCancel(parent);
  sc->ctx_ = ctx;
  sc->cancel_ = cancel;
  sc->active_ = true;
  sc->log_ = logger::NewLogger("stream_context");
  sc->bufPool_ = deps.bufPool ? deps.bufPool : &bytepool::Pool::Default();
  sc->packetPool_ = deps.packetPool ? std::move(deps.packetPool) : buffer::WaitPool::NewWaitPool(0);
  sc->clock_ = deps.clock ? deps.clock : &base::Clock::Real();
  sc->refusedLog_.emplace(*sc->clock_);
  return sc;
}

StreamContext::~StreamContext() { (void)Close(); }

void StreamContext::StartTasks() {
  {
    // A repeated call returns here, so two readers can never split the bytes of one stream between
    // them.
    std::lock_guard lk(closeMu_);
    if (tasksStarted_) return;
    tasksStarted_ = true;
  }
  wg_.Go([this] {
    readerThread_ = std::this_thread::get_id();
    readLoop();
  });
  wg_.Go([this] {
    writerThread_ = std::this_thread::get_id();
    writeLoop();
  });
}

// Ends the stream without waiting for anything, which is why the reader, the writer and failing
// senders may all call it on their own threads. The flag falls first, so new writers are turned
// away before the context is cancelled and the connection closed; closing the connection is what
// ends a read or write still in progress.
void StreamContext::abort() {
  {
    std::unique_lock lk(mu_);
    active_ = false;
  }
  if (cancel_) cancel_();
  if (stream_) (void)stream_->Close();
}

base::Status StreamContext::Close() {
  if (tlsDelivering == this) {
    // The data handler ending its own stream on the session's reader: waiting for this
    // stream's tasks or for another Close could wait for this very call. The reader task ends
    // on its own once the stream is closed.
    abort();
    writeCh_.Close();
    return base::Ok();
  }
  // Held across the wait below, so a second Close returns only after the first has finished. The
  // delivering branch above must stay clear of this lock, because the holder may be waiting for
  // that delivery to return.
  std::lock_guard lk(closeMu_);
  abort();
  if (readCh_) readCh_->Close();
  writeCh_.Close();
  const auto self = std::this_thread::get_id();
  // A task that closes its own stream skips the wait, since it would be waiting for itself to end.
  if (self != readerThread_.load() && self != writerThread_.load()) wg_.Wait();
  return base::Ok();
}

bool StreamContext::IsActive() const {
  std::shared_lock lk(mu_);
  return active_;
}

SessionPtr StreamContext::GetSession() const {
  std::shared_lock lk(mu_);
  return session_;
}

std::pair<bool, SessionPtr> StreamContext::Snapshot() const {
  // Flag and session are read under one lock, so the pair belongs to the same moment; separate
  // calls to IsActive and GetSession could straddle a change.
  std::shared_lock lk(mu_);
  return {active_, session_};
}

base::ConnPtr StreamContext::streamIfActive() const {
  std::shared_lock lk(mu_);
  // The caller gets its own reference and writes with mu_ released. A slow write therefore doesn't
  // block state queries, and an abort in the meantime can still close the connection under it.
  return active_ ? stream_ : nullptr;
}

base::WallTime StreamContext::GetLastDataSentAt() const { return lastSentAt_.load(std::memory_order_relaxed); }

base::WallTime StreamContext::getLastRecvAt() const { return lastRecvAt_.load(std::memory_order_relaxed); }

bool StreamContext::hasRecentDataReceive(base::WallTime now, std::chrono::nanoseconds window) const {
  const base::WallTime at = getLastRecvAt();
  // The zero time means nothing was received yet and never counts as recent, however wide the
  // window. The window's edge is included: with 5 s, a packet exactly 5 s old is still recent.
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

void StreamContext::markDataSent(base::WallTime t) { lastSentAt_.store(t, std::memory_order_relaxed); }

// ---- writes ----

base::Status StreamContext::Write(bytepool::Buffer& msg) {
  // Data goes out at once and the buffer stays with the caller; a control message is moved into
  // the writer's queue, and success then means queued, not sent.
  if (streamKind_ == StreamKindData) return WriteDirectDataFromBuffer(msg.span(), 0, static_cast<int64_t>(msg.size()));
  if (!IsActive()) return base::Fail(ErrStreamContextClosed);
  // A message without payload byte cannot be framed: its length 0 would read as the end marker
  // and the peer would take the marker for the next message's type.
  if (msg.size() < 2) return base::Fail(msg.empty() ? "empty data" : "control message has no payload");
  // Shared ownership lets the message be handed back: when the queue refuses it, the content moves
  // back into msg and the caller still owns its buffer.
  auto held = std::make_shared<bytepool::Buffer>(std::move(msg));
  if (writeCh_.SendCtx(ctx_, held) != base::ChanStatus::kOk) {
    msg = std::move(*held);
    return base::Fail(ErrStreamContextClosed);
  }
  return base::Ok();
}

base::Status StreamContext::writeFrame(std::span<const uint8_t> frame, bool& deadlineSet) {
  // Callers hold dataWriteMu_, because the deadline belongs to the connection and not to one
  // write: two writers at once would change each other's limit. It is cleared after the write so
  // that it cannot expire on a later one, and left alone when the connection didn't accept it.
  deadlineSet = static_cast<bool>(stream_->SetWriteDeadline(base::SteadyClock::now() + kDataWriteTimeout));
  auto r = stream_->Write(frame);
  if (deadlineSet) (void)stream_->SetWriteDeadline(base::kNoDeadline);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status StreamContext::WriteDirectDataFromBuffer(std::span<const uint8_t> buf, int64_t offset, int64_t length) {
  if (streamKind_ != StreamKindData) return base::Fail("invalid stream kind");
  const auto size = static_cast<int64_t>(buf.size());
  // Comparing with size - offset avoids a sum that could overflow. For a 1500-byte buffer and
  // offset 20, a length of 1480 passes and 1481 is refused.
  if (offset < 0 || length < 0 || offset > size || length > size - offset) return base::Fail("invalid buffer range");
  if (length == 0) return base::Ok();
  base::ConnPtr s = streamIfActive();
  if (!s) return base::Fail(base::Errorf("data stream is closed: peer_id={}, stream_id={}", peerID_, streamID_));

  // Length and packet share one buffer so that the frame leaves in a single write. It is filled
  // before the lock is taken, which keeps the time under dataWriteMu_ to the write itself.
  auto frame = bufPool_->Get(static_cast<size_t>(length) + 4);
  base::PutU32(frame.data(), static_cast<uint32_t>(length));
  std::memcpy(frame.data() + 4, buf.data() + offset, static_cast<size_t>(length));
  // Taken before the lock, so the elapsed time includes waiting for other senders on this stream;
  // a slow-write line can come from the queue at the mutex as well as from the link.
  const auto start = clock_->Now();
  base::Status st;
  {
    std::lock_guard lk(dataWriteMu_);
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
    // Part of the frame may already be out, and the peer would read the next frame's length from
    // the wrong place. The stream is given up instead of reused, also when only the deadline
    // passed.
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
  // The whole batch is checked and measured before any buffer is taken, so one bad range means
  // that none of its packets is sent. Packets of 100 and 60 bytes give 104 + 64 = 168. An empty
  // packet adds just its zero length, which the receiving side skips.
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
  const auto start = clock_->Now();
  base::Status st;
  {
    std::lock_guard lk(dataWriteMu_);
    bool deadlineSet = false;
    st = writeFrame({out, total}, deadlineSet);
  }
  // A packet buffer with data means the batch fitted the packet pool's size; otherwise the general
  // buffer was used. Each must go back to the pool it came from, on failure as well, so this comes
  // before the error check.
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

base::Result<uint8_t> StreamContext::readStreamMessageType() {
  uint8_t b = 0;
  if (auto st = base::ReadFull(*stream_, {&b, 1}); !st) return base::Fail(st.error());
  return b;
}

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
  // However the loop ended, nobody reads this stream any more, so it is marked inactive and
  // senders are refused from here on.
  abort();
}

void StreamContext::readLoopControl() {
  while (!ctx_.Done()) {
    auto type = readStreamMessageType();
    if (!type) return;
    markDataReceived(clock_->WallNow());
    // Each chunk is passed on as a message of its own with the type byte put in front again;
    // chunks are not joined. Type 7 followed by chunks of 3 and 2 bytes and the zero length gives
    // two messages, of 4 and 3 bytes, both starting with 7.
    for (;;) {
      auto len = readStreamChunkLen();
      if (!len) return;
      if (*len == 0) break;
      // The length comes from the peer, so it is bounded before a buffer of that size is
      // requested.
      if (*len > kMaxControlChunkLen) {
        log_.Warnf("Data stream frame too large, closing stream: peer_id={}, data_len={}, {}",
                   logger::FormatPeerID(peerID_), *len, describeStreamContext(this));
        return;
      }
      auto msg = bufPool_->Get(size_t{*len} + 1);
      msg[0] = *type;
      if (auto st = base::ReadFull(*stream_, {msg.data() + 1, *len}); !st) {
        bufPool_->Put(std::move(msg));
        return;
      }
      if (readCh_->SendCtx(ctx_, std::move(msg)) != base::ChanStatus::kOk) return;
    }
  }
}

void StreamContext::readLoopData() {
  // Other connections have no sink, so this task reads them itself. It may wait for a free packet
  // buffer there, because it holds up no stream but its own.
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
  // Once the context is cancelled, the read error is just the result of our own closing and not
  // worth a line. A packetLen of 0 says the stream ended at a frame's length, any other value that
  // it ended inside a packet of that size.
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
  // The length counts the headroom too: with 16 bytes in front, a 28-byte packet gives 44.
  pb.len = types::kPacketOffset + len;
  // A true result means the handler took the buffer over, and it must not be touched here again.
  // On false, or without a handler, it is still ours and goes back to the pool below.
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
    // Marks this thread as delivering for this stream, so that a Close from inside the handler
    // takes the branch that doesn't wait. The earlier value is put back afterwards rather than
    // cleared, so an enclosing delivery keeps its mark.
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
  // With deliveries over, sink_ belongs to this task alone. A want other than 0 shows that the
  // stream ended in the middle of a packet, whose buffer is returned next.
  if (report) logDataReadEnd(r.error(), sink_.want);
  if (sink_.pb.data) packetPool_->Put(std::exchange(sink_.pb, types::PacketBuffer{}));
}

// Cuts frames out of pieces of any size, keeping its place in sink_ between calls; want is 0 while
// a length is being gathered. A 100-byte packet may come as pieces of 2, 52 and 50 bytes: half the
// length, then the other half and 50 bytes of packet, then the rest, which completes and delivers
// it. False is returned only for an oversized frame, after which the caller resets the stream.
bool StreamContext::sinkData(std::span<const uint8_t> in) {
  SinkState& st = sink_;
  while (!in.empty()) {
    if (st.want == 0) {
      const size_t k = std::min(sizeof st.hdr - st.hdrGot, in.size());
      std::memcpy(st.hdr + st.hdrGot, in.data(), k);
      in = in.subspan(k);
      if ((st.hdrGot += k) < sizeof st.hdr) return true;
      st.hdrGot = 0;
      const uint32_t len = base::GetU32(st.hdr);
      if (len == 0) continue;
      if (!dataFrameFits(len)) return false;
      st.want = len;
      st.got = 0;
      auto b = packetPool_->TryGet();
      // Without a buffer, want stays set and the packet's bytes are still counted off, just not
      // copied. Skipping that count would make the next length be read from the middle of this
      // packet.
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
    // Emptying st.pb gives up the state's hold on the buffer before the handler may take it;
    // otherwise the clean-up at the stream's end could return the same buffer a second time.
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

void StreamContext::writeLoop() {
  // Data streams are written by their senders directly, so for them the writer task ends at once.
  if (streamKind_ == StreamKindControl) writeLoopControl();
}

bool StreamContext::writeLargeControlPacket(const bytepool::Buffer& msg) {
  uint8_t len[4];
  base::PutU32(len, static_cast<uint32_t>(msg.size() - 1));
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  // Sent in pieces straight from the message, which saves copying a large payload and lets it
  // exceed the coalescing buffer.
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

// Sends queued control messages, gathering small ones into one write. It waits for a first
// message, adds what is already queued and flushes as soon as the queue is empty, so a lone
// message is never held back for company.
void StreamContext::writeLoopControl() {
  bytepool::Buffer out = bufPool_->Get(kControlCoalesceSize);
  size_t n = 0;
  auto flush = [&]() -> bool {
    if (n == 0) return true;
    auto r = stream_->Write({out.data(), n});
    // Reset before the result is looked at, so bytes of a failed write are not sent again by a
    // later flush.
    n = 0;
    if (!r) {
      abort();
      return false;
    }
    return true;
  };
  auto giveBack = [&](std::shared_ptr<bytepool::Buffer>& m) {
    // Write touches a queued buffer no more, so the writer is its only user.
    bufPool_->Put(std::move(*m));
    m.reset();
  };
  bool running = true;
  while (running) {
    std::optional<std::shared_ptr<bytepool::Buffer>> first;
    if (writeCh_.RecvCtx(ctx_, first) != base::ChanStatus::kOk) break;
    auto m = std::move(*first);
    // Nothing is gathered at this point, since each round ends with a flush, so writing directly
    // cannot overtake an earlier message.
    if (m->size() > kLargeControlMessage) {
      const bool ok = writeLargeControlPacket(*m);
      giveBack(m);
      if (!ok) break;
      continue;
    }
    // There is no room check here: the buffer is empty, and the code relies on
    // kLargeControlMessage plus 8 bytes of framing fitting kControlCoalesceSize. Keep that true
    // when changing either constant.
    n += PutControlWire(out.data() + n, m->span());
    giveBack(m);
    for (;;) {
      std::optional<std::shared_ptr<bytepool::Buffer>> next;
      const auto ts = writeCh_.TryRecv(next);
      if (ts == base::ChanStatus::kEmpty) break;
      // The queue is closed, so what was gathered goes out before the loop ends.
      if (ts != base::ChanStatus::kOk) {
        (void)flush();
        running = false;
        break;
      }
      auto nm = std::move(*next);
      const bool large = nm->size() > kLargeControlMessage;
      // The 8 is the framing PutControlWire adds, so a 100-byte message needs 108 free bytes.
      // Flushing first also keeps the order: messages gathered earlier leave before a large one
      // that bypasses the buffer.
      if (large || n + nm->size() + 8 > kControlCoalesceSize) {
        if (!flush()) {
          giveBack(nm);
          running = false;
          break;
        }
        if (large) {
          const bool ok = writeLargeControlPacket(*nm);
          giveBack(nm);
          if (!ok) {
            running = false;
            break;
          }
          continue;
        }
      }
      n += PutControlWire(out.data() + n, nm->span());
      giveBack(nm);
    }
    if (running && !flush()) break;
  }
  bufPool_->Put(std::move(out));
}

}  // namespace vendral::connection
