#include "p2p-vendral/transport/mux/mux.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "p2p-vendral/transport/mux/core.h"
#include "p2p-vendral/transport/mux/stream_impl.h"

namespace vendral::transport::mux {

using detail::Passed;

Stream::Stream(std::shared_ptr<detail::Core> core, uint32_t id, bool outbound)
    : core_(std::move(core)),
      id_(id),
      impl_(std::make_unique<Impl>(outbound ? Impl::State::kSynSent : Impl::State::kSynReceived,
                                   core_->cfg_.InitialStreamWindowSize)) {}

Stream::~Stream() {
  while (!impl_->recv.Empty()) core_->pool_.Put(impl_->recv.PopFront());
}

std::string Stream::LocalAddr() const { return core_->conn_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return core_->conn_->RemoteAddr(); }
std::string Stream::Network() const { return core_->conn_->Network(); }

Status Stream::SetReadDeadline(TimePoint t) {
  base::MutexLock lk(impl_->mu);
  impl_->read_deadline = t;
  impl_->read_cv.notify_all();
  return {};
}

Status Stream::SetWriteDeadline(TimePoint t) {
  {
    base::MutexLock lk(impl_->mu);
    impl_->write_deadline = t;
    impl_->write_cv.notify_all();
  }
  core_->WakeSenders();
  return {};
}

Result<size_t> Stream::Read(std::span<uint8_t> out) {
  Impl& s = *impl_;
  base::ReleasableLock lk(s.mu);
  // `out` is lent to the reader task (one lender at a time): until it is taken back, bytes
  // may land there, so no way out of here skips the wait for a fill in progress.
  bool lent = false;
  size_t n = 0;
  auto take_back = [&]() REQUIRES(s.mu) {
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
        s.read_cv.Wait(s.mu);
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
      s.read_cv.WaitUntil(s.mu, dl == base::kNoDeadline ? until : std::min(dl, until));
    } else {
      detail::WaitOnce(s.read_cv, s.mu, dl);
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

  const uint32_t delta = s.CreditToReturn(*core_);
  lk.Unlock();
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
    base::ReleasableLock lk(s.mu);
    for (;;) {
      if (s.reset) return base::Fail(ErrStreamReset);
      if (s.local_closed) return base::Fail(ErrStreamClosed);
      if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
      if (Passed(s.write_deadline)) return base::Fail(base::ErrTimeout);
      if (in.empty()) return size_t{0};
      if (s.send_window > 0) break;
      detail::WaitOnce(s.write_cv, s.mu, s.write_deadline);
    }
    const size_t n = std::min({size_t{s.send_window}, max_payload * kFramesPerSend, in.size() - total});
    s.send_window -= static_cast<uint32_t>(n);
    const TimePoint dl = s.write_deadline;
    lk.Unlock();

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
      base::MutexLock g(s.mu);
      s.send_window += static_cast<uint32_t>(withdrawn);  // credit of frames never sent
      return base::Fail(st.error());
    }
    total += n;
  }
  return total;
}

Result<bool> Stream::TryWrite(std::span<const uint8_t> in) {
  Impl& s = *impl_;
  if (in.empty() || in.size() > core_->cfg_.MaxMessageSize - kHeaderSize) return false;
  const auto n = static_cast<uint32_t>(in.size());
  {
    base::MutexLock lk(s.mu);
    if (s.reset) return base::Fail(ErrStreamReset);
    if (s.local_closed) return base::Fail(ErrStreamClosed);
    if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
    if (s.send_window < n) return false;
    s.send_window -= n;
  }
  detail::Pending f;
  Header{kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, id_, n}.Encode(f.hdr.data());
  f.data = in.data();
  f.len = in.size();
  auto r = core_->SendNow(f);
  if (r && !*r) {
    base::MutexLock g(s.mu);
    s.send_window += n;  // never sent
  }
  return r;
}

Status Stream::Close() {
  Impl& s = *impl_;
  const Notification* notify = nullptr;
  {
    base::MutexLock lk(s.mu);
    // Also when already closed: the caller may rely on no sink call being in progress.
    s.AwaitSink();
    if (s.local_closed || s.reset) return {};
    s.local_closed = true;
    s.Notify();
    notify = s.NotifyTarget();
  }
  if (notify) (*notify)();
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
  const Notification* notify = nullptr;
  {
    base::MutexLock lk(s.mu);
    s.AwaitSink();
    if (s.reset || s.local_closed) return {};
    s.reset = true;
    s.Notify();
    notify = s.NotifyTarget();
  }
  if (notify) (*notify)();
  if (!core_->IsShutdown()) core_->EnqueueUrgent(detail::Control(FrameType::kWindowUpdate, kFlagRST, id_, 0));
  core_->Forget(id_);
  return {};
}

Status Stream::SetSink(Sink sink) {
  Impl& s = *impl_;
  if (!sink) return base::Fail("no sink given");
  base::ReleasableLock lk(s.mu);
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
    s.CallSink(std::span<const uint8_t>(c.data() + off, c.size() - off));
    lk.Unlock();
    core_->pool_.Put(std::move(c));
    lk.Lock();
  }
  s.sink_on = true;
  const uint32_t delta = s.CreditToReturn(*core_);
  lk.Unlock();
  if (delta > 0) {
    auto f = detail::Control(FrameType::kWindowUpdate, 0, id_, delta);
    (void)core_->Send(&f, 1, false, base::kNoDeadline);
  }
  return {};
}

namespace {
// A Read would not wait.
bool ReadWouldNotWait(const Stream::Impl& s, detail::Core& core) REQUIRES(s.mu) {
  return s.buffered > 0 || s.remote_fin || s.reset || s.local_closed || s.session_down || core.IsShutdown();
}
}  // namespace

Status Stream::SetReadNotify(Notification notify) {
  Impl& s = *impl_;
  if (!notify) return base::Fail("no notification given");
  bool now;
  {
    base::MutexLock lk(s.mu);
    if (s.has_notify) return base::Fail("stream already has a read notification");
    s.read_notify = std::move(notify);
    s.has_notify = true;
    now = ReadWouldNotWait(s, *core_);
  }
  if (now) s.read_notify();
  return {};
}

Result<std::optional<size_t>> Stream::ReadReady(std::span<uint8_t> buf) {
  {
    base::MutexLock lk(impl_->mu);
    if (!ReadWouldNotWait(*impl_, *core_)) return std::optional<size_t>();
  }
  // The session carried on this stream is its only reader, so what was there still is.
  auto n = Read(buf);
  if (!n) return base::Fail(n.error());
  return std::optional<size_t>(*n);
}

bool Stream::AwaitReadable(base::Duration d) {
  Impl& s = *impl_;
  const TimePoint deadline = Clock::now() + d;
  base::MutexLock lk(s.mu);
  s.CountWaiter(false, 1);
  bool ready = ReadWouldNotWait(s, *core_);
  while (!ready && s.read_cv.WaitUntil(s.mu, deadline)) ready = ReadWouldNotWait(s, *core_);
  if (!ready) ready = ReadWouldNotWait(s, *core_);
  s.CountWaiter(false, -1);
  return ready;
}

bool Stream::NotifyReadable(std::function<void()>& fn) {
  Impl& s = *impl_;
  {
    base::MutexLock lk(s.mu);
    if (!ReadWouldNotWait(s, *core_)) {
      if (s.has_notify && !s.ready_dispatch) return false;
      if (!s.has_notify) {
        s.read_notify = [&s] {
          std::function<void()> f;
          {
            base::MutexLock l(s.mu);
            f = std::exchange(s.ready_fn, nullptr);
          }
          if (f) f();
        };
        s.has_notify = s.ready_dispatch = true;
      }
      s.ready_fn = std::move(fn);
      return true;
    }
  }
  fn();
  return true;
}

}  // namespace vendral::transport::mux
