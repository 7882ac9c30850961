// Byte-stream and datagram connections with deadlines, over non-blocking sockets.
//
// Every connection type of the system (TCP, UDP, Unix socket pairs here; TLS, WebSocket and
// KCP in the transport packages) implements Conn, so the layers above it (encrypted framing,
// multiplexer, handshake) run unchanged over any of them.
//
// Close() wakes every blocked call on the connection; those calls and any later ones fail
// with ErrClosed. A passed deadline fails the call with ErrTimeout; moving a deadline wakes a
// blocked call so it sees the new one. The descriptor is released only after the last call
// using it has returned, so a closed descriptor number is never reused under a reader.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <cerrno>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// No deadline.
inline constexpr TimePoint kNoDeadline{};

// A socket address (IPv4 or IPv6 with port).
class SockAddr {
 public:
  SockAddr() = default;
  SockAddr(const sockaddr* sa, socklen_t len);
  // Numeric "ip:port" or "[v6]:port" only; no name resolution.
  static Result<SockAddr> Parse(std::string_view hostport);
  static Result<SockAddr> FromIP(std::string_view ip, uint16_t port);

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  sockaddr* RawMut() { return reinterpret_cast<sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }
  void SetLen(socklen_t l) { len_ = l; }
  int Family() const { return ss_.ss_family; }
  bool Valid() const { return len_ > 0; }

  std::string IP() const;  // "1.2.3.4" or "::1"; an IPv4-mapped IPv6 address prints as IPv4
  uint16_t Port() const;
  std::string String() const;  // "1.2.3.4:5" or "[::1]:5"

  // An IPv4-mapped IPv6 address (how a dual-stack socket names an IPv4 peer) as the IPv4
  // address it stands for, so that it equals the address dialled or stored; others unchanged.
  SockAddr Unmapped() const;

  bool operator==(const SockAddr& o) const;
  size_t Hash() const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

struct SockAddrHash {
  size_t operator()(const SockAddr& a) const { return a.Hash(); }
};

// Cumulative data segments of one transport connection.
struct SegmentCounters {
  uint64_t sent = 0;    // first sends and retransmissions together
  uint64_t resent = 0;  // of those, retransmissions
  // Retransmission time-outs in a row without anything acknowledged since; 0 where the
  // transport does not tell.
  uint32_t timeouts_in_a_row = 0;
  // Of the resent, those the peer turned out to have had already: the first copy was late, not
  // lost (reordering, a jittery path). 0 where the transport cannot tell.
  uint64_t spurious = 0;
  // The connection's own round-trip measures, taken from the acknowledgements of its data: the
  // smoothed round trip, its mean deviation and the least seen. Zero where the transport does not
  // tell.
  std::chrono::microseconds rtt{0}, rtt_var{0}, min_rtt{0};
  // Whether `spurious` counts only those the peer's reports of reached us, and some do not (TCP:
  // see socket_segments.cc).
  bool spurious_in_part = false;
  // Bytes the peer acknowledged, and the time the connection had more to send than the path
  // took (data queued, neither the peer's window nor the send buffer holding it back); whether
  // the last rate the connection measured was held back by the sender having too little to
  // send. Zero and false where the transport does not tell.
  uint64_t delivered = 0;
  std::chrono::microseconds path_limited{0};
  bool app_limited = false;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at most buf.size() bytes; at the end of the stream fails with ErrEOF.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf or fails.
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The network name for log lines and errors: "tcp", "unix", "ws", "kcp", ...
  virtual std::string Network() const = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
  virtual Status SetDeadline(TimePoint t) {
    if (auto s = SetReadDeadline(t); !s) return s;
    return SetWriteDeadline(t);
  }

  // Optional: the connection this one is layered on (a secured or framed connection's carrier),
  // kept alive by this one; nullptr when it is not layered.
  virtual Conn* Carrier() const { return nullptr; }
  // Optional: the data segments the transport has sent so far and how many of them were sent
  // again, for loss estimates; nullopt when it does not count them (or cannot say now).
  virtual std::optional<SegmentCounters> Segments() { return std::nullopt; }
  // Optional: whether a Write of `n` bytes would be taken whole right now, without waiting for
  // room; false when it cannot tell. Only meaningful to the connection's one writer (another
  // write in between may take the room).
  virtual bool WriteFitsNow(size_t n) {
    (void)n;
    return false;
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// What a connection offers a reader that gives its thread back while nothing has arrived (the
// multiplexer's reader parks between bursts, so an idle link holds no thread). A connection
// without it is read with blocking calls.
class ReadReadiness {
 public:
  virtual ~ReadReadiness() = default;
  // False when this connection cannot do it after all (a wrapper over one that cannot).
  virtual bool CanPark() const { return true; }
  // Reads what has arrived without waiting: nothing (an empty optional) when a Read would wait.
  // Failures as Read reports them.
  virtual Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) = 0;
  // Waits at most `d` for bytes, the end of the stream or the close; false when none came.
  virtual bool AwaitReadable(Duration d) = 0;
  // Calls `fn` once bytes, the end of the stream or the close are there (at once, on the calling
  // thread, when they are already), else from a loop thread: `fn` must not block. One call
  // outstanding at a time. False when it cannot (then `fn` is never called): read with blocking
  // calls instead.
  virtual bool NotifyReadable(std::function<void()>& fn) = 0;
  // Whether ReadReady only ever reads (it never writes to the connection, as a framing that
  // answers its peer's pings does), so that a readiness loop's thread may call it.
  virtual bool ReadsWithoutWriting() const { return false; }
};

// The connection's readiness, when it has it and can use it now.
ReadReadiness* AsReadReadiness(Conn& c);

// Readiness of a connection layered over another (a framing, a cipher): what the layer holds
// already makes it readable, else the connection below decides, and a parked reader is called
// back by that one. Parks only where the connection below can.
class LayeredReadiness : public ReadReadiness {
 public:
  bool CanPark() const override { return below_ready_ != nullptr; }
  bool AwaitReadable(Duration d) override;
  bool NotifyReadable(std::function<void()>& fn) override;

 protected:
  explicit LayeredReadiness(Conn& below) : below_(below), below_ready_(AsReadReadiness(below)) {}
  // True when a read would return without the connection below: bytes, a whole unit of the
  // layer's or a failure are here. With `parking` the reader parks when it is false, so the
  // layer may give back what an idle reader need not hold. Takes the layer's own locks.
  virtual bool ReadyHere(bool parking) = 0;
  // A read of the connection below: waiting for bytes with `wait`, else only what has arrived
  // (nothing: an empty optional). Failures as its Read reports them.
  Result<std::optional<size_t>> ReadBelow(std::span<uint8_t> buf, bool wait);
  // Whether reading the connection below never writes (for a layer whose own reads never do).
  bool BelowReadsWithoutWriting() const { return below_ready_ && below_ready_->ReadsWithoutWriting(); }

 private:
  Conn& below_;
  ReadReadiness* const below_ready_;  // when the connection below has readiness
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<ConnPtr> Accept() = 0;
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, SockAddr* from) = 0;
  virtual Result<size_t> WriteTo(std::span<const uint8_t> buf, const SockAddr& to) = 0;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads exactly buf.size() bytes: ErrEOF when none came, ErrUnexpectedEOF when some did.
Status ReadFull(Conn& c, std::span<uint8_t> buf);

// A non-blocking descriptor with deadlines and close wake-ups. The building block of every
// socket type here; transports that need raw system calls (batched UDP) use DoRead/DoWrite.
class PollFd {
 public:
  explicit PollFd(int fd);
  ~PollFd();
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;

  // Runs `op` (a system call on the descriptor returning -1 with errno on failure) until it
  // does not fail with EAGAIN, waiting for readiness in between. Failures: ErrClosed,
  // ErrTimeout, or the errno as an error.
  template <class Op>
  Result<ssize_t> DoRead(Op&& op) {
    return Do(false, op);
  }
  template <class Op>
  Result<ssize_t> DoWrite(Op&& op) {
    return Do(true, op);
  }

  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  // Marks closed, wakes every waiter; the descriptor is closed once no call uses it.
  // False when it was closed already.
  bool Close();
  bool IsClosed() const { return (refs_.load() & kClosedBit) != 0; }

  // The descriptor, for set-up calls (socket options) made before concurrent use.
  int Fd() const { return fd_; }

  // Waits for the descriptor to become writable (connect in progress), honouring the write
  // deadline, Close and `ctx`.
  Status WaitWritable(const Context* ctx);
  // Waits at most `d` for the descriptor to become readable (or hang up) or for Close; false
  // when neither came in time. Deadlines play no part.
  bool WaitReadableFor(Duration d);
  // Whether the descriptor polls writable now, without waiting; false once closed.
  bool WritableNow();

 private:
  static constexpr uint32_t kClosedBit = 1u << 31;
  bool Acquire();
  void Release();
  void Finalize();
  // Waits until the descriptor is ready in one direction, the deadline passes, the
  // connection closes or `ctx` ends.
  Status Wait(bool write, const Context* ctx);
  Status CheckDeadline(bool write) const;
  // The wake-up of one direction, made by the first call that waits in it: most connections
  // are read by readiness on a loop and never wait, and two descriptors more for each of them
  // tripled what an open connection costs. -1 when none could be made (no descriptors left).
  int WakeFd(int dir);
  void KickWaiters(int dir);
  template <class Op>
  Result<ssize_t> Do(bool write, Op& op) {
    if (!Acquire()) return Fail(ErrClosed);
    struct Guard {
      PollFd* p;
      ~Guard() { p->Release(); }
    } g{this};
    if (auto s = CheckDeadline(write); !s) return Fail(s.error());
    for (;;) {
      ssize_t n = op(fd_);
      if (n >= 0) return n;
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return Fail(IsClosed() ? ErrClosed : FromErrno(e));
      if (auto s = Wait(write, nullptr); !s) return Fail(s.error());
    }
  }

  int fd_;
  std::atomic<int> wake_[2]{-1, -1};  // eventfds: [0] readers, [1] writers; -1 until one waits
  std::atomic<uint32_t> refs_{0};
  std::atomic<bool> finalized_{false};
  std::atomic<int64_t> deadline_[2]{0, 0};  // nanoseconds since the steady epoch; 0 = none
};

class EventLoop;

// A stream socket (TCP or Unix).
class SocketConn : public Conn, public ReadReadiness {
 public:
  SocketConn(int fd, std::string network);
  ~SocketConn() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Reads what has arrived without waiting for more: nothing (nullopt) when no byte is there
  // yet, ErrEOF at the end of the stream. For readers driven by a readiness loop.
  Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override;
  bool AwaitReadable(Duration d) override { return pfd_.WaitReadableFor(d); }
  // Through one of the shared loops (EventLoop::Shared); Close makes the call still owed.
  bool NotifyReadable(std::function<void()>& fn) override;
  bool ReadsWithoutWriting() const override { return true; }
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // A write of at most 8 KiB fits while the socket reports itself writable.
  bool WriteFitsNow(size_t n) override;
  Status Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string Network() const override { return network_; }
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;
  // Shuts down the sending side: the peer reads end of stream, this side can still read.
  Status CloseWrite();
  Status SetNoDelay(bool on);
  Status SetKeepAlive(bool on, std::chrono::seconds period);
  Status SetBuffers(int read_bytes, int write_bytes);
  // Keeps what waits unsent in the kernel short (TCP_NOTSENT_LOWAT: the socket takes more, and
  // reports itself writable, only while less than the mark waits unsent; what is sent and not
  // yet acknowledged does not count). The mark is about `window` of the connection's own
  // sending rate (TCP's pacing rate, which follows its window and round trip), never below
  // `floor` bytes nor above kMaxUnsentMark: a fast link keeps enough to stay busy between two
  // wake-ups of its writer, a slow one little more than `floor`. Writes move the mark, at most
  // every kUnsentRetune; it starts at `floor`.
  Status LimitUnsent(int floor, Duration window);
  static constexpr int kMaxUnsentMark = 4 << 20;
  static constexpr Duration kUnsentRetune = std::chrono::milliseconds(100);
  // The current mark; 0 when LimitUnsent was not called.
  int UnsentMark() const { return unsentMark_.load(std::memory_order_relaxed); }
  // Moves the mark with the sending rate when it is due (Write does it; a writer that sends on
  // Poll() itself calls it before its writes).
  void FollowSendingRate();
  // From the kernel's TCP statistics; nullopt for a socket that keeps none (Unix) or is closed.
  std::optional<SegmentCounters> Segments() override;
  // TCP's pacing rate (bytes a second) from the same statistics; nullopt before the first round
  // trip was measured, on a socket that keeps none, or a closed one.
  std::optional<uint64_t> PacingRate();
  PollFd& Poll() { return pfd_; }

 private:
  friend Result<std::shared_ptr<SocketConn>> DialTCP(const Context&, std::string_view, Duration);
  Error OpError(std::string_view op, const Error& cause) const;
  // Takes the descriptor out of the shared loop (before it may close); the call still owed.
  std::function<void()> StopNotify() EXCLUDES(notify_mu_);
  PollFd pfd_;
  std::string network_, local_, remote_;
  // LimitUnsent: its floor and window (0: no limit), the mark set, when to look at the rate next.
  std::atomic<int> unsentFloor_{0}, unsentMark_{0};
  std::atomic<int64_t> unsentWindowNs_{0}, unsentDue_{0};
  // → the shared loop's lock (the descriptor registered, armed, taken out).
  Mutex notify_mu_;
  EventLoop* notify_loop_ GUARDED_BY(notify_mu_) = nullptr;
  uint64_t notify_id_ GUARDED_BY(notify_mu_) = 0;
  bool notify_closed_ GUARDED_BY(notify_mu_) = false;
};

// The connection as a plain socket, when it is exactly one: a caller may then write vectored
// straight from its own memory. A wrapper that changes what Write or Read do is not one.
SocketConn* AsPlainSocket(const ConnPtr& c);

// The pause before an accept that failed is tried again: 5 ms, doubled after each failure in a
// row up to 1 s, and 5 ms again after a success. A listener that keeps failing (out of
// descriptors, say) must neither spin a core nor flood the log; one that failed once goes on at
// once.
class AcceptPause {
 public:
  std::chrono::milliseconds Next() {
    const auto p = next_;
    next_ = std::min(next_ * 2, kMax);
    return p;
  }
  void Reset() { next_ = kMin; }

 private:
  static constexpr std::chrono::milliseconds kMin{5}, kMax{1000};
  std::chrono::milliseconds next_ = kMin;
};

class TCPListener : public Listener {
 public:
  explicit TCPListener(int fd);
  Result<ConnPtr> Accept() override;
  // Accept as the concrete type (socket options on the accepted connection).
  Result<std::shared_ptr<SocketConn>> AcceptSocket();
  Status Close() override;
  std::string Addr() const override { return addr_; }
  uint16_t Port() const;
  Status SetDeadline(TimePoint t);

 private:
  PollFd pfd_;
  std::string addr_;
};

class UDPConn : public PacketConn {
 public:
  explicit UDPConn(int fd);
  Result<size_t> ReadFrom(std::span<uint8_t> buf, SockAddr* from) override;
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const SockAddr& to) override;
  Status Close() override;
  std::string LocalAddr() const override { return local_; }
  uint16_t LocalPort() const;
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;
  PollFd& Poll() { return pfd_; }

 private:
  PollFd pfd_;
  std::string local_;
};

// Dials "host:port" (names resolved, IPv4 preferred). A zero timeout means none; `ctx`
// cancels the attempt. Errors read like "dial tcp 127.0.0.1:9: connect: connection refused".
Result<std::shared_ptr<SocketConn>> DialTCP(const Context& ctx, std::string_view address, Duration timeout);
// Listens on "host:port"; an empty host or "::" listens on every address of both families
// (one dual-stack socket; IPv4 only on a host without IPv6), port 0 picks a free one. Errors
// read like "listen tcp [::]:5: bind: address already in use".
Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view address);
Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view address);
// The bound socket of ListenTCP (network "tcp", type SOCK_STREAM, listening) or ListenUDP, for
// a listener of a class of its own.
Result<int> BindListening(std::string_view network, std::string_view address, int type);
// A connected pair of Unix stream sockets.
Result<std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>>> SocketPair();

// Resolves "host:port" to socket addresses (numeric hosts without a lookup).
Result<std::vector<SockAddr>> Resolve(std::string_view network, std::string_view address);

}  // namespace base
