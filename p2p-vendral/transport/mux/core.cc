/*
 * Runs a session's life outside the wire loops: it starts the reader and service tasks, keeps the
 * stream table and accept backlog, and takes everything down once. Opening registers a stream
 * before its SYN is sent; accepting takes one the reader queued and answers with an ACK. Both wait
 * on conditions under streams_mu_, and shutdown wakes them. The shutdown flag is set before the
 * table is emptied, so code that checks it under streams_mu_ cannot add a stream afterwards.
 */
#include "p2p-vendral/transport/mux/core.h"

#include <pthread.h>

#include "p2p-vendral/transport/mux/stream_impl.h"
#include "base/workers.h"

namespace vendral::transport::mux::detail {

void Core::Exit(const Error& err) {
  {
    base::MutexLock lk(exit_mu_);
    if (shutdown_.load()) return;
    exit_err_ = err;
    shutdown_.store(true, std::memory_order_release);
  }
  (void)conn_->Close();

  std::unordered_map<uint32_t, StreamPtr> streams;
  std::deque<StreamPtr> backlog;
  bool accept_notify;
  {
    base::MutexLock lk(streams_mu_);
    // Swapped out so that stream locks are taken and notifications run without streams_mu_ held.
    streams.swap(streams_);
    backlog.swap(backlog_);
    inflight_ = 0;
    incoming_ = 0;
    accept_notify = has_accept_notify_;
  }
  open_cv_.notify_all();
  accept_cv_.notify_all();
  for (auto& [id, st] : streams) {
    const Stream::Notification* notify;
    {
      Stream::Impl& si = StateOf(*st);
      base::MutexLock lk(si.mu);
      si.session_down = true;
      si.Notify();
      notify = si.NotifyTarget();
    }
    if (notify) (*notify)();
  }
  // Forget removes a stream from the table but not from the backlog, so one reset before it was
  // accepted is reached only here.
  for (auto& st : backlog) {
    Stream::Impl& si = StateOf(*st);
    base::MutexLock lk(si.mu);
    si.session_down = true;
  }
  bool service_ended = false;
  {
    base::MutexLock lk(send_mu_);
    ArmServiceTimer(TimePoint::max());
    if (!svc_running_ && !svc_ended_) {
      // Parked: it ends here rather than in a step of its own (many sessions ending at once
      // would otherwise take as many threads at once).
      svc_ended_ = service_ended = true;
    } else {
      WakeServiceLocked();  // running: it sees the end at its next look
    }
  }
  turn_cv_.notify_all();
  room_cv_.notify_all();
  { base::MutexLock lk(ping_mu_); }
  // The flag was set without ping_mu_; the empty lock section means a waiter has either seen it or
  // is already waiting when this notifies.
  ping_cv_.notify_all();
  {
    base::MutexLock lk(exit_mu_);
    released_ = true;
  }
  exit_cv_.notify_all();
  if (accept_notify) accept_notify_();
  // A parked service task runs no further step, so its share of the count taken in Start is given
  // back here.
  if (service_ended) tasks_->Done();
}

void Core::Start() {
  tasks_->Add(2);
  {
    base::MutexLock lk(send_mu_);
    // Set before the reader starts, or an early Exit would take the service task for parked and
    // end it a second time.
    svc_running_ = true;
  }
  RunStep(&Core::ReadSteps, "mux-reader");
  RunStep(&Core::ServiceSteps, "mux-service");
}

void Core::RunStep(bool (Core::*step)(), const char* name) {
  // `tasks` is captured on its own because resetting `core` may destroy the session, and Done()
  // still has to run after that.
  base::Workers::Shared().Run([core = shared_from_this(), step, name, tasks = tasks_]() mutable {
    // Pooled threads change roles from session to session; the name tells them apart in
    // `top -H` and in profiles.
    pthread_setname_np(pthread_self(), name);
    const bool ended = ((*core).*step)();
    pthread_setname_np(pthread_self(), "mux-idle");
    core.reset();  // the session's state goes before its end is announced
    if (ended) tasks->Done();
  });
}

}  // namespace vendral::transport::mux::detail

namespace vendral::transport::mux {

// Called with the stream's lock held. Nothing is returned until half the window is consumed: with
// target 1000, recv_window 300 and 100 buffered, 600 were consumed and 600 go back, leaving 900 +
// 100 = 1000. If the last update was under four round trips ago, the target first doubles to 2000
// (up to the configured maximum) and 1600 go back.
uint32_t Stream::Impl::CreditToReturn(const detail::Core& core) {
  const uint64_t consumed = uint64_t{target_window} - recv_window - buffered;
  if (consumed < target_window / 2) return 0;
  const TimePoint now = Clock::now();
  const int64_t rtt = core.rtt_ns_.load(std::memory_order_relaxed);
  if (rtt > 0 && now - last_update < 4 * nanoseconds(rtt))
    target_window =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{target_window} * 2, core.cfg_.MaxStreamWindowSize));
  const auto delta = static_cast<uint32_t>(uint64_t{target_window} - recv_window - buffered);
  recv_window += delta;
  last_update = now;
  return local_closed || reset ? 0 : delta;
}

}  // namespace vendral::transport::mux

namespace vendral::transport::mux::detail {

void Core::Forget(uint32_t id) {
  // Declared outside the lock so that a last reference is not dropped under streams_mu_.
  StreamPtr s;
  {
    base::MutexLock lk(streams_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
    if (((id & 1) == 1) != client_) --incoming_;
  }
  // The ACK path clears the same flag by exchange, so the slot is released once whichever comes
  // first.
  if (StateOf(*s).slot_held.exchange(false)) ReleaseSlot();
}

void Core::ReleaseSlot() {
  {
    base::MutexLock lk(streams_mu_);
    // Exit zeroes the count while streams may still hold slots; a late release must not take it
    // below zero.
    if (inflight_ > 0) --inflight_;
  }
  open_cv_.notify_one();
}

Result<StreamPtr> Core::Open(const base::Context& ctx) {
  if (IsShutdown()) return base::Fail(ShutdownErr());
  if (remote_go_away_.load()) return base::Fail(ErrRemoteGoAway);
  // The callback passes through the lock before notifying, so a cancellation cannot fall between
  // the waiter's check and its wait.
  auto reg = ctx.OnCancel([this] {
    { base::MutexLock lk(streams_mu_); }
    open_cv_.notify_all();
  });
  StreamPtr s;
  {
    base::MutexLock lk(streams_mu_);
    while (!IsShutdown() && !ctx.Done() && inflight_ >= cfg_.AcceptBacklog) open_cv_.Wait(streams_mu_);
    if (IsShutdown()) return base::Fail(ShutdownErr());
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (next_id_ >= kMaxStreamID) return base::Fail(ErrStreamsExhausted);
    const uint32_t id = next_id_;
    next_id_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id, true);
    StateOf(*s).slot_held.store(true);
    // In the table with its slot marked before the SYN leaves, so even an immediate ACK finds the
    // stream and frees the slot.
    streams_.emplace(id, s);
    ++inflight_;
  }
  auto syn = Control(FrameType::kWindowUpdate, kFlagSYN, s->StreamID(), 0);
  if (auto st = Send(&syn, 1, false, base::kNoDeadline); !st) {
    Forget(s->StreamID());
    return base::Fail(st.error());
  }
  return s;
}

Result<StreamPtr> Core::Accept(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    { base::MutexLock lk(streams_mu_); }
    accept_cv_.notify_all();
  });
  StreamPtr s;
  {
    base::MutexLock lk(streams_mu_);
    while (!IsShutdown() && !ctx.Done() && backlog_.empty()) accept_cv_.Wait(streams_mu_);
    if (IsShutdown()) return base::Fail(ShutdownErr());
    // An empty backlog here means the context is done; a stream already queued is handed out even
    // after cancellation.
    if (backlog_.empty()) return base::Fail(*ctx.Err());
    s = std::move(backlog_.front());
    backlog_.pop_front();
  }
  {
    Stream::Impl& si = StateOf(*s);
    base::MutexLock lk(si.mu);
    si.state = Stream::Impl::State::kEstablished;
  }
  auto ack = Control(FrameType::kWindowUpdate, kFlagACK, s->StreamID(), 0);
  if (auto st = Send(&ack, 1, false, base::kNoDeadline); !st)
    return base::Fail(st.error());
  return s;
}

Status Core::SetAcceptNotify(Stream::Notification notify) {
  if (!notify) return base::Fail("no notification given");
  bool now;
  {
    base::MutexLock lk(streams_mu_);
    if (has_accept_notify_) return base::Fail("session already has an accept notification");
    accept_notify_ = std::move(notify);
    has_accept_notify_ = true;
    // Covers streams queued, or a session ended, before the notification was set. It is called
    // after the lock is released, as Accept takes the same lock.
    now = !backlog_.empty() || IsShutdown();
  }
  if (now) accept_notify_();
  return {};
}

Status Core::GoAway() {
  {
    base::MutexLock lk(streams_mu_);
    // Set before the frame is sent: from here on the reader refuses new peer streams, while
    // existing ones carry on.
    local_go_away_ = true;
  }
  auto f = Control(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  return Send(&f, 1, false, PingDeadline());
}

}  // namespace vendral::transport::mux::detail
