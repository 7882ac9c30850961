/*
 * Turns SIGINT, SIGTERM and SIGQUIT into the cancellation of one process-wide context. OnSignal
 * writes the signal number to a pipe, the task started by StartSignalWatch reads it, and
 * NotifySignal records it and cancels the context. StopSignalWatch undoes the start, but the
 * context stays cancelled once a signal has come.
 */
#include "p2p-vendral/v2adiza/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/mutex.h"
#include "base/sync.h"

namespace vendral::v2adiza {
namespace {

// The handler may only write to a pipe; the task reads it.
std::atomic<int> g_wake_fd{-1};

void OnSignal(int signo) {
  int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

struct Watch {
  base::Mutex mu;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<int> received{0};
  base::TaskGroup tasks;
  int fds[2] = {-1, -1};     // signal pipe
  int stop[2] = {-1, -1};    // wakes the task for StopSignalWatch
  bool running = false;

  Watch() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
};

Watch& W() {
  static Watch* w = new Watch();  // lives until the process ends; handlers may still fire
  return *w;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};

}  // namespace

base::Context SignalContext() {
  base::MutexLock lk(W().mu);
  return W().ctx;
}

int ReceivedSignal() { return W().received.load(); }

// Only the first signal is recorded: SIGINT (2) followed by SIGTERM (15) leaves 2, since the
// exchange expects 0. The cancel function runs without w.mu, which SignalContext also takes.
void NotifySignal(int signo) {
  Watch& w = W();
  int expected = 0;
  w.received.compare_exchange_strong(expected, signo);
  base::CancelFunc cancel;
  {
    base::MutexLock lk(w.mu);
    cancel = w.cancel;
  }
  cancel();
}

base::Status StartSignalWatch() {
  Watch& w = W();
  base::MutexLock lk(w.mu);
  if (w.running) return base::Ok();
  if (::pipe2(w.fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::FromErrno(errno));
  if (::pipe2(w.stop, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(w.fds[0]);
    ::close(w.fds[1]);
    return base::Fail(base::FromErrno(e));
  }
  // Published before the handlers are installed, so the first signal already finds a pipe to write
  // to.
  g_wake_fd.store(w.fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
  w.running = true;
  int rfd = w.fds[0], sfd = w.stop[0];
  w.tasks.Go([rfd, sfd] {
    for (;;) {
      pollfd p[2] = {{rfd, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      unsigned char b = 0;
      if (::read(rfd, &b, 1) == 1) NotifySignal(b);
    }
  });
  return base::Ok();
}

// The handlers go first, then the descriptor, then the task is woken. w.mu must be free during the
// wait, because a NotifySignal still running in the task takes it; the pipes close only after the
// task has ended.
void StopSignalWatch() {
  Watch& w = W();
  {
    base::MutexLock lk(w.mu);
    if (!w.running) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) ::sigaction(s, &sa, nullptr);
    g_wake_fd.store(-1);
    unsigned char b = 1;
    [[maybe_unused]] auto n = ::write(w.stop[1], &b, 1);
  }
  w.tasks.Wait();
  base::MutexLock lk(w.mu);
  for (int* p : {w.fds, w.stop}) {
    ::close(p[0]);
    ::close(p[1]);
    p[0] = p[1] = -1;
  }
  w.running = false;
}

}  // namespace vendral::v2adiza
