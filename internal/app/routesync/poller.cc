#include "internal/app/routesync/poller.h"

#include "pkg/log.h"

namespace pellora::routesync {

Poller::Poller(base::Duration interval, std::function<base::Status()> refresh, base::Clock& clock)
    : interval_(interval), refresh_(std::move(refresh)), clock_(clock) {}

Poller::~Poller() { Stop(); }

void Poller::Start() {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, ctx] { loop(ctx); });
}

void Poller::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool Poller::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

void Poller::loop(const base::Context& ctx) {
  while (clock_.Sleep(ctx, interval_)) {
    if (ctx.Done()) return;
    if (auto st = refresh_(); !st) pkg::AppLog().Errorf("poll failed: {}", st.error());
  }
}

}  // namespace pellora::routesync
