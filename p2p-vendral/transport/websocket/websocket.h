// WebSocket ("ws" and "wss") as a peer transport. A connection is a byte stream: each
// Write goes out as one binary message, and Read returns at most the caller's buffer and
// keeps the rest of a longer message for the next Read, so the encrypted framing and the
// handshake run over it exactly as over TCP.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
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
  // Connections whose opening request is still awaited, in all, from one remote host and from
  // one prefix of hosts (base::SourcePrefix); each holds a task, so a connection beyond these is
  // closed at once.
  size_t MaxUpgrading = 256;
  size_t MaxUpgradingPerSource = 16;
  size_t MaxUpgradingPerPrefix = 32;
};

// Accepts every origin: peers are not browsers, and each link authenticates itself.
inline bool AcceptAnyOrigin(const Request&) { return true; }

// Upgraded connections waiting for Accept; more are closed.
inline constexpr size_t kAcceptQueue = 64;
// Which end of the opening handshake a connection was: a client masks what it sends and
// expects unmasked frames; a server the other way round.
enum class Role { kClient, kServer };

// The largest frame payload read or written. Longer messages go out as several frames; a
// peer announcing a longer frame fails the connection with close code 1009.
inline constexpr uint64_t kMaxFramePayload = uint64_t{16} << 20;

class Conn : public base::Conn, public base::LayeredReadiness {
 public:
  // Speaks WebSocket framing over `raw`, whose opening handshake is done; `buffered` holds
  // bytes read past the handshake, which come before anything read from `raw`.
  Conn(base::ConnPtr raw, Role role, std::span<const uint8_t> buffered = {});
  ~Conn() override;
  // Reads the current binary message into `buf`; the rest of it stays for the next Read.
  // A text message fails with "unexpected message type: 1" (the next Read skips it). Pings
  // are answered and pongs dropped here, so some Read must be running for pings to be
  // answered.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Readiness over the carrier's (a plain socket's, not TLS's): a frame header that came in part
  // stays buffered, and pings and close frames that arrive while the reader is parked are
  // handled by the ReadReady its wake-up makes.
  base::Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override;
  // Sends `buf` as one binary message. Writers on several threads never interleave frames.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Closes the network connection at once, without a close frame.
  base::Status Close() override;
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string Network() const override { return "ws"; }
  // The connection the frames travel on (its socket's counters, say).
  const base::ConnPtr& Raw() const { return raw_; }
  base::Conn* Carrier() const override { return raw_.get(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return raw_->SetWriteDeadline(t); }

 private:
  static constexpr size_t kReadBuffer = 16 * 1024;
  static constexpr size_t kWriteChunk = 64 * 1024;
  static constexpr size_t kMaxHeader = 14;

  // Reading side (under rmu_). With `wait_` false (ReadReady) a read of `raw_` that would wait
  // fails with an internal error instead, before anything buffered is consumed.
  base::Result<std::optional<size_t>> ReadSome(std::span<uint8_t> buf);
  base::Result<size_t> RawRead(std::span<uint8_t> buf);
  // A Read would not wait for the carrier: a failure, payload, or a whole frame header buffered.
  bool ReadyHere(bool parking) override;
  base::Status Fill(size_t need);
  // Reads the next frame header and handles a control frame whole; true when a text message
  // starts.
  base::Result<bool> NextFrame();
  base::Status Skip();
  base::Error ReadFailed(const base::Error& e);
  base::Error Protocol(uint16_t code, std::string what);
  // Answers a ping; a close frame gives the connection's lasting error.
  std::optional<base::Error> Control(uint8_t opcode, std::span<const uint8_t> payload);

  // Writing side (under wmu_).
  base::Status WriteFrame(uint8_t opcode, bool fin, std::span<const uint8_t> payload) REQUIRES(wmu_);
  base::Status Send(std::span<const uint8_t> head, std::span<const uint8_t> payload) REQUIRES(wmu_);
  base::Result<std::array<uint8_t, 4>> MaskKey() REQUIRES(wmu_);
  base::Error WriteFailed(const base::Error& e) REQUIRES(wmu_);
  // Sends the queued control frame, if any, then releases wmu_; called with wmu_ held.
  void FlushAndUnlock() RELEASE(wmu_);
  // Queues a control frame and sends it unless a writer is busy (that writer sends it).
  void QueueControl(uint8_t opcode, std::span<const uint8_t> payload, bool then_close);

  std::optional<base::Error> Failure();

  base::ConnPtr raw_;
  base::SocketConn* sock_;  // raw_ when it is a plain socket: header and payload in one sendmsg
  const bool client_;
  std::atomic<bool> closed_{false};

  base::Mutex rmu_;
  size_t rcap_;
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  bool wait_ = true;
  uint64_t frame_left_ = 0;  // payload bytes of the current data frame still to read
  std::array<uint8_t, 4> rkey_{};
  bool rmasked_ = false;
  size_t rkey_off_ = 0;
  bool fin_ = true;       // the current frame ends its message
  bool in_msg_ = false;   // a message has started and not yet ended
  bool discard_ = false;  // the rest of the current (text) message is skipped

  base::Mutex wmu_;
  std::unique_ptr<uint8_t[]> wbuf_ GUARDED_BY(wmu_);
  std::array<uint8_t, 256> keys_ GUARDED_BY(wmu_){};  // mask keys drawn ahead, 64 at a time
  size_t key_pos_ GUARDED_BY(wmu_) = 256;
  std::optional<base::Error> wfailed_ GUARDED_BY(wmu_);  // a failed write leaves a partial frame: no more writes

  base::Mutex ctl_mu_;  // the queued control frame and the failure
  struct Pending {
    bool queued = false;
    bool then_close = false;
    uint8_t opcode = 0;
    uint8_t len = 0;
    std::array<uint8_t, 125> data{};
  } ctl_ GUARDED_BY(ctl_mu_);
  bool close_sent_ GUARDED_BY(ctl_mu_) = false;
  std::optional<base::Error> failed_ GUARDED_BY(ctl_mu_);  // the first lasting failure; every later call returns it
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
  // Forgets a connection being upgraded (once; Close may have forgotten it already).
  void Untrack(base::SocketConn* c);

  std::shared_ptr<base::TCPListener> listener_;
  Upgrader upgrader_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<base::ConnPtr> ready_;
  std::optional<base::Error> err_;
  bool started_ = false;
  bool closed_ = false;
  // Connections whose opening request is awaited, each with its place in `slots_`.
  struct Upgrading {
    std::shared_ptr<base::SocketConn> conn;
    std::shared_ptr<void> slot;
  };
  std::unordered_map<base::SocketConn*, Upgrading> upgrading_;
  base::SourceSlots slots_;  // by remote host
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
  // Nothing stays open between calls: each listener is closed by whoever holds it.
  base::Status Close() override { return base::Ok(); }
  std::shared_ptr<types::SharedDatagramSocket> SharedSocket() override { return nullptr; }

 private:
  base::Result<std::shared_ptr<TLSContext>> ClientTLS();

  Dialer dialer_;
  Upgrader upgrader_;
  base::Mutex mu_;
  std::shared_ptr<TLSContext> tls_;
};

}  // namespace vendral::transport::websocket
