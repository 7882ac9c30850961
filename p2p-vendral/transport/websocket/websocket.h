// WebSocket ("ws" and "wss") as a peer transport. A connection is a byte stream: each
// Write goes out as one binary message, and Read returns at most the caller's buffer and
// keeps the rest of a longer message for the next Read, so the encrypted framing and the
// handshake run over it exactly as over TCP.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/transport/websocket/tls_conn.h"
#include "p2p-vendral/types/types.h"

namespace vendral::transport::websocket {

// A parsed "ws://host:port/path?query" address.
struct URL {
  std::string Scheme;  // "ws" or "wss"
  std::string Host;    // without brackets
  std::string Port;    // the scheme's default when the address has none
  std::string Target;  // path and query, "/" at least
  // host:port (brackets around an IPv6 host).
  std::string HostPort() const;
  // The Host header: the port only when the address gave one.
  std::string HostHeader;
};
base::Result<URL> ParseURL(std::string_view address);

// The proxy to reach `target` through ("http://user:pass@host:port"), or none.
using ProxyFunc = std::function<base::Result<std::optional<std::string>>(const URL& target)>;

// The proxy the environment names for `target`, as HTTP clients choose it: HTTPS_PROXY for
// wss, HTTP_PROXY for ws (either case), skipped for localhost, loopback addresses and
// hosts that NO_PROXY lists (names and their subdomains, IP addresses, CIDR prefixes, "*").
base::Result<std::optional<std::string>> ProxyFromEnvironment(const URL& target);

inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(45);

struct Dialer {
  ProxyFunc Proxy = ProxyFromEnvironment;  // empty: always direct
  base::Duration HandshakeTimeout = kDefaultHandshakeTimeout;  // zero: none
  // Roots for wss; empty: the system's trusted roots, loaded at the first wss dial.
  std::shared_ptr<TLSContext> TLS;
};

// What an origin check sees of an opening request.
struct Request {
  std::string Method;
  std::string Target;
  std::string Host;
  std::string Origin;  // empty when the request has none
};

// How long an inbound client may take to send its opening request.
inline constexpr base::Duration kUpgradeRequestTimeout = std::chrono::seconds(10);

struct Upgrader {
  // Empty: accept a request without Origin, or whose Origin names the Host it was sent to.
  std::function<bool(const Request&)> CheckOrigin;
  // A client silent for this long after connecting is dropped.
  base::Duration RequestTimeout = kUpgradeRequestTimeout;
};

// Accepts every origin: peers are not browsers, and each link authenticates itself.
inline bool AcceptAnyOrigin(const Request&) { return true; }

// Upgraded connections waiting for Accept; more are closed.
inline constexpr size_t kAcceptQueue = 64;
class Conn : public base::Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn() override;
  // Reads the current binary message into `buf`; the rest of it stays for the next Read.
  // A text message fails with "unexpected message type: 1" (the next Read skips it).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Sends `buf` as one binary message.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Closes the network connection at once, without a close frame.
  base::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  std::string Network() const override { return "ws"; }
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;

 private:
  std::unique_ptr<Impl> impl_;
};

class Listener : public base::Listener {
 public:
  Listener(std::shared_ptr<base::TCPListener> l, Upgrader u);
  ~Listener() override;
  // The first call starts the HTTP side. Returns the next upgraded connection, or the error
  // of a failed upgrade; after Close, fails with "http: Server closed".
  base::Result<base::ConnPtr> Accept() override;
  // Stops serving; connections being upgraded are closed, accepted ones stay open.
  base::Status Close() override;
  std::string Addr() const override { return listener_->Addr(); }

 private:
  void Serve();
  void Handle(std::shared_ptr<base::SocketConn> c);
  void PutError(base::Error e);

  std::shared_ptr<base::TCPListener> listener_;
  Upgrader upgrader_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::ConnPtr> ready_;
  std::optional<base::Error> err_;
  bool started_ = false;
  bool closed_ = false;
  std::unordered_map<base::SocketConn*, std::shared_ptr<base::SocketConn>> upgrading_;
  base::TaskGroup handlers_;
  base::TaskGroup server_;
};

class Transport : public types::Transport {
 public:
  explicit Transport(Dialer dialer = {}, Upgrader upgrader = {});
  static std::shared_ptr<Transport> NewTransport(Dialer dialer, Upgrader upgrader) {
    return std::make_shared<Transport>(std::move(dialer), std::move(upgrader));
  }

  bool CanPunch() override { return false; }
  // "ws://…" and "wss://…" dial as given; anything else gets "ws://" in front.
  base::Result<base::ConnPtr> Dial(const std::string& address) override;
  // A plain TCP listener (no TLS, also for wss) that upgrades requests on any path.
  base::Result<base::ListenerPtr> Listen(const std::string& hostport) override;
  base::Status Punch(const base::Context& ctx, const std::vector<std::string>& hostports) override;

 private:
  base::Result<std::shared_ptr<TLSContext>> ClientTLS();

  Dialer dialer_;
  Upgrader upgrader_;
  std::mutex mu_;
  std::shared_ptr<TLSContext> tls_;
};

}  // namespace vendral::transport::websocket
