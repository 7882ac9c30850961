/*
 * Gives non-blocking sockets a blocking style of use, with deadlines, cancellation and close from
 * another thread, and adds resolving, dialling and binding on top. The TCP, Unix and UDP types run
 * their reads, writes and accepts through a PollFd, whose reference count keeps the descriptor
 * open until its last user has left. A waiter polls the socket together with an eventfd for its
 * direction; closes, cancels and moved deadlines kick that eventfd, and the waiter then looks at
 * the state again. Addresses travel as SockAddr, and host names pass through Resolve before a dial
 * or a bind.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <typeinfo>

#include "base/event_loop.h"
#include "base/ip.h"
#include "base/text.h"

namespace base {

// ---- SockAddr ----

SockAddr::SockAddr(const sockaddr* sa, socklen_t len) {
  // Clamped to the storage, so a longer length cannot make the copy overrun it.
  len_ = std::min<socklen_t>(len, sizeof ss_);
  std::memcpy(&ss_, sa, len_);
}

Result<SockAddr> SockAddr::FromIP(std::string_view ip, uint16_t port) {
  std::string host(ip);
  // The zone of "fe80::1%eth0" is cut off because inet_pton takes none; the scope id stays 0.
  if (auto z = host.find('%'); z != std::string::npos) host.resize(z);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return SockAddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return SockAddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
  return Fail(fmt::format("invalid IP address: {}", ip));
}

Result<SockAddr> SockAddr::Parse(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  char* end = nullptr;
  long port = std::strtol(hp->port.c_str(), &end, 10);
  // strtol gives 0 for an empty text, hence the separate test; *end catches a rest as in "80x",
  // and a number too big for a long is pinned at its limit and fails the range.
  if (hp->port.empty() || *end != '\0' || port < 0 || port > 65535)
    return Fail(fmt::format("address {}: invalid port", hostport));
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  return FromIP(host, static_cast<uint16_t>(port));
}

std::string SockAddr::IP() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
  } else if (Family() == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

uint16_t SockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string SockAddr::String() const {
  if (!Valid()) return "<nil>";
  return JoinHostPort(IP(), Port());
}

SockAddr SockAddr::Unmapped() const {
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
  if (Family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return *this;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Both fields are in network order, so the port is copied without a swap.
  v4.sin_port = v6->sin6_port;
  std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  return SockAddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

// Compares family, port and address bytes, leaving out the IPv6 scope id and flow label. A mapped
// address and its plain IPv4 form differ here, so bring both through Unmapped first where they
// should match.
bool SockAddr::operator==(const SockAddr& o) const {
  if (Family() != o.Family() || Port() != o.Port()) return false;
  if (Family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&o.ss_)->sin_addr.s_addr;
  if (Family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&o.ss_)->sin6_addr, 16) == 0;
  return len_ == o.len_ && std::memcmp(&ss_, &o.ss_, len_) == 0;
}

// Mixes in just the fields operator== compares for IP addresses, so equal addresses hash alike. A
// field added here but not there would break lookups in hash maps.
size_t SockAddr::Hash() const {
  size_t h = std::hash<uint32_t>()(static_cast<uint32_t>(Family()) << 16 | Port());
  if (Family() == AF_INET) {
    h ^= std::hash<uint32_t>()(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr) * 31;
  } else if (Family() == AF_INET6) {
    auto* b = reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr.s6_addr;
    uint64_t a, c;
    // Copied out rather than cast, since the address bytes need not be aligned for a 64-bit load.
    std::memcpy(&a, b, 8);
    std::memcpy(&c, b + 8, 8);
    h ^= std::hash<uint64_t>()(a) * 31 + std::hash<uint64_t>()(c);
  }
  return h;
}

// ---- PollFd ----

namespace {
// Zero is the stored form of "no deadline"; CheckDeadline and Wait test for it before comparing
// times.
int64_t ToNs(TimePoint t) { return t == kNoDeadline ? 0 : t.time_since_epoch().count(); }

// Adds one to the eventfd's counter, which keeps it readable until drained, so a kick sent before
// the waiter reaches poll still counts. A write refused because the counter is full loses nothing:
// it is readable already.
void Kick(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(efd, &one, sizeof one);
}
// One read takes the whole counter back to zero, so several kicks merge into one wake-up. The
// eventfd is non-blocking, so a waiter that finds it already drained by another returns at once.
void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] auto r = ::read(efd, &v, sizeof v);
}

// With no wake-up (none could be made) a waiter looks at the close and the deadlines a few times
// a second instead: slower to see them, never blind to them.
int WithoutWakeUp(int efd, int timeout_ms) {
  constexpr int kLookEveryMs = 50;
  if (efd >= 0) return timeout_ms;
  // Without an eventfd, -1 (forever) becomes 50, 400 becomes 50 and 20 stays 20. The callers loop
  // and work out the time left again, so a shortened poll is not mistaken for a timeout.
  return timeout_ms < 0 ? kLookEveryMs : std::min(timeout_ms, kLookEveryMs);
}

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // Unix sockets have no host and port; the empty text tells OpError to leave the addresses out.
  if (ss.ss_family == AF_UNIX) return "";
  return SockAddr(reinterpret_cast<sockaddr*>(&ss), len).String();
}
std::string RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_UNIX) return "";
  return SockAddr(reinterpret_cast<sockaddr*>(&ss), len).String();
}
}  // namespace

// Waiting belongs in poll, where a close or a deadline can break in, so calls on the descriptor
// itself must not block.
PollFd::PollFd(int fd) : fd_(fd) { SetNonBlocking(fd_); }

// Makes the direction's eventfd when a waiter first needs it, so a socket that has not had to wait
// costs a single descriptor. Returns -1 when none can be made, which the waiters handle with short
// polls.
int PollFd::WakeFd(int dir) {
  int fd = wake_[dir].load();
  if (fd >= 0) return fd;
  const int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  // On a lost race the exchange writes the winner's descriptor into fd, which is what the loser
  // returns after closing its own.
  if (wake_[dir].compare_exchange_strong(fd, made)) return made;
  ::close(made);  // another waiter of this direction made one first
  return fd;
}

// Whoever changes what a waiter looks at (the closed bit, a deadline) changes it before this
// looks for the wake-up, and a waiter publishes its wake-up before it looks at them: one of the
// two always sees the other, so no wake-up is lost to a wake-up being made.
void PollFd::KickWaiters(int dir) {
  if (const int fd = wake_[dir].load(); fd >= 0) Kick(fd);
}

PollFd::~PollFd() {
  // Close normally reaches Finalize through its own Release; finalized_ makes the second call do
  // nothing.
  Close();
  Finalize();
}

// Counts first and looks at the closed bit in the old value. A caller counted before the bit was
// set keeps the descriptor open; one that came later backs out through Release, which may make it
// the last to leave. Each true must be paired with one Release.
bool PollFd::Acquire() {
  uint32_t prev = refs_.fetch_add(1, std::memory_order_acquire);
  if (prev & kClosedBit) {
    Release();
    return false;
  }
  return true;
}

void PollFd::Release() {
  uint32_t prev = refs_.fetch_sub(1, std::memory_order_acq_rel);
  // The closed bit plus one means this was the last user after a close. While the bit is unset the
  // count may fall to zero and nothing is closed.
  if (prev == (kClosedBit | 1)) Finalize();
}

void PollFd::Finalize() {
  if (finalized_.exchange(true)) return;
  if (fd_ >= 0) ::close(fd_);
  for (auto& w : wake_) {
    if (const int fd = w.exchange(-1); fd >= 0) ::close(fd);
  }
  fd_ = -1;
}

bool PollFd::Close() {
  // Pin the descriptors while waking the calls in flight: the last of them to leave closes
  // the descriptors, which must not happen under our own shutdown and wake-ups.
  refs_.fetch_add(1, std::memory_order_acquire);
  uint32_t prev = refs_.fetch_or(kClosedBit);  // ordered before the look at the wake-ups
  if (prev & kClosedBit) {
    Release();
    return false;
  }
  // The count includes the pin taken above, so one reader in flight makes it 2. At 1 there is
  // nobody to wake, and the shutdown and kicks are skipped.
  if ((prev & ~kClosedBit) > 1) {
    ::shutdown(fd_, SHUT_RDWR);
    KickWaiters(0);
    KickWaiters(1);
  }
  // Drops the pin: the descriptors close here when no call is in flight, otherwise in the Release
  // of the last one.
  Release();
  return true;
}

bool PollFd::WritableNow() {
  if (!Acquire()) return false;
  pollfd p{fd_, POLLOUT, 0};
  // A zero timeout makes this a look, not a wait. Errors and hang-ups also end a poll, so they are
  // ruled out before the socket counts as writable.
  const bool w = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0;
  Release();
  return w;
}

void PollFd::SetReadDeadline(TimePoint t) {
  // Stored before the kick, so a woken waiter reads the new value. The reference taken next keeps
  // the eventfd from being closed, and its number reused, while it is written to.
  deadline_[0].store(ToNs(t));
  if (Acquire()) {
    KickWaiters(0);
    Release();
  }
}

void PollFd::SetWriteDeadline(TimePoint t) {
  deadline_[1].store(ToNs(t));
  if (Acquire()) {
    KickWaiters(1);
    Release();
  }
}

Status PollFd::CheckDeadline(bool write) const {
  int64_t d = deadline_[write ? 1 : 0].load();
  if (d != 0 && SteadyClock::now().time_since_epoch().count() >= d) return Fail(ErrTimeout);
  return Ok();
}

// Polls the socket and the direction's eventfd until the socket is ready or there is a reason to
// stop. Each turn checks close, then cancellation, then the deadline, so a close wins when several
// hold. The caller must hold a reference, as WaitWritable does, or the descriptors could close
// under the poll.
Status PollFd::Wait(bool write, const Context* ctx) {
  const int dir = write ? 1 : 0;
  const int efd = WakeFd(dir);
  CancelRegistration reg;
  // Cancelling merely kicks; the loop then finds ctx done at its top and returns the context's own
  // error.
  if (ctx && efd >= 0) reg = ctx->OnCancel([efd] { Kick(efd); });
  for (;;) {
    if (IsClosed()) return Fail(ErrClosed);
    if (ctx && ctx->Done()) return Fail(*ctx->Err());
    int64_t d = deadline_[dir].load();
    int timeout_ms = -1;
    if (d != 0) {
      int64_t left = d - SteadyClock::now().time_since_epoch().count();
      if (left <= 0) return Fail(ErrTimeout);
      // Rounded up to whole milliseconds: 1 ns left waits 1 ms, where rounding down would give 0
      // and spin until the deadline. The cap keeps the value within an int, and a longer wait
      // simply goes round again.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd p[2] = {{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {efd, POLLIN, 0}};
    int r = ::poll(p, efd >= 0 ? 2 : 1, WithoutWakeUp(efd, timeout_ms));
    // An interrupted poll and a timed-out one both fall through to the next turn, where the
    // deadline check decides.
    if (r < 0 && errno != EINTR) return Fail(FromErrno(errno));
    // The wake-up is looked at before the socket and drained, or the next poll would return at
    // once for the same kick.
    if (r > 0 && efd >= 0 && (p[1].revents & POLLIN)) {
      Drain(efd);
      continue;  // closed, cancelled or a new deadline: re-evaluate
    }
    if (r > 0 && p[0].revents) {
      // The shutdown done by Close also makes the socket ready, so the closed bit is read once
      // more before readiness is reported.
      if (IsClosed()) return Fail(ErrClosed);
      return Ok();
    }
  }
}

Status PollFd::WaitWritable(const Context* ctx) {
  if (!Acquire()) return Fail(ErrClosed);
  auto st = Wait(true, ctx);
  Release();
  return st;
}

// True means a read has something to report: data, the end of the stream, an error or a close.
// False means the time ran out or the poll itself failed.
bool PollFd::WaitReadableFor(Duration d) {
  if (!Acquire()) return true;
  // A short look before a reader parks makes no wake-up of its own: the close shuts the socket
  // down, which a stream socket's poll sees, and without one the look is cut into short polls.
  const int efd = wake_[0].load();
  const TimePoint end = SteadyClock::now() + d;
  bool ready = false;
  for (;;) {
    if (IsClosed()) {
      ready = true;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    pollfd p[2] = {{fd_, POLLIN, 0}, {efd, POLLIN, 0}};
    // Time already past becomes 0, so a zero duration still gets one look at the socket.
    const int wait_ms = WithoutWakeUp(efd, static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30)));
    const int r = ::poll(p, efd >= 0 ? 2 : 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r == 0 && SteadyClock::now() >= end)) break;
    if (r == 0) continue;  // a short poll of one without a wake-up
    if (p[0].revents) {
      ready = true;
      break;
    }
    // A kick of the readers' wake-up: a moved deadline (taken in, or the next wait would find it
    // again at once and a parking reader would spin) or the close (seen above).
    if (efd >= 0) Drain(efd);
  }
  Release();
  return ready;
}

// ---- SocketConn ----

ReadReadiness* AsReadReadiness(Conn& c) {
  auto* r = dynamic_cast<ReadReadiness*>(&c);
  // Having the interface is not enough: a connection that says it cannot park is treated as one
  // without it.
  return r && r->CanPark() ? r : nullptr;
}

bool LayeredReadiness::AwaitReadable(Duration d) { return ReadyHere(false) || below_ready_->AwaitReadable(d); }

// When this layer is ready itself, fn runs on the calling thread before the return. Otherwise fn
// goes down by reference, so the layer below decides whether to take it.
bool LayeredReadiness::NotifyReadable(std::function<void()>& fn) {
  if (!ReadyHere(true)) return below_ready_->NotifyReadable(fn);
  fn();
  return true;
}

// With `wait` this blocks in the lower Read and a success holds a count; without it the optional
// may come back empty, meaning nothing to read yet.
Result<std::optional<size_t>> LayeredReadiness::ReadBelow(std::span<uint8_t> buf, bool wait) {
  if (!wait) return below_ready_->ReadReady(buf);
  auto n = below_.Read(buf);
  if (!n) return Fail(n.error());
  return std::optional<size_t>(*n);
}

SocketConn* AsPlainSocket(const ConnPtr& c) {
  if (!c) return nullptr;
  const Conn& conn = *c;  // typeid of a named reference: clang would warn of a dereference's side effects
  // An exact type match, where dynamic_cast would also accept a derived class whose reads or
  // writes may do more than the plain socket's.
  return typeid(conn) == typeid(SocketConn) ? static_cast<SocketConn*>(c.get()) : nullptr;
}

SocketConn::SocketConn(int fd, std::string network)
    : pfd_(fd), network_(std::move(network)), local_(LocalOf(fd)), remote_(RemoteOf(fd)) {}

SocketConn::~SocketConn() {
  // Whoever waited for this connection is gone with it; the descriptor must leave the loop
  // before it closes.
  (void)StopNotify();
}

// Takes the descriptor out of its event loop and hands back the callback still owed, if any. The
// caller runs it after the lock is let go. Setting notify_closed_ under the same lock keeps a
// later NotifyReadable from registering the descriptor again.
std::function<void()> SocketConn::StopNotify() {
  MutexLock lk(notify_mu_);
  notify_closed_ = true;
  if (!notify_loop_) return nullptr;
  auto owed = notify_loop_->Unregister(notify_id_);
  notify_loop_ = nullptr;
  return owed;
}

// Registers the descriptor on first use, with a loop chosen by its number, and just arms it after
// that. When registering fails it returns false with fn not moved from, so the caller still has
// its callback.
bool SocketConn::NotifyReadable(std::function<void()>& fn) {
  {
    MutexLock lk(notify_mu_);
    if (!notify_closed_) {
      if (!notify_loop_) {
        const int fd = pfd_.Fd();
        EventLoop& loop = EventLoop::Shared(static_cast<size_t>(fd));
        auto id = loop.Register(fd);
        if (!id) return false;
        notify_loop_ = &loop;
        notify_id_ = *id;
      }
      // Armed under the lock, or StopNotify could unregister the id in between.
      return static_cast<bool>(notify_loop_->Arm(notify_id_, std::move(fn)));
    }
  }
  // Runs outside the lock's scope: a callback that closes or asks to be notified again takes
  // notify_mu_, which is not recursive.
  fn();  // closed: a read fails at once
  return true;
}

Error SocketConn::OpError(std::string_view op, const Error& cause) const {
  if (local_.empty() && remote_.empty()) return Error::Wrap(cause, fmt::format("{} {}", op, network_));
  return Error::Wrap(cause, fmt::format("{} {} {}->{}", op, network_, local_, remote_));
}

Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  // A zero-byte read returns 0, which would be taken below for the end of the stream.
  if (buf.empty()) return 0;
  auto n = pfd_.DoRead([&](int fd) { return ::read(fd, buf.data(), buf.size()); });
  if (!n) return Fail(OpError("read", n.error()));
  // A Close from another thread shuts the socket down, which a blocked read sees as the end of
  // the stream; it is the close that ended it.
  if (*n == 0) return Fail(pfd_.IsClosed() ? OpError("read", ErrClosed) : ErrEOF);
  return static_cast<size_t>(*n);
}

// Three outcomes: a count of bytes, an empty optional when nothing has arrived, or an error, with
// the end of the stream reported as ErrEOF.
Result<std::optional<size_t>> SocketConn::ReadReady(std::span<uint8_t> buf) {
  if (buf.empty()) return std::optional<size_t>(0);
  bool empty = false;
  auto n = pfd_.DoRead([&](int fd) -> ssize_t {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // "Nothing yet" is passed off as a successful 0 so that DoRead returns instead of waiting; the
    // flag tells it apart from a real end of stream and must be tested before the zero is.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      empty = true;
      return 0;
    }
    return r;
  });
  if (!n) return Fail(OpError("read", n.error()));
  if (empty) return std::optional<size_t>();
  if (*n == 0) return Fail(pfd_.IsClosed() ? OpError("read", ErrClosed) : ErrEOF);
  return std::optional<size_t>(static_cast<size_t>(*n));
}

// Sends the whole buffer or fails; on failure the bytes already sent are not reported, so the
// caller cannot tell where to resume.
Result<size_t> SocketConn::Write(std::span<const uint8_t> buf) {
  FollowSendingRate();
  size_t done = 0;
  while (done < buf.size()) {
    // The kernel may take part of the data, so each turn sends from `done` on. MSG_NOSIGNAL turns
    // a write to a gone peer into an error where SIGPIPE would by default end the process.
    auto n = pfd_.DoWrite([&](int fd) { return ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL); });
    if (!n) return Fail(OpError("write", n.error()));
    done += static_cast<size_t>(*n);
  }
  return done;
}

bool SocketConn::WriteFitsNow(size_t n) {
  // Writable means room for one more buffer's worth of a write on TCP (queued bytes below the
  // send buffer, and the unsent ones below the mark of LimitUnsent) and three quarters of the
  // send buffer free on a Unix socket: enough for the few small frames asked about here, never
  // a promise for a bulk write.
  return n <= 8192 && pfd_.WritableNow();
}

Status SocketConn::Close() {
  // Out of the loop before the descriptor may close; a reader parked on it comes back to the
  // close.
  auto owed = StopNotify();
  const bool first = pfd_.Close();
  // Runs after the close, so a read made by the callback fails at once, and after StopNotify has
  // let go of its lock.
  if (owed) owed();
  if (!first) return Fail(OpError("close", ErrClosed));
  return Ok();
}

Status SocketConn::SetReadDeadline(TimePoint t) {
  if (pfd_.IsClosed()) return Fail(OpError("set", ErrClosed));
  pfd_.SetReadDeadline(t);
  return Ok();
}

Status SocketConn::SetWriteDeadline(TimePoint t) {
  if (pfd_.IsClosed()) return Fail(OpError("set", ErrClosed));
  pfd_.SetWriteDeadline(t);
  return Ok();
}

// Ends the sending side alone: the peer sees the end of the stream while reads here go on. The
// descriptor stays open until Close.
Status SocketConn::CloseWrite() {
  auto r = pfd_.DoWrite([](int fd) { return static_cast<ssize_t>(::shutdown(fd, SHUT_WR)); });
  if (!r) return Fail(OpError("close", r.error()));
  return Ok();
}

namespace {
Status SetOpt(PollFd& p, int level, int name, int value) {
  auto r = p.DoWrite([&](int fd) { return static_cast<ssize_t>(::setsockopt(fd, level, name, &value, sizeof value)); });
  if (!r) return Fail(r.error());
  return Ok();
}
}  // namespace

Status SocketConn::SetNoDelay(bool on) { return SetOpt(pfd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Status SocketConn::SetKeepAlive(bool on, std::chrono::seconds period) {
  // Returns early on failure, and also after a successful switch-off, where the timings have no
  // use.
  if (auto s = SetOpt(pfd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); !s || !on) return s;
  // The kernel refuses 0 for these options, so a shorter period counts as one second.
  int secs = static_cast<int>(std::max<int64_t>(1, period.count()));
  if (auto s = SetOpt(pfd_, IPPROTO_TCP, TCP_KEEPIDLE, secs); !s) return s;
  return SetOpt(pfd_, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

Status SocketConn::LimitUnsent(int floor, Duration window) {
  // Set before the fields change, so a refusal leaves the earlier settings in place. A positive
  // floor is what switches FollowSendingRate on.
  if (auto s = SetOpt(pfd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, floor); !s) return s;
  unsentWindowNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(window).count());
  unsentMark_.store(floor);
  unsentFloor_.store(floor);
  return Ok();
}

// Moves the limit on unsent bytes to what the connection sends in one window, so the queue stays
// short on slow links and full enough on fast ones. Writers call this on each write; the due time
// lets one of them through per kUnsentRetune.
void SocketConn::FollowSendingRate() {
  const int floor = unsentFloor_.load(std::memory_order_relaxed);
  if (floor <= 0) return;
  const int64_t now = SteadyClock::now().time_since_epoch().count();
  int64_t due = unsentDue_.load(std::memory_order_relaxed);
  // Of the writers that find it due, the one that moves the time on looks.
  if (now < due || !unsentDue_.compare_exchange_strong(due, now + std::chrono::nanoseconds(kUnsentRetune).count(),
                                                       std::memory_order_relaxed))
    return;
  const auto rate = PacingRate();  // bytes a second
  if (!rate) return;
  // Bytes a second times nanoseconds: 10,000,000 B/s over a 5 ms window (5,000,000 ns) gives
  // 50,000 bytes. Doubles keep the product from overflowing 64 bits.
  const double want = static_cast<double>(*rate) * static_cast<double>(unsentWindowNs_.load()) / 1e9;
  const int mark = static_cast<int>(std::clamp(want, static_cast<double>(floor), static_cast<double>(kMaxUnsentMark)));
  // With 40,000 in force, a new mark from 30,001 to 49,999 is left alone.
  const int cur = unsentMark_.load(std::memory_order_relaxed);
  // Small moves are not worth a system call; the rate swings with every round trip.
  if (mark == cur || (mark > cur - cur / 4 && mark < cur + cur / 4)) return;
  // The mark is remembered only if the option took, so a failed change is tried again later; the
  // write itself goes on either way.
  if (SetOpt(pfd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, mark)) unsentMark_.store(mark, std::memory_order_relaxed);
}

Status SocketConn::SetBuffers(int read_bytes, int write_bytes) {
  // Zero or less leaves the kernel's own size in place.
  if (read_bytes > 0)
    if (auto s = SetOpt(pfd_, SOL_SOCKET, SO_RCVBUF, read_bytes); !s) return s;
  if (write_bytes > 0)
    if (auto s = SetOpt(pfd_, SOL_SOCKET, SO_SNDBUF, write_bytes); !s) return s;
  return Ok();
}

// ---- TCPListener ----

TCPListener::TCPListener(int fd) : pfd_(fd), addr_(LocalOf(fd)) {}

Result<std::shared_ptr<SocketConn>> TCPListener::AcceptSocket() {
  // A waiting connection makes a listening socket readable, so accepting counts as a read, and
  // SetDeadline accordingly sets the read deadline. No SOCK_NONBLOCK is needed, as PollFd's
  // constructor sets that mode.
  auto r = pfd_.DoRead([](int fd) { return static_cast<ssize_t>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); });
  if (!r) return Fail(Error::Wrap(r.error(), fmt::format("accept tcp {}", addr_)));
  auto c = std::make_shared<SocketConn>(static_cast<int>(*r), "tcp");
  (void)c->SetNoDelay(true);
  return c;
}

Result<ConnPtr> TCPListener::Accept() {
  auto c = AcceptSocket();
  if (!c) return Fail(c.error());
  return ConnPtr(std::move(*c));
}

Status TCPListener::Close() {
  if (!pfd_.Close()) return Fail(Error::Wrap(ErrClosed, fmt::format("close tcp {}", addr_)));
  return Ok();
}

uint16_t TCPListener::Port() const {
  // Read from the text saved at construction, so it still answers after a close. Listening on port
  // 0 gives the port the kernel chose, since the text came from getsockname after the bind.
  auto a = SockAddr::Parse(addr_);
  return a ? a->Port() : 0;
}

Status TCPListener::SetDeadline(TimePoint t) {
  pfd_.SetReadDeadline(t);
  return Ok();
}

// ---- UDPConn ----

UDPConn::UDPConn(int fd) : pfd_(fd), local_(LocalOf(fd)) {}

// Receives one datagram; whatever does not fit in buf is dropped by the kernel. A count of 0 is an
// empty datagram, not an end of stream.
Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, SockAddr* from) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto n = pfd_.DoRead([&](int fd) {
    // recvfrom overwrites the length, so it is reset for each attempt DoRead makes.
    len = sizeof ss;
    return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  });
  if (!n) return Fail(Error::Wrap(n.error(), fmt::format("read udp {}", local_)));
  // A dual-stack socket reports IPv4 senders as mapped addresses; unmapped, they compare equal to
  // plain IPv4 ones.
  if (from) *from = SockAddr(reinterpret_cast<sockaddr*>(&ss), len).Unmapped();
  return static_cast<size_t>(*n);
}

Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> buf, const SockAddr& to) {
  SockAddr dst = to;
  // A dual-stack socket sends to IPv4 destinations through mapped addresses.
  sockaddr_in6 mapped{};
  sockaddr_storage self{};
  socklen_t slen = sizeof self;
  if (to.Family() == AF_INET && getsockname(pfd_.Fd(), reinterpret_cast<sockaddr*>(&self), &slen) == 0 &&
      self.ss_family == AF_INET6) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(to.Raw());
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = v4->sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    dst = SockAddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  }
  auto n = pfd_.DoWrite([&](int fd) { return ::sendto(fd, buf.data(), buf.size(), 0, dst.Raw(), dst.Len()); });
  if (!n) return Fail(Error::Wrap(n.error(), fmt::format("write udp {}->{}", local_, to.String())));
  return static_cast<size_t>(*n);
}

Status UDPConn::Close() {
  if (!pfd_.Close()) return Fail(Error::Wrap(ErrClosed, fmt::format("close udp {}", local_)));
  return Ok();
}

uint16_t UDPConn::LocalPort() const {
  auto a = SockAddr::Parse(local_);
  return a ? a->Port() : 0;
}

Status UDPConn::SetReadDeadline(TimePoint t) {
  pfd_.SetReadDeadline(t);
  return Ok();
}
Status UDPConn::SetWriteDeadline(TimePoint t) {
  pfd_.SetWriteDeadline(t);
  return Ok();
}

// ---- dial, listen ----

Result<std::vector<SockAddr>> Resolve(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  char* end = nullptr;
  long port = std::strtol(hp->port.c_str(), &end, 10);
  // Whatever is not a whole number in range is tried as a service name, so "99999" ends as an
  // unknown port.
  if (hp->port.empty() || *end != '\0' || port < 0 || port > 65535) {
    // A service name such as "http".
    servent* se = getservbyname(hp->port.c_str(), network.starts_with("udp") ? "udp" : "tcp");
    if (!se) return Fail(fmt::format("lookup {}/{}: unknown port", network, hp->port));
    port = ntohs(static_cast<uint16_t>(se->s_port));
  }
  if (hp->host.empty()) {
    auto a = SockAddr::FromIP("0.0.0.0", static_cast<uint16_t>(port));
    return std::vector<SockAddr>{*a};
  }
  // A literal address is answered here, without asking the resolver.
  if (auto a = SockAddr::FromIP(hp->host, static_cast<uint16_t>(port))) return std::vector<SockAddr>{*a};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", hp->host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  // IPv4 addresses go first and IPv6 after them, each group in the resolver's order. DialTCP tries
  // them in that order and BindListening takes the first.
  std::vector<SockAddr> v4, v6;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SockAddr a(ai->ai_addr, ai->ai_addrlen);
    // getaddrinfo was given no service and left the port at 0, so the address is built anew with
    // the right one.
    auto with_port = SockAddr::FromIP(a.IP(), static_cast<uint16_t>(port));
    if (!with_port) continue;
    (a.Family() == AF_INET ? v4 : v6).push_back(*with_port);
  }
  freeaddrinfo(res);
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) return Fail(fmt::format("lookup {}: no such host", hp->host));
  return v4;
}

// Tries the resolved addresses in order and returns the first that connects, or the last error.
// One deadline, the earlier of the timeout and the context's own, covers all attempts, so a slow
// first address uses up time the later ones would have had.
Result<std::shared_ptr<SocketConn>> DialTCP(const Context& ctx, std::string_view address, Duration timeout) {
  auto dialErr = [&](const Error& cause) { return Fail(Error::Wrap(cause, fmt::format("dial tcp {}", address))); };
  if (auto e = ctx.Err()) return dialErr(Error::WithCause("operation was canceled", *e));
  auto addrs = Resolve("tcp", address);
  if (!addrs) return dialErr(addrs.error());
  TimePoint deadline = timeout.count() > 0 ? SteadyClock::now() + timeout : kNoDeadline;
  if (auto d = ctx.Deadline(); d && (deadline == kNoDeadline || *d < deadline)) deadline = *d;
  Error last("no address");
  for (const auto& a : *addrs) {
    int fd = ::socket(a.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Wrap(FromErrno(errno), "socket");
      continue;
    }
    // The connection owns the descriptor from here, so each `continue` below closes it on the way
    // out.
    auto c = std::make_shared<SocketConn>(fd, "tcp");
    PollFd& pfd = c->pfd_;
    // A pending connect reports its end as writability, hence the write deadline.
    pfd.SetWriteDeadline(deadline);
    int rc = ::connect(fd, a.Raw(), a.Len());
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::Wrap(FromErrno(errno), "connect");
      continue;
    }
    if (rc != 0) {
      auto w = pfd.WaitWritable(&ctx);
      if (!w) {
        if (w.error().Is(ErrCanceled)) return dialErr(Error::WithCause("operation was canceled", w.error()));
        if (w.error().Is(ErrDeadlineExceeded)) return dialErr(ErrTimeout);
        last = w.error();
        // The deadline is shared, so once it has passed the remaining addresses have no time left
        // either. Other errors move on to the next address.
        if (w.error().Is(ErrTimeout)) break;
        continue;
      }
      // Writable says just that the attempt is over; SO_ERROR tells how, with 0 for success.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        last = Error::Wrap(FromErrno(soerr), "connect");
        continue;
      }
    }
    // The deadline was for the dial and would otherwise fail later writes.
    pfd.SetWriteDeadline(kNoDeadline);
    // The constructor read both names before the connect, when there was no peer yet.
    c->local_ = LocalOf(fd);
    c->remote_ = RemoteOf(fd);
    (void)c->SetNoDelay(true);
    return c;
  }
  return dialErr(last);
}

namespace {
// Every address of both families: the empty host and the IPv6 wildcard.
bool AnyHost(std::string_view host) {
  auto ip = IP::Parse(host);
  return host.empty() || (ip && ip->Is6() && ip->IsUnspecified());
}

// Without IPv6 in the kernel (or with it switched off) the wildcard socket cannot be made or
// bound: the IPv4 wildcard serves what can be served.
bool NoIPv6(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT; }

// A socket of `a`'s family bound to it; the dual-stack switch set when `dual`. -errno on failure,
// with `step` naming the call that failed.
int BindTo(const SockAddr& a, int type, bool dual, const char*& step) {
  step = "socket";
  int fd = ::socket(a.Family(), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1, zero = 0;
  // Lets a restarted server bind while old connections linger in TIME_WAIT. UDP goes without,
  // since there the option can let several sockets share a port.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Said outright because the system default may be IPv6 only, and before the bind because it
  // cannot change afterwards.
  if (dual) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  step = "bind";
  if (::bind(fd, a.Raw(), a.Len()) != 0) {
    // Kept aside because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}
}  // namespace

Result<int> BindListening(std::string_view network, std::string_view address, int type) {
  auto listenErr = [&](const Error& cause) {
    return Fail(Error::Wrap(cause, fmt::format("listen {} {}", network, address)));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return listenErr(hp.error());
  const bool any = AnyHost(hp->host);
  SockAddr a;
  if (any) {
    auto p = SockAddr::Parse(fmt::format("[::]:{}", hp->port));
    if (!p) return listenErr(p.error());
    a = *p;
  } else {
    auto r = Resolve(network, address);
    if (!r) return listenErr(r.error());
    // Resolve fails rather than return an empty list, so there is a first element.
    a = r->front();
  }
  const char* step = nullptr;
  int fd = BindTo(a, type, any, step);
  if (fd < 0 && any && NoIPv6(-fd)) {
    // The port text already parsed above, so this result holds a value.
    a = *SockAddr::Parse(fmt::format("0.0.0.0:{}", hp->port));
    fd = BindTo(a, type, false, step);
  }
  if (fd < 0) return listenErr(Error::Wrap(FromErrno(-fd), step));
  if (type == SOCK_STREAM && ::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return listenErr(Error::Wrap(FromErrno(e), "listen"));
  }
  return fd;
}

Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view address) {
  auto fd = BindListening("tcp", address, SOCK_STREAM);
  if (!fd) return Fail(fd.error());
  return std::make_shared<TCPListener>(*fd);
}

Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view address) {
  auto fd = BindListening("udp", address, SOCK_DGRAM);
  if (!fd) return Fail(fd.error());
  return std::make_shared<UDPConn>(*fd);
}

Result<std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Error::Wrap(FromErrno(errno), "socketpair"));
  // Each end owns one descriptor. Both have empty address texts, so their errors name just the
  // operation and "unix".
  return std::make_pair(std::make_shared<SocketConn>(sv[0], "unix"), std::make_shared<SocketConn>(sv[1], "unix"));
}

// Reads until buf is full, across as many reads as that takes; an empty buf succeeds without
// reading.
Status ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      // Ending after 3 of 8 bytes is a cut-off message, while ending before the first byte passes
      // on as a plain ErrEOF, so callers can tell a finished stream from a broken one.
      if (n.error().Is(ErrEOF) && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

}  // namespace base
