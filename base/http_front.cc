// Where base::HttpServer keeps its connections: new and kept-alive ones on the readiness loop
// until the head of their next request has come, then on a capped set of worker threads.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/event_loop.h"
#include "base/http_conn.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_list.h"

namespace base {
namespace {

// The peer's address, IPv4-mapped addresses unmapped.
std::string PeerAddress(socket_t sock) {
  std::string h = PeerEnd(sock).host;
  if (h.starts_with("::ffff:") && h.find('.') != std::string::npos) h.erase(0, 7);
  return h;
}

}  // namespace

// The task queue the accept loop is given: it takes each new connection at once (see
// process_and_close_socket), keeps connections whose head is still coming on the readiness
// loop, and runs the requests whose head has come on at most `workers` threads of its own.
class HttpServer::Front final : public std::enable_shared_from_this<Front> {
 public:
  using Clock = std::chrono::steady_clock;
  using Conn = std::shared_ptr<Waiting>;

  explicit Front(HttpServer& srv)
      : srv_(srv),
        loop_(EventLoop::Shared(reinterpret_cast<uintptr_t>(&srv) / 64)),
        workers_(srv.limits_.workers > 0 ? srv.limits_.workers : 64),
        reserve_(srv.limits_.owner ? std::min(srv.limits_.owner_reserve, workers_ - 1) : 0) {}

  // A new connection, or one whose request has been answered and that may carry another.
  void Wait(Conn c) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (!stopped_) {
        auto reg = loop_.Register(c->fd);
        if (reg) {
          c->reg = *reg;
          waiting_.insert(c);
          c->head.clear();
          c->head_deadline.reset();
          c->owner = false;
          // The first byte comes within the kept-alive wait; the head then within its own.
          // A drained connection: its next bytes within a pause.
          Rearm(c, c->refused ? std::min(c->drain_until, Clock::now() + kDrainPause)
                              : Clock::now() + std::chrono::milliseconds(srv_.keep_alive_timeout_sec_ * 1000));
          return;
        }
      }
    }
    Close(c);
  }

  void Refuse(Conn c, const std::string& reply) {
    size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(c->fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    Linger(std::move(c), 256u << 10, std::chrono::milliseconds(200));
  }

  // Runs on a worker after its request: the connection goes back to waiting, or is closed.
  void Served(Conn c, bool again) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      serving_.erase(c->fd);
      busy_--;
      if (c->owner) busy_owner_--;
    }
    cv_.notify_all();
    if (again) return Wait(std::move(c));
    // A reply given before the body came (a refusal, a failed precondition): the sender may be
    // sending it still, or only reading the reply once it has. The body is drained, up to the
    // web servers' cap on bodies and within a bound of time (each pause short), on no thread.
    if (c->unread != 0) {
      const size_t cap = c->unread > 0 ? static_cast<size_t>(std::min<int64_t>(c->unread, kDrainMax)) : kDrainUnknown;
      return Linger(std::move(c), cap, kDrainFor);
    }
    Close(std::move(c));
  }

 private:
  // Ends the connection's sending side after its last reply, and drains what the peer still
  // sends, up to `cap` bytes and within `within`: closing over unread bytes resets the
  // connection, and the peer may lose the reply before it reads it.
  void Linger(Conn c, size_t cap, std::chrono::milliseconds within) {
    ::shutdown(c->fd, SHUT_WR);
    c->refused = true;
    c->drain_cap = cap;
    c->drain_until = Clock::now() + within;
    Wait(std::move(c));
  }

  void Rearm(const Conn& c, Clock::time_point deadline) REQUIRES(mu_) {
    if (c->timer) loop_.Cancel(c->timer);
    std::weak_ptr<Front> self = weak_from_this();
    c->timer = loop_.At(deadline, [self, c] {
      if (auto f = self.lock()) f->Drop(c);
    });
    ArmRead(c);
  }

  // Takes the connection off the loop; false when it was not there (stopped, or dropped).
  bool TakeOff(const Conn& c) REQUIRES(mu_) {
    if (!waiting_.erase(c)) return false;
    loop_.Unregister(c->reg);
    if (c->timer) loop_.Cancel(c->timer);
    c->timer = 0;
    return true;
  }

  void Drop(const Conn& c) EXCLUDES(mu_) {
    bool was;
    {
      MutexLock lk(mu_);
      was = TakeOff(c);
    }
    if (was) Close(c);
  }

  void ArmRead(const Conn& c) {
    (void)loop_.Arm(c->reg, [self = weak_from_this(), c] {
      if (auto f = self.lock()) f->Readable(c);
    });
  }

  // On the loop's thread: reads what came, without blocking. The descriptor is touched only
  // while the connection is still watched (a stop may have closed it).
  void Readable(const Conn& c) EXCLUDES(mu_) {
    const auto& lim = srv_.limits_;
    bool queue = false;
    {
      MutexLock lk(mu_);
      if (!waiting_.count(c)) return;
      char buf[8192];
      const size_t room = c->refused ? sizeof buf : std::min(sizeof buf, kHeadKept - c->head.size());
      const ssize_t n = ::recv(c->fd, buf, room, MSG_DONTWAIT);
      std::optional<Clock::time_point> deadline;
      bool drop = false;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      } else if (n <= 0) {
        drop = true;
      } else if (c->refused) {
        // A refused caller's bytes are drained until it closes, up to a bound and the deadline;
        // each pause of its sending is short.
        drop = (c->drained += static_cast<size_t>(n)) >= c->drain_cap;
        deadline = std::min(c->drain_until, Clock::now() + kDrainPause);
      } else {
        const auto now = Clock::now();
        const bool first = c->head.empty();
        c->head.append(buf, static_cast<size_t>(n));
        if (first && lim.head_timeout.count() > 0) c->head_deadline = now + lim.head_timeout;
        if (c->head.size() >= kHeadKept || HeadEnded(c->head, c->head.size() - static_cast<size_t>(n))) {
          queue = true;
        } else if (lim.head_timeout.count() > 0) {
          // The head's deadline counts from its first byte, however it trickles.
          if (first) deadline = c->head_deadline;
        } else {
          // Without one, each byte comes within the read time-out, as httplib's reading has it.
          deadline = now + std::chrono::milliseconds(Millis(srv_.read_timeout_sec_, srv_.read_timeout_usec_));
        }
      }
      if (!drop && !queue) {
        if (deadline) Rearm(c, *deadline);
        else ArmRead(c);
        return;
      }
      TakeOff(c);
      if (drop) queue = false;
    }
    if (!queue) return Close(c);
    c->owner = lim.owner && lim.owner(c->fd, c->source, c->head);
    // A connection that proved it is the owner's no longer counts against its source's share.
    if (c->owner && c->counted) {
      c->counted = false;
      srv_.Leave(c->source);
    }
    Queue(c);
  }

  // Whether the head ended (an empty line) in what came from `from` on.
  static bool HeadEnded(const std::string& head, size_t from) {
    const size_t at = from >= 2 ? from - 2 : 0;
    return head.find("\n\r\n", at) != std::string::npos || head.find("\n\n", at) != std::string::npos;
  }

  // Hands a connection whose head has come to a worker, starting one while fewer run than
  // allowed and none is free.
  void Queue(Conn c) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      threads_.Reap(mu_);  // the ones that left after idling
      if (!stopped_) {
        ready_.push_back(c);
        if (c->owner) ready_owner_++;
        // Each connection a worker may take now gets a worker of its own: an idle one that no
        // earlier connection has claimed, or a new one. Idle threads wake some time after they
        // are told; counting them as free let a burst of heads share one idle thread, and the
        // rest waited for a request to end (a log stream's only when its reader leaves).
        while (idle_ + starting_ < Takeable() && threads_.Alive() < workers_) {
          if (StartWorker()) continue;
          // No thread to be had: the ones running serve it, and with none it is closed.
          if (threads_.Alive() == 0) {
            ready_.pop_back();
            if (c->owner) ready_owner_--;
          }
          break;
        }
        if (!ready_.empty() && ready_.back() == c) {
          cv_.notify_all();
          c.reset();
        }
      }
    }
    if (c) Close(c);
  }

  bool StartWorker() REQUIRES(mu_) {
    const auto slot = threads_.Add();
    auto t = StartThread(nullptr, [this, slot] { Work(slot); });
    if (!t) {
      threads_.Drop(slot);
      return false;
    }
    *slot = std::move(*t);  // under the lock: the thread cannot end before it is in its place
    starting_++;
    return true;
  }

  // The first queued connection a free worker may take: any while the others' share of the
  // workers is not used up, else the owner's only.
  Conn Next() REQUIRES(mu_) {
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      if ((*it)->owner || busy_ - busy_owner_ < workers_ - reserve_) {
        Conn c = std::move(*it);
        ready_.erase(it);
        if (c->owner) ready_owner_--;
        return c;
      }
    }
    return nullptr;
  }

  // How many of the queued connections workers may take now: the owner's, and the others' up to
  // what is left of their share.
  size_t Takeable() const REQUIRES(mu_) {
    const size_t others_busy = busy_ - busy_owner_, share = workers_ - reserve_;
    const size_t others_free = others_busy < share ? share - others_busy : 0;
    return ready_owner_ + std::min(ready_.size() - ready_owner_, others_free);
  }

  void Work(ThreadList::Slot self) EXCLUDES(mu_) {
    for (bool first = true;; first = false) {
      Conn c;
      {
        MutexLock lk(mu_);
        if (first) starting_--;
        idle_++;
        const auto until = Clock::now() + kIdleExit;
        bool woken = true;
        while (!stopped_ && (c = Next()) == nullptr) {
          if (!cv_.WaitUntil(mu_, until)) {
            woken = stopped_ || (c = Next()) != nullptr;
            break;
          }
        }
        idle_--;
        if (!woken || !c) {
          // Stopped, or idle for long: the thread goes (a burst of log streams or transfers does
          // not leave its threads behind); the next one to queue or the stop joins it.
          threads_.Ended(self);
          cv_.notify_all();
          return;
        }
        busy_++;
        if (c->owner) busy_owner_++;
        serving_.insert(c->fd);
      }
      const bool again = srv_.ServeOne(*c);
      Served(std::move(c), again);
    }
  }

  void Close(const Conn& c) {
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
    if (c->counted) srv_.Leave(c->source);
  }

 public:
  // Closes the waiting connections at once; requests being served get a short grace, then
  // their connections are cut so that whatever they wait on ends; joins the workers.
  void Shutdown() EXCLUDES(mu_) {
    std::vector<Conn> drop;
    {
      MutexLock lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (const auto& c : waiting_) {
        loop_.Unregister(c->reg);
        if (c->timer) loop_.Cancel(c->timer);
        drop.push_back(c);
      }
      waiting_.clear();
      drop.insert(drop.end(), ready_.begin(), ready_.end());
      ready_.clear();
      ready_owner_ = 0;
    }
    cv_.notify_all();
    for (const auto& c : drop) Close(c);
    MutexLock lk(mu_);
    const auto grace = Clock::now() + kInFlightGrace;
    while (busy_ != 0 && cv_.WaitUntil(mu_, grace)) {
    }
    if (busy_ != 0)
      for (socket_t fd : serving_) ::shutdown(fd, SHUT_RDWR);
    while (threads_.Alive() != 0) cv_.Wait(mu_);
    threads_.Reap(mu_);
  }

 private:
  static constexpr auto kInFlightGrace = std::chrono::milliseconds(300);
  // Draining a body left unread: the servers' cap on a body, a bound for one of unknown length,
  // the time it may take in all and the pause allowed between its pieces.
  static constexpr size_t kDrainMax = 128u << 20, kDrainUnknown = 1u << 20;
  static constexpr auto kDrainFor = std::chrono::seconds(10);
  static constexpr auto kDrainPause = std::chrono::seconds(2);
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  // A head longer than this is handed on unfinished: its worker reads the rest under the head's
  // deadline. Heads of the clients we know are a few KiB.
  static constexpr size_t kHeadKept = 64u << 10;

  HttpServer& srv_;
  EventLoop& loop_;
  const size_t workers_, reserve_;
  // → the shared loop's lock (a connection registered, armed, taken off; a timer set). The
  // fields of a connection (Waiting) are its holder's: the loop's under mu_ while it waits, a
  // worker's while it is served, so they are not marked as guarded.
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unordered_set<Conn> waiting_ GUARDED_BY(mu_);
  std::deque<Conn> ready_ GUARDED_BY(mu_);
  size_t ready_owner_ GUARDED_BY(mu_) = 0;  // of ready_, the owner's
  std::unordered_set<socket_t> serving_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;
  size_t busy_owner_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t starting_ GUARDED_BY(mu_) = 0;  // threads started that have not yet looked for work
  ThreadList threads_ GUARDED_BY(mu_);
};
namespace {

// What httplib's accept loop holds: the front, which takes each connection where it is given.
class FrontQueue final : public httplib::TaskQueue {
 public:
  explicit FrontQueue(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { shutdown_(); }

 private:
  std::function<void()> shutdown_;
};

}  // namespace

HttpServer::HttpServer() {
  new_task_queue = [this] {
    auto front = std::make_shared<Front>(*this);
    {
      MutexLock lk(front_mu_);
      front_ = front;
    }
    return new FrontQueue([front] { front->Shutdown(); });
  };
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  std::shared_ptr<Front> front;
  {
    MutexLock lk(front_mu_);
    front = front_;
  }
  auto c = std::make_shared<Waiting>();
  c->fd = sock;
  c->left = keep_alive_max_count_;
  if (limits_.per_source > 0 || limits_.source) c->source = limits_.source ? limits_.source(sock) : PeerAddress(sock);
  if (limits_.per_source > 0 && !c->source.empty()) {
    if (!Admit(c->source)) {
      if (limits_.refusal.empty()) {
        ::close(sock);
        return false;
      }
      front->Refuse(std::move(c), limits_.refusal);
      return false;
    }
    c->counted = true;
  }
  front->Wait(std::move(c));
  return true;
}

}  // namespace base
