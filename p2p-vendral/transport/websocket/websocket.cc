#include "p2p-vendral/transport/websocket/websocket.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

#include "base/ip.h"
#include "base/text.h"
#include "p2p-vendral/transport/tcp/tcp.h"
#include "p2p-vendral/transport/websocket/conn_stream.h"

namespace vendral::transport::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using detail::ConnStream;

namespace detail {

const boost::system::error_category& ConnCategory() {
  static const struct : boost::system::error_category {
    const char* name() const noexcept override { return "vendral.conn"; }
    std::string message(int c) const override {
      switch (c) {
        case kConnClosed:
          return "use of closed network connection";
        case kConnTimeout:
          return "i/o timeout";
        default:
          return "connection error";
      }
    }
  } category;
  return category;
}

net::io_context& IdleContext() {
  static net::io_context* io = new net::io_context();  // never destroyed: streams may outlive statics
  return *io;
}

}  // namespace detail

namespace {

const char* const kEmptyAddress = "address cannot be empty";

// The text of a received close frame, as WebSocket libraries print it.
std::string CloseText(int code, const std::string& reason) {
  static const std::unordered_map<int, const char*> names = {
      {1000, "normal"},           {1001, "going away"},          {1002, "protocol error"},
      {1003, "unsupported data"}, {1005, "no status"},           {1006, "abnormal closure"},
      {1007, "invalid payload data"}, {1008, "policy violation"}, {1009, "message too big"},
      {1010, "mandatory extension missing"}, {1011, "internal server error"}, {1012, "service restart"},
      {1013, "try again later"},  {1015, "TLS handshake error"}};
  auto it = names.find(code);
  std::string s = it != names.end() ? fmt::format("websocket: close {} ({})", code, it->second)
                                    : fmt::format("websocket: close {}", code);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

// Without an origin check of its own, a listener takes requests that carry no Origin
// (not from a browser) or whose Origin names the host they were sent to.
bool SameOrigin(const Request& r) {
  if (r.Origin.empty()) return true;
  auto sep = r.Origin.find("://");
  if (sep == std::string::npos) return false;
  std::string_view authority = std::string_view(r.Origin).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return base::EqualFold(authority, r.Host);
}

}  // namespace

// ---- Conn ----

struct Conn::Impl {
  explicit Impl(base::ConnPtr raw) : ws(std::move(raw)) {
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(0);  // reads stream a message in pieces: no size cap needed
    // A client masks a copy of the payload, in pieces of this size (one system call each).
    ws.write_buffer_bytes(64 * 1024);
  }
  ConnStream& Stream() { return ws.next_layer(); }

  // The error for a failed read, from Beast's code and the connection's own error.
  base::Error ReadFail(const beast::error_code& ec) {
    // A read that Close interrupts may see the socket's shutdown as an end of stream.
    base::Error e = closed ? base::ErrClosed : Translate(ec, Stream().read_err);
    std::lock_guard lk(mu);
    if (!failed) failed = e;
    return *failed;
  }
  base::Error WriteFail(const beast::error_code& ec) {
    if (closed) return base::ErrClosed;
    if (ec == net::error::operation_aborted) {  // Beast refuses to write after a failed read
      std::lock_guard lk(mu);
      if (failed) return *failed;
    }
    return Translate(ec, Stream().write_err);
  }
  base::Error Translate(const beast::error_code& ec, const std::optional<base::Error>& own) {
    if (ec == bws::error::closed) {
      auto r = ws.reason();
      return base::Error::WithCause(CloseText(r.code, std::string(r.reason.c_str())), base::ErrEOF);
    }
    if (ec == net::error::eof)
      return base::Error::WithCause("websocket: close 1006 (abnormal closure): unexpected EOF", base::ErrEOF);
    if (ec.category() == detail::ConnCategory() && own) return *own;
    return base::Error("websocket: " + ec.message());
  }

  bws::stream<ConnStream, false> ws;
  std::atomic<bool> closed{false};
  bool msg_done = true;  // the reader is between messages
  bool discard = false;  // the rest of the current (text) message is to be skipped
  std::mutex mu;
  std::optional<base::Error> failed;  // the reading side's first failure; Beast stops after it
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() { (void)impl_->Stream().Raw().Close(); }

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  auto& d = *impl_;
  if (buf.empty()) return 0;
  {
    std::lock_guard lk(d.mu);
    if (d.failed) return base::Fail(*d.failed);
  }
  beast::error_code ec;
  for (;;) {
    if (d.discard) {
      uint8_t scratch[4096];
      while (!d.ws.is_message_done()) {
        d.ws.read_some(net::buffer(scratch), ec);
        if (ec) return base::Fail(d.ReadFail(ec));
      }
      d.discard = false;
      d.msg_done = true;
    }
    bool starting = d.msg_done;
    size_t n = d.ws.read_some(net::buffer(buf.data(), buf.size()), ec);
    if (ec) return base::Fail(d.ReadFail(ec));
    d.msg_done = d.ws.is_message_done();
    if (starting && d.ws.got_text()) {
      d.discard = !d.msg_done;
      return base::Fail(base::Errorf("unexpected message type: {}", 1));
    }
    if (n > 0) return n;
    // An empty message or frame carries nothing for a byte stream: read on.
  }
}

base::Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  auto& d = *impl_;
  auto& s = d.Stream();
  std::lock_guard lk(s.write_mu);
  s.write_owner = std::this_thread::get_id();
  beast::error_code ec;
  d.ws.write(net::buffer(buf.data(), buf.size()), ec);
  s.write_owner = std::thread::id{};
  if (ec) return base::Fail(d.WriteFail(ec));
  return buf.size();
}

base::Status Conn::Close() {
  impl_->closed = true;
  return impl_->Stream().Raw().Close();
}
std::string Conn::LocalAddr() const { return impl_->Stream().Raw().LocalAddr(); }
std::string Conn::RemoteAddr() const { return impl_->Stream().Raw().RemoteAddr(); }
base::Status Conn::SetReadDeadline(base::TimePoint t) { return impl_->Stream().Raw().SetReadDeadline(t); }
base::Status Conn::SetWriteDeadline(base::TimePoint t) { return impl_->Stream().Raw().SetWriteDeadline(t); }

// ---- addresses and proxies ----

std::string URL::HostPort() const { return base::JoinHostPort(Host, Port); }

base::Result<URL> ParseURL(std::string_view address) {
  URL u;
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return base::Fail(base::Errorf("malformed ws or wss URL: {}", base::Quote(address)));
  u.Scheme = base::ToLower(address.substr(0, sep));
  if (u.Scheme != "ws" && u.Scheme != "wss")
    return base::Fail(base::Errorf("malformed ws or wss URL: {}", base::Quote(address)));
  std::string_view rest = address.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.Target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.Target.empty() && u.Target[0] == '?') u.Target = "/" + u.Target;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return base::Fail(base::Errorf("malformed ws or wss URL: {}", base::Quote(address)));
  u.HostHeader = std::string(authority);
  std::string defPort = u.Scheme == "wss" ? "443" : "80";
  bool bracketed = authority.front() == '[';
  auto close = authority.find(']');
  auto colon = authority.rfind(':');
  bool hasPort = colon != std::string_view::npos && (!bracketed || (close != std::string_view::npos && colon > close));
  if (bracketed && close == std::string_view::npos)
    return base::Fail(base::Errorf("malformed ws or wss URL: {}", base::Quote(address)));
  if (hasPort) {
    u.Port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  } else {
    u.Port = defPort;
  }
  if (bracketed) authority = authority.substr(1, authority.size() - 2);
  u.Host = std::string(authority);
  if (u.Port.empty()) u.Port = defPort;
  return u;
}

namespace {

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != 0) return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != 0) return v;
  return "";
}

bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  auto ip = base::IP::Parse(host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string entry = base::ToLower(base::TrimSpace(std::string_view(list).substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto pfx = base::IPPrefix::Parse(entry); pfx) {
      if (ip && pfx->Contains(*ip)) return true;
      continue;
    }
    if (auto eip = base::IP::Parse(entry); eip) {
      if (ip && *eip == *ip) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (auto hp = base::SplitHostPort(entry); hp) {
      ehost = hp->host;
      eport = hp->port;
    }
    if (!eport.empty() && eport != port) continue;
    if (auto eip = base::IP::Parse(ehost); eip) {
      if (ip && *eip == *ip) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    if (ehost.starts_with(".")) {
      if (host.ends_with(ehost)) return true;  // subdomains only
      continue;
    }
    if (host == ehost || host.ends_with("." + ehost)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::string>> ProxyFromEnvironment(const URL& target) {
  std::string host = base::ToLower(target.Host);
  if (host == "localhost") return std::nullopt;
  if (auto ip = base::IP::Parse(host); ip && ip->IsLoopback()) return std::nullopt;
  std::string proxy = target.Scheme == "wss" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), host, target.Port)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

namespace {

struct ProxyTarget {
  std::string hostport;
  std::string auth;  // "user:pass", empty for none
};

base::Result<ProxyTarget> ParseProxy(const std::string& proxy) {
  auto sep = proxy.find("://");
  std::string scheme = base::ToLower(proxy.substr(0, sep));
  if (scheme != "http")
    return base::Fail(base::Errorf("proxy: unknown scheme: {}", scheme));  // CONNECT over plain HTTP only
  std::string rest = proxy.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget t;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    t.auth = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  auto hp = base::SplitHostPort(rest);
  t.hostport = hp ? rest : base::JoinHostPort(rest, "80");
  return t;
}

// Asks an HTTP proxy to open a tunnel to `target` over `conn`.
base::Status ProxyConnect(base::Conn& conn, const ProxyTarget& proxy, const std::string& target) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.auth.empty()) {
    std::string enc(beast::detail::base64::encoded_size(proxy.auth.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), proxy.auth.data(), proxy.auth.size()));
    req += "Proxy-Authorization: Basic " + enc + "\r\n";
  }
  req += "\r\n";
  if (auto w = conn.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w) return base::Fail(w.error());
  // Read the reply a byte at a time so nothing of the tunnel is consumed with it.
  std::string head;
  uint8_t ch;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16 * 1024) return base::Fail("proxy: reply header too long");
    auto r = conn.Read({&ch, 1});
    if (!r) return base::Fail(r.error());
    head.push_back(static_cast<char>(ch));
  }
  auto line = head.substr(0, head.find("\r\n"));
  auto sp = line.find(' ');
  std::string status = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (!status.starts_with("200")) {
    auto sp2 = status.find(' ');
    return base::Fail(base::Error(sp2 == std::string::npos ? status : status.substr(sp2 + 1)));
  }
  return base::Ok();
}

}  // namespace

// ---- Transport ----

Transport::Transport(Dialer dialer, Upgrader upgrader) : dialer_(std::move(dialer)), upgrader_(std::move(upgrader)) {}

base::Result<std::shared_ptr<TLSContext>> Transport::ClientTLS() {
  if (dialer_.TLS) return dialer_.TLS;
  std::lock_guard lk(mu_);
  if (!tls_) {
    auto c = TLSContext::NewClient();
    if (!c) return base::Fail(c.error());
    tls_ = *c;
  }
  return tls_;
}

base::Result<base::ConnPtr> Transport::Dial(const std::string& address) {
  if (address.empty()) return base::Fail(kEmptyAddress);
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Error::WithCause(fmt::format("failed to dial WebSocket: {}", e), e));
  };
  std::string full = address;
  if (!full.starts_with("ws://") && !full.starts_with("wss://")) full = "ws://" + full;
  auto u = ParseURL(full);
  if (!u) return fail(u.error());

  std::optional<ProxyTarget> proxy;
  if (dialer_.Proxy) {
    auto p = dialer_.Proxy(*u);
    if (!p) return fail(p.error());
    if (*p) {
      auto pt = ParseProxy(**p);
      if (!pt) return fail(pt.error());
      proxy = *pt;
    }
  }
  base::TimePoint deadline = dialer_.HandshakeTimeout.count() > 0 ? base::SteadyClock::now() + dialer_.HandshakeTimeout
                                                                   : base::kNoDeadline;
  auto sock = base::DialTCP(base::Background(), proxy ? proxy->hostport : u->HostPort(), dialer_.HandshakeTimeout);
  if (!sock) return fail(sock.error());
  (void)(*sock)->SetNoDelay(true);
  (void)(*sock)->SetKeepAlive(true, tcp::kKeepAlivePeriod);
  base::ConnPtr raw = *sock;
  (void)raw->SetDeadline(deadline);
  auto abort = [&](const base::Error& e) {
    (void)raw->Close();
    return fail(e);
  };
  if (proxy)
    if (auto st = ProxyConnect(*raw, *proxy, u->HostPort()); !st) return abort(st.error());
  if (u->Scheme == "wss") {
    auto ctx = ClientTLS();
    if (!ctx) return abort(ctx.error());
    auto t = TLSConn::Client(raw, *ctx, u->Host);
    if (!t) return abort(t.error());
    raw = *t;
  }
  auto impl = std::make_unique<Conn::Impl>(raw);
  beast::error_code ec;
  bws::response_type res;
  impl->ws.handshake(res, u->HostHeader, u->Target, ec);
  if (ec) {
    auto& s = impl->Stream();
    if (ec.category() == detail::ConnCategory())  // the connection failed (time-out, closed, ...)
      return abort(s.read_err ? *s.read_err : s.write_err ? *s.write_err : base::Error(ec.message()));
    if (ec == net::error::eof) return abort(base::ErrUnexpectedEOF);
    return abort(base::Error("websocket: bad handshake"));  // the reply was no valid upgrade
  }
  (void)raw->SetDeadline(base::kNoDeadline);
  return base::ConnPtr(std::make_shared<Conn>(std::move(impl)));
}

base::Result<base::ListenerPtr> Transport::Listen(const std::string& hostport) {
  if (hostport.empty()) return base::Fail(kEmptyAddress);
  auto l = base::ListenTCP(hostport);
  if (!l) return base::Fail(base::Error::WithCause(fmt::format("failed to listen: {}", l.error()), l.error()));
  return base::ListenerPtr(std::make_shared<Listener>(*l, upgrader_));
}

base::Status Transport::Punch(const base::Context&, const std::vector<std::string>&) {
  return base::Fail("websocket transport does not support hole punching");
}

// ---- Listener ----

Listener::Listener(std::shared_ptr<base::TCPListener> l, Upgrader u) : listener_(std::move(l)), upgrader_(std::move(u)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Listener::~Listener() { (void)Close(); }

base::Result<base::ConnPtr> Listener::Accept() {
  std::unique_lock lk(mu_);
  if (!started_ && !closed_) {
    started_ = true;
    server_.Go([this] { Serve(); });
  }
  cv_.wait(lk, [&] { return !ready_.empty() || err_ || closed_; });
  if (!ready_.empty()) {
    auto c = std::move(ready_.front());
    ready_.pop_front();
    return c;
  }
  if (err_) {
    auto e = std::move(*err_);
    err_.reset();
    return base::Fail(std::move(e));
  }
  return base::Fail(base::Error::WithCause("http: Server closed", base::ErrClosed));
}

base::Status Listener::Close() {
  std::deque<base::ConnPtr> orphans;
  std::vector<std::shared_ptr<base::SocketConn>> upgrading;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::Wrap(base::ErrClosed, fmt::format("close tcp {}", listener_->Addr())));
    closed_ = true;
    orphans.swap(ready_);
    for (auto& [p, c] : upgrading_) upgrading.push_back(c);
  }
  cv_.notify_all();
  cancel_();
  auto st = listener_->Close();
  for (auto& c : upgrading) (void)c->Close();
  // Upgraded connections nobody accepted have no owner left.
  for (auto& c : orphans) (void)c->Close();
  server_.Wait();
  handlers_.Wait();
  std::lock_guard lk(mu_);
  for (auto& c : ready_) (void)c->Close();
  ready_.clear();
  return st;
}

void Listener::PutError(base::Error e) {
  {
    std::lock_guard lk(mu_);
    if (err_ || closed_) return;  // one pending error at most
    err_ = std::move(e);
  }
  cv_.notify_all();
}

void Listener::Serve() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto c = listener_->AcceptSocket();
    if (!c) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
      }
      if (c.error().Is(base::ErrClosed)) {
        PutError(c.error());
        return;
      }
      // Out of descriptors and the like: wait a little and try again.
      if (ctx_.WaitFor(backoff)) return;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    auto conn = *c;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        (void)conn->Close();
        return;
      }
      upgrading_[conn.get()] = conn;
    }
    handlers_.Go([this, conn] { Handle(conn); });
  }
}

void Listener::Handle(std::shared_ptr<base::SocketConn> sock) {
  auto done = [&] {
    std::lock_guard lk(mu_);
    upgrading_.erase(sock.get());
  };
  (void)sock->SetKeepAlive(true, tcp::kKeepAlivePeriod);
  (void)sock->SetDeadline(base::SteadyClock::now() + upgrader_.RequestTimeout);
  auto impl = std::make_unique<Conn::Impl>(sock);
  auto& stream = impl->Stream();
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  http::read(stream, buf, parser, ec);
  if (ec) {  // not HTTP, or silent: nothing to upgrade
    (void)sock->Close();
    done();
    return;
  }
  auto req = parser.release();
  if (buf.size() > 0) stream.Prepend(buf.data());

  auto refuse = [&](base::Error e) {
    (void)sock->Close();
    done();
    PutError(std::move(e));
  };
  if (bws::is_upgrade(req)) {
    Request r{std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::host]),
              std::string(req[http::field::origin])};
    bool allowed = upgrader_.CheckOrigin ? upgrader_.CheckOrigin(r) : SameOrigin(r);
    if (!allowed) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Forbidden\n";
      res.prepare_payload();
      http::write(stream, res, ec);
      return refuse(base::Error("websocket: request origin not allowed by Upgrader.CheckOrigin"));
    }
  }
  impl->ws.accept(req, ec);  // answers a request that is no valid opening with an HTTP error
  if (ec) return refuse(base::Error("websocket: " + ec.message()));
  (void)sock->SetDeadline(base::kNoDeadline);
  auto conn = std::make_shared<Conn>(std::move(impl));
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    upgrading_.erase(sock.get());
    if (!closed_ && ready_.size() < kAcceptQueue) {
      ready_.push_back(conn);
      queued = true;
    }
  }
  if (queued)
    cv_.notify_all();
  else
    (void)conn->Close();
}

}  // namespace vendral::transport::websocket
