#include "p2p-vendral/transport/mux/mux.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>
#include <typeinfo>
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

const Error& ErrInvalidVersion = base::Sentinel("invalid protocol version");
const Error& ErrInvalidMsgType = base::Sentinel("invalid msg type");
const Error& ErrSessionShutdown = base::Sentinel("session shutdown");
const Error& ErrStreamsExhausted = base::Sentinel("streams exhausted");
const Error& ErrDuplicateStream = base::Sentinel("duplicate stream initiated");
const Error& ErrInvalidStreamID = base::Sentinel("invalid stream id parity");
const Error& ErrRecvWindowExceeded = base::Sentinel("recv window exceeded");
const Error& ErrStreamClosed = base::Sentinel("stream closed");
const Error& ErrStreamReset = base::Sentinel("stream reset");
const Error& ErrRemoteGoAway = base::Sentinel("remote end is not accepting connections");
const Error& ErrConnectionWriteTimeout = base::Sentinel("connection write timeout");
const Error& ErrKeepAliveTimeout = base::Sentinel("keepalive timeout");

namespace {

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

// Threads parked between tasks. Starting a session hands its tasks to parked threads instead
// of creating threads, which dominated the cost of a session start (thread creation and the
// unmapping of a stack at thread exit are expensive on virtualised kernels). The pool grows to
// the largest number of tasks ever running at once and keeps its threads parked for the life of
// the process; a session waits for its own tasks to finish, never for threads.
class Workers {
 public:
  static Workers& Shared() {
    static Workers* w = new Workers();  // never destroyed: its threads stay parked until exit
    return *w;
  }

  void Run(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { Loop(); });
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  std::vector<std::thread> threads_;  // owned here; they never end
};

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

// Told before the reader may block on the connection.
struct BeforeBlocking {
  virtual void Run() = 0;
};

// Buffered reading of the connection: headers through a small buffer, payloads straight into
// their destination.
class BufReader {
 public:
  BufReader(base::Conn& c, base::SocketConn* sock, bytepool::Buffer buf, BeforeBlocking& hook)
      : c_(c), sock_(sock), buf_(std::move(buf)), hook_(hook) {}
  bytepool::Buffer Release() { return std::move(buf_); }

  // Where the next bytes of a read go.
  struct Dest {
    uint8_t* p;
    size_t n;  // at least 1
  };

  // Reads at least one byte and at most `n`. `acquire(n)` names the destination right before
  // each attempt and `landed(k)` follows every acquire with the bytes that arrived there (0 when
  // none did); no wait for the connection ever comes between the two, so a destination handed
  // out by acquire is only ever busy for one system call. ErrEOF when the connection ended.
  template <class Acquire, class Landed>
  Status ReadSome(size_t n, Acquire&& acquire, Landed&& landed) {
    if (r_ < w_) {
      const Dest d = acquire(std::min(n, w_ - r_));
      std::memcpy(d.p, buf_.data() + r_, d.n);
      r_ += d.n;
      landed(d.n);
      return {};
    }
    if (sock_) {
      // Whatever follows the wanted bytes goes to the buffer, so the next header usually costs
      // no read of its own. The hook runs before the first wait, only when nothing is there.
      bool ran = false;
      auto res = sock_->Poll().DoRead([&](int fd) {
        const Dest d = acquire(n);
        iovec iov[2] = {{d.p, d.n}, {buf_.data(), buf_.size()}};
        const ssize_t r = ::readv(fd, iov, 2);
        const int e = errno;
        const size_t mine = r > 0 ? std::min(static_cast<size_t>(r), d.n) : 0;
        landed(mine);
        if (r > 0) {
          r_ = 0;
          w_ = static_cast<size_t>(r) - mine;
        } else if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK) && !ran) {
          ran = true;
          hook_.Run();
        }
        errno = e;  // the poll-and-retry of the descriptor follows on EAGAIN
        return r;
      });
      if (res && *res > 0) return {};
      // Ends and failures are reported by a plain read, as the connection words them.
    } else {
      hook_.Run();
      if (n < buf_.size()) {
        // Small reads (headers) fill the buffer, so the next ones need no read of their own.
        auto r = c_.Read({buf_.data(), buf_.size()});
        if (!r) return base::Fail(r.error());
        r_ = 0;
        w_ = *r;
        return ReadSome(n, acquire, landed);
      }
    }
    const Dest d = acquire(n);
    auto r = c_.Read({d.p, d.n});
    landed(r ? *r : 0);
    if (!r) return base::Fail(r.error());
    return {};
  }

  // `at_boundary`: a clean end before the first byte is ErrEOF, later ErrUnexpectedEOF.
  Status ReadFull(uint8_t* dst, size_t n, bool at_boundary) {
    size_t got = 0;
    while (got < n) {
      auto st = ReadSome(
          n - got, [&](size_t m) { return Dest{dst + got, m}; }, [&](size_t k) { got += k; });
      if (!st) return Ended(st, got > 0 || !at_boundary);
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

  // A failed read in the middle of something: a clean end there is an unexpected one.
  static Status Ended(const Status& st, bool midway) {
    if (!st && midway && st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
    return st;
  }

 private:
  base::Conn& c_;
  base::SocketConn* sock_;
  bytepool::Buffer buf_;
  BeforeBlocking& hook_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace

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

// The frames a call writes itself from the caller's memory: it returns once none of them is
// queued or being written.
struct Waiter {
  size_t queued = 0;
  size_t inflight = 0;
  bool failed = false;  // a write of one of them failed
  bool Done() const { return queued == 0 && inflight == 0; }
};

// A frame waiting for the writer: its header here, the payload of a data frame in the memory
// of the call that sent it.
struct Pending {
  std::array<uint8_t, kHeaderSize> hdr{};
  const uint8_t* data = nullptr;
  size_t len = 0;
  bytepool::Buffer copy;  // the payload, when the call did not wait for the writer
  Waiter* w = nullptr;
  bool go_away = false;  // the writer reports when it is on the wire
};

Pending Control(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  Pending f;
  Header{kProtoVersion, static_cast<uint8_t>(t), flags, id, length}.Encode(f.hdr.data());
  return f;
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(base::ConnPtr conn, Config cfg, bool client)
      : conn_(std::move(conn)),
        sock_(base::AsPlainSocket(conn_)),
        cfg_(std::move(cfg)),
        client_(client),
        pool_(cfg_.Pool ? *cfg_.Pool : bytepool::Pool::Default()),
        next_id_(client ? 1 : 2),
        ordered_(256),
        ping_answers_(static_cast<size_t>(cfg_.PingBacklog)) {
    last_recv_ns_.store(Clock::now().time_since_epoch().count());
  }
  ~Core() {
    if (stage_.size() > 0) pool_.Put(std::move(stage_));
  }

  // Runs `fn` as a task of this session on a pooled thread named `name` (at most 15
  // characters); Wait() waits for every task.
  void Go(void (Core::*fn)(), const char* name);
  void WaitTasks() { tasks_->Wait(); }

  // Tasks.
  void ReadLoop();
  void ServiceLoop();

  // Ends the session with `err` (the first reason wins).
  void Exit(const Error& err);
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }
  // What operations fail with once the session ended; the cause is in Reason().
  Error ShutdownErr() const { return ErrSessionShutdown; }
  std::optional<Error> Reason() const {
    std::lock_guard lk(exit_mu_);
    return exit_err_;
  }
  // Waits until Exit has also let go of every stream, so a caller that saw the end never finds
  // the stream table still being emptied.
  bool WaitShutdown(nanoseconds d) const {
    std::unique_lock lk(exit_mu_);
    return exit_cv_.wait_for(lk, d, [&] { return released_; });
  }

  Result<StreamPtr> Open(const base::Context& ctx);
  Result<StreamPtr> Accept(const base::Context& ctx);
  Result<nanoseconds> Ping();
  Status GoAway();

  // Queues `n` frames in order behind everything queued before; the caller writes them itself
  // when no one else is writing. Data frames (at most 16, their payload in the caller's memory)
  // on a free connection are written from that memory before the call returns; with another
  // writer at work their payloads are copied and queued. Control frames carry no payload. The
  // call returns once everything is queued; the wait for room ends at `deadline`, and frames
  // not queued by then are dropped, their payload bytes added to `*withdrawn`.
  Status Send(Pending* f, size_t n, bool data, TimePoint deadline, size_t* withdrawn = nullptr);
  // Frames that jump the queue and never wait (refusals, resets, go-away, the reader's credit).
  // `refusal`: dropped once 4096 wait.
  void EnqueueUrgent(Pending f, bool refusal = false);
  void Forget(uint32_t id);
  void ReleaseSlot();
  // Under s.mu, after bytes were consumed: the credit to give back (0 until at least half the
  // window was consumed), already counted as given; W doubles when updates come quickly.
  uint32_t CreditToReturn(Stream::Impl& s) const;
  void Log(std::string_view level, std::string_view text) {
    if (cfg_.LogOutput) cfg_.LogOutput(fmt::format("[{}] {}\n", level, text));
  }

  base::ConnPtr conn_;
  // conn_ when it is a plain socket: frames then go out with one vectored write straight from
  // the callers' memory, and payload reads bring the next header along.
  base::SocketConn* const sock_;
  const Config cfg_;
  const bool client_;
  bytepool::Pool& pool_;
  std::atomic<int64_t> rtt_ns_{0};

  // Session counts for the public accessors.
  size_t NumStreams() {
    std::lock_guard lk(streams_mu_);
    return streams_.size();
  }

  // Notifies send waiters (a write deadline moved).
  void WakeSenders() {
    { std::lock_guard lk(send_mu_); }
    room_cv_.notify_all();
  }

 private:
  void HandleStreamMessage(BufReader& br, const Header& h);
  // The payload of a data frame for `s`, within its credit: into the buffer of a stream reader
  // waiting for it, or else into pooled chunks queued on the stream.
  Status ReadPayload(BufReader& br, const StreamPtr& s, size_t len);
  void HandlePing(const Header& h);
  // A SYN for an unknown id; false when the session ended.
  bool IncomingStream(uint32_t id);
  void ProtocolViolation(const Error& err);
  TimePoint PingDeadline() const {
    return cfg_.ConnectionWriteTimeout > nanoseconds::zero() ? Clock::now() + cfg_.ConnectionWriteTimeout
                                                             : base::kNoDeadline;
  }

  // Writing. Exactly one thread at a time holds the turn (busy_) and writes whatever is
  // queued; the others queue their frames behind it. All under send_mu_.
  bool HasWork() const {
    return !ping_answers_.Empty() || ping_request_.has_value() || !urgent_.empty() || !ordered_.Empty();
  }
  // Writes batches while holding the turn. A sending call writes until its own frames are out
  // (`own`), or one batch; with work still queued it then passes the turn straight to the
  // service task. The service task (`until`) writes until nothing is left, or keeps the turn
  // and returns true when its timers are due (at `until` or on a ping event).
  bool Drain(std::unique_lock<std::mutex>& lk, const Waiter* own, std::optional<TimePoint> until = std::nullopt);
  // Work left without a holder goes to a waiting sender or else to the writer task.
  void Kick();
  // Room came free in the queue: one waiting sender is told (several would only wake one
  // another up to fill it), once the batch is on its way.
  void WakeRoomWaiter() {
    if (wake_room_) {
      wake_room_ = false;
      room_cv_.notify_one();
    }
  }
  // Moves queued frames into the batch, pings first; the number taken.
  size_t TakeBatch();
  // Writes the batch (without send_mu_); false when the session ended on it.
  bool WriteBatch();
  Status WriteVectored();
  Status WriteStaged();
  void FinishBatch(bool ok);

  // Shutdown.
  std::atomic<bool> shutdown_{false};
  mutable std::mutex exit_mu_;
  mutable std::condition_variable exit_cv_;
  std::optional<Error> exit_err_;
  bool released_ = false;  // under exit_mu_: Exit emptied the stream table and woke every waiter
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();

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
  std::condition_variable writer_cv_;  // the writer task
  std::condition_variable turn_cv_;    // the ping slot, the go-away written, the end of a turn
  std::condition_variable room_cv_;    // sending calls waiting for queue room or the turn
  Ring<Pending> ordered_;
  Ring<uint32_t> ping_answers_;
  std::optional<uint32_t> ping_request_;
  std::deque<Pending> urgent_;
  bool busy_ = false;
  bool handoff_ = false;  // the turn passes to the service task without ever being free
  bool ping_event_ = false;  // the service's ping was answered or another one ended
  int turn_waiters_ = 0;  // sending calls waiting for room or for the turn
  bool go_away_written_ = false;

  // The batch being written; only the holder of the turn touches these.
  static constexpr size_t kMaxBatch = 64;
  struct Out {
    std::array<uint8_t, kHeaderSize> hdr;
    const uint8_t* data;
    size_t len;
    Waiter* w;
    bytepool::Buffer copy;
  };
  // Payload copies queued, at most kMaxCopied; a batch takes them out of the count, so the
  // writers refill the queue while it is written, and at most twice as many exist.
  static constexpr size_t kMaxCopied = 32;
  size_t copied_ = 0;
  bool HasRoom(const Pending& f) const { return !ordered_.Full() && (f.copy.size() == 0 || copied_ < kMaxCopied); }
  std::array<Out, kMaxBatch> batch_;
  size_t batch_n_ = 0;
  bool batch_go_away_ = false;
  bool batch_ping_ = false;  // the batch holds the ping request: its slot is free again
  bool wake_room_ = false;   // the batch took copies while senders wait for room
  std::array<iovec, 2 * kMaxBatch> iov_;
  bytepool::Buffer stage_;
  TimePoint last_deadline_{};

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

  // Streams the reader gave data to and has not woken yet: it wakes them before it may block
  // on the connection, so the frames of one read cost one wake-up. A stream with a long run of
  // data is woken once that run reaches a quarter of its window (at most kMaxWakeBytes), so its
  // reader starts well before the run ends and gives credit back before the sender runs out;
  // counting per stream keeps interleaved streams from costing a wake-up per frame. Everything
  // pending is woken once the oldest of it waited kMaxDelay, so a stream with little data is
  // not kept waiting while other streams keep the connection from ever running dry.
  struct Wakeups : BeforeBlocking {
    static constexpr size_t kMaxWakeBytes = 512 * 1024;
    static constexpr nanoseconds kMaxDelay = std::chrono::milliseconds(1);
    struct Entry {
      StreamPtr s;
      size_t bytes = 0;
    };
    std::array<Entry, 16> e;
    size_t n = 0;
    TimePoint now{};     // when the frame being read arrived
    TimePoint oldest{};  // when the first entry still here was added
    void Add(const StreamPtr& s, size_t len, uint32_t window) {
      if (n > 0 && now - oldest >= kMaxDelay) Run();
      size_t i = 0;
      while (i < n && e[i].s != s) ++i;
      if (i == n) {
        if (n == e.size()) Run();
        if (n == 0) oldest = now;
        i = n++;
        e[i].s = s;
      }
      e[i].bytes += len;
      if (e[i].bytes >= std::min<size_t>(kMaxWakeBytes, window / 4)) {
        Wake(e[i].s);
        if (i != --n) e[i] = std::move(e[n]);
        e[n] = Entry{};
      }
    }
    static void Wake(const StreamPtr& s);
    void Run() override;
  };
  Wakeups wakeups_;  // the reader's own

  bool ping_by_service_ = false;

  // The service task's timers: the round-trip measurement and the keep-alive.
  struct Timers {
    TimePoint next_rtt, ka_base;
    TimePoint wake;              // when to look again; TimePoint::max() waits for an event
    bool out = false;            // a ping of ours (or one we joined) is out
    bool joined = false;         // shares another caller's ping (its generation)
    uint64_t gen = 0;
    bool measure = false, ka = false;
    TimePoint start, deadline;   // of our own ping
  };
  // One step without locks; false once the task should end.
  bool TimerStep(Timers& t);
  void StartServicePing(Timers& t);
  std::optional<Result<nanoseconds>> CheckServicePing(Timers& t);
  void PokeService();
  std::atomic<int64_t> last_recv_ns_{0};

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
  size_t buffered = 0;  // bytes in `recv`

  // Direct delivery: a Read waiting with nothing buffered lends its buffer, and the reader task
  // reads payload straight into it. The reader task writes there outside the lock (`filling`,
  // one system call at most), so the Read that lent it leaves only once `filling` is false.
  uint8_t* fill_dst = nullptr;  // nullptr: no buffer lent
  size_t fill_cap = 0, fill_len = 0;
  bool filling = false;
  bool fill_waiter = false;  // the lender wants to leave: no further fills, tell it when done
  // Bulk flows: a reader whose wait ended with at least kStreamingBytes to read looks for data
  // every kNap from then on, and the reader task does not wake it (`skip_wake`): on this kind of
  // virtualised kernel a wake-up costs the waking thread 10-20 us, and the reader task, which
  // the whole session waits on, made one per half megabyte of every busy stream. The napping
  // reader's own timer fires on its own CPU. After kEmptyNaps naps in a row that found
  // nothing it waits to be woken again, so an idle stream costs no timer and a stream with
  // light traffic never naps.
  static constexpr nanoseconds kNap = std::chrono::microseconds(250);
  static constexpr size_t kStreamingBytes = 32 * 1024;
  static constexpr int kEmptyNaps = 4;
  bool streaming = false;
  int empty_naps = 0;
  // Readers of this stream napping and waiting to be woken; the reader task skips wake-ups only
  // while some nap and none waits to be woken (several readers may share a stream).
  int nappers = 0, sleepers = 0;
  std::atomic<bool> skip_wake{false};  // written under the lock; the reader task reads it without
  // Under the lock: a reader starts (+1) or stops (-1) waiting, napping or to be woken.
  void CountWaiter(bool nap, int d) {
    (nap ? nappers : sleepers) += d;
    skip_wake.store(nappers > 0 && sleepers == 0, std::memory_order_relaxed);
  }
  // Once sink_on, the reader task hands payload to `sink` (outside the lock) instead of queueing.
  // Close and Reset wait while another thread is inside the sink (`in_sink`), so no call reaches
  // the sink's owner after they returned.
  Sink sink;
  bool sink_on = false;
  std::thread::id in_sink{};
  bool sink_waiter = false;

  // Calls the sink; under the lock, released meanwhile.
  void CallSink(std::unique_lock<std::mutex>& lk, std::span<const uint8_t> b) {
    in_sink = std::this_thread::get_id();
    lk.unlock();
    sink(b);
    lk.lock();
    in_sink = {};
    if (sink_waiter) {
      sink_waiter = false;
      read_cv.notify_all();
    }
  }
  // Under the lock: waits until no other thread is inside the sink.
  void AwaitSink(std::unique_lock<std::mutex>& lk) {
    while (in_sink != std::thread::id{} && in_sink != std::this_thread::get_id()) {
      sink_waiter = true;
      read_cv.wait(lk);
    }
  }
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
  // `out` is lent to the reader task (one lender at a time): until it is taken back, bytes
  // may land there, so no way out of here skips the wait for a fill in progress.
  bool lent = false;
  size_t n = 0;
  auto take_back = [&] {
    if (!lent) return;
    n = s.fill_len;
    s.fill_dst = nullptr;
    s.fill_cap = s.fill_len = 0;
    s.fill_waiter = false;
    lent = false;
  };
  for (;;) {
    if (lent) {
      if (s.filling) {
        s.fill_waiter = true;
        s.read_cv.wait(lk);
        continue;
      }
      take_back();
    }
    if (s.local_closed) return base::Fail(ErrStreamClosed);
    if (s.reset) return base::Fail(ErrStreamReset);
    if (n > 0 || s.buffered > 0) break;
    if (s.remote_fin) return base::Fail(base::ErrEOF);
    if (s.session_down || core_->IsShutdown()) return base::Fail(core_->ShutdownErr());
    if (Passed(s.read_deadline)) return base::Fail(base::ErrTimeout);
    if (out.empty()) return size_t{0};
    if (core_->sock_ && !s.fill_dst && !s.sink_on) {
      s.fill_dst = out.data();
      s.fill_cap = out.size();
      lent = true;
    }
    const TimePoint dl = s.read_deadline;
    const bool nap = s.streaming;
    s.CountWaiter(nap, 1);
    if (nap) {
      const TimePoint until = Clock::now() + Impl::kNap;
      s.read_cv.wait_until(lk, dl == base::kNoDeadline ? until : std::min(dl, until));
    } else if (dl == base::kNoDeadline) {
      s.read_cv.wait(lk);
    } else {
      s.read_cv.wait_until(lk, dl);
    }
    s.CountWaiter(nap, -1);
    const size_t ready = s.buffered + (lent ? s.fill_len : 0);
    if (!nap) {
      s.streaming = ready >= Impl::kStreamingBytes;
      s.empty_naps = 0;
    } else if (ready > 0) {
      s.empty_naps = 0;
    } else if (++s.empty_naps >= Impl::kEmptyNaps) {
      s.streaming = false;
    }
  }
  // Chunks taken whole are copied once the lock is released, so the reader task can queue the
  // next frame meanwhile; a chunk only partly wanted is copied in place.
  struct Taken {
    bytepool::Buffer buf;
    size_t off, dst;
  };
  std::array<Taken, 8> taken;
  size_t ntaken = 0;
  const size_t direct = n;  // landed in `out` already, its credit taken
  // Queued bytes follow the filled ones, but while the lender waited for a fill to end another
  // reader of the stream may have taken the first of them: a lender returns its fill alone, so
  // no read ever hands out a run with a hole in it.
  while (direct == 0 && n < out.size() && !s.recv.Empty()) {
    auto& c = s.recv.Front();
    const size_t k = std::min(out.size() - n, c.buf.size() - c.off);
    if (c.off + k == c.buf.size() && ntaken < taken.size()) {
      const size_t off = c.off;
      taken[ntaken++] = Taken{s.recv.PopFront(), off, n};
    } else {
      std::memcpy(out.data() + n, c.buf.data() + c.off, k);
      c.off += k;
      if (c.off == c.buf.size()) core_->pool_.Put(s.recv.PopFront());
    }
    n += k;
  }
  s.buffered -= n - direct;

  const uint32_t delta = core_->CreditToReturn(s);
  lk.unlock();
  for (size_t i = 0; i < ntaken; ++i) {
    Taken& t = taken[i];
    std::memcpy(out.data() + t.dst, t.buf.data() + t.off, t.buf.size() - t.off);
    core_->pool_.Put(std::move(t.buf));
  }
  if (delta > 0) {
    // A failure here means the session is ending; the reader sees that on its next call.
    auto f = detail::Control(FrameType::kWindowUpdate, 0, id_, delta);
    (void)core_->Send(&f, 1, false, base::kNoDeadline);
  }
  return n;
}

Result<size_t> Stream::Write(std::span<const uint8_t> in) {
  // Frames per hand-over: they go out in one vectored write.
  constexpr size_t kFramesPerSend = 16;
  Impl& s = *impl_;
  // Peers may hold a frame to 64 KiB with its header, so no path sends more payload than that
  // leaves, even where the frame never passes through a staging buffer.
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
    const size_t n = std::min({size_t{s.send_window}, max_payload * kFramesPerSend, in.size() - total});
    s.send_window -= static_cast<uint32_t>(n);
    const TimePoint dl = s.write_deadline;
    lk.unlock();

    // The frames point into the caller's buffer: Send returns only once they are written.
    std::array<detail::Pending, kFramesPerSend> frames;
    size_t k = 0;
    for (size_t off = 0; off < n; off += max_payload, ++k) {
      const size_t len = std::min(max_payload, n - off);
      Header{kProtoVersion, static_cast<uint8_t>(FrameType::kData), 0, id_, static_cast<uint32_t>(len)}.Encode(
          frames[k].hdr.data());
      frames[k].data = in.data() + total + off;
      frames[k].len = len;
    }
    size_t withdrawn = 0;
    if (auto st = core_->Send(frames.data(), k, true, dl, &withdrawn); !st) {
      std::lock_guard g(s.mu);
      s.send_window += static_cast<uint32_t>(withdrawn);  // credit of frames never sent
      return base::Fail(st.error());
    }
    total += n;
  }
  return total;
}

Status Stream::Close() {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    // Also when already closed: the caller may rely on no sink call being in progress.
    s.AwaitSink(lk);
    if (s.local_closed || s.reset) return {};
    s.local_closed = true;
    s.Notify();
  }
  Status st;
  if (!core_->IsShutdown()) {
    const auto t = core_->cfg_.ConnectionWriteTimeout;
    auto f = detail::Control(FrameType::kWindowUpdate, kFlagFIN, id_, 0);
    st = core_->Send(&f, 1, false, t > nanoseconds::zero() ? Clock::now() + t : base::kNoDeadline);
  }
  core_->Forget(id_);
  if (!st && st.error().Is(ErrSessionShutdown)) return {};
  return st;
}

Status Stream::Reset() {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    s.AwaitSink(lk);
    if (s.reset || s.local_closed) return {};
    s.reset = true;
    s.Notify();
  }
  if (!core_->IsShutdown()) core_->EnqueueUrgent(detail::Control(FrameType::kWindowUpdate, kFlagRST, id_, 0));
  core_->Forget(id_);
  return {};
}

Status Stream::SetSink(Sink sink) {
  Impl& s = *impl_;
  if (!sink) return base::Fail("no sink given");
  std::unique_lock lk(s.mu);
  if (s.sink) return base::Fail("stream already has a sink");
  s.sink = std::move(sink);
  // The reader task keeps queueing until it finds sink_on, which is set only once the queue was
  // seen empty under the lock: whatever it queued before goes out here first, in order. No
  // credit goes back meanwhile, so the queue empties even when the sender outruns the sink.
  for (;;) {
    if (s.local_closed) return base::Fail(ErrStreamClosed);
    if (s.reset) return base::Fail(ErrStreamReset);
    if (s.recv.Empty()) break;
    const size_t off = s.recv.Front().off;
    bytepool::Buffer c = s.recv.PopFront();
    s.buffered -= c.size() - off;
    s.CallSink(lk, std::span<const uint8_t>(c.data() + off, c.size() - off));
    lk.unlock();
    core_->pool_.Put(std::move(c));
    lk.lock();
  }
  s.sink_on = true;
  const uint32_t delta = core_->CreditToReturn(s);
  lk.unlock();
  if (delta > 0) {
    auto f = detail::Control(FrameType::kWindowUpdate, 0, id_, delta);
    (void)core_->Send(&f, 1, false, base::kNoDeadline);
  }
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
  writer_cv_.notify_all();
  turn_cv_.notify_all();
  room_cv_.notify_all();
  { std::lock_guard lk(ping_mu_); }
  ping_cv_.notify_all();
  {
    std::lock_guard lk(exit_mu_);
    released_ = true;
  }
  exit_cv_.notify_all();
}

void Core::Go(void (Core::*fn)(), const char* name) {
  tasks_->Add(1);
  Workers::Shared().Run([core = shared_from_this(), fn, name, tasks = tasks_]() mutable {
    // Pooled threads change roles from session to session; the name tells them apart in
    // `top -H` and in profiles.
    pthread_setname_np(pthread_self(), name);
    ((*core).*fn)();
    pthread_setname_np(pthread_self(), "mux-idle");
    core.reset();  // the session's state goes before its end is announced
    tasks->Done();
  });
}

Status Core::Send(Pending* f, size_t n, bool data, TimePoint deadline, size_t* withdrawn) {
  std::unique_lock lk(send_mu_);
  if (data) {
    if (!busy_ && !HasWork()) {
      // The connection is free: this call writes its frames straight from the caller's memory
      // (the queue is empty, so they fit) and returns once they are out.
      Waiter w;
      for (size_t i = 0; i < n; ++i) {
        f[i].w = &w;
        ++w.queued;
        ordered_.Push(std::move(f[i]));
      }
      busy_ = true;
      Drain(lk, &w);
      return w.failed || !w.Done() ? base::Fail(ShutdownErr()) : Status{};
    }
    // Someone else is writing: waiting for the writer would cost more than a copy, and several
    // streams keep the connection busier when their callers go on.
    lk.unlock();
    for (size_t i = 0; i < n; ++i) {
      f[i].copy = pool_.Get(f[i].len);
      std::memcpy(f[i].copy.data(), f[i].data, f[i].len);
      f[i].data = f[i].copy.data();
    }
    lk.lock();
  }
  size_t next = 0;
  bool wrote = false;
  Status result;
  for (;;) {
    for (; next < n && HasRoom(f[next]); ++next) {
      if (f[next].copy.size() > 0) ++copied_;
      ordered_.Push(std::move(f[next]));
    }
    if (next == n && wrote) break;
    if (IsShutdown()) {
      result = base::Fail(ShutdownErr());
      break;
    }
    // With nobody writing, this call writes: its own frames and whatever is queued ahead of them.
    if (!busy_ && HasWork()) {
      busy_ = true;
      wrote = true;
      Drain(lk, nullptr);
      continue;
    }
    if (next == n) break;  // queued behind the writer at work
    ++turn_waiters_;
    const bool ok = WaitUntil(room_cv_, lk, deadline,
                              [&] { return IsShutdown() || (!busy_ && HasWork()) || HasRoom(f[next]); });
    --turn_waiters_;
    if (!ok) {
      result = base::Fail(base::ErrTimeout);
      break;
    }
  }
  if (!result && withdrawn) {
    for (size_t i = next; i < n; ++i) *withdrawn += f[i].len;  // never queued
  }
  Kick();
  return result;
}

bool Core::Drain(std::unique_lock<std::mutex>& lk, const Waiter* own, std::optional<TimePoint> until) {
  bool keep = false;
  for (;;) {
    if (IsShutdown() || TakeBatch() == 0) break;
    lk.unlock();
    const bool ok = WriteBatch();
    WakeRoomWaiter();
    lk.lock();
    FinishBatch(ok);
    if (!ok) break;
    if (own && !own->Done()) continue;
    if (!HasWork()) break;
    if (!until) {
      // More is queued, usually by writers that copied while this one wrote. The service task
      // writes it from here: a free turn would wait for one of them to wake up, and a sending
      // call holding on would keep its own caller waiting for other streams' frames.
      handoff_ = keep = true;
      writer_cv_.notify_one();
      break;
    }
    if (ping_event_ || Clock::now() >= *until) {
      keep = true;
      break;
    }
  }
  if (keep && !IsShutdown()) return until.has_value();
  handoff_ = false;
  busy_ = false;
  // A free ping slot, and the turn itself.
  turn_cv_.notify_all();
  if (turn_waiters_ > 0) room_cv_.notify_all();
  Kick();
  return false;
}

void Core::Kick() {
  if (busy_ || IsShutdown() || !HasWork()) return;
  if (turn_waiters_ > 0) {
    room_cv_.notify_one();
  } else {
    writer_cv_.notify_one();
  }
}

size_t Core::TakeBatch() {
  batch_n_ = 0;
  batch_go_away_ = false;
  batch_ping_ = false;
  auto add = [&](const uint8_t* hdr, const uint8_t* data, size_t len, Waiter* w) {
    Out& o = batch_[batch_n_++];
    std::memcpy(o.hdr.data(), hdr, kHeaderSize);
    o.data = data;
    o.len = len;
    o.w = w;
  };
  // Pings and their answers go first, then refusals and go-away, then stream frames in order.
  uint8_t h[kHeaderSize];
  while (!ping_answers_.Empty() && batch_n_ < kMaxBatch) {
    Header{kProtoVersion, static_cast<uint8_t>(FrameType::kPing), kFlagACK, 0, ping_answers_.Pop()}.Encode(h);
    add(h, nullptr, 0, nullptr);
  }
  if (ping_request_ && batch_n_ < kMaxBatch) {
    Header{kProtoVersion, static_cast<uint8_t>(FrameType::kPing), kFlagSYN, 0, *ping_request_}.Encode(h);
    add(h, nullptr, 0, nullptr);
    ping_request_.reset();
    batch_ping_ = true;
  }
  while (!urgent_.empty() && batch_n_ < kMaxBatch) {
    add(urgent_.front().hdr.data(), nullptr, 0, nullptr);
    batch_go_away_ |= urgent_.front().go_away;
    urgent_.pop_front();
  }
  while (!ordered_.Empty() && batch_n_ < kMaxBatch) {
    Pending p = ordered_.Pop();
    if (p.copy.size() > 0) {
      --copied_;
      wake_room_ = turn_waiters_ > 0;
    }
    if (p.w) {
      --p.w->queued;
      ++p.w->inflight;
    }
    add(p.hdr.data(), p.data, p.len, p.w);
    batch_[batch_n_ - 1].copy = std::move(p.copy);
  }
  return batch_n_;
}

void Core::FinishBatch(bool ok) {
  for (size_t i = 0; i < batch_n_; ++i) {
    if (batch_[i].copy.size() > 0) pool_.Put(std::move(batch_[i].copy));
    if (!batch_[i].w) continue;
    --batch_[i].w->inflight;
    if (!ok) batch_[i].w->failed = true;
  }
  if (batch_go_away_) go_away_written_ = true;
  // Those waiting for the ping slot or the go-away need not wait for the end of a long turn.
  if (batch_go_away_ || batch_ping_) turn_cv_.notify_all();
  batch_n_ = 0;
}

bool Core::WriteBatch() {
  const nanoseconds t = cfg_.ConnectionWriteTimeout;
  if (t > nanoseconds::zero()) {
    // Moved only when half the time-out is used up, not on every write.
    const TimePoint now = Clock::now();
    if (now + t / 2 > last_deadline_) {
      last_deadline_ = now + t;
      (void)conn_->SetWriteDeadline(last_deadline_);
    }
  }
  // Without a socket to report itself full, the writer woken for room copies while the batch
  // goes out rather than after it.
  if (!sock_) WakeRoomWaiter();
  if (auto st = sock_ ? WriteVectored() : WriteStaged(); !st) {
    if (!IsShutdown()) {
      const Error err = st.error().Is(base::ErrTimeout) ? ErrConnectionWriteTimeout : st.error();
      Log("ERR", fmt::format("failed to write frame: {}", err));
      Exit(err);
    }
    return false;
  }
  return true;
}

Status Core::WriteVectored() {
  size_t cnt = 0;
  for (size_t i = 0; i < batch_n_; ++i) {
    iov_[cnt++] = {batch_[i].hdr.data(), kHeaderSize};
    if (batch_[i].len > 0) iov_[cnt++] = {const_cast<uint8_t*>(batch_[i].data), batch_[i].len};
  }
  iovec* v = iov_.data();
  while (cnt > 0) {
    auto r = sock_->Poll().DoWrite([&](int fd) {
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = std::min<size_t>(cnt, IOV_MAX);
      const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (r < 0 && errno == EAGAIN && wake_room_) {
        // The socket is full: the reader on the other end has a while to go, so the wake-up
        // costs no time on the wire.
        const int e = errno;
        WakeRoomWaiter();
        errno = e;
      }
      return r;
    });
    size_t k;
    if (r) {
      k = static_cast<size_t>(*r);
    } else {
      // The plain write reports the failure as the connection words it (or gets through).
      auto w = conn_->Write({static_cast<const uint8_t*>(v->iov_base), v->iov_len});
      if (!w) return base::Fail(w.error());
      k = *w;
    }
    while (k > 0 && k >= v->iov_len) {
      k -= v->iov_len;
      ++v;
      --cnt;
    }
    if (k > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + k;
      v->iov_len -= k;
    }
  }
  return {};
}

Status Core::WriteStaged() {
  // Any other connection gets whole frames gathered into one buffer, so a framing layer
  // underneath (encryption) sees few large writes rather than a header and a payload apart.
  if (stage_.size() == 0) stage_ = pool_.Get(64 * 1024);
  size_t staged = 0;
  auto flush = [&]() -> Status {
    if (staged == 0) return {};
    auto r = conn_->Write({stage_.data(), staged});
    staged = 0;
    if (!r) return base::Fail(r.error());
    return {};
  };
  auto put = [&](const uint8_t* p, size_t len) -> Status {
    while (len > 0) {
      if (staged == stage_.size()) {
        if (auto st = flush(); !st) return st;
      }
      const size_t k = std::min(len, stage_.size() - staged);
      std::memcpy(stage_.data() + staged, p, k);
      staged += k;
      p += k;
      len -= k;
    }
    return {};
  };
  for (size_t i = 0; i < batch_n_; ++i) {
    if (auto st = put(batch_[i].hdr.data(), kHeaderSize); !st) return st;
    if (auto st = put(batch_[i].data, batch_[i].len); !st) return st;
  }
  return flush();
}

uint32_t Core::CreditToReturn(Stream::Impl& s) const {
  const uint64_t consumed = uint64_t{s.target_window} - s.recv_window - s.buffered;
  if (consumed < s.target_window / 2) return 0;
  const TimePoint now = Clock::now();
  const int64_t rtt = rtt_ns_.load(std::memory_order_relaxed);
  if (rtt > 0 && now - s.last_update < 4 * nanoseconds(rtt))
    s.target_window = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.target_window} * 2, cfg_.MaxStreamWindowSize));
  const auto delta = static_cast<uint32_t>(uint64_t{s.target_window} - s.recv_window - s.buffered);
  s.recv_window += delta;
  s.last_update = now;
  return s.local_closed || s.reset ? 0 : delta;
}

void Core::EnqueueUrgent(Pending f, bool refusal) {
  std::lock_guard lk(send_mu_);
  if (IsShutdown()) return;
  // Refusals are bounded by the peer's own open limit; a peer that floods them is not
  // worth answering any further.
  if (refusal && urgent_.size() >= 4096) return;
  urgent_.push_back(std::move(f));
  Kick();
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
  auto syn = Control(FrameType::kWindowUpdate, kFlagSYN, s->id_, 0);
  if (auto st = Send(&syn, 1, false, base::kNoDeadline); !st) {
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
  auto ack = Control(FrameType::kWindowUpdate, kFlagACK, s->id_, 0);
  if (auto st = Send(&ack, 1, false, base::kNoDeadline); !st)
    return base::Fail(st.error());
  return s;
}

Status Core::GoAway() {
  {
    std::lock_guard lk(streams_mu_);
    local_go_away_ = true;
  }
  auto f = Control(FrameType::kGoAway, 0, 0, kGoAwayNormal);
  return Send(&f, 1, false, PingDeadline());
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
    {
      std::lock_guard g(ping_mu_);
      ping_active_ = false;
      ping_last_ = r;
      ++ping_gen_;
      ping_cv_.notify_all();
    }
    PokeService();  // it may share this ping
    return r;
  };

  TimePoint start;
  {
    std::unique_lock sl(send_mu_);
    const bool ok = WaitUntil(turn_cv_, sl, PingDeadline(), [&] { return IsShutdown() || !ping_request_; });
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
    if (!busy_) {
      // Nobody is writing: put it out from here rather than wake the writer task.
      busy_ = true;
      Drain(sl, nullptr);
    }
  }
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
  Pending f = Control(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
  f.go_away = true;
  EnqueueUrgent(std::move(f));
  {
    // Give the writer a bounded moment to put the go-away on the wire before the end.
    std::unique_lock lk(send_mu_);
    const auto t = cfg_.ConnectionWriteTimeout > nanoseconds::zero()
                       ? std::min<nanoseconds>(cfg_.ConnectionWriteTimeout, std::chrono::seconds(5))
                       : nanoseconds(std::chrono::seconds(5));
    turn_cv_.wait_for(lk, t, [&] { return go_away_written_ || IsShutdown(); });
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
    // A frame read just as the session went down must not register a stream after Exit has
    // emptied the table: nothing would release it, and stream and session would hold each
    // other for good.
    if (IsShutdown()) return false;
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
    EnqueueUrgent(Control(FrameType::kWindowUpdate, kFlagRST, id, 0), true);
    return true;
  }
  ProtocolViolation(ErrDuplicateStream);
  return false;
}

Status Core::ReadPayload(BufReader& br, const StreamPtr& s, size_t len) {
  // Bytes reach the stream in order: a lent buffer is filled only while nothing is queued on
  // the stream, and once part of this frame went to a chunk, the rest of it follows there.
  // Credit is taken as bytes land (only this task takes it, so the caller's check still holds).
  constexpr size_t kChunk = 64 * 1024;
  Stream::Impl& si = *s->impl_;
  size_t left = len;
  bytepool::Buffer chunk;  // being filled; its size is what it will hold
  size_t in_chunk = 0;
  bool spilled = false;  // some of this frame is in a chunk
  bool direct = false;   // the current attempt reads into the lent buffer
  uint32_t window = 0;   // the stream's window when bytes last landed
  auto acquire = [&](size_t m) -> BufReader::Dest {
    if (sock_ && !spilled) {
      std::lock_guard lk(si.mu);
      if (si.fill_dst && !si.filling && !si.fill_waiter && si.buffered == 0 && si.fill_len < si.fill_cap &&
          !si.local_closed && !si.reset) {
        si.filling = true;
        direct = true;
        return {si.fill_dst + si.fill_len, std::min(m, si.fill_cap - si.fill_len)};
      }
    }
    direct = false;
    if (chunk.size() == 0) {
      chunk = pool_.Get(std::min(left, kChunk));
    } else if (in_chunk == 0) {
      // Taken when a fill was not possible, then not used: the frame may have shrunk since.
      chunk.resize(std::min(left, kChunk));
    }
    return {chunk.data() + in_chunk, std::min(m, chunk.size() - in_chunk)};
  };
  auto landed = [&](size_t k) {
    left -= k;
    if (direct) {
      bool wake_now;
      {
        std::lock_guard lk(si.mu);
        si.filling = false;
        si.fill_len += k;
        si.recv_window -= static_cast<uint32_t>(k);
        window = si.target_window;
        wake_now = si.fill_waiter;
      }
      // A lender leaving (deadline, close) is told at once. Data waits for the batched
      // wake-up even when the buffer is full: waking the lender per buffer costs this task,
      // which the whole session waits on, more than the copy direct delivery saves.
      if (wake_now) {
        si.read_cv.notify_all();
      } else if (k > 0) {
        wakeups_.Add(s, k, window);
      }
      return;
    }
    in_chunk += k;
    spilled |= k > 0;
    if (in_chunk < chunk.size()) return;
    bool dropped, sink = false;
    uint32_t credit = 0;
    {
      std::unique_lock lk(si.mu);
      si.recv_window -= static_cast<uint32_t>(in_chunk);
      window = si.target_window;
      dropped = si.local_closed || si.reset;
      if (!dropped && si.sink_on) {
        sink = true;
        credit = CreditToReturn(si);
        si.CallSink(lk, std::span<const uint8_t>(chunk.data(), in_chunk));
      } else if (!dropped) {
        si.recv.Push(std::move(chunk));
        si.buffered += in_chunk;
      }
    }
    // Never waits: this task must not depend on the writer.
    if (credit > 0) EnqueueUrgent(Control(FrameType::kWindowUpdate, 0, s->id_, credit));
    if (dropped || sink) {
      pool_.Put(std::move(chunk));
    } else {
      wakeups_.Add(s, in_chunk, window);
    }
    in_chunk = 0;
  };
  Status st;
  while (left > 0 && st) st = BufReader::Ended(br.ReadSome(left, acquire, landed), true);
  if (chunk.size() > 0) pool_.Put(std::move(chunk));
  return st;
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
    if (auto st = ReadPayload(br, s, h.length); !st) {
      Exit(base::Wrap(st.error(), "failed to read stream data"));
      return;
    }
  }
  // Plain data (nearly every frame under load) changes nothing below: the stream's lock, which
  // its reader wants too, is not taken again for it.
  if (is_data && h.flags == 0) return;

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
      Kick();
    }
    return;
  }
  if ((h.flags & kFlagACK) != 0) {
    bool service = false;
    {
      std::lock_guard lk(ping_mu_);
      if (ping_active_ && !ping_answered_ && h.length == ping_id_) {
        ping_answered_ = true;
        ping_answer_at_ = Clock::now();
        service = ping_by_service_;
        ping_cv_.notify_all();
      }
    }
    if (service) PokeService();
  }
}

void Core::ReadLoop() {
  BufReader br(*conn_, sock_, pool_.Get(cfg_.ReadBufSize), wakeups_);
  uint8_t hdr[kHeaderSize];
  while (!IsShutdown()) {
    if (auto st = br.ReadFull(hdr, kHeaderSize, true); !st) {
      if (!IsShutdown() && !st.error().Is(base::ErrEOF))
        Log("ERR", fmt::format("failed to read header: {}", st.error()));
      Exit(st.error());
      break;
    }
    wakeups_.now = Clock::now();
    last_recv_ns_.store(wakeups_.now.time_since_epoch().count(), std::memory_order_relaxed);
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
  wakeups_.Run();
  pool_.Put(br.Release());
}

void Core::Wakeups::Wake(const StreamPtr& s) {
  // A reader about to wait to be woken clears `skip_wake` under the stream's lock, and this
  // task queued the data under that lock before it got here: a reader that needs the wake-up
  // is never skipped.
  if (!s->impl_->skip_wake.load(std::memory_order_relaxed)) s->impl_->read_cv.notify_all();
}

void Core::Wakeups::Run() {
  for (size_t i = 0; i < n; ++i) {
    Wake(e[i].s);
    e[i] = Entry{};
  }
  n = 0;
}

void Core::ServiceLoop() {
  // Writes what no sending call is there to write (ping answers, refusals and go-away from the
  // reader, which never waits on the connection; frames left when a caller's own were out),
  // and runs the round-trip measurement (at once, then every MeasureRTTInterval after the
  // last one ended) and the keep-alive (a ping after KeepAliveInterval without any frame
  // received). Its pings never block it: it keeps writing while one is out.
  constexpr TimePoint kNever = TimePoint::max();
  Timers t;
  t.next_rtt = t.ka_base = t.wake = Clock::now();
  std::unique_lock lk(send_mu_);
  for (;;) {
    if (IsShutdown()) return;
    if (handoff_ || (!busy_ && HasWork())) {
      busy_ = true;
      // With work left when the timers fall due, the turn stays here over the timer step.
      handoff_ = Drain(lk, nullptr, t.wake);
      if (!handoff_) continue;
    }
    if (ping_event_ || Clock::now() >= t.wake) {
      ping_event_ = false;
      lk.unlock();
      if (!TimerStep(t)) return;
      lk.lock();
      continue;
    }
    auto ready = [&] { return IsShutdown() || handoff_ || (!busy_ && HasWork()) || ping_event_; };
    if (t.wake == kNever) {
      writer_cv_.wait(lk, ready);
    } else {
      writer_cv_.wait_until(lk, t.wake, ready);
    }
  }
}

bool Core::TimerStep(Timers& t) {
  constexpr TimePoint kNever = TimePoint::max();
  const bool keep_alive = cfg_.EnableKeepAlive;
  auto ka_due = [&] {
    const TimePoint recv{Clock::duration(last_recv_ns_.load(std::memory_order_relaxed))};
    return std::max(recv, t.ka_base) + cfg_.KeepAliveInterval;
  };
  if (t.out) {
    auto r = CheckServicePing(t);
    if (!r) {
      t.wake = t.joined || t.deadline == base::kNoDeadline ? kNever : t.deadline;
      return true;
    }
    t.out = false;
    if (IsShutdown()) return false;
    const TimePoint now = Clock::now();
    if (t.measure) {
      if (*r) {
        const int64_t sample = (*r)->count();
        const int64_t old = rtt_ns_.load();
        rtt_ns_.store(old == 0 ? sample : old / 2 + sample / 2);
      }
      t.next_rtt = now + cfg_.MeasureRTTInterval;
    }
    if (keep_alive) {
      if (*r) {
        t.ka_base = now;
      } else if (t.ka || now >= ka_due()) {
        // The keep-alive was due (or fell due while this ping was out) and got no answer.
        Log("ERR", fmt::format("keepalive failed: {}", r->error()));
        Exit(ErrKeepAliveTimeout);
        return false;
      }
    }
  }
  const TimePoint now = Clock::now();
  t.measure = now >= t.next_rtt;
  t.ka = keep_alive && now >= ka_due();
  if (t.measure || t.ka) {
    StartServicePing(t);
    t.out = true;
    t.wake = t.joined || t.deadline == base::kNoDeadline ? kNever : t.deadline;
    return true;
  }
  // Every frame header received pushes the keep-alive back; the due time is re-read on waking.
  t.wake = keep_alive ? std::min(t.next_rtt, ka_due()) : t.next_rtt;
  return true;
}

void Core::StartServicePing(Timers& t) {
  uint32_t id;
  {
    std::lock_guard lk(ping_mu_);
    t.joined = ping_active_;
    if (t.joined) {
      // One ping at a time: share the one out.
      t.gen = ping_gen_;
      return;
    }
    ping_active_ = true;
    ping_answered_ = false;
    ping_by_service_ = true;
    id = next_ping_id_++;
    ping_id_ = id;
  }
  std::lock_guard sl(send_mu_);
  // Stamped before a writer can see the request, so a quick answer never precedes it. A request
  // still waiting from an earlier ping that already ended is obsolete and replaced.
  t.start = Clock::now();
  t.deadline = PingDeadline();
  ping_request_ = id;
  Kick();
}

std::optional<Result<nanoseconds>> Core::CheckServicePing(Timers& t) {
  std::lock_guard lk(ping_mu_);
  if (t.joined) {
    if (ping_gen_ != t.gen) return *ping_last_;
    return std::nullopt;
  }
  Result<nanoseconds> r = nanoseconds::zero();
  if (ping_answered_) {
    r = std::chrono::duration_cast<nanoseconds>(ping_answer_at_ - t.start);
  } else if (Passed(t.deadline)) {
    r = base::Fail(Error::WithCause("ping timeout", base::ErrTimeout));
  } else {
    return std::nullopt;
  }
  ping_active_ = false;
  ping_by_service_ = false;
  ping_last_ = r;
  ++ping_gen_;
  ping_cv_.notify_all();
  return r;
}

void Core::PokeService() {
  {
    std::lock_guard lk(send_mu_);
    ping_event_ = true;
  }
  writer_cv_.notify_one();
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
  s->core_->Go(&detail::Core::ReadLoop, "mux-reader");
  s->core_->Go(&detail::Core::ServiceLoop, "mux-service");
  return s;
}

Session::~Session() { (void)Close(); }

Status Session::Close() {
  if (!core_) return {};
  core_->Exit(ErrSessionShutdown);
  core_->WaitTasks();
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
