#include "base/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <strings.h>

namespace base {
namespace {

int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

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

// One connection's socket as httplib's request handling reads and writes it. Reads are
// buffered (httplib reads request lines a byte at a time), and the body of the current request
// can be declared empty: its reads then end at once. As in httplib's own stream, what is left in
// the buffer when a request ends is dropped: handlers that answer without reading a small body
// rely on its bytes not being taken for the next request.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(socket_t fd, int read_ms, int write_ms, const ConnectionLimits& limits)
      : fd_(fd), read_ms_(read_ms), write_ms_(write_ms), limits_(limits) {}

  void BeginRequest() {
    pos_ = end_ = 0;
    head_deadline_.reset();
    waited_ = {};
    window_bytes_ = 0;
    body_ended_ = false;
    in_head_ = true;
    line_ok_ = true;
    line_colon_ = false;
    line_.clear();
    empty_valued_.clear();
  }
  void EndBody() { body_ended_ = true; }

  // The names of the header lines without a value ("Name:" and blanks) seen in the head just
  // read; httplib drops them. The head's reading ends here.
  std::vector<std::string> TakeEmptyValued() {
    in_head_ = false;
    line_.clear();
    return std::move(empty_valued_);
  }

  // Waits for the next request of a kept-alive connection: true when bytes are there, false
  // after `timeout_sec` idle or when the server stops (checked every 10 ms, so a stop does not
  // wait for idle connections to time out).
  bool WaitRequest(const std::atomic<socket_t>& server, time_t timeout_sec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    while (server != INVALID_SOCKET) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 10);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) {
        if (limits_.head_timeout.count() > 0) head_deadline_ = std::chrono::steady_clock::now() + limits_.head_timeout;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return false;
  }

  bool is_readable() const override { return body_ended_ || pos_ < end_ || Wait(POLLIN, read_ms_); }

  bool is_writable() const override {
    if (!Wait(POLLOUT, write_ms_)) return false;
    // A peer that closed its side is gone: a reply being streamed to it stops.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  ssize_t read(char* ptr, size_t size) override {
    const ssize_t n = ReadSome(ptr, size);
    if (in_head_ && n > 0) SeeHead(ptr, static_cast<size_t>(n));
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool Wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // A hang-up still lets a read see the end of the stream; a write cannot go anywhere.
    return (p.revents & events) != 0 || (events == POLLIN && (p.revents & POLLHUP) != 0);
  }

  ssize_t ReadSome(char* ptr, size_t size) {
    if (body_ended_) return 0;
    if (pos_ < end_) return Take(ptr, size);
    if (!WaitBytes()) return -1;
    if (size >= sizeof buf_) return Counted(Recv(ptr, size));
    const ssize_t n = Counted(Recv(buf_, sizeof buf_));
    if (n <= 0) return n;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return Take(ptr, size);
  }

  // Waits for the next bytes within the read time-out and the limits: the head's deadline, or
  // the body's progress over the time spent waiting for it. A paced body waits out a pause (a
  // tunnel changing its path, a laptop between networks) for as long as its window allows: the
  // read time-out alone ended an upload at its first pause of a few seconds, though the caller
  // had kept the pace.
  bool WaitBytes() {
    using Clock = std::chrono::steady_clock;
    int ms = read_ms_;
    if (in_head_ && head_deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*head_deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<int64_t>(ms, left));
    }
    if (in_head_ || limits_.body_window.count() <= 0) return Wait(POLLIN, ms);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits_.body_window - waited_).count();
      pollfd p{fd_, POLLIN, 0};
      const auto start = Clock::now();
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, INT32_MAX)));
      if (r < 0 && errno != EINTR) return false;
      waited_ += Clock::now() - start;
      if (waited_ >= limits_.body_window) {
        if (window_bytes_ < limits_.body_min_bytes) return false;
        waited_ = {};
        window_bytes_ = 0;
      }
      if (r > 0) return true;  // bytes, an end or an error: the read that follows sees which
    }
  }

  ssize_t Counted(ssize_t n) {
    if (n > 0) window_bytes_ += n;
    return n;
  }

  // Follows the head line by line, keeping a line only up to httplib's own limit (it refuses a
  // longer one) and only while it can still be a header without a value.
  void SeeHead(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const char c = p[i];
      if (c == '\n') {
        if (line_ok_) EmptyValued(line_);
        line_.clear();
        line_ok_ = true;
        line_colon_ = false;
      } else if (line_ok_) {
        if (line_.size() >= CPPHTTPLIB_HEADER_MAX_LENGTH || (line_colon_ && c != ' ' && c != '\t' && c != '\r'))
          line_ok_ = false;  // too long, or a value has begun
        else
          line_.push_back(c);
        line_colon_ = line_colon_ || c == ':';
      }
    }
  }

  // "Name:" followed by blanks only, the name a token.
  void EmptyValued(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (c <= ' ' || c == 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return;
    empty_valued_.emplace_back(name);
  }

  ssize_t Recv(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t Take(char* ptr, size_t size) {
    const size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  template <class F>
  void Address(F name_of, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (name_of(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
      ip = host;
  }

  socket_t fd_;
  int read_ms_, write_ms_;
  const ConnectionLimits& limits_;
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  std::chrono::steady_clock::duration waited_{};
  int64_t window_bytes_ = 0;
  char buf_[CPPHTTPLIB_RECV_BUFSIZ];
  size_t pos_ = 0, end_ = 0;
  bool body_ended_ = false;
  bool in_head_ = false, line_ok_ = true, line_colon_ = false;
  std::string line_;
  std::vector<std::string> empty_valued_;
};

// Runs after the request's headers are read, before httplib looks at Expect and the body.
void Mend(httplib::Request& req, ConnStream& strm) {
  // A header sent without a value is still sent: S3 tells an empty Content-MD5 from a missing
  // one, and keeps an empty x-amz-meta-* value.
  for (auto& name : strm.TakeEmptyValued())
    if (!req.has_header(name)) req.headers.emplace(std::move(name), "");
  auto expect = req.headers.find("Expect");
  if (expect != req.headers.end() && ::strcasecmp(expect->second.c_str(), "100-continue") == 0)
    expect->second = "100-continue";
  if (!HasRequestBody(req)) strm.EndBody();
}

}  // namespace

bool HasRequestBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

namespace {

// The peer's address, IPv4-mapped addresses unmapped.
std::string PeerAddress(socket_t sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  std::string_view h = host;
  if (h.starts_with("::ffff:") && h.find('.') != std::string_view::npos) h.remove_prefix(7);
  return std::string(h);
}

// Answers a connection refused before its request is read, then closes it: the peer's unread
// request is drained for a moment first, as closing over it would reset the connection and the
// reply could be lost.
void Refuse(socket_t sock, const std::string& reply) {
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(sock, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(sock, SHUT_WR);
  char sink[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (size_t drained = 0; drained < (256u << 10) && std::chrono::steady_clock::now() < until;) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(sock);
}

}  // namespace

bool HttpServer::Admit(const std::string& source) {
  std::lock_guard lk(sources_mu_);
  size_t& n = sources_[source];
  if (n >= limits_.per_source) {
    if (n == 0) sources_.erase(source);
    return false;
  }
  ++n;
  return true;
}

void HttpServer::Leave(const std::string& source) {
  std::lock_guard lk(sources_mu_);
  auto it = sources_.find(source);
  if (it != sources_.end() && --it->second == 0) sources_.erase(it);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  std::string source;
  if (limits_.per_source > 0) {
    source = limits_.source ? limits_.source(sock) : PeerAddress(sock);
    if (!source.empty() && !Admit(source)) {
      Refuse(sock, limits_.refusal);
      return false;
    }
  }
  struct Counted {
    HttpServer& self;
    const std::string& source;
    ~Counted() {
      if (!source.empty()) self.Leave(source);
    }
  } counted{*this, source};
  ConnStream strm(sock, Millis(read_timeout_sec_, read_timeout_usec_), Millis(write_timeout_sec_, write_timeout_usec_),
                  limits_);
  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0; left--) {
    strm.BeginRequest();
    if (!strm.WaitRequest(svr_sock_, keep_alive_timeout_sec_)) break;
    bool closed = false;
    ret = process_request(strm, left == 1, closed, [&strm](httplib::Request& req) { Mend(req, strm); });
    if (!ret || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

bool ServeLoop::Run() {
  auto& listening = srv_.*Reach::kSock;
  // A second descriptor of the bound socket keeps the port bound, and the connections arriving
  // queued, while the loop starts again after httplib closed its own on an accept error.
  int spare = listening != INVALID_SOCKET ? ::fcntl(listening, F_DUPFD_CLOEXEC, 0) : -1;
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
    std::unique_lock lk(mu_);
    running_ = false;
    if (!again) break;
    again = false;
    cv_.wait_for(lk, PauseAfter(err), [this] { return stopped_; });
    const int fd = stopped_ ? -1 : ::fcntl(spare, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ok = stopped_;
      if (!ok) err = errno;
      lk.unlock();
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
  std::lock_guard lk(mu_);
  running_ = true;
  if (stopped_) srv_.stop();
}

void ServeLoop::Start(std::function<void(bool ok)> ended) {
  thread_ = std::thread([this, ended = std::move(ended)] {
    const bool ok = Run();
    if (ended) ended(ok);
  });
}

void ServeLoop::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (running_) srv_.stop();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace base
