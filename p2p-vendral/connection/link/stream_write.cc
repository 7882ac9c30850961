// A stream's writes: control messages queued and coalesced on the shared pool, data frames
// written at once or queued behind a link that does not take them now (stream_context.h).
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/endian.h"
#include "base/text.h"
#include "p2p-vendral/connection/link/stream_context.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/transport/mux/mux.h"

namespace vendral::connection {

namespace {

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
