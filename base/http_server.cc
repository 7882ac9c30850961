#include "base/http_server.h"

#include "base/event_loop.h"
#include "base/text.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <system_error>
#include <unordered_set>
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
    pre_.clear();
    pre_pos_ = 0;
    head_deadline_.reset();
    waited_ = {};
    window_bytes_ = 0;
    body_ended_ = false;
    in_head_ = true;
    request_line_ = true;
    head_ended_ = false;
    line_.clear();
    sent_.clear();
    empty_valued_.clear();
    body_len_ = 0;
    body_read_ = 0;
    continue_owed_ = false;
    replied_ = false;
    closing_ = false;
  }
  void EndBody() { body_ended_ = true; }
  // The body the head announced: `len` bytes, or chunked (-1).
  void Announce(int64_t len) { body_len_ = len; }

  // Whether the request's body may still be (partly) on its way: the handler answered without
  // reading all the bytes announced (a chunked body counts as read once its reading began).
  bool BodyUnread() const {
    if (body_ended_) return false;
    return body_len_ >= 0 ? body_read_ < body_len_ : body_read_ == 0;
  }
  // What is left of it, as far as the head told: -1 of a chunked body not known to have ended,
  // 0 of none.
  int64_t BodyLeft() const {
    if (body_ended_) return 0;
    return body_len_ >= 0 ? body_len_ - body_read_ : -1;
  }
  // The reply said the connection closes after it.
  bool Closing() const { return closing_; }

  // The head just read, as sent: its header lines with a value, in order, and the names of
  // those without one ("Name:" and blanks), which httplib drops. The head's reading ends here.
  struct SentHead {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> empty_valued;
  };
  SentHead TakeHead() {
    in_head_ = false;
    line_.clear();
    return {std::move(sent_), std::move(empty_valued_)};
  }

  // The bytes of the request the readiness loop read before the stream took over (its head,
  // whole unless it was longer than the loop keeps), and the head's deadline from its first byte.
  void Preload(std::string bytes, std::optional<std::chrono::steady_clock::time_point> head_deadline) {
    pre_ = std::move(bytes);
    pre_pos_ = 0;
    head_deadline_ = head_deadline;
  }

  bool is_readable() const override {
    return body_ended_ || pre_pos_ < pre_.size() || pos_ < end_ || Wait(POLLIN, read_ms_);
  }

  // The end of the peer's input is no departure: HTTP/1.1 lets a caller end its sending side
  // after its request and read the reply. A peer that is gone answers what is written to it with
  // a reset, which the next call sees; a reply being streamed to it stops there.
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, write_ms_);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!in_head_ && continue_owed_ && !body_ended_) {
      // The handler wants the body: only now is its sender told to go on.
      continue_owed_ = false;
      if (!SendAll(kContinue)) return -1;
    }
    const ssize_t n = ReadSome(ptr, size);
    if (in_head_ && n > 0) SeeHead(ptr, static_cast<size_t>(n));
    if (!in_head_ && n > 0) body_read_ += n;
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    const std::string_view s(ptr, size);
    if (!in_head_ && !replied_) {
      // httplib sends "100 Continue" before any handler has looked at the request. It is held
      // back until the body is read: a handler that refuses the request first (a precondition
      // that failed, no room) answers a sender that has not sent its body, as the sender asked.
      if (s == kContinue && body_read_ == 0) {
        continue_owed_ = true;
        return static_cast<ssize_t>(size);
      }
      if (s.starts_with("HTTP/1.")) {
        replied_ = true;
        return WriteReplyHead(s);
      }
    }
    return Send(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Assign(PeerEnd(fd_), ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Assign(LocalEnd(fd_), ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  ssize_t Send(const char* ptr, size_t size) {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool SendAll(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = Send(s.data(), s.size());
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The head of the reply to a request (httplib writes it whole in one call). A reply that
  // leaves the request's body unread closes the connection, and says so: the rest of the body
  // must not be taken for the next request, and the sender must not send another on it.
  ssize_t WriteReplyHead(std::string_view head) {
    const std::string lower = ToLower(head);
    closing_ = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    if (closing_ || !BodyUnread() || !head.ends_with("\r\n\r\n")) return Send(head.data(), head.size());
    closing_ = true;
    std::string out;
    size_t at = 0;
    while (at < head.size() - 2) {
      const size_t end = head.find("\r\n", at) + 2;
      if (!std::string_view(lower).substr(at, end - at).starts_with("keep-alive:")) out.append(head.substr(at, end - at));
      at = end;
    }
    out += "Connection: close\r\n\r\n";
    return SendAll(out) ? static_cast<ssize_t>(head.size()) : -1;
  }

  static void Assign(SocketEnd end, std::string& ip, int& port) {
    if (end.host.empty()) return;
    ip = std::move(end.host);
    port = end.port;
  }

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
    if (pre_pos_ < pre_.size()) {
      const size_t n = std::min(size, pre_.size() - pre_pos_);
      std::memcpy(ptr, pre_.data() + pre_pos_, n);
      pre_pos_ += n;
      return Counted(static_cast<ssize_t>(n));
    }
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

  // Follows the head line by line, as httplib reads it (it refuses a line longer than its limit,
  // and skips one that does not end in CRLF), keeping each header's value as it was sent.
  void SeeHead(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const char c = p[i];
      if (c != '\n') {
        if (line_.size() <= CPPHTTPLIB_HEADER_MAX_LENGTH) line_.push_back(c);
        continue;
      }
      if (line_ == "\r" || line_.empty()) head_ended_ = true;
      if (!request_line_ && !head_ended_ && line_.size() <= CPPHTTPLIB_HEADER_MAX_LENGTH) HeaderLine(line_);
      request_line_ = false;
      line_.clear();
    }
  }

  void HeaderLine(std::string_view line) {
    if (!line.ends_with('\r')) return;
    line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!value.empty()) {
      sent_.emplace_back(name, value);
      return;
    }
    // "Name:" followed by blanks only, the name a token.
    if (colon == 0) return;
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

  socket_t fd_;
  int read_ms_, write_ms_;
  const ConnectionLimits& limits_;
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  std::chrono::steady_clock::duration waited_{};
  int64_t window_bytes_ = 0;
  char buf_[CPPHTTPLIB_RECV_BUFSIZ];
  size_t pos_ = 0, end_ = 0;
  std::string pre_;
  size_t pre_pos_ = 0;
  bool body_ended_ = false;
  bool in_head_ = false, request_line_ = true, head_ended_ = false;
  std::string line_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::string> empty_valued_;
  int64_t body_len_ = 0, body_read_ = 0;
  bool continue_owed_ = false, replied_ = false, closing_ = false;
};

// Runs after the request's headers are read, before httplib looks at Expect and the body.
void Mend(httplib::Request& req, ConnStream& strm) {
  auto sent = strm.TakeHead();
  // httplib percent-decodes every header value: a copy's source, which S3 decodes once, was
  // decoded twice, and metadata and RFC 5987 values reached handlers altered. The values come
  // as sent, in httplib's order for repeated names.
  httplib::Headers raw;
  for (auto& [name, value] : sent.headers) raw.emplace(std::move(name), std::move(value));
  for (auto it = req.headers.begin(); it != req.headers.end();) {
    const auto to = req.headers.upper_bound(it->first);
    auto [from, end] = raw.equal_range(it->first);
    // A name httplib set itself (the peer's address) or saw otherwise keeps its value.
    if (std::distance(it, to) == std::distance(from, end))
      for (; it != to; ++it, ++from) it->second = std::move(from->second);
    it = to;
  }
  // A header sent without a value is still sent: S3 tells an empty Content-MD5 from a missing
  // one, and keeps an empty x-amz-meta-* value.
  for (auto& name : sent.empty_valued)
    if (!req.has_header(name)) req.headers.emplace(std::move(name), "");
  auto expect = req.headers.find("Expect");
  if (expect != req.headers.end() && ::strcasecmp(expect->second.c_str(), "100-continue") == 0)
    expect->second = "100-continue";
  if (!HasRequestBody(req)) {
    strm.EndBody();
  } else if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
    strm.Announce(-1);
  } else {
    int64_t len = 0;
    const std::string v = req.get_header_value("Content-Length");
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    strm.Announce(ec == std::errc() && p == v.data() + v.size() && len >= 0 ? len : -1);
  }
}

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

// The peer's address, IPv4-mapped addresses unmapped.
std::string PeerAddress(socket_t sock) {
  std::string h = PeerEnd(sock).host;
  if (h.starts_with("::ffff:") && h.find('.') != std::string::npos) h.erase(0, 7);
  return h;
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

// A connection between requests: waiting on the readiness loop for its head, queued for a
// worker once the head has come, or served.
struct HttpServer::Waiting {
  socket_t fd = INVALID_SOCKET;
  std::string source;  // as the limits' `source` gave it
  bool counted = false;  // against its source's share
  size_t left = 0;     // requests it may still make
  std::string head;    // what came of the next request so far
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  bool owner = false;
  bool refused = false;  // answered (a refusal, or a reply that closes); what it still sends is drained
  size_t drained = 0;
  size_t drain_cap = 0;  // drained up to this, until `drain_until`
  std::chrono::steady_clock::time_point drain_until;
  int64_t unread = 0;  // the served request's body left unread: -1 of unknown length
  uint64_t reg = 0, timer = 0;
};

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
    std::vector<std::thread> ended;
    {
      MutexLock lk(mu_);
      ended.swap(ended_);
      if (!stopped_) {
        ready_.push_back(c);
        if (c->owner) ready_owner_++;
        // Each connection a worker may take now gets a worker of its own: an idle one that no
        // earlier connection has claimed, or a new one. Idle threads wake some time after they
        // are told; counting them as free let a burst of heads share one idle thread, and the
        // rest waited for a request to end (a log stream's only when its reader leaves).
        while (idle_ + starting_ < Takeable() && threads_.size() < workers_) {
          try {
            threads_.emplace_back([this] { Work(); });
            starting_++;
          } catch (const std::system_error&) {
            // No thread to be had: the ones running serve it, and with none it is closed.
            if (threads_.empty()) {
              ready_.pop_back();
              if (c->owner) ready_owner_--;
            }
            break;
          }
        }
        if (!ready_.empty() && ready_.back() == c) {
          cv_.notify_all();
          c.reset();
        }
      }
    }
    for (auto& t : ended) t.join();
    if (c) Close(c);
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

  void Work() EXCLUDES(mu_) {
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
        if (!woken) {
          // Idle for long: the thread goes (a burst of log streams or transfers does not leave
          // its threads behind); the next one to queue or the stop joins it.
          auto self = std::find_if(threads_.begin(), threads_.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
          if (self != threads_.end()) {
            ended_.push_back(std::move(*self));
            threads_.erase(self);
          }
          return;
        }
        if (!c) return;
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
    std::vector<std::thread> threads;
    {
      MutexLock lk(mu_);
      const auto grace = Clock::now() + kInFlightGrace;
      while (busy_ != 0 && cv_.WaitUntil(mu_, grace)) {
      }
      if (busy_ != 0)
        for (socket_t fd : serving_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
      threads.insert(threads.end(), std::make_move_iterator(ended_.begin()), std::make_move_iterator(ended_.end()));
      ended_.clear();
    }
    for (auto& t : threads) t.join();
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
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);  // threads that left after idling, to be joined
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

bool HttpServer::ServeOne(Waiting& c) {
  ConnStream strm(c.fd, Millis(read_timeout_sec_, read_timeout_usec_), Millis(write_timeout_sec_, write_timeout_usec_),
                  limits_);
  strm.BeginRequest();
  strm.Preload(std::move(c.head), c.head_deadline);
  bool closed = false;
  const bool ok = process_request(strm, c.left == 1, closed, [&strm](httplib::Request& req) { Mend(req, strm); });
  c.left--;
  // A chunked body whose reading began is not known to have ended when the reply closes.
  c.unread = strm.BodyUnread() || (strm.Closing() && strm.BodyLeft() < 0) ? strm.BodyLeft() : 0;
  return ok && !closed && !strm.Closing() && c.unread == 0 && c.left > 0 && svr_sock_ != INVALID_SOCKET;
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
