#include "p2p-vendral/transport/mux/mux.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vendral::transport::mux {

using base::Error;
using base::Result;
using base::Status;
using base::TimePoint;
using Clock = base::SteadyClock;
using std::chrono::nanoseconds;

const Error ErrInvalidVersion("invalid protocol version");
const Error ErrInvalidMsgType("invalid msg type");
const Error ErrSessionShutdown("session shutdown");
const Error ErrStreamsExhausted("streams exhausted");
const Error ErrDuplicateStream("duplicate stream initiated");
const Error ErrInvalidStreamID("invalid stream id parity");
const Error ErrRecvWindowExceeded("recv window exceeded");
const Error ErrStreamClosed("stream closed");
const Error ErrStreamReset("stream reset");
const Error ErrRemoteGoAway("remote end is not accepting connections");
const Error ErrConnectionWriteTimeout("connection write timeout");
const Error ErrKeepAliveTimeout("keepalive timeout");

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool Passed(TimePoint deadline) { return deadline != base::kNoDeadline && Clock::now() >= deadline; }

// Waits on `cv` until `pred` holds or `deadline` passes (kNoDeadline: no bound).
template <class Lock, class Pred>
bool WaitUntil(std::condition_variable& cv, Lock& lk, TimePoint deadline, Pred pred) {
  if (deadline == base::kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, deadline, pred);
}

// A queued frame: a small control frame inline, or a pooled buffer holding header and payload.
struct Frame {
  std::array<uint8_t, kHeaderSize> small{};
  bytepool::Buffer big;
  bool is_big = false;
  bool go_away = false;  // the writer reports when it is on the wire
  std::span<const uint8_t> Bytes() const { return is_big ? big.span() : std::span<const uint8_t>(small); }
};

Frame Control(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  Frame f;
  Header{kProtoVersion, static_cast<uint8_t>(t), flags, id, length}.Encode(f.small.data());
  return f;
}

// A fixed ring that never allocates after construction.
template <class T>
class Ring {
 public:
  explicit Ring(size_t cap) : slots_(cap) {}
  bool Full() const { return count_ == slots_.size(); }
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  void Push(T v) {
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    ++count_;
  }
  T Pop() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
};

// Received payload as a queue of pooled chunks; grows by doubling and never shrinks, so a
// stream in steady state does not allocate per frame.
class ChunkQueue {
 public:
  struct Chunk {
    bytepool::Buffer buf;
    size_t off = 0;
  };
  bool Empty() const { return count_ == 0; }
  void Push(bytepool::Buffer b) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = Chunk{std::move(b), 0};
    ++count_;
  }
  Chunk& Front() { return slots_[head_]; }
  bytepool::Buffer PopFront() {
    bytepool::Buffer b = std::move(slots_[head_].buf);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return b;
  }

 private:
  void Grow() {
    std::vector<Chunk> n(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) n[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(n);
    head_ = 0;
  }
  std::vector<Chunk> slots_;
  size_t head_ = 0, count_ = 0;
};

// Buffered reading of the connection: headers through a small buffer, large payloads
// straight into their destination.
class BufReader {
 public:
  BufReader(base::Conn& c, bytepool::Buffer buf) : c_(c), buf_(std::move(buf)) {}
  bytepool::Buffer Release() { return std::move(buf_); }

  // `at_boundary`: a clean end before the first byte is ErrEOF, later ErrUnexpectedEOF.
  Status ReadFull(uint8_t* dst, size_t n, bool at_boundary) {
    size_t got = 0;
    while (got < n) {
      if (r_ < w_) {
        size_t k = std::min(n - got, w_ - r_);
        std::memcpy(dst + got, buf_.data() + r_, k);
        r_ += k;
        got += k;
        continue;
      }
      const bool direct = n - got >= buf_.size();
      auto res = direct ? c_.Read({dst + got, n - got}) : c_.Read(buf_.span());
      if (!res) {
        if (res.error().Is(base::ErrEOF) && (got > 0 || !at_boundary)) return base::Fail(base::ErrUnexpectedEOF);
        return base::Fail(res.error());
      }
      if (direct) {
        got += *res;
      } else {
        r_ = 0;
        w_ = *res;
      }
    }
    return {};
  }

  Status Discard(size_t n) {
    uint8_t scratch[512];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      if (auto s = ReadFull(scratch, k, false); !s) return s;
      n -= k;
    }
    return {};
  }

 private:
  base::Conn& c_;
  bytepool::Buffer buf_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace

void Header::Encode(uint8_t* out) const {
  out[0] = version;
  out[1] = type;
  Put16(out + 2, flags);
  Put32(out + 4, stream_id);
  Put32(out + 8, length);
}

Header Header::Decode(const uint8_t* in) {
  return Header{in[0], in[1], Get16(in + 2), Get32(in + 4), Get32(in + 8)};
}

Config DefaultConfig() { return Config{}; }

Status VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return base::Fail("backlog must be positive");
  if (c.PingBacklog <= 0) return base::Fail("ping backlog must be positive");
  if (c.EnableKeepAlive && c.KeepAliveInterval <= nanoseconds::zero())
    return base::Fail("keep-alive interval must be positive");
  if (c.MeasureRTTInterval <= nanoseconds::zero()) return base::Fail("measure-rtt interval must be positive");
  if (c.ConnectionWriteTimeout < nanoseconds::zero()) return base::Fail("connection write timeout must not be negative");
  if (c.MaxIncomingStreams <= 0) return base::Fail("max incoming streams must be positive");
  if (c.InitialStreamWindowSize < 256 * 1024) return base::Fail("InitialStreamWindowSize must be at least 256k");
  if (c.MaxStreamWindowSize < c.InitialStreamWindowSize)
    return base::Fail("MaxStreamWindowSize must be larger than the InitialStreamWindowSize");
  if (c.MaxMessageSize < 1024) return base::Fail("MaxMessageSize must be greater than a kilobyte");
  if (c.ReadBufSize < kHeaderSize) return base::Fail("ReadBufSize must hold a frame header");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Core: the shared state of one session, kept alive by its streams and tasks.

namespace detail {

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(base::ConnPtr conn, Config cfg, bool client)
      : conn_(std::move(conn)),
        cfg_(std::move(cfg)),
        client_(client),
        pool_(cfg_.Pool ? *cfg_.Pool : bytepool::Pool::Default()),
        next_id_(client ? 1 : 2),
        data_q_(64),
        ping_answers_(static_cast<size_t>(cfg_.PingBacklog)) {
    last_recv_ns_.store(Clock::now().time_since_epoch().count());
  }

  // Tasks.
  void ReadLoop();
  void WriteLoop();
  void MeasureRTTLoop();
  void KeepAliveLoop();

  // Ends the session with `err` (the first reason wins).
  void Exit(const Error& err);
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }
  // What operations fail with once the session ended; the cause is in Reason().
  Error ShutdownErr() const { return ErrSessionShutdown; }
  std::optional<Error> Reason() const {
    std::lock_guard lk(exit_mu_);
    return exit_err_;
  }
  bool WaitShutdown(nanoseconds d) const {
    std::unique_lock lk(exit_mu_);
    return exit_cv_.wait_for(lk, d, [&] { return IsShutdown(); });
  }

  Result<StreamPtr> Open(const base::Context& ctx);
  Result<StreamPtr> Accept(const base::Context& ctx);
  Result<nanoseconds> Ping();
  Status GoAway();

  // Queues a frame in order with the stream frames; waits for room until `deadline`.
  Status Enqueue(Frame f, TimePoint deadline);
  // Frames that jump the queue and never wait (refusals, go-away).
  void EnqueueUrgent(Frame f);
  void Forget(uint32_t id);
  void ReleaseSlot();
  void Log(std::string_view level, std::string_view text) {
    if (cfg_.LogOutput) cfg_.LogOutput(fmt::format("[{}] {}\n", level, text));
  }

  base::ConnPtr conn_;
  const Config cfg_;
  const bool client_;
  bytepool::Pool& pool_;
  std::atomic<int64_t> rtt_ns_{0};

  // Session counts for the public accessors.
  size_t NumStreams() {
    std::lock_guard lk(streams_mu_);
    return streams_.size();
  }

  // Notifies queue waiters (a write deadline moved).
  void WakeSenders() {
    { std::lock_guard lk(send_mu_); }
    space_cv_.notify_all();
  }

 private:
  void HandleStreamMessage(BufReader& br, const Header& h);
  void HandlePing(const Header& h);
  // A SYN for an unknown id; false when the session ended.
  bool IncomingStream(uint32_t id);
  void ProtocolViolation(const Error& err);
  TimePoint PingDeadline() const {
    return cfg_.ConnectionWriteTimeout > nanoseconds::zero() ? Clock::now() + cfg_.ConnectionWriteTimeout
                                                             : base::kNoDeadline;
  }

  // Shutdown.
  std::atomic<bool> shutdown_{false};
  mutable std::mutex exit_mu_;
  mutable std::condition_variable exit_cv_;
  std::optional<Error> exit_err_;

  // Streams.
  std::mutex streams_mu_;
  std::condition_variable open_cv_, accept_cv_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> backlog_;
  uint32_t next_id_;
  int inflight_ = 0;   // own opens awaiting ACK
  int incoming_ = 0;   // peer-opened streams in the table
  bool local_go_away_ = false;
  std::atomic<bool> remote_go_away_{false};

  // Send queues.
  std::mutex send_mu_;
  std::condition_variable send_cv_, space_cv_;
  Ring<Frame> data_q_;
  Ring<uint32_t> ping_answers_;
  std::optional<uint32_t> ping_request_;
  std::deque<Frame> urgent_;
  bool go_away_written_ = false;

  // Ping.
  std::mutex ping_mu_;
  std::condition_variable ping_cv_;
  bool ping_active_ = false;
  bool ping_answered_ = false;
  uint32_t ping_id_ = 0;
  uint32_t next_ping_id_ = 0;
  TimePoint ping_answer_at_{};
  uint64_t ping_gen_ = 0;
  std::optional<Result<nanoseconds>> ping_last_;

  // Keep-alive.
  std::atomic<int64_t> last_recv_ns_{0};
  std::mutex ka_mu_;
  std::condition_variable ka_cv_;

  friend class vendral::transport::mux::Stream;
  friend class vendral::transport::mux::Session;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Stream

struct Stream::Impl {
  enum class State { kSynSent, kSynReceived, kEstablished };
  std::mutex mu;
  std::condition_variable read_cv, write_cv;
  State state;
  bool local_closed = false;  // Close called here: both directions done on this side
  bool remote_fin = false;
  bool reset = false;
  bool session_down = false;
  std::atomic<bool> slot_held{false};

  ChunkQueue recv;
  size_t buffered = 0;
  uint32_t recv_window;    // credit the peer has left
  uint32_t target_window;  // W
  TimePoint last_update;

  uint32_t send_window;
  TimePoint read_deadline = base::kNoDeadline;
  TimePoint write_deadline = base::kNoDeadline;

  void Notify() {
    read_cv.notify_all();
    write_cv.notify_all();
  }
};

Stream::Stream(std::shared_ptr<detail::Core> core, uint32_t id, bool outbound)
    : core_(std::move(core)), id_(id), impl_(std::make_unique<Impl>()) {
  impl_->state = outbound ? Impl::State::kSynSent : Impl::State::kSynReceived;
  impl_->recv_window = core_->cfg_.InitialStreamWindowSize;
  impl_->target_window = core_->cfg_.InitialStreamWindowSize;
  impl_->send_window = core_->cfg_.InitialStreamWindowSize;
  impl_->last_update = Clock::now();
}

Stream::~Stream() {
  while (!impl_->recv.Empty()) core_->pool_.Put(impl_->recv.PopFront());
}

std::string Stream::LocalAddr() const { return core_->conn_->LocalAddr(); }
std::string Stream::RemoteAddr() const { return core_->conn_->RemoteAddr(); }
std::string Stream::Network() const { return core_->conn_->Network(); }

Status Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(impl_->mu);
  impl_->read_deadline = t;
  impl_->read_cv.notify_all();
  return {};
}

Status Stream::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->write_deadline = t;
    impl_->write_cv.notify_all();
  }
  core_->WakeSenders();
  return {};
}

Result<size_t> Stream::Read(std::span<uint8_t> out) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.local_closed) return base::Fail(ErrStreamClosed);
    if (s.reset) return base::Fail(ErrStreamReset);
    if (s.buffered > 0) break;
    if (s.remote_fin) return base::Fail(base::ErrEOF);
    if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
    if (Passed(s.read_deadline)) return base::Fail(base::ErrTimeout);
    if (out.empty()) return size_t{0};
    const TimePoint dl = s.read_deadline;
    if (dl == base::kNoDeadline) {
      s.read_cv.wait(lk);
    } else {
      s.read_cv.wait_until(lk, dl);
    }
  }
  size_t n = 0;
  while (n < out.size() && !s.recv.Empty()) {
    auto& c = s.recv.Front();
    size_t k = std::min(out.size() - n, c.buf.size() - c.off);
    std::memcpy(out.data() + n, c.buf.data() + c.off, k);
    c.off += k;
    n += k;
    if (c.off == c.buf.size()) core_->pool_.Put(s.recv.PopFront());
  }
  s.buffered -= n;

  // Give credit back once at least half the window was consumed.
  const uint64_t consumed = uint64_t{s.target_window} - s.recv_window - s.buffered;
  if (consumed < s.target_window / 2) return n;
  const TimePoint now = Clock::now();
  const int64_t rtt = core_->rtt_ns_.load(std::memory_order_relaxed);
  if (rtt > 0 && now - s.last_update < 4 * nanoseconds(rtt))
    s.target_window =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.target_window} * 2, core_->cfg_.MaxStreamWindowSize));
  const uint32_t delta = static_cast<uint32_t>(uint64_t{s.target_window} - s.recv_window - s.buffered);
  s.recv_window += delta;
  s.last_update = now;
  const bool closed = s.local_closed || s.reset;
  lk.unlock();
  if (!closed && delta > 0) {
    // A failure here means the session is ending; the reader sees that on its next call.
    (void)core_->Enqueue(Control(FrameType::kWindowUpdate, 0, id_, delta), base::kNoDeadline);
  }
  return n;
}

Result<size_t> Stream::Write(std::span<const uint8_t> in) {
  Impl& s = *impl_;
  const size_t max_payload = core_->cfg_.MaxMessageSize - kHeaderSize;
  size_t total = 0;
  while (total < in.size() || in.empty()) {
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.reset) return base::Fail(ErrStreamReset);
      if (s.local_closed) return base::Fail(ErrStreamClosed);
      if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
      if (Passed(s.write_deadline)) return base::Fail(base::ErrTimeout);
      if (in.empty()) return size_t{0};
      if (s.send_window > 0) break;
      const TimePoint dl = s.write_deadline;
      if (dl == base::kNoDeadline) {
        s.write_cv.wait(lk);
      } else {
        s.write_cv.wait_until(lk, dl);
      }
    }
    const size_t n = std::min({size_t{s.send_window}, max_payload, in.size() - total});
    s.send_window -= static_cast<uint32_t>(n);
    const TimePoint dl = s.write_deadline;
    lk.unlock();

    Frame f;
    f.is_big = true;
    f.big = core_->pool_.Get(kHeaderSize + n);
    Header{kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, id_, static_cast<uint32_t>(n)}.Encode(
        f.big.data());
    std::memcpy(f.big.data() + kHeaderSize, in.data() + total, n);
    if (auto st = core_->Enqueue(std::move(f), dl); !st) {
      std::lock_guard g(s.mu);
      s.send_window += static_cast<uint32_t>(n);  // the credit was not used
      return base::Fail(st.error());
    }
    total += n;
  }
  return total;
}

Status Stream::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.local_closed || s.reset) return {};
    s.local_closed = true;
    s.Notify();
  }
  Status st;
  if (!core_->IsShutdown()) {
    const auto t = core_->cfg_.ConnectionWriteTimeout;
    st = core_->Enqueue(Control(FrameType::kWindowUpdate, kFlagFIN, id_, 0),
                        t > nanoseconds::zero() ? Clock::now() + t : base::kNoDeadline);
  }
  core_->Forget(id_);
  if (!st && st.error().Is(ErrSessionShutdown)) return {};
  return st;
}

Status Stream::Reset() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.reset || s.local_closed) return {};
    s.reset = true;
    s.Notify();
  }
  if (!core_->IsShutdown()) core_->EnqueueUrgent(Control(FrameType::kWindowUpdate, kFlagRST, id_, 0));
  core_->Forget(id_);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Core implementation

namespace detail {

void Core::Exit(const Error& err) {
  {
    std::lock_guard lk(exit_mu_);
    if (shutdown_.load()) return;
    exit_err_ = err;
    shutdown_.store(true, std::memory_order_release);
  }
  exit_cv_.notify_all();
  (void)conn_->Close();

  std::unordered_map<uint32_t, StreamPtr> streams;
  std::deque<StreamPtr> backlog;
  {
    std::lock_guard lk(streams_mu_);
    streams.swap(streams_);
    backlog.swap(backlog_);
    inflight_ = 0;
    incoming_ = 0;
  }
  open_cv_.notify_all();
  accept_cv_.notify_all();
  for (auto& [id, st] : streams) {
    std::lock_guard lk(st->impl_->mu);
    st->impl_->session_down = true;
    st->impl_->Notify();
  }
  for (auto& st : backlog) {
    std::lock_guard lk(st->impl_->mu);
    st->impl_->session_down = true;
  }
  { std::lock_guard lk(send_mu_); }
  send_cv_.notify_all();
  space_cv_.notify_all();
  { std::lock_guard lk(ping_mu_); }
  ping_cv_.notify_all();
  { std::lock_guard lk(ka_mu_); }
  ka_cv_.notify_all();
}

Status Core::Enqueue(Frame f, TimePoint deadline) {
  std::unique_lock lk(send_mu_);
  const bool ok = WaitUntil(space_cv_, lk, deadline, [&] { return IsShutdown() || !data_q_.Full(); });
  if (IsShutdown()) {
    lk.unlock();
    if (f.is_big) pool_.Put(std::move(f.big));
    return base::Fail(ShutdownErr());
  }
  if (!ok) {
    lk.unlock();
    if (f.is_big) pool_.Put(std::move(f.big));
    return base::Fail(base::ErrTimeout);
  }
  data_q_.Push(std::move(f));
  lk.unlock();
  send_cv_.notify_one();
  return {};
}

void Core::EnqueueUrgent(Frame f) {
  {
    std::lock_guard lk(send_mu_);
    if (IsShutdown()) return;
    // Refusals are bounded by the peer's own open limit; a peer that floods them is not
    // worth answering any further.
    if (urgent_.size() >= 4096 && !f.go_away) return;
    urgent_.push_back(std::move(f));
  }
  send_cv_.notify_one();
}

void Core::Forget(uint32_t id) {
  StreamPtr s;
  {
    std::lock_guard lk(streams_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
    if (((id & 1) == 1) != client_) --incoming_;
  }
  if (s->impl_->slot_held.exchange(false)) ReleaseSlot();
}

void Core::ReleaseSlot() {
  {
    std::lock_guard lk(streams_mu_);
    if (inflight_ > 0) --inflight_;
  }
  open_cv_.notify_one();
}

Result<StreamPtr> Core::Open(const base::Context& ctx) {
  if (IsShutdown()) return base::Fail(ShutdownErr());
  if (remote_go_away_.load()) return base::Fail(ErrRemoteGoAway);
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(streams_mu_); }
    open_cv_.notify_all();
  });
  StreamPtr s;
  {
    std::unique_lock lk(streams_mu_);
    open_cv_.wait(lk, [&] { return IsShutdown() || ctx.Done() || inflight_ < cfg_.AcceptBacklog; });
    if (IsShutdown()) return base::Fail(ShutdownErr());
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (next_id_ >= kMaxStreamID) return base::Fail(ErrStreamsExhausted);
    const uint32_t id = next_id_;
    next_id_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id, true);
    s->impl_->slot_held.store(true);
    streams_.emplace(id, s);
    ++inflight_;
  }
  if (auto st = Enqueue(Control(FrameType::kWindowUpdate, kFlagSYN, s->id_, 0), base::kNoDeadline); !st) {
    Forget(s->id_);
    return base::Fail(st.error());
  }
  return s;
}

Result<StreamPtr> Core::Accept(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(streams_mu_); }
    accept_cv_.notify_all();
  });
  StreamPtr s;
  {
    std::unique_lock lk(streams_mu_);
    accept_cv_.wait(lk, [&] { return IsShutdown() || ctx.Done() || !backlog_.empty(); });
    if (IsShutdown()) return base::Fail(ShutdownErr());
    if (backlog_.empty()) return base::Fail(*ctx.Err());
    s = std::move(backlog_.front());
    backlog_.pop_front();
  }
  {
    std::lock_guard lk(s->impl_->mu);
    s->impl_->state = Stream::Impl::State::kEstablished;
  }
  if (auto st = Enqueue(Control(FrameType::kWindowUpdate, kFlagACK, s->id_, 0), base::kNoDeadline); !st)
    return base::Fail(st.error());
  return s;
}

Status Core::GoAway() {
  {
    std::lock_guard lk(streams_mu_);
    local_go_away_ = true;
  }
  return Enqueue(Control(FrameType::kGoAway, 0, 0, kGoAwayNormal), PingDeadline());
}

Result<nanoseconds> Core::Ping() {
  std::unique_lock lk(ping_mu_);
  if (ping_active_) {
    // One ping at a time: later callers share its result.
    const uint64_t gen = ping_gen_;
    ping_cv_.wait(lk, [&] { return ping_gen_ != gen || IsShutdown(); });
    if (ping_gen_ != gen) return *ping_last_;
    return base::Fail(ShutdownErr());
  }
  ping_active_ = true;
  ping_answered_ = false;
  const uint32_t id = next_ping_id_++;
  ping_id_ = id;
  lk.unlock();

  auto finish = [&](Result<nanoseconds> r) {
    std::lock_guard g(ping_mu_);
    ping_active_ = false;
    ping_last_ = r;
    ++ping_gen_;
    ping_cv_.notify_all();
    return r;
  };

  TimePoint start;
  {
    std::unique_lock sl(send_mu_);
    const bool ok = WaitUntil(space_cv_, sl, PingDeadline(), [&] { return IsShutdown() || !ping_request_; });
    if (IsShutdown()) {
      sl.unlock();
      return finish(base::Fail(ShutdownErr()));
    }
    if (!ok) {
      sl.unlock();
      return finish(base::Fail(ErrConnectionWriteTimeout));
    }
    // Stamped before the writer can see the request, so a quick answer never precedes it.
    start = Clock::now();
    ping_request_ = id;
  }
  send_cv_.notify_one();
  const TimePoint deadline = PingDeadline();

  lk.lock();
  const bool answered = WaitUntil(ping_cv_, lk, deadline, [&] { return ping_answered_ || IsShutdown(); });
  const bool got = answered && ping_answered_;
  const TimePoint at = ping_answer_at_;
  lk.unlock();
  if (got) return finish(std::chrono::duration_cast<nanoseconds>(at - start));
  if (IsShutdown()) return finish(base::Fail(ShutdownErr()));
  return finish(base::Fail(Error::WithCause("ping timeout", base::ErrTimeout)));
}

void Core::ProtocolViolation(const Error& err) {
  Log("ERR", fmt::format("protocol violation: {}", err));
  Frame f = Control(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
  f.go_away = true;
  EnqueueUrgent(std::move(f));
  {
    // Give the writer a bounded moment to put the go-away on the wire before the end.
    std::unique_lock lk(send_mu_);
    const auto t = cfg_.ConnectionWriteTimeout > nanoseconds::zero()
                       ? std::min<nanoseconds>(cfg_.ConnectionWriteTimeout, std::chrono::seconds(5))
                       : nanoseconds(std::chrono::seconds(5));
    space_cv_.wait_for(lk, t, [&] { return go_away_written_ || IsShutdown(); });
  }
  Exit(err);
}

bool Core::IncomingStream(uint32_t id) {
  // Client numbers odd, server even; the peer must use the other parity.
  const bool peer_is_client = !client_;
  if (((id & 1) == 1) != peer_is_client) {
    Log("ERR", fmt::format("stream id {} has the wrong parity", id));
    Exit(ErrInvalidStreamID);
    return false;
  }
  bool refuse = false;
  {
    std::lock_guard lk(streams_mu_);
    if (local_go_away_) {
      refuse = true;
    } else if (streams_.contains(id)) {
      // handled below, outside the lock
    } else if (incoming_ >= cfg_.MaxIncomingStreams ||
               backlog_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) {
      Log("WARN", fmt::format("refusing stream {}: too many streams or backlog full", id));
      refuse = true;
    } else {
      auto s = std::make_shared<Stream>(shared_from_this(), id, false);
      streams_.emplace(id, s);
      ++incoming_;
      backlog_.push_back(std::move(s));
      accept_cv_.notify_one();
      return true;
    }
  }
  if (refuse) {
    EnqueueUrgent(Control(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return true;
  }
  ProtocolViolation(ErrDuplicateStream);
  return false;
}

void Core::HandleStreamMessage(BufReader& br, const Header& h) {
  const bool is_data = h.type == static_cast<uint8_t>(FrameType::kData);
  if ((h.flags & kFlagSYN) != 0 && !IncomingStream(h.stream_id)) return;
  StreamPtr s;
  {
    std::lock_guard lk(streams_mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
  }
  if (!s) {
    if (is_data && h.length > 0) {
      if (auto st = br.Discard(h.length); !st) Exit(base::Wrap(st.error(), "failed to discard data"));
    }
    return;
  }
  Stream::Impl& si = *s->impl_;
  const bool rst = (h.flags & kFlagRST) != 0;
  if (is_data && h.length > 0) {
    uint32_t credit;
    {
      // Only this task takes credit away, so a check now still holds after the read.
      std::lock_guard lk(si.mu);
      credit = si.recv_window;
    }
    if (h.length > credit) {
      Log("ERR", fmt::format("stream {}: {} bytes exceed the receive window of {}", h.stream_id, h.length, credit));
      ProtocolViolation(ErrRecvWindowExceeded);
      return;
    }
    // Read the payload in pooled chunks outside the stream lock, so readers are not held up.
    constexpr size_t kChunk = 64 * 1024;
    size_t left = h.length;
    std::array<bytepool::Buffer, 4> local;  // one frame of at most 256 KiB without allocating
    size_t nlocal = 0;
    std::vector<bytepool::Buffer> extra;
    while (left > 0) {
      bytepool::Buffer b = pool_.Get(std::min(left, kChunk));
      if (auto st = br.ReadFull(b.data(), b.size(), false); !st) {
        pool_.Put(std::move(b));
        for (size_t i = 0; i < nlocal; ++i) pool_.Put(std::move(local[i]));
        Exit(base::Wrap(st.error(), "failed to read stream data"));
        return;
      }
      left -= b.size();
      if (nlocal < local.size()) {
        local[nlocal++] = std::move(b);
      } else {
        extra.push_back(std::move(b));
      }
    }
    bool dropped;
    {
      std::lock_guard lk(si.mu);
      si.recv_window -= h.length;
      dropped = si.local_closed || si.reset;
      if (!dropped) {
        for (size_t i = 0; i < nlocal; ++i) si.recv.Push(std::move(local[i]));
        for (auto& b : extra) si.recv.Push(std::move(b));
        si.buffered += h.length;
      }
    }
    if (dropped) {
      for (size_t i = 0; i < nlocal; ++i) pool_.Put(std::move(local[i]));
      for (auto& b : extra) pool_.Put(std::move(b));
    } else {
      // Woken after the lock is released, so the reader does not wake only to wait for it.
      si.read_cv.notify_all();
    }
  }

  bool forget = false, release = false, wake_read = false, wake_write = false;
  {
    std::lock_guard lk(si.mu);
    if ((h.flags & kFlagACK) != 0 && si.state == Stream::Impl::State::kSynSent) {
      si.state = Stream::Impl::State::kEstablished;
      release = true;
    }
    if ((h.flags & kFlagFIN) != 0) {
      si.remote_fin = true;
      wake_read = true;
    }
    if (rst) {
      si.reset = true;
      forget = wake_read = wake_write = true;
    } else if (!is_data && h.length > 0) {
      const uint64_t w = uint64_t{si.send_window} + h.length;
      si.send_window = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
      wake_write = true;
    }
  }
  if (wake_read) si.read_cv.notify_all();
  if (wake_write) si.write_cv.notify_all();
  if (release && si.slot_held.exchange(false)) ReleaseSlot();
  if (forget) Forget(h.stream_id);
}

void Core::HandlePing(const Header& h) {
  if ((h.flags & kFlagSYN) != 0) {
    {
      std::lock_guard lk(send_mu_);
      if (ping_answers_.Full()) {
        Log("WARN", "dropping a ping answer: backlog full");
        return;
      }
      ping_answers_.Push(h.length);
    }
    send_cv_.notify_one();
    return;
  }
  if ((h.flags & kFlagACK) != 0) {
    std::lock_guard lk(ping_mu_);
    if (ping_active_ && !ping_answered_ && h.length == ping_id_) {
      ping_answered_ = true;
      ping_answer_at_ = Clock::now();
      ping_cv_.notify_all();
    }
  }
}

void Core::ReadLoop() {
  BufReader br(*conn_, pool_.Get(cfg_.ReadBufSize));
  uint8_t hdr[kHeaderSize];
  while (!IsShutdown()) {
    if (auto st = br.ReadFull(hdr, kHeaderSize, true); !st) {
      if (!IsShutdown() && !st.error().Is(base::ErrEOF))
        Log("ERR", fmt::format("failed to read header: {}", st.error()));
      Exit(st.error());
      break;
    }
    last_recv_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const Header h = Header::Decode(hdr);
    if (h.version != kProtoVersion) {
      Log("ERR", fmt::format("invalid protocol version: {}", h.version));
      Exit(ErrInvalidVersion);
      break;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        HandleStreamMessage(br, h);
        break;
      case FrameType::kPing:
        HandlePing(h);
        break;
      case FrameType::kGoAway:
        remote_go_away_.store(true);
        Log(h.length == kGoAwayNormal ? "DEBUG" : "ERR", fmt::format("received go-away, code {}", h.length));
        Exit(h.length == kGoAwayNormal ? ErrRemoteGoAway
                                       : Error::WithCause(fmt::format("{} (code {})", ErrRemoteGoAway, h.length),
                                                          ErrRemoteGoAway));
        break;
      default:
        Log("ERR", fmt::format("invalid message type: {}", h.type));
        Exit(ErrInvalidMsgType);
        break;
    }
  }
  pool_.Put(br.Release());
}

void Core::WriteLoop() {
  const nanoseconds t = cfg_.ConnectionWriteTimeout;
  TimePoint last_deadline{};
  auto write = [&](std::span<const uint8_t> b) -> bool {
    if (t > nanoseconds::zero()) {
      const TimePoint now = Clock::now();
      if (now + t / 2 > last_deadline) {
        last_deadline = now + t;
        (void)conn_->SetWriteDeadline(last_deadline);
      }
    }
    if (auto r = conn_->Write(b); !r) {
      if (!IsShutdown()) {
        const Error err = r.error().Is(base::ErrTimeout) ? ErrConnectionWriteTimeout : r.error();
        Log("ERR", fmt::format("failed to write frame: {}", err));
        Exit(err);
      }
      return false;
    }
    return true;
  };

  // Small frames are gathered into one write; large ones go out as they are.
  constexpr size_t kDirect = 16 * 1024;
  bytepool::Buffer stage = pool_.Get(64 * 1024);
  size_t staged = 0;
  auto flush = [&]() -> bool {
    if (staged == 0) return true;
    const bool ok = write({stage.data(), staged});
    staged = 0;
    return ok;
  };
  auto add = [&](std::span<const uint8_t> b) -> bool {
    if (b.size() >= kDirect) return flush() && write(b);
    if (staged + b.size() > stage.size() && !flush()) return false;
    std::memcpy(stage.data() + staged, b.data(), b.size());
    staged += b.size();
    return true;
  };

  std::array<Frame, 64> batch;
  bool alive = true;
  while (alive) {
    size_t nbatch = 0;
    bool wrote_go_away = false;
    {
      std::unique_lock lk(send_mu_);
      send_cv_.wait(lk, [&] {
        return IsShutdown() || !urgent_.empty() || !ping_answers_.Empty() || ping_request_ || !data_q_.Empty();
      });
      if (IsShutdown()) break;
      // Pings and their answers go first, then refusals and go-away, then stream frames in order.
      while (!ping_answers_.Empty()) {
        const uint32_t id = ping_answers_.Pop();
        uint8_t h[kHeaderSize];
        Header{kProtoVersion, static_cast<uint8_t>(FrameType::kPing), kFlagACK, 0, id}.Encode(h);
        if (staged + kHeaderSize <= stage.size()) {
          std::memcpy(stage.data() + staged, h, kHeaderSize);
          staged += kHeaderSize;
        }
      }
      if (ping_request_) {
        Header{kProtoVersion, static_cast<uint8_t>(FrameType::kPing), kFlagSYN, 0, *ping_request_}.Encode(
            stage.data() + staged);
        staged += kHeaderSize;
        ping_request_.reset();
      }
      while (!urgent_.empty() && staged + kHeaderSize <= stage.size()) {
        Frame f = std::move(urgent_.front());
        urgent_.pop_front();
        std::memcpy(stage.data() + staged, f.small.data(), kHeaderSize);
        staged += kHeaderSize;
        wrote_go_away |= f.go_away;
      }
      while (!data_q_.Empty() && nbatch < batch.size()) batch[nbatch++] = data_q_.Pop();
    }
    space_cv_.notify_all();
    for (size_t i = 0; i < nbatch && alive; ++i) alive = add(batch[i].Bytes());
    if (alive) alive = flush();
    for (size_t i = 0; i < nbatch; ++i)
      if (batch[i].is_big) pool_.Put(std::move(batch[i].big));
    if (wrote_go_away) {
      {
        std::lock_guard lk(send_mu_);
        go_away_written_ = true;
      }
      space_cv_.notify_all();
    }
  }
  // Drop what is still queued.
  std::lock_guard lk(send_mu_);
  while (!data_q_.Empty()) {
    Frame f = data_q_.Pop();
    if (f.is_big) pool_.Put(std::move(f.big));
  }
  pool_.Put(std::move(stage));
}

void Core::MeasureRTTLoop() {
  for (;;) {
    if (IsShutdown()) return;
    if (auto r = Ping(); r) {
      const int64_t sample = r->count();
      const int64_t old = rtt_ns_.load();
      rtt_ns_.store(old == 0 ? sample : old / 2 + sample / 2);
    }
    std::unique_lock lk(ka_mu_);
    if (ka_cv_.wait_for(lk, cfg_.MeasureRTTInterval, [&] { return IsShutdown(); })) return;
  }
}

void Core::KeepAliveLoop() {
  TimePoint base = Clock::now();
  for (;;) {
    auto due = [&] {
      const TimePoint recv{Clock::duration(last_recv_ns_.load(std::memory_order_relaxed))};
      return std::max(recv, base) + cfg_.KeepAliveInterval;
    };
    {
      std::unique_lock lk(ka_mu_);
      // Every frame header received pushes the timer back; re-check the due time on waking.
      for (;;) {
        if (IsShutdown()) return;
        const TimePoint d = due();
        if (Clock::now() >= d) break;
        ka_cv_.wait_until(lk, d);
      }
    }
    if (auto r = Ping(); !r) {
      if (IsShutdown()) return;
      Log("ERR", fmt::format("keepalive failed: {}", r.error()));
      Exit(ErrKeepAliveTimeout);
      return;
    }
    base = Clock::now();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Session

Result<std::shared_ptr<Session>> Session::Client(base::ConnPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<std::shared_ptr<Session>> Session::Server(base::ConnPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

Result<std::shared_ptr<Session>> Session::Start(base::ConnPtr conn, Config cfg, bool client) {
  if (!conn) return base::Fail("no connection");
  if (auto st = VerifyConfig(cfg); !st) return base::Fail(st.error());
  std::shared_ptr<Session> s(new Session());
  s->core_ = std::make_shared<detail::Core>(std::move(conn), std::move(cfg), client);
  auto core = s->core_;
  s->tasks_.Go([core] { core->ReadLoop(); });
  s->tasks_.Go([core] { core->WriteLoop(); });
  s->tasks_.Go([core] { core->MeasureRTTLoop(); });
  if (core->cfg_.EnableKeepAlive) s->tasks_.Go([core] { core->KeepAliveLoop(); });
  return s;
}

Session::~Session() { (void)Close(); }

Status Session::Close() {
  if (!core_) return {};
  core_->Exit(ErrSessionShutdown);
  tasks_.Wait();
  return {};
}

Result<StreamPtr> Session::OpenStream(const base::Context& ctx) { return core_->Open(ctx); }
Result<StreamPtr> Session::AcceptStream(const base::Context& ctx) { return core_->Accept(ctx); }
Status Session::GoAway() { return core_->GoAway(); }
Result<nanoseconds> Session::Ping() { return core_->Ping(); }
bool Session::IsClosed() const { return core_->IsShutdown(); }
std::optional<Error> Session::CloseReason() const { return core_->Reason(); }
bool Session::WaitClosed(nanoseconds d) const { return core_->WaitShutdown(d); }
size_t Session::NumStreams() const { return core_->NumStreams(); }
nanoseconds Session::RTT() const { return nanoseconds(core_->rtt_ns_.load()); }
bool Session::IsClient() const { return core_->client_; }
const base::ConnPtr& Session::Conn() const { return core_->conn_; }

}  // namespace vendral::transport::mux
