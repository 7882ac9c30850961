// The helpers every HTTP server of ours shares, and the loop that accepts its connections. The
// server's connections are kept in http_front.cc, its requests read and answered in
// http_stream.cc.
#include "base/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace base {
namespace {

// httplib keeps the bound socket where only a subclass reaches it; a pointer to the member
// reaches it in any server.
struct Reach : httplib::Server {
  static constexpr std::atomic<socket_t> httplib::Server::*kSock = &Reach::svr_sock_;
};

// accept's errors after which the same socket accepts again: a connection that went before it
// was taken, the network errors Linux hands on from a new connection, a firewall's refusal, and
// the system's shortages of files, buffers and memory.
bool Passing(int err) {
  switch (err) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
    case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A shortage lasts a while: retrying at once would only spin.
std::chrono::milliseconds PauseAfter(int err) {
  return err == ENFILE || err == ENOBUFS || err == ENOMEM ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1);
}

// The task queue httplib's loop is given: a view of one pool of request threads that outlives
// the loop's restarts, so that requests in flight go on. httplib shuts the queue down when its
// loop ends; `ends` says whether that end is for good.
class PoolView final : public httplib::TaskQueue {
 public:
  PoolView(httplib::TaskQueue& pool, const std::function<bool()>& ends) : pool_(pool), ends_(ends) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void on_idle() override { pool_.on_idle(); }
  void shutdown() override {
    if (ends_()) pool_.shutdown();
  }

 private:
  httplib::TaskQueue& pool_;
  const std::function<bool()>& ends_;
};

}  // namespace

bool TokenMatches(std::string_view want, std::string_view got) {
  if (want.empty() || want.size() != got.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); i++) diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  return diff == 0;
}

std::optional<Refusal> RefuseUnlessOwner(const httplib::Request& req, std::string_view token, int port) {
  if (req.has_header("Host")) {
    const std::string host = ToLower(req.get_header_value("Host"));
    bool loopback = false;
    for (std::string_view name : {"127.0.0.1", "localhost"})
      loopback = loopback || host == name || host == fmt::format("{}:{}", name, port);
    if (!loopback) return Refusal{403, fmt::format("host {} is not allowed", Quote(req.get_header_value("Host")))};
  }
  if (req.has_header("Origin"))
    return Refusal{403, fmt::format("requests from web pages are not allowed (Origin {})", Quote(req.get_header_value("Origin")))};
  const std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ") || !TokenMatches(token, TrimSpace(std::string_view(auth).substr(7))))
    return Refusal{401, "unauthorized"};
  return std::nullopt;
}

bool HasRequestBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

namespace {

template <class F>
SocketEnd End(F name_of, socket_t sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (name_of(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  const int port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return {host, port};
}

}  // namespace

SocketEnd PeerEnd(socket_t sock) { return End(::getpeername, sock); }
SocketEnd LocalEnd(socket_t sock) { return End(::getsockname, sock); }

bool HttpServer::Admit(const std::string& source) {
  MutexLock lk(sources_mu_);
  size_t& n = sources_[source];
  if (n >= limits_.per_source) {
    if (n == 0) sources_.erase(source);
    return false;
  }
  ++n;
  return true;
}

void HttpServer::Leave(const std::string& source) {
  MutexLock lk(sources_mu_);
  auto it = sources_.find(source);
  if (it != sources_.end() && --it->second == 0) sources_.erase(it);
}

bool ServeLoop::Run() {
  auto& listening = srv_.*Reach::kSock;
  // A second descriptor of the bound socket keeps the port bound, and the connections arriving
  // queued, while the loop starts again after httplib closed its own on an accept error.
  int spare = listening != INVALID_SOCKET ? ::fcntl(listening, F_DUPFD_CLOEXEC, 0) : -1;
  if (!deepened_) Deepen();
  std::unique_ptr<httplib::TaskQueue> pool;
  int err = 0;
  bool again = false;
  // Asked where httplib shuts its queue down, its loop over and errno still accept's. The
  // socket is still set only when accept failed: a stop takes it first.
  const std::function<bool()> ends = [&] {
    err = errno;
    again = listening != INVALID_SOCKET && spare >= 0 && Passing(err);
    if (again) return false;
    // The port closes now, not once the requests in flight have ended.
    if (spare >= 0) ::close(std::exchange(spare, -1));
    return true;
  };
  // httplib makes the loop's task queue once the server counts as running and before the first
  // accept: the one point where a stop that already came can be passed on and hold.
  auto make = srv_.new_task_queue;
  srv_.new_task_queue = [&]() -> httplib::TaskQueue* {
    Began();
    if (!pool) pool.reset(make());
    return new PoolView(*pool, ends);
  };
  bool ok;
  for (;;) {
    errno = 0;
    ok = srv_.listen_after_bind();
    ReleasableLock lk(mu_);
    running_ = false;
    if (!again) break;
    again = false;
    const auto pause_until = std::chrono::steady_clock::now() + PauseAfter(err);
    while (!stopped_ && cv_.WaitUntil(mu_, pause_until)) {
    }
    const int fd = stopped_ ? -1 : ::fcntl(spare, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ok = stopped_;
      if (!ok) err = errno;
      lk.Unlock();
      ::close(std::exchange(spare, -1));
      pool->shutdown();
      break;
    }
    listening = fd;
  }
  srv_.new_task_queue = make;
  if (spare >= 0) ::close(spare);
  errno = err;
  return ok;
}

void ServeLoop::Began() {
  MutexLock lk(mu_);
  running_ = true;
  if (stopped_) srv_.stop();
}

void ServeLoop::Deepen() {
  // httplib listens with a backlog of 5: a burst of callers (a client opening its pool, a
  // flood the admission refuses) overflowed it, and every caller behind waited out a SYN
  // retry of a second or more. Listening again only sets the backlog; done before the loop's
  // thread starts, so that it never undoes what happens to the socket meanwhile.
  deepened_ = true;
  const socket_t listening = srv_.*Reach::kSock;
  if (listening != INVALID_SOCKET) (void)::listen(listening, SOMAXCONN);
}

void ServeLoop::Start(std::function<void(bool ok)> ended) {
  Deepen();
  thread_ = std::thread([this, ended = std::move(ended)] {
    const bool ok = Run();
    if (ended) ended(ok);
  });
}

void ServeLoop::Stop() {
  {
    MutexLock lk(mu_);
    stopped_ = true;
    if (running_) srv_.stop();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace base
