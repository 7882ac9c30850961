#include "base/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <vector>

namespace base {

Status EventLoop::Start() {
  std::lock_guard lk(mu_);
  if (running_) return Fail("event loop is already running");
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(Wrap(FromErrno(errno), "epoll_create1"));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(ep);
    return Fail(Wrap(FromErrno(e), "eventfd"));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int e = errno;
    ::close(wake);
    ::close(ep);
    return Fail(Wrap(FromErrno(e), "epoll_ctl"));
  }
  ep_ = ep;
  wake_ = wake;
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return Ok();
}

void EventLoop::Stop() {
  {
    std::lock_guard lk(mu_);
    if (!running_ || stopping_) return;
    stopping_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  thread_.join();
  std::vector<uint64_t> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, w] : watches_) open.push_back(id);
  }
  for (uint64_t id : open) End(id, Fail(ErrCanceled));
  std::lock_guard lk(mu_);
  ::close(wake_);
  ::close(ep_);
  wake_ = ep_ = -1;
  running_ = false;
}

Status EventLoop::WatchRead(int fd, TimePoint deadline, OnReadable on_readable, OnEnd on_end) {
  std::lock_guard lk(mu_);
  if (!running_ || stopping_) return Fail(ErrClosed);
  const uint64_t id = next_id_++;
  auto w = std::make_shared<Watch>(Watch{fd, std::move(on_readable), std::move(on_end), {}, false});
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Wrap(FromErrno(errno), "epoll_ctl"));
  if (deadline != kNoDeadline) {
    w->due = deadlines_.emplace(deadline, id);
    w->has_due = true;
  }
  watches_.emplace(id, std::move(w));
  // The loop may be asleep until a later deadline than this one.
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return Ok();
}

size_t EventLoop::Watching() const {
  std::lock_guard lk(mu_);
  return watches_.size();
}

void EventLoop::End(uint64_t id, Status why) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    w = std::move(it->second);
    watches_.erase(it);
    if (w->has_due) deadlines_.erase(w->due);
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, w->fd, nullptr);
  }
  if (w->on_end) w->on_end(std::move(why));
}

int EventLoop::NextTimeoutMs() {
  std::lock_guard lk(mu_);
  if (deadlines_.empty()) return -1;
  const auto left = deadlines_.begin()->first - SteadyClock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up: waking a little early would find nothing due and spin until it is.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::Run() {
  std::array<epoll_event, 64> evs{};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), NextTimeoutMs());
    for (int i = 0; i < n; ++i) {
      const uint64_t id = evs[i].data.u64;
      if (id == 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      std::shared_ptr<Watch> w;
      {
        std::lock_guard lk(mu_);
        if (auto it = watches_.find(id); it != watches_.end()) w = it->second;
      }
      if (w && !w->on_readable()) End(id, Ok());
    }
    std::vector<uint64_t> due;
    {
      std::lock_guard lk(mu_);
      const auto now = SteadyClock::now();
      for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) due.push_back(it->second);
    }
    for (uint64_t id : due) End(id, Fail(ErrTimeout));
  }
}

}  // namespace base
