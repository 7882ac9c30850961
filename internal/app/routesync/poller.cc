#include "internal/app/routesync/poller.h"

#include "base/mutex.h"
#include "pkg/log.h"

namespace pellora::routesync {

Poller::Poller(base::Duration interval, std::function<base::Status()> refresh, base::Clock& clock)
    : interval_(interval), refresh_(std::move(refresh)), clock_(clock) {}

Poller::~Poller() { Stop(); }

void Poller::Start() {
  base::MutexLock lk(mu_);
  if (running_) return;
  running_ = true;
  kicked_ = false;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, ctx] { loop(ctx); });
}

void Poller::Stop() {
  std::thread t;
  {
    base::MutexLock lk(mu_);
    running_ = false;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool Poller::Running() {
  base::MutexLock lk(mu_);
  return running_;
}

void Poller::Kick() {
  base::MutexLock lk(mu_);
  if (!running_) return;
  if (wake_) {
    wake_();
  } else {
    kicked_ = true;
  }
}

void Poller::loop(const base::Context& ctx) {
  for (;;) {
    base::Context pause;
    {
      base::MutexLock lk(mu_);
      auto [c, wake] = base::WithCancel(ctx);
      pause = c;
      wake_ = wake;
      if (kicked_) wake_();
    }
    (void)clock_.Sleep(pause, interval_);  // ends early on a kick or a stop
    {
      base::MutexLock lk(mu_);
      wake_();  // releases the pause's context
      wake_ = nullptr;
      // Every kick so far, those that ended the pause and any that came after it, is served by
      // the refresh about to start: it has read nothing yet. Only kicks from here on ask for one more.
      kicked_ = false;
    }
    if (ctx.Done()) return;
    if (auto st = refresh_(); !st) pkg::AppLog().Errorf("poll failed: {}", st.error());
  }
}

}  // namespace pellora::routesync
