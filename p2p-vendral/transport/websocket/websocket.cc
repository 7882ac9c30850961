#include "p2p-vendral/transport/websocket/websocket.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/beast/version.hpp>

#include "base/fd.h"
#include "base/ip.h"
#include "base/mutex.h"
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

// The Sec-WebSocket-Accept value that proves a server read `key`.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in = std::string(key) + std::string(kGUID);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(beast::detail::base64::encoded_size(len), '\0');
  out.resize(beast::detail::base64::encode(out.data(), digest, len));
  return out;
}

// Runs the client side of the opening handshake over `raw`; returns what the server sent
// right after its reply, which belongs to the first frames.
base::Result<std::vector<uint8_t>> ClientUpgrade(const base::ConnPtr& raw, const URL& u) {
  uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::Fail("websocket: no random bytes for a key");
  std::string key(beast::detail::base64::encoded_size(sizeof nonce), '\0');
  key.resize(beast::detail::base64::encode(key.data(), nonce, sizeof nonce));

  ConnStream stream(raw);
  http::request<http::empty_body> req{http::verb::get, u.Target, 11};
  req.set(http::field::host, u.HostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  beast::error_code ec;
  http::write(stream, req, ec);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  if (!ec) http::read_header(stream, buf, parser, ec);
  if (ec) {
    if (auto own = stream.Own(ec)) return base::Fail(*own);  // time-out, closed, ...
    if (ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
      return base::Fail(base::ErrUnexpectedEOF);
    return base::Fail("websocket: bad handshake");
  }
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols || !beast::iequals(res[http::field::upgrade], "websocket") ||
      !http::token_list(res[http::field::connection]).exists("upgrade") ||
      res[http::field::sec_websocket_accept] != AcceptKey(key))
    return base::Fail("websocket: bad handshake");
  auto rest = buf.cdata();
  auto p = static_cast<const uint8_t*>(rest.data());
  return std::vector<uint8_t>(p, p + rest.size());
}

}  // namespace

// ---- Transport ----

Transport::Transport(Dialer dialer, Upgrader upgrader) : dialer_(std::move(dialer)), upgrader_(std::move(upgrader)) {}

base::Result<std::shared_ptr<TLSContext>> Transport::ClientTLS() {
  if (dialer_.TLS) return dialer_.TLS;
  base::MutexLock lk(mu_);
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
  // The connect alone gets what a tcp dial gets: over the whole opening handshake's time the
  // kernel sent a connect that nobody answered (a peer that left) nine times, each round.
  const base::Duration connectTimeout = dialer_.HandshakeTimeout.count() > 0
                                            ? std::min(dialer_.HandshakeTimeout, tcp::kDefaultDialTimeout)
                                            : tcp::kDefaultDialTimeout;
  auto sock = base::DialTCP(base::Background(), proxy ? proxy->hostport : u->HostPort(), connectTimeout);
  if (!sock) return fail(sock.error());
  (void)tcp::PrepareLink(**sock);  // a socket that refuses an option still carries the link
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
  auto up = ClientUpgrade(raw, *u);
  if (!up) return abort(up.error());
  (void)raw->SetDeadline(base::kNoDeadline);
  return base::ConnPtr(std::make_shared<Conn>(raw, Role::kClient, *up));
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

Listener::Listener(std::shared_ptr<base::TCPListener> l, Upgrader u)
    : listener_(std::move(l)), upgrader_(std::move(u)), slots_(upgrader_.MaxUpgrading, upgrader_.MaxUpgradingPerSource, upgrader_.MaxUpgradingPerPrefix) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Listener::~Listener() { (void)Close(); }

base::Result<base::ConnPtr> Listener::Accept() {
  base::MutexLock lk(mu_);
  if (!started_ && !closed_) {
    started_ = true;
    server_.Go([this] { Serve(); });
  }
  cv_.Wait(mu_, [&] { return !ready_.empty() || err_ || closed_; });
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
    base::MutexLock lk(mu_);
    if (closed_) return base::Fail(base::Wrap(base::ErrClosed, fmt::format("close tcp {}", listener_->Addr())));
    closed_ = true;
    orphans.swap(ready_);
    for (auto& [p, u] : upgrading_) upgrading.push_back(u.conn);
  }
  cv_.notify_all();
  cancel_();
  auto st = listener_->Close();
  for (auto& c : upgrading) (void)c->Close();
  // Upgraded connections nobody accepted have no owner left.
  for (auto& c : orphans) (void)c->Close();
  server_.Wait();
  handlers_.Wait();
  base::MutexLock lk(mu_);
  for (auto& c : ready_) (void)c->Close();
  ready_.clear();
  return st;
}

void Listener::PutError(base::Error e) {
  {
    base::MutexLock lk(mu_);
    if (err_ || closed_) return;  // one pending error at most
    err_ = std::move(e);
  }
  cv_.notify_all();
}

void Listener::Serve() {
  base::AcceptPause pause;
  for (;;) {
    auto c = listener_->AcceptSocket();
    if (!c) {
      {
        base::MutexLock lk(mu_);
        if (closed_) return;
      }
      if (c.error().Is(base::ErrClosed)) {
        PutError(c.error());
        return;
      }
      // Out of descriptors and the like: wait a little and try again.
      if (ctx_.WaitFor(pause.Next())) return;
      continue;
    }
    pause.Reset();
    auto conn = *c;
    // Strangers give way first when descriptors run short (base::InDescriptorReserve).
    if (base::InDescriptorReserve(conn->Poll().Fd())) {
      (void)conn->Close();
      continue;
    }
    const std::string source = base::HostOf(conn->RemoteAddr());
    {
      base::MutexLock lk(mu_);
      if (closed_) {
        (void)conn->Close();
        return;
      }
      // A stranger opening connections and saying nothing would otherwise get a task each.
      auto slot = slots_.Take(source);
      if (!slot) {
        (void)conn->Close();
        continue;
      }
      upgrading_[conn.get()] = {conn, std::move(slot)};
    }
    handlers_.Go([this, conn] { Handle(conn); });
  }
}

void Listener::Untrack(base::SocketConn* c) { upgrading_.erase(c); }

void Listener::Handle(std::shared_ptr<base::SocketConn> sock) {
  auto done = [&] {
    base::MutexLock lk(mu_);
    Untrack(sock.get());
  };
  (void)tcp::PrepareLink(*sock);
  (void)sock->SetDeadline(base::SteadyClock::now() + upgrader_.RequestTimeout);
  ConnStream stream(sock);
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
  // Beast answers the opening request (or refuses it with an HTTP error); the frames
  // after it are ours.
  bws::stream<ConnStream&, false> ws(stream);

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
  ws.accept(req, ec);
  if (ec) return refuse(base::Error("websocket: " + ec.message()));
  (void)sock->SetDeadline(base::kNoDeadline);
  auto after = buf.cdata();  // what the client sent right after its request
  auto conn = std::make_shared<Conn>(sock, Role::kServer,
                                     std::span<const uint8_t>(static_cast<const uint8_t*>(after.data()), after.size()));
  bool queued = false;
  {
    base::MutexLock lk(mu_);
    Untrack(sock.get());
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
