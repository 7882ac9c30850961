// Stream multiplexer: many independent, flow-controlled, bidirectional byte streams over one
// ordered byte stream (any base::Conn), with its own ping and go-away signalling.
//
// Frames start with a 12-byte big-endian header (version, type, flags, stream id, length);
// the format, the stream-id rules and the flow control are what every peer of the mesh
// speaks, so they are kept exactly. See docs/mux.md.
//
// Tasks: a reader and a timer (round-trip measurement and keep-alive) start in Client/Server;
// a writer starts the first time frames wait with nobody to write them, since a sending call
// writes its own frames when the connection is free. Tasks run on threads parked between
// tasks, and Close (or the destructor) waits for every task of the session to end. Streams
// may be used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/transport/mux/frame.h"

namespace vendral::transport::mux {

struct Config {
  // Streams opened by the peer and not yet accepted; also the limit of own opens awaiting ACK.
  int AcceptBacklog = 256;
  // Ping answers waiting to be sent; more are dropped.
  int PingBacklog = 32;
  bool EnableKeepAlive = true;
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds MeasureRTTInterval = std::chrono::seconds(30);
  // Bound on one frame write and on a ping round. Zero means no deadline at all.
  std::chrono::nanoseconds ConnectionWriteTimeout = std::chrono::seconds(90);
  int MaxIncomingStreams = 1000;
  uint32_t InitialStreamWindowSize = 256 * 1024;
  uint32_t MaxStreamWindowSize = 4 * 1024 * 1024;
  size_t ReadBufSize = 4096;
  // Header included.
  size_t MaxMessageSize = 64 * 1024;
  // Receives the multiplexer's own log lines (one call per line, newline-terminated).
  std::function<void(std::string_view)> LogOutput;
  // Buffers for frames and received payload; nullptr uses bytepool::Pool::Default().
  bytepool::Pool* Pool = nullptr;
};

Config DefaultConfig();
base::Status VerifyConfig(const Config& c);

// Errors of the multiplexer itself.
extern const base::Error& ErrInvalidVersion;        // "invalid protocol version"
extern const base::Error& ErrInvalidMsgType;        // "invalid msg type"
extern const base::Error& ErrSessionShutdown;       // "session shutdown"
extern const base::Error& ErrStreamsExhausted;      // "streams exhausted"
extern const base::Error& ErrDuplicateStream;       // "duplicate stream initiated"
extern const base::Error& ErrInvalidStreamID;       // "invalid stream id parity"
extern const base::Error& ErrRecvWindowExceeded;    // "recv window exceeded"
extern const base::Error& ErrStreamClosed;          // "stream closed"
extern const base::Error& ErrStreamReset;           // "stream reset"
extern const base::Error& ErrRemoteGoAway;          // "remote end is not accepting connections"
extern const base::Error& ErrConnectionWriteTimeout;  // "connection write timeout"
extern const base::Error& ErrKeepAliveTimeout;      // "keepalive timeout"

namespace detail {
class Core;
// Opens a stream's state (Stream::State) to the session core, the one other party that works
// on it: only the core can make this key.
class StreamStateKey {
  friend class Core;
  StreamStateKey() = default;
};
}  // namespace detail

// One stream; a base::Conn whose addresses are those of the connection under the session.
class Stream : public base::Conn, public base::ReadReadiness {
 public:
  ~Stream() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Returns once every byte is on the connection (the frames are written from `buf` itself).
  // The write deadline bounds the waits for credit and for the connection; a frame already
  // being written is finished first.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Writes `buf` (at most one frame's payload) as Write would, but only when that cannot wait:
  // the credit is there, nobody else is writing or has frames queued, and the connection takes
  // the frame whole now. False when it did not (nothing was sent; Write it the usual way).
  base::Result<bool> TryWrite(std::span<const uint8_t> buf);
  // Closes both directions here: later reads fail, the peer reads end-of-stream.
  base::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  std::string Network() const override;
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;
  // Resets the stream: the peer's reads and writes on it fail.
  base::Status Reset();
  // From now on the session's reader task hands every received byte of this stream to `sink`,
  // in order, in pieces of any size, instead of keeping it for Read; bytes received before are
  // handed over first, on the calling thread, before this returns. Read then only waits for the
  // stream's end. `sink` must never block, since the reader task serves every stream of the
  // session (Reset never waits; Close may wait for room to send its FIN). Close and Reset from
  // any other thread wait for a call in progress, so none comes after they returned. Set once,
  // with no Read running.
  using Sink = std::function<void(std::span<const uint8_t>)>;
  base::Status SetSink(Sink sink);
  // `notify` runs whenever a Read would not wait: bytes were queued for it, or the receiving
  // side ended (end of stream, reset, Close or Reset here, the session's end); also once from
  // this call when that is so already. It runs on the session's reader task or on the thread
  // that ended the stream, so like a sink it must never block: it is for handing the reading to
  // another thread, which reads without waiting (a read deadline already passed). On a stream
  // with a sink only the end is reported. Set once.
  using Notification = std::function<void()>;
  base::Status SetReadNotify(Notification notify);
  // Readiness for a session carried on this stream (a relayed link), so its reader parks too:
  // the first NotifyReadable sets the read notification above to call the parked reader back;
  // on a stream whose notification was set otherwise it answers false (read with blocking calls).
  base::Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override;
  bool AwaitReadable(base::Duration d) override;
  bool NotifyReadable(std::function<void()>& fn) override;
  uint32_t StreamID() const { return id_; }

  struct Impl;
  Stream(std::shared_ptr<detail::Core> core, uint32_t id, bool outbound);
  // The state the stream shares with its session core (the core's reader and sender fill it).
  Impl& State(detail::StreamStateKey) const { return *impl_; }

 private:
  std::shared_ptr<detail::Core> core_;
  const uint32_t id_;
  std::unique_ptr<Impl> impl_;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session {
 public:
  // Starts the multiplexer on `conn` in the client role (odd stream ids) or the server role.
  static base::Result<std::shared_ptr<Session>> Client(base::ConnPtr conn, Config cfg);
  static base::Result<std::shared_ptr<Session>> Server(base::ConnPtr conn, Config cfg);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; waits while AcceptBacklog own opens are unacknowledged.
  base::Result<StreamPtr> OpenStream(const base::Context& ctx = base::Background());
  // The next stream the peer opened (acknowledging it). With `ctx` cancelled already it does
  // not wait: it fails when no stream is waiting.
  base::Result<StreamPtr> AcceptStream(const base::Context& ctx = base::Background());
  // `notify` runs whenever a stream the peer opened waits for AcceptStream, and when the session
  // ends; also once from this call when that is so already. Never blocking, like
  // Stream::SetReadNotify: no thread needs to sit in AcceptStream. Set once.
  base::Status SetAcceptNotify(Stream::Notification notify);
  // Closes the connection without a go-away, fails every stream and joins the tasks.
  // Idempotent; must not be called from a stream handler running on a session task.
  base::Status Close();
  // Tells the peer that no further streams are accepted here.
  base::Status GoAway();
  // One ping round trip.
  base::Result<std::chrono::nanoseconds> Ping();

  bool IsClosed() const;
  // Why the session ended (nullopt while it runs).
  std::optional<base::Error> CloseReason() const;
  // Blocks until the session has ended, at most `d`; true when it has.
  bool WaitClosed(std::chrono::nanoseconds d) const;
  size_t NumStreams() const;
  // The smoothed round-trip time of the multiplexer's own measurement; 0 while unknown.
  std::chrono::nanoseconds RTT() const;
  bool IsClient() const;
  const base::ConnPtr& Conn() const;

 private:
  Session() = default;
  static base::Result<std::shared_ptr<Session>> Start(base::ConnPtr conn, Config cfg, bool client);
  std::shared_ptr<detail::Core> core_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace vendral::transport::mux
