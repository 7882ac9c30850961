// Pings and the service task: the round-trip measurement, the keep-alive, and the frames no
// sending call is there to write.
#include "p2p-vendral/transport/mux/core.h"

#include <algorithm>

#include "base/event_loop.h"

namespace vendral::transport::mux::detail {

Result<nanoseconds> Core::Ping() {
  base::ReleasableLock lk(ping_mu_);
  if (ping_active_) {
    // One ping at a time: later callers share its result.
    const uint64_t gen = ping_gen_;
    while (ping_gen_ == gen && !IsShutdown()) ping_cv_.Wait(ping_mu_);
    if (ping_gen_ != gen) return *ping_last_;
    return base::Fail(ShutdownErr());
  }
  ping_active_ = true;
  ping_answered_ = false;
  const uint32_t id = next_ping_id_++;
  ping_id_ = id;
  lk.Unlock();

  auto finish = [&](Result<nanoseconds> r) {
    {
      base::MutexLock g(ping_mu_);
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
    base::ReleasableLock sl(send_mu_);
    const TimePoint slot_deadline = PingDeadline();
    bool ok = true;
    while (ok && !IsShutdown() && ping_request_) ok = WaitOnce(turn_cv_, send_mu_, slot_deadline) || !ping_request_;
    if (IsShutdown()) {
      sl.Unlock();
      return finish(base::Fail(ShutdownErr()));
    }
    if (!ok) {
      sl.Unlock();
      return finish(base::Fail(ErrConnectionWriteTimeout));
    }
    // Stamped before the writer can see the request, so a quick answer never precedes it.
    start = Clock::now();
    ping_request_ = id;
    if (!busy_) {
      // Nobody is writing: put it out from here rather than wake the writer task.
      busy_ = true;
      Drain(nullptr);
    }
  }
  const TimePoint deadline = PingDeadline();

  lk.Lock();
  while (!ping_answered_ && !IsShutdown() && WaitOnce(ping_cv_, ping_mu_, deadline)) {
  }
  const bool got = ping_answered_;
  const TimePoint at = ping_answer_at_;
  lk.Unlock();
  if (got) return finish(std::chrono::duration_cast<nanoseconds>(at - start));
  if (IsShutdown()) return finish(base::Fail(ShutdownErr()));
  return finish(base::Fail(Error::WithCause("ping timeout", base::ErrTimeout)));
}

bool Core::ServiceSteps() {
  // Writes what no sending call is there to write (ping answers, refusals and go-away from the
  // reader, which never waits on the connection; frames left when a caller's own were out),
  // and runs the round-trip measurement (at once, then every MeasureRTTInterval after the
  // last one ended) and the keep-alive (a ping after KeepAliveInterval without any frame
  // received). Its pings never block it: it keeps writing while one is out. With nothing to do
  // it parks: work queued for it, a ping event and the end wake it, and its timers wait on the
  // shared loop.
  base::MutexLock lk(send_mu_);
  return ServiceRun(false);
}

bool Core::ServiceRun(bool here) {
  Timers& t = svc_;
  if (t.wake == TimePoint{}) t.next_rtt = t.ka_base = t.wake = Clock::now();
  // From here, what may wait goes to a worker; the task stays marked running for it.
  auto to_worker = [&] {
    RunStep(&Core::ServiceSteps, "mux-service");
    return false;
  };
  for (;;) {
    if (IsShutdown()) {
      if (here) return to_worker();  // the worker's step ends the task
      ArmServiceTimer(TimePoint::max());
      svc_running_ = false;
      svc_ended_ = true;
      return true;
    }
    if (handoff_ || (!busy_ && HasWork())) {
      if (here) {
        if (handoff_ || !FitsNowLocked()) return to_worker();
        WriteHereLocked();
        continue;
      }
      busy_ = true;
      // With work left when the timers fall due, the turn stays here over the timer step.
      handoff_ = Drain(nullptr, t.wake);
      if (!handoff_) continue;
    }
    if (ping_event_ || Clock::now() >= t.wake) {
      ping_event_ = false;
      send_mu_.Unlock();
      const bool on = TimerStep(t);
      send_mu_.Lock();
      if (!on) {
        if (here) return to_worker();
        // The session ended in the step; whatever woke the task meanwhile finds it running.
        ArmServiceTimer(TimePoint::max());
        svc_running_ = false;
        svc_ended_ = true;
        return true;
      }
      continue;
    }
    // Everything that wakes it is set under send_mu_, which it holds from the last look until
    // it is marked parked.
    ArmServiceTimer(t.wake);
    svc_running_ = false;
    return false;
  }
}

void Core::ServiceHereLocked() {
  if (svc_running_ || svc_ended_) return;
  svc_running_ = true;
  (void)ServiceRun(true);
}

void Core::WakeServiceLocked() {
  if (svc_running_ || svc_ended_) return;
  svc_running_ = true;
  RunStep(&Core::ServiceSteps, "mux-service");
}

void Core::ArmServiceTimer(TimePoint at) {
  if (svc_timer_ != 0 && svc_timer_at_ == at) return;
  base::EventLoop& loop = base::EventLoop::Shared(reinterpret_cast<uintptr_t>(this) / alignof(Core));
  if (svc_timer_ != 0) loop.Cancel(svc_timer_);
  svc_timer_ = 0;
  if (at == TimePoint::max() || IsShutdown()) return;
  svc_timer_at_ = at;
  svc_timer_ = loop.At(at, [weak = weak_from_this()] {
    auto core = weak.lock();
    if (!core) return;
    base::MutexLock lk(core->send_mu_);
    core->svc_timer_ = 0;
    // Every frame received pushes the keep-alive back, so on a link with traffic now and then
    // the timer mostly finds it not yet due: it is set again from here, and a worker is woken
    // only for something to do (on a hub, most of its service tasks' wake-ups were these).
    if (const auto later = core->ParkedTimerNotDue()) {
      core->svc_.wake = *later;
      core->ArmServiceTimer(*later);
      return;
    }
    // The step itself is a few microseconds (a ping request to write, a result to take): it
    // runs on the loop's thread, and only a write that would wait goes to a worker.
    core->ServiceHereLocked();
  });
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
  t.wake = NextTimer(t);
  return true;
}

TimePoint Core::NextTimer(const Timers& t) const {
  if (!cfg_.EnableKeepAlive) return t.next_rtt;
  const TimePoint recv{Clock::duration(last_recv_ns_.load(std::memory_order_relaxed))};
  return std::min(t.next_rtt, std::max(recv, t.ka_base) + cfg_.KeepAliveInterval);
}

std::optional<TimePoint> Core::ParkedTimerNotDue() const {
  // Only a parked task's timers, with no ping of its own out and nothing else for it to do, are
  // looked at here: its state is then left alone by everyone while send_mu_ is held.
  if (svc_running_ || svc_ended_ || svc_.out || ping_event_ || handoff_ || (!busy_ && HasWork())) return std::nullopt;
  const TimePoint next = NextTimer(svc_);
  if (Clock::now() >= next) return std::nullopt;
  return next;
}

void Core::StartServicePing(Timers& t) {
  uint32_t id;
  {
    base::MutexLock lk(ping_mu_);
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
  base::MutexLock sl(send_mu_);
  // Stamped before a writer can see the request, so a quick answer never precedes it. A request
  // still waiting from an earlier ping that already ended is obsolete and replaced.
  t.start = Clock::now();
  t.deadline = PingDeadline();
  ping_request_ = id;
  Kick();
}

std::optional<Result<nanoseconds>> Core::CheckServicePing(Timers& t) {
  base::MutexLock lk(ping_mu_);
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
  // The reader (a ping answer) or a Ping caller: the service task takes the event on this thread.
  base::MutexLock lk(send_mu_);
  ping_event_ = true;
  ServiceHereLocked();
}

}  // namespace vendral::transport::mux::detail
