// How base::HttpServer reads a request whose head has come and writes its reply: the
// connection's stream, and what is mended in the request once its head is read.
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_conn.h"
#include "base/http_server.h"
#include "base/text.h"

namespace base {
namespace {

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

}  // namespace base
