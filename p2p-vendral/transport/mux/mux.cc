#include "p2p-vendral/transport/mux/mux.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "p2p-vendral/transport/mux/core.h"
#include "p2p-vendral/transport/mux/stream_impl.h"
#include "p2p-vendral/transport/mux/workers.h"

namespace vendral::transport::mux {

using base::Error;
using base::Result;
using base::Status;
using base::TimePoint;
using Clock = base::SteadyClock;
using std::chrono::nanoseconds;
using detail::Passed;

const Error& ErrInvalidVersion = base::Sentinel("invalid protocol version");
const Error& ErrInvalidMsgType = base::Sentinel("invalid msg type");
const Error& ErrSessionShutdown = base::Sentinel("session shutdown");
const Error& ErrStreamsExhausted = base::Sentinel("streams exhausted");
const Error& ErrDuplicateStream = base::Sentinel("duplicate stream initiated");
const Error& ErrInvalidStreamID = base::Sentinel("invalid stream id parity");
const Error& ErrRecvWindowExceeded = base::Sentinel("recv window exceeded");
const Error& ErrStreamClosed = base::Sentinel("stream closed");
const Error& ErrStreamReset = base::Sentinel("stream reset");
const Error& ErrRemoteGoAway = base::Sentinel("remote end is not accepting connections");
const Error& ErrConnectionWriteTimeout = base::Sentinel("connection write timeout");
const Error& ErrKeepAliveTimeout = base::Sentinel("keepalive timeout");

Config DefaultConfig() { return Config{}; }

Status VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return base::Fail("backlog must be positive");
  if (c.PingBacklog <= 0) return base::Fail("ping backlog must be positive");
  if (c.EnableKeepAlive && c.KeepAliveInterval <= nanoseconds::zero())
    return base::Fail("keep-alive interval must be positive");
  if (c.MeasureRTTInterval <= nanoseconds::zero()) return base::Fail("measure-rtt interval must be positive");
  if (c.ConnectionWriteTimeout < nanoseconds::zero()) return base::Fail("connection write timeout must not be negative");
  if (c.MaxIncomingStreams <= 0) return base::Fail("max incoming streams must be positive");
  if (c.InitialStreamWindowSize < 256 * 1024) return base::Fail("InitialStreamWindowSize must be at least 256k");
  if (c.MaxStreamWindowSize < c.InitialStreamWindowSize)
    return base::Fail("MaxStreamWindowSize must be larger than the InitialStreamWindowSize");
  if (c.MaxMessageSize < 1024) return base::Fail("MaxMessageSize must be greater than a kilobyte");
  if (c.ReadBufSize < kHeaderSize) return base::Fail("ReadBufSize must hold a frame header");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<detail::Core> core, uint32_t id, bool outbound)
    : core_(std::move(core)), id_(id), impl_(std::make_unique<Impl>()) {
  impl_->state = outbound ? Impl::State::kSynSent : Impl::State::kSynReceived;
  impl_->recv_window = core_->cfg_.InitialStreamWindowSize;
  impl_->target_window = core_->cfg_.InitialStreamWindowSize;
  impl_->send_window = core_->cfg_.InitialStreamWindowSize;
  impl_->last_update = Clock::now();
}

Stream::~Stream() {
  while (!impl_->recv.Empty()) core_->pool_.Put(impl_->recv.PopFront());
}

std::string Stream::LocalAddr() const { return core_->conn_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return core_->conn_->RemoteAddr(); }
std::string Stream::Network() const { return core_->conn_->Network(); }

Status Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(impl_->mu);
  impl_->read_deadline = t;
  impl_->read_cv.notify_all();
  return {};
}

Status Stream::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->write_deadline = t;
    impl_->write_cv.notify_all();
  }
  core_->WakeSenders();
  return {};
}

Result<size_t> Stream::Read(std::span<uint8_t> out) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  // `out` is lent to the reader task (one lender at a time): until it is taken back, bytes
  // may land there, so no way out of here skips the wait for a fill in progress.
  bool lent = false;
  size_t n = 0;
  auto take_back = [&] {
    if (!lent) return;
    n = s.fill_len;
    s.fill_dst = nullptr;
    s.fill_cap = s.fill_len = 0;
    s.fill_waiter = false;
    lent = false;
  };
  for (;;) {
    if (lent) {
      if (s.filling) {
        s.fill_waiter = true;
        s.read_cv.wait(lk);
        continue;
      }
      take_back();
    }
    if (s.local_closed) return base::Fail(ErrStreamClosed);
    if (s.reset) return base::Fail(ErrStreamReset);
    if (n > 0 || s.buffered > 0) break;
    if (s.remote_fin) return base::Fail(base::ErrEOF);
    if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
    if (Passed(s.read_deadline)) return base::Fail(base::ErrTimeout);
    if (out.empty()) return size_t{0};
    if (core_->sock_ && !s.fill_dst && !s.sink_on) {
      s.fill_dst = out.data();
      s.fill_cap = out.size();
      lent = true;
    }
    const TimePoint dl = s.read_deadline;
    const bool nap = s.streaming;
    s.CountWaiter(nap, 1);
    if (nap) {
      const TimePoint until = Clock::now() + Impl::kNap;
      s.read_cv.wait_until(lk, dl == base::kNoDeadline ? until : std::min(dl, until));
    } else if (dl == base::kNoDeadline) {
      s.read_cv.wait(lk);
    } else {
      s.read_cv.wait_until(lk, dl);
    }
    s.CountWaiter(nap, -1);
    const size_t ready = s.buffered + (lent ? s.fill_len : 0);
    if (!nap) {
      s.streaming = ready >= Impl::kStreamingBytes;
      s.empty_naps = 0;
    } else if (ready > 0) {
      s.empty_naps = 0;
    } else if (++s.empty_naps >= Impl::kEmptyNaps) {
      s.streaming = false;
    }
  }
  // Chunks taken whole are copied once the lock is released, so the reader task can queue the
  // next frame meanwhile; a chunk only partly wanted is copied in place.
  struct Taken {
    bytepool::Buffer buf;
    size_t off, dst;
  };
  std::array<Taken, 8> taken;
  size_t ntaken = 0;
  const size_t direct = n;  // landed in `out` already, its credit taken
  // Queued bytes follow the filled ones, but while the lender waited for a fill to end another
  // reader of the stream may have taken the first of them: a lender returns its fill alone, so
  // no read ever hands out a run with a hole in it.
  while (direct == 0 && n < out.size() && !s.recv.Empty()) {
    auto& c = s.recv.Front();
    const size_t k = std::min(out.size() - n, c.buf.size() - c.off);
    if (c.off + k == c.buf.size() && ntaken < taken.size()) {
      const size_t off = c.off;
      taken[ntaken++] = Taken{s.recv.PopFront(), off, n};
    } else {
      std::memcpy(out.data() + n, c.buf.data() + c.off, k);
      c.off += k;
      if (c.off == c.buf.size()) core_->pool_.Put(s.recv.PopFront());
    }
    n += k;
  }
  s.buffered -= n - direct;

  const uint32_t delta = core_->CreditToReturn(s);
  lk.unlock();
  for (size_t i = 0; i < ntaken; ++i) {
    Taken& t = taken[i];
    std::memcpy(out.data() + t.dst, t.buf.data() + t.off, t.buf.size() - t.off);
    core_->pool_.Put(std::move(t.buf));
  }
  if (delta > 0) {
    // A failure here means the session is ending; the reader sees that on its next call.
    auto f = detail::Control(FrameType::kWindowUpdate, 0, id_, delta);
    (void)core_->Send(&f, 1, false, base::kNoDeadline);
  }
  return n;
}

Result<size_t> Stream::Write(std::span<const uint8_t> in) {
  // Frames per hand-over: they go out in one vectored write.
  constexpr size_t kFramesPerSend = 16;
  Impl& s = *impl_;
  // Peers may hold a frame to 64 KiB with its header, so no path sends more payload than that
  // leaves, even where the frame never passes through a staging buffer.
  const size_t max_payload = core_->cfg_.MaxMessageSize - kHeaderSize;
  size_t total = 0;
  while (total < in.size() || in.empty()) {
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.reset) return base::Fail(ErrStreamReset);
      if (s.local_closed) return base::Fail(ErrStreamClosed);
      if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
      if (Passed(s.write_deadline)) return base::Fail(base::ErrTimeout);
      if (in.empty()) return size_t{0};
      if (s.send_window > 0) break;
      const TimePoint dl = s.write_deadline;
      if (dl == base::kNoDeadline) {
        s.write_cv.wait(lk);
      } else {
        s.write_cv.wait_until(lk, dl);
      }
    }
    const size_t n = std::min({size_t{s.send_window}, max_payload * kFramesPerSend, in.size() - total});
    s.send_window -= static_cast<uint32_t>(n);
    const TimePoint dl = s.write_deadline;
    lk.unlock();

    // The frames point into the caller's buffer: Send returns only once they are written.
    std::array<detail::Pending, kFramesPerSend> frames;
    size_t k = 0;
    for (size_t off = 0; off < n; off += max_payload, ++k) {
      const size_t len = std::min(max_payload, n - off);
      Header{kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, id_, static_cast<uint32_t>(len)}.Encode(
          frames[k].hdr.data());
      frames[k].data = in.data() + total + off;
      frames[k].len = len;
    }
    size_t withdrawn = 0;
    if (auto st = core_->Send(frames.data(), k, true, dl, &withdrawn); !st) {
      std::lock_guard g(s.mu);
      s.send_window += static_cast<uint32_t>(withdrawn);  // credit of frames never sent
      return base::Fail(st.error());
    }
    total += n;
  }
  return total;
}

Status Stream::Close() {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    // Also when already closed: the caller may rely on no sink call being in progress.
    s.AwaitSink(lk);
    if (s.local_closed || s.reset) return {};
    s.local_closed = true;
    s.Notify();
  }
  Status st;
  if (!core_->IsShutdown()) {
    const auto t = core_->cfg_.ConnectionWriteTimeout;
    auto f = detail::Control(FrameType::kWindowUpdate, kFlagFIN, id_, 0);
    st = core_->Send(&f, 1, false, t > nanoseconds::zero() ? Clock::now() + t : base::kNoDeadline);
  }
  core_->Forget(id_);
  if (!st && st.error().Is(ErrSessionShutdown)) return {};
  return st;
}

Status Stream::Reset() {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    s.AwaitSink(lk);
    if (s.reset || s.local_closed) return {};
    s.reset = true;
    s.Notify();
  }
  if (!core_->IsShutdown()) core_->EnqueueUrgent(detail::Control(FrameType::kWindowUpdate, kFlagRST, id_, 0));
  core_->Forget(id_);
  return {};
}

Status Stream::SetSink(Sink sink) {
  Impl& s = *impl_;
  if (!sink) return base::Fail("no sink given");
  std::unique_lock lk(s.mu);
  if (s.sink) return base::Fail("stream already has a sink");
  s.sink = std::move(sink);
  // The reader task keeps queueing until it finds sink_on, which is set only once the queue was
  // seen empty under the lock: whatever it queued before goes out here first, in order. No
  // credit goes back meanwhile, so the queue empties even when the sender outruns the sink.
  for (;;) {
    if (s.local_closed) return base::Fail(ErrStreamClosed);
    if (s.reset) return base::Fail(ErrStreamReset);
    if (s.recv.Empty()) break;
    const size_t off = s.recv.Front().off;
    bytepool::Buffer c = s.recv.PopFront();
    s.buffered -= c.size() - off;
    s.CallSink(lk, std::span<const uint8_t>(c.data() + off, c.size() - off));
    lk.unlock();
    core_->pool_.Put(std::move(c));
    lk.lock();
  }
  s.sink_on = true;
  const uint32_t delta = core_->CreditToReturn(s);
  lk.unlock();
  if (delta > 0) {
    auto f = detail::Control(FrameType::kWindowUpdate, 0, id_, delta);
    (void)core_->Send(&f, 1, false, base::kNoDeadline);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Core implementation

namespace detail {

void Core::Exit(const Error& err) {
  {
    std::lock_guard lk(exit_mu_);
    if (shutdown_.load()) return;
    exit_err_ = err;
    shutdown_.store(true, std::memory_order_release);
  }
  (void)conn_->Close();

  std::unordered_map<uint32_t, StreamPtr> streams;
  std::deque<StreamPtr> backlog;
  {
    std::lock_guard lk(streams_mu_);
    streams.swap(streams_);
    backlog.swap(backlog_);
    inflight_ = 0;
    incoming_ = 0;
  }
  open_cv_.notify_all();
  accept_cv_.notify_all();
  for (auto& [id, st] : streams) {
    std::lock_guard lk(st->impl_->mu);
    st->impl_->session_down = true;
    st->impl_->Notify();
  }
  for (auto& st : backlog) {
    std::lock_guard lk(st->impl_->mu);
    st->impl_->session_down = true;
  }
  { std::lock_guard lk(send_mu_); }
  writer_cv_.notify_all();
  turn_cv_.notify_all();
  room_cv_.notify_all();
  { std::lock_guard lk(ping_mu_); }
  ping_cv_.notify_all();
  {
    std::lock_guard lk(exit_mu_);
    released_ = true;
  }
  exit_cv_.notify_all();
}

void Core::Go(void (Core::*fn)(), const char* name) {
  tasks_->Add(1);
  Workers::Shared().Run([core = shared_from_this(), fn, name, tasks = tasks_]() mutable {
    // Pooled threads change roles from session to session; the name tells them apart in
    // `top -H` and in profiles.
    pthread_setname_np(pthread_self(), name);
    ((*core).*fn)();
    pthread_setname_np(pthread_self(), "mux-idle");
    core.reset();  // the session's state goes before its end is announced
    tasks->Done();
  });
}

Status Core::Send(Pending* f, size_t n, bool data, TimePoint deadline, size_t* withdrawn) {
  std::unique_lock lk(send_mu_);
  if (data) {
    if (!busy_ && !HasWork()) {
      // The connection is free: this call writes its frames straight from the caller's memory
      // (the queue is empty, so they fit) and returns once they are out.
      Waiter w;
      for (size_t i = 0; i < n; ++i) {
        f[i].w = &w;
        ++w.queued;
        ordered_.Push(std::move(f[i]));
      }
      busy_ = true;
      Drain(lk, &w);
      return w.failed || !w.Done() ? base::Fail(ShutdownErr()) : Status{};
    }
    // Someone else is writing: waiting for the writer would cost more than a copy, and several
    // streams keep the connection busier when their callers go on.
    lk.unlock();
    for (size_t i = 0; i < n; ++i) {
      f[i].copy = pool_.Get(f[i].len);
      std::memcpy(f[i].copy.data(), f[i].data, f[i].len);
      f[i].data = f[i].copy.data();
    }
    lk.lock();
  }
  size_t next = 0;
  bool wrote = false;
  Status result;
  for (;;) {
    for (; next < n && HasRoom(f[next]); ++next) {
      if (f[next].copy.size() > 0) ++copied_;
      ordered_.Push(std::move(f[next]));
    }
    if (next == n && wrote) break;
    if (IsShutdown()) {
      result = base::Fail(ShutdownErr());
      break;
    }
    // With nobody writing, this call writes: its own frames and whatever is queued ahead of them.
    if (!busy_ && HasWork()) {
      busy_ = true;
      wrote = true;
      Drain(lk, nullptr);
      continue;
    }
    if (next == n) break;  // queued behind the writer at work
    ++turn_waiters_;
    const bool ok = WaitUntil(room_cv_, lk, deadline,
                              [&] { return IsShutdown() || (!busy_ && HasWork()) || HasRoom(f[next]); });
    --turn_waiters_;
    if (!ok) {
      result = base::Fail(base::ErrTimeout);
      break;
    }
  }
  if (!result && withdrawn) {
    for (size_t i = next; i < n; ++i) *withdrawn += f[i].len;  // never queued
  }
  Kick();
  return result;
}

bool Core::Drain(std::unique_lock<std::mutex>& lk, const Waiter* own, std::optional<TimePoint> until) {
  bool keep = false;
  for (;;) {
    if (IsShutdown() || TakeBatch() == 0) break;
    lk.unlock();
    const bool ok = WriteBatch();
    WakeRoomWaiter();
    lk.lock();
    FinishBatch(ok);
    if (!ok) break;
    if (own && !own->Done()) continue;
    if (!HasWork()) break;
    if (!until) {
      // More is queued, usually by writers that copied while this one wrote. The service task
      // writes it from here: a free turn would wait for one of them to wake up, and a sending
      // call holding on would keep its own caller waiting for other streams' frames.
      handoff_ = keep = true;
      writer_cv_.notify_one();
      break;
    }
    if (ping_event_ || Clock::now() >= *until) {
      keep = true;
      break;
    }
  }
  if (keep && !IsShutdown()) return until.has_value();
  handoff_ = false;
  busy_ = false;
  // A free ping slot, and the turn itself.
  turn_cv_.notify_all();
  if (turn_waiters_ > 0) room_cv_.notify_all();
  Kick();
  return false;
}

void Core::Kick() {
  if (busy_ || IsShutdown() || !HasWork()) return;
  if (turn_waiters_ > 0) {
    room_cv_.notify_one();
  } else {
    writer_cv_.notify_one();
  }
}

size_t Core::TakeBatch() {
  batch_n_ = 0;
  batch_go_away_ = false;
  batch_ping_ = false;
  auto add = [&](const uint8_t* hdr, const uint8_t* data, size_t len, Waiter* w) {
    Out& o = batch_[batch_n_++];
    std::memcpy(o.hdr.data(), hdr, kHeaderSize);
    o.data = data;
    o.len = len;
    o.w = w;
  };
  // Pings and their answers go first, then refusals and go-away, then stream frames in order.
  uint8_t h[kHeaderSize];
  while (!ping_answers_.Empty() && batch_n_ < kMaxBatch) {
    Header{kProtoVersion, static_cast<uint8_t>(FrameType::kPing), kFlagACK, 0, ping_answers_.Pop()}.Encode(h);
    add(h, nullptr, 0, nullptr);
  }
  if (ping_request_ && batch_n_ < kMaxBatch) {
    Header{kProtoVersion, static_cast<uint8_t>(FrameType::kPing), kFlagSYN, 0, *ping_request_}.Encode(h);
    add(h, nullptr, 0, nullptr);
    ping_request_.reset();
    batch_ping_ = true;
  }
  while (!urgent_.empty() && batch_n_ < kMaxBatch) {
    add(urgent_.front().hdr.data(), nullptr, 0, nullptr);
    batch_go_away_ |= urgent_.front().go_away;
    urgent_.pop_front();
  }
  while (!ordered_.Empty() && batch_n_ < kMaxBatch) {
    Pending p = ordered_.Pop();
    if (p.copy.size() > 0) {
      --copied_;
      wake_room_ = turn_waiters_ > 0;
    }
    if (p.w) {
      --p.w->queued;
      ++p.w->inflight;
    }
    add(p.hdr.data(), p.data, p.len, p.w);
    batch_[batch_n_ - 1].copy = std::move(p.copy);
  }
  return batch_n_;
}

void Core::FinishBatch(bool ok) {
  for (size_t i = 0; i < batch_n_; ++i) {
    if (batch_[i].copy.size() > 0) pool_.Put(std::move(batch_[i].copy));
    if (!batch_[i].w) continue;
    --batch_[i].w->inflight;
    if (!ok) batch_[i].w->failed = true;
  }
  if (batch_go_away_) go_away_written_ = true;
  // Those waiting for the ping slot or the go-away need not wait for the end of a long turn.
  if (batch_go_away_ || batch_ping_) turn_cv_.notify_all();
  batch_n_ = 0;
}

bool Core::WriteBatch() {
  const nanoseconds t = cfg_.ConnectionWriteTimeout;
  if (t > nanoseconds::zero()) {
    // Moved only when half the time-out is used up, not on every write.
    const TimePoint now = Clock::now();
    if (now + t / 2 > last_deadline_) {
      last_deadline_ = now + t;
      (void)conn_->SetWriteDeadline(last_deadline_);
    }
  }
  // Without a socket to report itself full, the writer woken for room copies while the batch
  // goes out rather than after it.
  if (!sock_) WakeRoomWaiter();
  if (auto st = sock_ ? WriteVectored() : WriteStaged(); !st) {
    if (!IsShutdown()) {
      const Error err = st.error().Is(base::ErrTimeout) ? ErrConnectionWriteTimeout : st.error();
      Log("ERR", fmt::format("failed to write frame: {}", err));
      Exit(err);
    }
    return false;
  }
  return true;
}

Status Core::WriteVectored() {
  size_t cnt = 0;
  for (size_t i = 0; i < batch_n_; ++i) {
    iov_[cnt++] = {batch_[i].hdr.data(), kHeaderSize};
    if (batch_[i].len > 0) iov_[cnt++] = {const_cast<uint8_t*>(batch_[i].data), batch_[i].len};
  }
  iovec* v = iov_.data();
  while (cnt > 0) {
    auto r = sock_->Poll().DoWrite([&](int fd) {
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = std::min<size_t>(cnt, IOV_MAX);
      const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (r < 0 && errno == EAGAIN && wake_room_) {
        // The socket is full: the reader on the other end has a while to go, so the wake-up
        // costs no time on the wire.
        const int e = errno;
        WakeRoomWaiter();
        errno = e;
      }
      return r;
    });
    size_t k;
    if (r) {
      k = static_cast<size_t>(*r);
    } else {
      // The plain write reports the failure as the connection words it (or gets through).
      auto w = conn_->Write({static_cast<const uint8_t*>(v->iov_base), v->iov_len});
      if (!w) return base::Fail(w.error());
      k = *w;
    }
    while (k > 0 && k >= v->iov_len) {
      k -= v->iov_len;
      ++v;
      --cnt;
    }
    if (k > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + k;
      v->iov_len -= k;
    }
  }
  return {};
}

Status Core::WriteStaged() {
  // Any other connection gets whole frames gathered into one buffer, so a framing layer
  // underneath (encryption) sees few large writes rather than a header and a payload apart.
  if (stage_.size() == 0) stage_ = pool_.Get(64 * 1024);
  size_t staged = 0;
  auto flush = [&]() -> Status {
    if (staged == 0) return {};
    auto r = conn_->Write({stage_.data(), staged});
    staged = 0;
    if (!r) return base::Fail(r.error());
    return {};
  };
  auto put = [&](const uint8_t* p, size_t len) -> Status {
    while (len > 0) {
      if (staged == stage_.size()) {
        if (auto st = flush(); !st) return st;
      }
      const size_t k = std::min(len, stage_.size() - staged);
      std::memcpy(stage_.data() + staged, p, k);
      staged += k;
      p += k;
      len -= k;
    }
    return {};
  };
  for (size_t i = 0; i < batch_n_; ++i) {
    if (auto st = put(batch_[i].hdr.data(), kHeaderSize); !st) return st;
    if (auto st = put(batch_[i].data, batch_[i].len); !st) return st;
  }
  return flush();
}

uint32_t Core::CreditToReturn(Stream::Impl& s) const {
  const uint64_t consumed = uint64_t{s.target_window} - s.recv_window - s.buffered;
  if (consumed < s.target_window / 2) return 0;
  const TimePoint now = Clock::now();
  const int64_t rtt = rtt_ns_.load(std::memory_order_relaxed);
  if (rtt > 0 && now - s.last_update < 4 * nanoseconds(rtt))
    s.target_window = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.target_window} * 2, cfg_.MaxStreamWindowSize));
  const auto delta = static_cast<uint32_t>(uint64_t{s.target_window} - s.recv_window - s.buffered);
  s.recv_window += delta;
  s.last_update = now;
  return s.local_closed || s.reset ? 0 : delta;
}

void Core::EnqueueUrgent(Pending f, bool refusal) {
  std::lock_guard lk(send_mu_);
  if (IsShutdown()) return;
  // Refusals are bounded by the peer's own open limit; a peer that floods them is not
  // worth answering any further.
  if (refusal && urgent_.size() >= 4096) return;
  urgent_.push_back(std::move(f));
  Kick();
}

void Core::Forget(uint32_t id) {
  StreamPtr s;
  {
    std::lock_guard lk(streams_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
    if (((id & 1) == 1) != client_) --incoming_;
  }
  if (s->impl_->slot_held.exchange(false)) ReleaseSlot();
}

void Core::ReleaseSlot() {
  {
    std::lock_guard lk(streams_mu_);
    if (inflight_ > 0) --inflight_;
  }
  open_cv_.notify_one();
}

Result<StreamPtr> Core::Open(const base::Context& ctx) {
  if (IsShutdown()) return base::Fail(ShutdownErr());
  if (remote_go_away_.load()) return base::Fail(ErrRemoteGoAway);
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(streams_mu_); }
    open_cv_.notify_all();
  });
  StreamPtr s;
  {
    std::unique_lock lk(streams_mu_);
    open_cv_.wait(lk, [&] { return IsShutdown() || ctx.Done() || inflight_ < cfg_.AcceptBacklog; });
    if (IsShutdown()) return base::Fail(ShutdownErr());
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (next_id_ >= kMaxStreamID) return base::Fail(ErrStreamsExhausted);
    const uint32_t id = next_id_;
    next_id_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id, true);
    s->impl_->slot_held.store(true);
    streams_.emplace(id, s);
    ++inflight_;
  }
  auto syn = Control(FrameType::kWindowUpdate, kFlagSYN, s->id_, 0);
  if (auto st = Send(&syn, 1, false, base::kNoDeadline); !st) {
    Forget(s->id_);
    return base::Fail(st.error());
  }
  return s;
}

Result<StreamPtr> Core::Accept(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(streams_mu_); }
    accept_cv_.notify_all();
  });
  StreamPtr s;
  {
    std::unique_lock lk(streams_mu_);
    accept_cv_.wait(lk, [&] { return IsShutdown() || ctx.Done() || !backlog_.empty(); });
    if (IsShutdown()) return base::Fail(ShutdownErr());
    if (backlog_.empty()) return base::Fail(*ctx.Err());
    s = std::move(backlog_.front());
    backlog_.pop_front();
  }
  {
    std::lock_guard lk(s->impl_->mu);
    s->impl_->state = Stream::Impl::State::kEstablished;
  }
  auto ack = Control(FrameType::kWindowUpdate, kFlagACK, s->id_, 0);
  if (auto st = Send(&ack, 1, false, base::kNoDeadline); !st)
    return base::Fail(st.error());
  return s;
}

Status Core::GoAway() {
  {
    std::lock_guard lk(streams_mu_);
    local_go_away_ = true;
  }
  auto f = Control(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  return Send(&f, 1, false, PingDeadline());
}

Result<nanoseconds> Core::Ping() {
  std::unique_lock lk(ping_mu_);
  if (ping_active_) {
    // One ping at a time: later callers share its result.
    const uint64_t gen = ping_gen_;
    ping_cv_.wait(lk, [&] { return ping_gen_ != gen || IsShutdown(); });
    if (ping_gen_ != gen) return *ping_last_;
    return base::Fail(ShutdownErr());
  }
  ping_active_ = true;
  ping_answered_ = false;
  const uint32_t id = next_ping_id_++;
  ping_id_ = id;
  lk.unlock();

  auto finish = [&](Result<nanoseconds> r) {
    {
      std::lock_guard g(ping_mu_);
      ping_active_ = false;
      ping_last_ = r;
      ++ping_gen_;
      ping_cv_.notify_all();
    }
    PokeService();  // it may share this ping
    return r;
  };

  TimePoint start;
  {
    std::unique_lock sl(send_mu_);
    const bool ok = WaitUntil(turn_cv_, sl, PingDeadline(), [&] { return IsShutdown() || !ping_request_; });
    if (IsShutdown()) {
      sl.unlock();
      return finish(base::Fail(ShutdownErr()));
    }
    if (!ok) {
      sl.unlock();
      return finish(base::Fail(ErrConnectionWriteTimeout));
    }
    // Stamped before the writer can see the request, so a quick answer never precedes it.
    start = Clock::now();
    ping_request_ = id;
    if (!busy_) {
      // Nobody is writing: put it out from here rather than wake the writer task.
      busy_ = true;
      Drain(sl, nullptr);
    }
  }
  const TimePoint deadline = PingDeadline();

  lk.lock();
  const bool answered = WaitUntil(ping_cv_, lk, deadline, [&] { return ping_answered_ || IsShutdown(); });
  const bool got = answered && ping_answered_;
  const TimePoint at = ping_answer_at_;
  lk.unlock();
  if (got) return finish(std::chrono::duration_cast<nanoseconds>(at - start));
  if (IsShutdown()) return finish(base::Fail(ShutdownErr()));
  return finish(base::Fail(Error::WithCause("ping timeout", base::ErrTimeout)));
}

void Core::ProtocolViolation(const Error& err) {
  Log("ERR", fmt::format("protocol violation: {}", err));
  Pending f = Control(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
  f.go_away = true;
  EnqueueUrgent(std::move(f));
  {
    // Give the writer a bounded moment to put the go-away on the wire before the end.
    std::unique_lock lk(send_mu_);
    const auto t = cfg_.ConnectionWriteTimeout > nanoseconds::zero()
                       ? std::min<nanoseconds>(cfg_.ConnectionWriteTimeout, std::chrono::seconds(5))
                       : nanoseconds(std::chrono::seconds(5));
    turn_cv_.wait_for(lk, t, [&] { return go_away_written_ || IsShutdown(); });
  }
  Exit(err);
}

bool Core::IncomingStream(uint32_t id) {
  // Client numbers odd, server even; the peer must use the other parity.
  const bool peer_is_client = !client_;
  if (((id & 1) == 1) != peer_is_client) {
    Log("ERR", fmt::format("stream id {} has the wrong parity", id));
    Exit(ErrInvalidStreamID);
    return false;
  }
  bool refuse = false;
  {
    std::lock_guard lk(streams_mu_);
    // A frame read just as the session went down must not register a stream after Exit has
    // emptied the table: nothing would release it, and stream and session would hold each
    // other for good.
    if (IsShutdown()) return false;
    if (local_go_away_) {
      refuse = true;
    } else if (streams_.contains(id)) {
      // handled below, outside the lock
    } else if (incoming_ >= cfg_.MaxIncomingStreams ||
               backlog_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) {
      Log("WARN", fmt::format("refusing stream {}: too many streams or backlog full", id));
      refuse = true;
    } else {
      auto s = std::make_shared<Stream>(shared_from_this(), id, false);
      streams_.emplace(id, s);
      ++incoming_;
      backlog_.push_back(std::move(s));
      accept_cv_.notify_one();
      return true;
    }
  }
  if (refuse) {
    EnqueueUrgent(Control(FrameType::kWindowUpdate, kFlagRST, id, 0), true);
    return true;
  }
  ProtocolViolation(ErrDuplicateStream);
  return false;
}

Status Core::ReadPayload(BufReader& br, const StreamPtr& s, size_t len) {
  // Bytes reach the stream in order: a lent buffer is filled only while nothing is queued on
  // the stream, and once part of this frame went to a chunk, the rest of it follows there.
  // Credit is taken as bytes land (only this task takes it, so the caller's check still holds).
  constexpr size_t kChunk = 64 * 1024;
  Stream::Impl& si = *s->impl_;
  size_t left = len;
  bytepool::Buffer chunk;  // being filled; its size is what it will hold
  size_t in_chunk = 0;
  bool spilled = false;  // some of this frame is in a chunk
  bool direct = false;   // the current attempt reads into the lent buffer
  uint32_t window = 0;   // the stream's window when bytes last landed
  auto acquire = [&](size_t m) -> BufReader::Dest {
    if (sock_ && !spilled) {
      std::lock_guard lk(si.mu);
      if (si.fill_dst && !si.filling && !si.fill_waiter && si.buffered == 0 && si.fill_len < si.fill_cap &&
          !si.local_closed && !si.reset) {
        si.filling = true;
        direct = true;
        return {si.fill_dst + si.fill_len, std::min(m, si.fill_cap - si.fill_len)};
      }
    }
    direct = false;
    if (chunk.size() == 0) {
      chunk = pool_.Get(std::min(left, kChunk));
    } else if (in_chunk == 0) {
      // Taken when a fill was not possible, then not used: the frame may have shrunk since.
      chunk.resize(std::min(left, kChunk));
    }
    return {chunk.data() + in_chunk, std::min(m, chunk.size() - in_chunk)};
  };
  auto landed = [&](size_t k) {
    left -= k;
    if (direct) {
      bool wake_now;
      {
        std::lock_guard lk(si.mu);
        si.filling = false;
        si.fill_len += k;
        si.recv_window -= static_cast<uint32_t>(k);
        window = si.target_window;
        wake_now = si.fill_waiter;
      }
      // A lender leaving (deadline, close) is told at once. Data waits for the batched
      // wake-up even when the buffer is full: waking the lender per buffer costs this task,
      // which the whole session waits on, more than the copy direct delivery saves.
      if (wake_now) {
        si.read_cv.notify_all();
      } else if (k > 0) {
        wakeups_.Add(s, k, window);
      }
      return;
    }
    in_chunk += k;
    spilled |= k > 0;
    if (in_chunk < chunk.size()) return;
    bool dropped, sink = false;
    uint32_t credit = 0;
    {
      std::unique_lock lk(si.mu);
      si.recv_window -= static_cast<uint32_t>(in_chunk);
      window = si.target_window;
      dropped = si.local_closed || si.reset;
      if (!dropped && si.sink_on) {
        sink = true;
        credit = CreditToReturn(si);
        si.CallSink(lk, std::span<const uint8_t>(chunk.data(), in_chunk));
      } else if (!dropped) {
        si.recv.Push(std::move(chunk));
        si.buffered += in_chunk;
      }
    }
    // Never waits: this task must not depend on the writer.
    if (credit > 0) EnqueueUrgent(Control(FrameType::kWindowUpdate, 0, s->id_, credit));
    if (dropped || sink) {
      pool_.Put(std::move(chunk));
    } else {
      wakeups_.Add(s, in_chunk, window);
    }
    in_chunk = 0;
  };
  Status st;
  while (left > 0 && st) st = BufReader::Ended(br.ReadSome(left, acquire, landed), true);
  if (chunk.size() > 0) pool_.Put(std::move(chunk));
  return st;
}

void Core::HandleStreamMessage(BufReader& br, const Header& h) {
  const bool is_data = h.type == static_cast<uint8_t>(FrameType::kData);
  if ((h.flags & kFlagSYN) != 0 && !IncomingStream(h.stream_id)) return;
  StreamPtr s;
  {
    std::lock_guard lk(streams_mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
  }
  if (!s) {
    if (is_data && h.length > 0) {
      if (auto st = br.Discard(h.length); !st) Exit(base::Wrap(st.error(), "failed to discard data"));
    }
    return;
  }
  Stream::Impl& si = *s->impl_;
  const bool rst = (h.flags & kFlagRST) != 0;
  if (is_data && h.length > 0) {
    uint32_t credit;
    {
      // Only this task takes credit away, so a check now still holds after the read.
      std::lock_guard lk(si.mu);
      credit = si.recv_window;
    }
    if (h.length > credit) {
      Log("ERR", fmt::format("stream {}: {} bytes exceed the receive window of {}", h.stream_id, h.length, credit));
      ProtocolViolation(ErrRecvWindowExceeded);
      return;
    }
    if (auto st = ReadPayload(br, s, h.length); !st) {
      Exit(base::Wrap(st.error(), "failed to read stream data"));
      return;
    }
  }
  // Plain data (nearly every frame under load) changes nothing below: the stream's lock, which
  // its reader wants too, is not taken again for it.
  if (is_data && h.flags == 0) return;

  bool forget = false, release = false, wake_read = false, wake_write = false;
  {
    std::lock_guard lk(si.mu);
    if ((h.flags & kFlagACK) != 0 && si.state == Stream::Impl::State::kSynSent) {
      si.state = Stream::Impl::State::kEstablished;
      release = true;
    }
    if ((h.flags & kFlagFIN) != 0) {
      si.remote_fin = true;
      wake_read = true;
    }
    if (rst) {
      si.reset = true;
      forget = wake_read = wake_write = true;
    } else if (!is_data && h.length > 0) {
      const uint64_t w = uint64_t{si.send_window} + h.length;
      si.send_window = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
      wake_write = true;
    }
  }
  if (wake_read) si.read_cv.notify_all();
  if (wake_write) si.write_cv.notify_all();
  if (release && si.slot_held.exchange(false)) ReleaseSlot();
  if (forget) Forget(h.stream_id);
}

void Core::HandlePing(const Header& h) {
  if ((h.flags & kFlagSYN) != 0) {
    {
      std::lock_guard lk(send_mu_);
      if (ping_answers_.Full()) {
        Log("WARN", "dropping a ping answer: backlog full");
        return;
      }
      ping_answers_.Push(h.length);
      Kick();
    }
    return;
  }
  if ((h.flags & kFlagACK) != 0) {
    bool service = false;
    {
      std::lock_guard lk(ping_mu_);
      if (ping_active_ && !ping_answered_ && h.length == ping_id_) {
        ping_answered_ = true;
        ping_answer_at_ = Clock::now();
        service = ping_by_service_;
        ping_cv_.notify_all();
      }
    }
    if (service) PokeService();
  }
}

void Core::ReadLoop() {
  BufReader br(*conn_, sock_, pool_.Get(cfg_.ReadBufSize), wakeups_);
  uint8_t hdr[kHeaderSize];
  while (!IsShutdown()) {
    if (auto st = br.ReadFull(hdr, kHeaderSize, true); !st) {
      if (!IsShutdown() && !st.error().Is(base::ErrEOF))
        Log("ERR", fmt::format("failed to read header: {}", st.error()));
      Exit(st.error());
      break;
    }
    wakeups_.now = Clock::now();
    last_recv_ns_.store(wakeups_.now.time_since_epoch().count(), std::memory_order_relaxed);
    const Header h = Header::Decode(hdr);
    if (h.version != kProtoVersion) {
      Log("ERR", fmt::format("invalid protocol version: {}", h.version));
      Exit(ErrInvalidVersion);
      break;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        HandleStreamMessage(br, h);
        break;
      case FrameType::kPing:
        HandlePing(h);
        break;
      case FrameType::kGoAway:
        remote_go_away_.store(true);
        Log(h.length == kGoAwayNormal ? "DEBUG" : "ERR", fmt::format("received go-away, code {}", h.length));
        Exit(h.length == kGoAwayNormal ? ErrRemoteGoAway
                                       : Error::WithCause(fmt::format("{} (code {})", ErrRemoteGoAway, h.length),
                                                          ErrRemoteGoAway));
        break;
      default:
        Log("ERR", fmt::format("invalid message type: {}", h.type));
        Exit(ErrInvalidMsgType);
        break;
    }
  }
  wakeups_.Run();
  pool_.Put(br.Release());
}

void Core::Wakeups::Wake(const StreamPtr& s) {
  // A reader about to wait to be woken clears `skip_wake` under the stream's lock, and this
  // task queued the data under that lock before it got here: a reader that needs the wake-up
  // is never skipped.
  if (!s->impl_->skip_wake.load(std::memory_order_relaxed)) s->impl_->read_cv.notify_all();
}

void Core::Wakeups::Run() {
  for (size_t i = 0; i < n; ++i) {
    Wake(e[i].s);
    e[i] = Entry{};
  }
  n = 0;
}

void Core::ServiceLoop() {
  // Writes what no sending call is there to write (ping answers, refusals and go-away from the
  // reader, which never waits on the connection; frames left when a caller's own were out),
  // and runs the round-trip measurement (at once, then every MeasureRTTInterval after the
  // last one ended) and the keep-alive (a ping after KeepAliveInterval without any frame
  // received). Its pings never block it: it keeps writing while one is out.
  constexpr TimePoint kNever = TimePoint::max();
  Timers t;
  t.next_rtt = t.ka_base = t.wake = Clock::now();
  std::unique_lock lk(send_mu_);
  for (;;) {
    if (IsShutdown()) return;
    if (handoff_ || (!busy_ && HasWork())) {
      busy_ = true;
      // With work left when the timers fall due, the turn stays here over the timer step.
      handoff_ = Drain(lk, nullptr, t.wake);
      if (!handoff_) continue;
    }
    if (ping_event_ || Clock::now() >= t.wake) {
      ping_event_ = false;
      lk.unlock();
      if (!TimerStep(t)) return;
      lk.lock();
      continue;
    }
    auto ready = [&] { return IsShutdown() || handoff_ || (!busy_ && HasWork()) || ping_event_; };
    if (t.wake == kNever) {
      writer_cv_.wait(lk, ready);
    } else {
      writer_cv_.wait_until(lk, t.wake, ready);
    }
  }
}

bool Core::TimerStep(Timers& t) {
  constexpr TimePoint kNever = TimePoint::max();
  const bool keep_alive = cfg_.EnableKeepAlive;
  auto ka_due = [&] {
    const TimePoint recv{Clock::duration(last_recv_ns_.load(std::memory_order_relaxed))};
    return std::max(recv, t.ka_base) + cfg_.KeepAliveInterval;
  };
  if (t.out) {
    auto r = CheckServicePing(t);
    if (!r) {
      t.wake = t.joined || t.deadline == base::kNoDeadline ? kNever : t.deadline;
      return true;
    }
    t.out = false;
    if (IsShutdown()) return false;
    const TimePoint now = Clock::now();
    if (t.measure) {
      if (*r) {
        const int64_t sample = (*r)->count();
        const int64_t old = rtt_ns_.load();
        rtt_ns_.store(old == 0 ? sample : old / 2 + sample / 2);
      }
      t.next_rtt = now + cfg_.MeasureRTTInterval;
    }
    if (keep_alive) {
      if (*r) {
        t.ka_base = now;
      } else if (t.ka || now >= ka_due()) {
        // The keep-alive was due (or fell due while this ping was out) and got no answer.
        Log("ERR", fmt::format("keepalive failed: {}", r->error()));
        Exit(ErrKeepAliveTimeout);
        return false;
      }
    }
  }
  const TimePoint now = Clock::now();
  t.measure = now >= t.next_rtt;
  t.ka = keep_alive && now >= ka_due();
  if (t.measure || t.ka) {
    StartServicePing(t);
    t.out = true;
    t.wake = t.joined || t.deadline == base::kNoDeadline ? kNever : t.deadline;
    return true;
  }
  // Every frame header received pushes the keep-alive back; the due time is re-read on waking.
  t.wake = keep_alive ? std::min(t.next_rtt, ka_due()) : t.next_rtt;
  return true;
}

void Core::StartServicePing(Timers& t) {
  uint32_t id;
  {
    std::lock_guard lk(ping_mu_);
    t.joined = ping_active_;
    if (t.joined) {
      // One ping at a time: share the one out.
      t.gen = ping_gen_;
      return;
    }
    ping_active_ = true;
    ping_answered_ = false;
    ping_by_service_ = true;
    id = next_ping_id_++;
    ping_id_ = id;
  }
  std::lock_guard sl(send_mu_);
  // Stamped before a writer can see the request, so a quick answer never precedes it. A request
  // still waiting from an earlier ping that already ended is obsolete and replaced.
  t.start = Clock::now();
  t.deadline = PingDeadline();
  ping_request_ = id;
  Kick();
}

std::optional<Result<nanoseconds>> Core::CheckServicePing(Timers& t) {
  std::lock_guard lk(ping_mu_);
  if (t.joined) {
    if (ping_gen_ != t.gen) return *ping_last_;
    return std::nullopt;
  }
  Result<nanoseconds> r = nanoseconds::zero();
  if (ping_answered_) {
    r = std::chrono::duration_cast<nanoseconds>(ping_answer_at_ - t.start);
  } else if (Passed(t.deadline)) {
    r = base::Fail(Error::WithCause("ping timeout", base::ErrTimeout));
  } else {
    return std::nullopt;
  }
  ping_active_ = false;
  ping_by_service_ = false;
  ping_last_ = r;
  ++ping_gen_;
  ping_cv_.notify_all();
  return r;
}

void Core::PokeService() {
  {
    std::lock_guard lk(send_mu_);
    ping_event_ = true;
  }
  writer_cv_.notify_one();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Session

Result<std::shared_ptr<Session>> Session::Client(base::ConnPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<std::shared_ptr<Session>> Session::Server(base::ConnPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

Result<std::shared_ptr<Session>> Session::Start(base::ConnPtr conn, Config cfg, bool client) {
  if (!conn) return base::Fail("no connection");
  if (auto st = VerifyConfig(cfg); !st) return base::Fail(st.error());
  std::shared_ptr<Session> s(new Session());
  s->core_ = std::make_shared<detail::Core>(std::move(conn), std::move(cfg), client);
  s->core_->Go(&detail::Core::ReadLoop, "mux-reader");
  s->core_->Go(&detail::Core::ServiceLoop, "mux-service");
  return s;
}

Session::~Session() { (void)Close(); }

Status Session::Close() {
  if (!core_) return {};
  core_->Exit(ErrSessionShutdown);
  core_->WaitTasks();
  return {};
}

Result<StreamPtr> Session::OpenStream(const base::Context& ctx) { return core_->Open(ctx); }
Result<StreamPtr> Session::AcceptStream(const base::Context& ctx) { return core_->Accept(ctx); }
Status Session::GoAway() { return core_->GoAway(); }
Result<nanoseconds> Session::Ping() { return core_->Ping(); }
bool Session::IsClosed() const { return core_->IsShutdown(); }
std::optional<Error> Session::CloseReason() const { return core_->Reason(); }
bool Session::WaitClosed(nanoseconds d) const { return core_->WaitShutdown(d); }
size_t Session::NumStreams() const { return core_->NumStreams(); }
nanoseconds Session::RTT() const { return nanoseconds(core_->rtt_ns_.load()); }
bool Session::IsClient() const { return core_->client_; }
const base::ConnPtr& Session::Conn() const { return core_->conn_; }

}  // namespace vendral::transport::mux
