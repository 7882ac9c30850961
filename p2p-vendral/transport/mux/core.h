// Core: the shared state of one session, kept alive by its streams and tasks. Internal to the
// multiplexer; its parts are implemented in core.cc (tasks, stream table, ending), core_read.cc,
// core_write.cc and core_service.cc.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "p2p-vendral/transport/mux/buf_reader.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/mux/queues.h"

namespace vendral::transport::mux {

// The names every part of the multiplexer uses.
using base::Error;
using base::Result;
using base::Status;
using base::TimePoint;
using Clock = base::SteadyClock;
using std::chrono::nanoseconds;

}  // namespace vendral::transport::mux

namespace vendral::transport::mux::detail {

inline bool Passed(TimePoint deadline) { return deadline != base::kNoDeadline && Clock::now() >= deadline; }

// One wait on `cv` (woken, or spuriously), bounded by `deadline` (kNoDeadline: no bound); false
// once `deadline` passed. Callers loop on their condition around it, where the analysis sees
// `mu` held.
inline bool WaitOnce(base::CondVar& cv, base::Mutex& mu, TimePoint deadline) REQUIRES(mu) {
  if (deadline == base::kNoDeadline) {
    cv.Wait(mu);
    return true;
  }
  return cv.WaitUntil(mu, deadline);
}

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

inline Pending Control(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  Pending f;
  Header{kProtoVersion, static_cast<uint8_t>(t), flags, id, length}.Encode(f.hdr.data());
  return f;
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(base::ConnPtr conn, Config cfg, bool client)
      : conn_(std::move(conn)),
        sock_(base::AsPlainSocket(conn_)),
        ready_(base::AsReadReadiness(*conn_)),
        cfg_(std::move(cfg)),
        client_(client),
        pool_(cfg_.Pool ? *cfg_.Pool : bytepool::Pool::Default()),
        next_id_(client ? 1 : 2),
        ordered_(256),
        ping_answers_(static_cast<size_t>(cfg_.PingBacklog)) {
    last_recv_ns_.store(Clock::now().time_since_epoch().count());
  }

  // Starts the reader and the service task; WaitTasks() waits for both to end.
  void Start();
  void WaitTasks() { tasks_->Wait(); }

  // A reader that waited this long for the connection without a byte gives its thread back and
  // parks until the connection is readable (when the connection can tell). Bursts and bulk
  // flows keep their thread; an idle session holds none.
  static constexpr nanoseconds kParkAfter = std::chrono::milliseconds(10);

  // Ends the session with `err` (the first reason wins).
  void Exit(const Error& err) EXCLUDES(exit_mu_, streams_mu_, send_mu_, ping_mu_);
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }
  // What operations fail with once the session ended; the cause is in Reason().
  Error ShutdownErr() const { return ErrSessionShutdown; }
  std::optional<Error> Reason() const EXCLUDES(exit_mu_) {
    base::MutexLock lk(exit_mu_);
    return exit_err_;
  }
  // Waits until Exit has also let go of every stream, so a caller that saw the end never finds
  // the stream table still being emptied.
  bool WaitShutdown(nanoseconds d) const EXCLUDES(exit_mu_) {
    const TimePoint deadline = Clock::now() + d;
    base::MutexLock lk(exit_mu_);
    while (!released_) {
      if (!exit_cv_.WaitUntil(exit_mu_, deadline)) return released_;
    }
    return true;
  }

  Result<StreamPtr> Open(const base::Context& ctx) EXCLUDES(streams_mu_, send_mu_);
  Result<StreamPtr> Accept(const base::Context& ctx) EXCLUDES(streams_mu_, send_mu_);
  Status SetAcceptNotify(Stream::Notification notify);
  Result<nanoseconds> Ping() EXCLUDES(ping_mu_, send_mu_);
  Status GoAway() EXCLUDES(streams_mu_, send_mu_);

  // Queues `n` frames in order behind everything queued before; the caller writes them itself
  // when no one else is writing. Data frames (at most 16, their payload in the caller's memory)
  // on a free connection are written from that memory before the call returns; with another
  // writer at work their payloads are copied and queued. Control frames carry no payload. The
  // call returns once everything is queued; the wait for room ends at `deadline`, and frames
  // not queued by then are dropped, their payload bytes added to `*withdrawn`.
  Status Send(Pending* f, size_t n, bool data, TimePoint deadline, size_t* withdrawn = nullptr) EXCLUDES(send_mu_);
  // One data frame written from the caller's memory only when that cannot wait: nobody else
  // writing, nothing queued, and the connection taking it whole now. False: nothing was sent.
  Result<bool> SendNow(Pending& f) EXCLUDES(send_mu_);
  // Frames that jump the queue and never wait (refusals, resets, go-away, the reader's credit).
  // `refusal`: dropped once 4096 wait.
  void EnqueueUrgent(Pending f, bool refusal = false) EXCLUDES(send_mu_);
  void Forget(uint32_t id) EXCLUDES(streams_mu_);
  void ReleaseSlot() EXCLUDES(streams_mu_);
  void Log(std::string_view level, std::string_view text) {
    if (cfg_.LogOutput) cfg_.LogOutput(fmt::format("[{}] {}\n", level, text));
  }

  base::ConnPtr conn_;
  // conn_ when it is a plain socket: frames then go out with one vectored write straight from
  // the callers' memory, and payload reads bring the next header along.
  base::SocketConn* const sock_;
  // conn_'s readiness, when it has it: the reader parks instead of blocking. Dropped when the
  // connection cannot notify after all.
  base::ReadReadiness* ready_;
  const Config cfg_;
  const bool client_;
  bytepool::Pool& pool_;
  std::atomic<int64_t> rtt_ns_{0};

  // Session counts for the public accessors.
  size_t NumStreams() EXCLUDES(streams_mu_) {
    base::MutexLock lk(streams_mu_);
    return streams_.size();
  }

  // Notifies send waiters (a write deadline moved).
  void WakeSenders() EXCLUDES(send_mu_) {
    { base::MutexLock lk(send_mu_); }
    room_cv_.notify_all();
  }

 private:
  // The tasks run in steps on pooled threads (named `name`, at most 15 characters); a step
  // returns true when its task ended, false when it parked (to be run again when woken).
  void RunStep(bool (Core::*step)(), const char* name);
  bool ReadSteps();
  bool ServiceSteps();
  // The service task's loop under send_mu_. `here`: run on the thread that has its event (the
  // shared loop's timer, the reader with a ping answer), which must not wait: a write that
  // would, and the task's end, are handed to a worker. Otherwise as ServiceSteps.
  bool ServiceRun(bool here) REQUIRES(send_mu_);
  // Under send_mu_: a parked service task's step, run here (ServiceRun with `here`).
  void ServiceHereLocked() REQUIRES(send_mu_);
  // Whether the next header can be read without a wait; false: the reader parked.
  bool HeaderOrPark();
  // Under send_mu_: runs the service task unless it runs or has ended.
  void WakeServiceLocked() REQUIRES(send_mu_);
  // Under send_mu_: the shared timer wakes the service task at `at` (TimePoint::max(): never).
  void ArmServiceTimer(TimePoint at) REQUIRES(send_mu_);

  void HandleStreamMessage(BufReader& br, const Header& h);
  // The payload of a data frame for `s`, within its credit: into the buffer of a stream reader
  // waiting for it, or else into pooled chunks queued on the stream.
  Status ReadPayload(BufReader& br, const StreamPtr& s, size_t len);
  void HandlePing(const Header& h) EXCLUDES(send_mu_, ping_mu_);
  // One frame whose header was just read: its payload, the streams, pings, the end.
  void Dispatch(BufReader& br, const Header& h);
  // The parked reader's call back once the connection is readable. On a readiness loop's thread
  // the frames already here that need no wait are handled right there (ReadOnLoop); whatever
  // else goes to a worker, as every wake-up did before (one hand-over fewer per lone frame).
  void OnReadable();
  // Asks the connection to call OnReadable once readable; false when it cannot notify.
  bool Park();
  // Held by the parked reader's call back (Park), let go as it runs.
  std::shared_ptr<Core> parked_self_;
  // True when it parked the reader again, false when a worker is to go on from here: a frame
  // not all here yet, one that may wait (a stream opened, reset or refused, a protocol fault,
  // data for a sink), or a read that failed.
  bool ReadOnLoop();
  // Whether the frame behind `h` is one ReadOnLoop may handle (its bytes all here or not).
  bool HandledOnLoop(const Header& h);
  // A SYN for an unknown id; false when the session ended.
  bool IncomingStream(uint32_t id) EXCLUDES(streams_mu_);
  void ProtocolViolation(const Error& err) EXCLUDES(send_mu_);
  TimePoint PingDeadline() const {
    return cfg_.ConnectionWriteTimeout > nanoseconds::zero() ? Clock::now() + cfg_.ConnectionWriteTimeout
                                                             : base::kNoDeadline;
  }

  // Writing. Exactly one thread at a time holds the turn (busy_) and writes whatever is
  // queued; the others queue their frames behind it. All under send_mu_.
  bool HasWork() const REQUIRES(send_mu_) {
    return !ping_answers_.Empty() || ping_request_.has_value() || !urgent_.empty() || !ordered_.Empty();
  }
  // Writes batches while holding the turn. A sending call writes until its own frames are out
  // (`own`), or one batch; with work still queued it then passes the turn straight to the
  // service task. The service task (`until`) writes until nothing is left, or keeps the turn
  // and returns true when its timers are due (at `until` or on a ping event).
  bool Drain(const Waiter* own, std::optional<TimePoint> until = std::nullopt) REQUIRES(send_mu_);
  // Work left without a holder goes to a waiting sender or else to the writer task.
  void Kick() REQUIRES(send_mu_);
  // Under send_mu_: whether everything queued is control frames (no stream's frames) that the
  // connection takes whole right now, so whichever thread has them may write them without a
  // wait: the reader its ping answers, a loop's thread the service task's ping.
  bool FitsNowLocked() const REQUIRES(send_mu_);
  // Under send_mu_, the turn free and FitsNowLocked: takes the turn for one batch on this thread.
  void WriteHereLocked() REQUIRES(send_mu_);
  // Room came free in the queue: one waiting sender is told (several would only wake one
  // another up to fill it), once the batch is on its way. By the holder of the turn, with or
  // without send_mu_.
  void WakeRoomWaiter() {
    if (wake_room_) {
      wake_room_ = false;
      room_cv_.notify_one();
    }
  }
  // Moves queued frames into the batch, pings first; the number taken.
  size_t TakeBatch() REQUIRES(send_mu_);
  // Writes the batch (without send_mu_); false when the session ended on it.
  bool WriteBatch();
  Status WriteVectored();
  Status WriteStaged();
  void FinishBatch(bool ok) REQUIRES(send_mu_);

  // Shutdown.
  std::atomic<bool> shutdown_{false};
  mutable base::Mutex exit_mu_;
  mutable base::CondVar exit_cv_;
  std::optional<Error> exit_err_ GUARDED_BY(exit_mu_);
  bool released_ GUARDED_BY(exit_mu_) = false;  // Exit emptied the stream table and woke every waiter
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();

  // Streams.
  base::Mutex streams_mu_;
  base::CondVar open_cv_, accept_cv_;
  std::unordered_map<uint32_t, StreamPtr> streams_ GUARDED_BY(streams_mu_);
  std::deque<StreamPtr> backlog_ GUARDED_BY(streams_mu_);
  uint32_t next_id_ GUARDED_BY(streams_mu_);
  int inflight_ GUARDED_BY(streams_mu_) = 0;  // own opens awaiting ACK
  int incoming_ GUARDED_BY(streams_mu_) = 0;  // peer-opened streams in the table
  bool local_go_away_ GUARDED_BY(streams_mu_) = false;
  std::atomic<bool> remote_go_away_{false};
  // Set once under streams_mu_ and never changed: callable without the lock once seen set.
  Stream::Notification accept_notify_;
  bool has_accept_notify_ GUARDED_BY(streams_mu_) = false;

  // Send queues.
  base::Mutex send_mu_;
  base::CondVar turn_cv_;  // the ping slot, the go-away written, the end of a turn
  base::CondVar room_cv_;  // sending calls waiting for queue room or the turn
  Ring<Pending> ordered_ GUARDED_BY(send_mu_);
  Ring<uint32_t> ping_answers_ GUARDED_BY(send_mu_);
  std::optional<uint32_t> ping_request_ GUARDED_BY(send_mu_);
  std::deque<Pending> urgent_ GUARDED_BY(send_mu_);
  bool busy_ GUARDED_BY(send_mu_) = false;
  bool handoff_ GUARDED_BY(send_mu_) = false;  // the turn passes to the service task without ever being free
  bool ping_event_ GUARDED_BY(send_mu_) = false;  // the service's ping was answered or another one ended
  int turn_waiters_ GUARDED_BY(send_mu_) = 0;     // sending calls waiting for room or for the turn
  bool go_away_written_ GUARDED_BY(send_mu_) = false;

  // The batch being written; only the holder of the turn touches these (busy_ under send_mu_
  // says who holds it), with or without send_mu_, so no lock guards them.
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
  size_t copied_ GUARDED_BY(send_mu_) = 0;
  bool HasRoom(const Pending& f) const REQUIRES(send_mu_) {
    return !ordered_.Full() && (f.copy.size() == 0 || copied_ < kMaxCopied);
  }
  // Grown to the longest batch so far (at most kMaxBatch), like the queue: an idle session's
  // batches are a frame or two.
  std::vector<Out> batch_;
  size_t batch_n_ = 0;
  bool batch_go_away_ = false;
  bool batch_ping_ = false;  // the batch holds the ping request: its slot is free again
  bool wake_room_ = false;   // the batch took copies while senders wait for room
  std::vector<iovec> iov_;
  TimePoint last_deadline_{};

  // Ping.
  base::Mutex ping_mu_;
  base::CondVar ping_cv_;
  bool ping_active_ GUARDED_BY(ping_mu_) = false;
  bool ping_answered_ GUARDED_BY(ping_mu_) = false;
  uint32_t ping_id_ GUARDED_BY(ping_mu_) = 0;
  uint32_t next_ping_id_ GUARDED_BY(ping_mu_) = 0;
  TimePoint ping_answer_at_ GUARDED_BY(ping_mu_){};
  uint64_t ping_gen_ GUARDED_BY(ping_mu_) = 0;
  std::optional<Result<nanoseconds>> ping_last_ GUARDED_BY(ping_mu_);
  bool ping_by_service_ GUARDED_BY(ping_mu_) = false;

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
  // The reader's, kept while it parks on part of a header (which stays in it); let go when it
  // parks with nothing here.
  std::unique_ptr<BufReader> br_;
  BufReader& Reader();  // br_, made when let go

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
  // The service task's state, kept while it parks: its timers belong to the step that runs
  // (svc_running_), and to whoever holds send_mu_ while it is parked, so no lock guards them.
  // Under send_mu_: whether a step is scheduled or running, whether the task ended, and its
  // timer on the shared loop.
  Timers svc_;
  bool svc_running_ GUARDED_BY(send_mu_) = false;
  bool svc_ended_ GUARDED_BY(send_mu_) = false;
  uint64_t svc_timer_ GUARDED_BY(send_mu_) = 0;
  TimePoint svc_timer_at_ GUARDED_BY(send_mu_){};
  // One step without locks; false once the task should end.
  bool TimerStep(Timers& t);
  // When the timers fall due next: the round-trip measurement or the keep-alive, whichever
  // comes first (the keep-alive counted from the last frame received).
  TimePoint NextTimer(const Timers& t) const;
  // Under send_mu_, when the shared timer fires: the time the parked task's timers really fall
  // due when that is still ahead (frames arrived since it was set), so nothing need run yet.
  std::optional<TimePoint> ParkedTimerNotDue() const REQUIRES(send_mu_);
  void StartServicePing(Timers& t) EXCLUDES(ping_mu_, send_mu_);
  std::optional<Result<nanoseconds>> CheckServicePing(Timers& t) EXCLUDES(ping_mu_);
  void PokeService() EXCLUDES(send_mu_);
  std::atomic<int64_t> last_recv_ns_{0};

  static Stream::Impl& StateOf(const Stream& s) { return s.State(StreamStateKey()); }
};

}  // namespace vendral::transport::mux::detail
