// Writing: one thread at a time holds the turn and puts the queued frames on the connection.
#include "p2p-vendral/transport/mux/core.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vendral::transport::mux::detail {

Status Core::Send(Pending* f, size_t n, bool data, TimePoint deadline, size_t* withdrawn) {
  base::ReleasableLock lk(send_mu_);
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
      Drain(&w);
      return w.failed || !w.Done() ? base::Fail(ShutdownErr()) : Status{};
    }
    // Someone else is writing: waiting for the writer would cost more than a copy, and several
    // streams keep the connection busier when their callers go on.
    lk.Unlock();
    for (size_t i = 0; i < n; ++i) {
      f[i].copy = pool_.Get(f[i].len);
      std::memcpy(f[i].copy.data(), f[i].data, f[i].len);
      f[i].data = f[i].copy.data();
    }
    lk.Lock();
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
      Drain(nullptr);
      continue;
    }
    if (next == n) break;  // queued behind the writer at work
    ++turn_waiters_;
    bool ok = true;
    while (ok && !IsShutdown() && (busy_ || !HasWork()) && !HasRoom(f[next])) {
      ok = WaitOnce(room_cv_, send_mu_, deadline) || IsShutdown() || (!busy_ && HasWork()) || HasRoom(f[next]);
    }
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

Result<bool> Core::SendNow(Pending& f) {
  base::MutexLock lk(send_mu_);
  if (IsShutdown()) return base::Fail(ShutdownErr());
  if (busy_ || HasWork() || !conn_->WriteFitsNow(kHeaderSize + f.len)) return false;
  Waiter w;
  f.w = &w;
  ++w.queued;
  ordered_.Push(std::move(f));
  busy_ = true;
  Drain(&w);
  if (w.failed || !w.Done()) return base::Fail(ShutdownErr());
  return true;
}

bool Core::FitsNowLocked() const {
  if (!ordered_.Empty()) return false;
  const size_t frames = ping_answers_.Size() + (ping_request_ ? 1 : 0) + urgent_.size();
  return frames > 0 && frames <= kMaxBatch && conn_->WriteFitsNow(frames * kHeaderSize);
}

void Core::WriteHereLocked() {
  busy_ = true;
  TakeBatch();
  send_mu_.Unlock();
  const bool ok = WriteBatch();
  WakeRoomWaiter();
  send_mu_.Lock();
  FinishBatch(ok);
  busy_ = false;
  // Frames queued meanwhile are the caller's to hand on (Kick), as at the end of any turn.
  turn_cv_.notify_all();
  if (turn_waiters_ > 0) room_cv_.notify_all();
}

bool Core::Drain(const Waiter* own, std::optional<TimePoint> until) {
  bool keep = false;
  for (;;) {
    if (IsShutdown() || TakeBatch() == 0) break;
    send_mu_.Unlock();
    const bool ok = WriteBatch();
    WakeRoomWaiter();
    send_mu_.Lock();
    FinishBatch(ok);
    if (!ok) break;
    if (own && !own->Done()) continue;
    if (!HasWork()) break;
    if (!until) {
      // More is queued, usually by writers that copied while this one wrote. The service task
      // writes it from here: a free turn would wait for one of them to wake up, and a sending
      // call holding on would keep its own caller waiting for other streams' frames.
      handoff_ = keep = true;
      WakeServiceLocked();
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
    WakeServiceLocked();
  }
}

size_t Core::TakeBatch() {
  batch_n_ = 0;
  batch_go_away_ = false;
  batch_ping_ = false;
  auto add = [&](const uint8_t* hdr, const uint8_t* data, size_t len, Waiter* w) {
    if (batch_n_ == batch_.size()) batch_.resize(std::min(kMaxBatch, std::max<size_t>(4, 2 * batch_.size())));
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
  if (iov_.size() < 2 * batch_n_) iov_.resize(2 * batch_.size());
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
  // The buffer is the pool's, taken for this batch at its size (up to 64 KiB) and given back
  // after it: a session between batches holds none, and a keep-alive's takes 64 bytes.
  size_t total = 0;
  for (size_t i = 0; i < batch_n_; ++i) total += kHeaderSize + batch_[i].len;
  bytepool::Buffer stage = pool_.Get(std::min<size_t>(total, 64 * 1024));
  size_t staged = 0;
  auto flush = [&]() -> Status {
    if (staged == 0) return {};
    auto r = conn_->Write({stage.data(), staged});
    staged = 0;
    if (!r) return base::Fail(r.error());
    return {};
  };
  auto put = [&](const uint8_t* p, size_t len) -> Status {
    while (len > 0) {
      if (staged == stage.size()) {
        if (auto st = flush(); !st) return st;
      }
      const size_t k = std::min(len, stage.size() - staged);
      std::memcpy(stage.data() + staged, p, k);
      staged += k;
      p += k;
      len -= k;
    }
    return {};
  };
  Status st;
  for (size_t i = 0; i < batch_n_ && st; ++i) {
    st = put(batch_[i].hdr.data(), kHeaderSize);
    if (st) st = put(batch_[i].data, batch_[i].len);
  }
  if (st) st = flush();
  pool_.Put(std::move(stage));
  return st;
}

void Core::EnqueueUrgent(Pending f, bool refusal) {
  base::MutexLock lk(send_mu_);
  if (IsShutdown()) return;
  // Refusals are bounded by the peer's own open limit; a peer that floods them is not
  // worth answering any further.
  if (refusal && urgent_.size() >= 4096) return;
  urgent_.push_back(std::move(f));
  Kick();
}

}  // namespace vendral::transport::mux::detail
