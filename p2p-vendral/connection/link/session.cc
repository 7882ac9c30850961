/*
 * Wraps one peer connection in a multiplexer session, opens and accepts streams on it, keeps
 * round-trip, loss and bandwidth figures, and shuts it down. newSession fills in a session before
 * anyone else sees it. After that, stream calls take a snapshot of the multiplexer pointer and the
 * active flag under mu_ and do their waiting outside the lock. Close clears the flag and cancels
 * the context first, then shuts the multiplexer down, and drops the pointers last, so a caller
 * holding a snapshot keeps a valid object and gets an error from it. Statistics, loss meters and
 * the accept loop's flag have locks of their own.
 */
#include "p2p-vendral/connection/link/session.h"

#include <utility>

#include "base/sync.h"
#include "p2p-vendral/logger/throttle.h"

namespace vendral::connection {

using base::Result;
using base::Status;
using std::chrono::nanoseconds;
namespace mux = transport::mux;

const base::Error& ErrSessionClosed = base::Sentinel("session is closed");

namespace {
// Shared by every creator of sessions in the process (connection manager and relay server).
std::atomic<uint64_t> g_sessionCounter{0};
}  // namespace

// The length is taken before the newline is cut, so the caller sees a complete write: "abc\n" logs
// "abc" and returns 4. Only one trailing newline goes, since the logger writes a line per call.
size_t MuxLogWriter::Write(std::string_view p) const {
  const size_t n = p.size();
  if (!p.empty() && p.back() == '\n') p.remove_suffix(1);
  log_.Debugf("[mux] {}", p);
  return n;
}

mux::Config muxConfigFor(std::string_view protocol, const logger::Logger& log) {
  mux::Config cfg = mux::DefaultConfig();
  if (protocol == "kcp") {
    // KCP keeps its own link alive. A write time-out of zero means no deadline: the KCP
    // layer applies back-pressure, and a deadline of "now" would fail every blocked write.
    cfg.EnableKeepAlive = false;
    cfg.ConnectionWriteTimeout = nanoseconds::zero();
  } else {
    cfg.EnableKeepAlive = true;
    cfg.KeepAliveInterval = std::chrono::seconds(10);
    cfg.ConnectionWriteTimeout = std::chrono::seconds(90);
  }
  cfg.MaxStreamWindowSize = 4 * 1024 * 1024;
  // The callback owns its own writer, so it does not depend on `log`, a reference to a local that
  // newSession later moves from.
  cfg.LogOutput = [w = MuxLogWriter(log)](std::string_view p) { (void)w.Write(p); };
  return cfg;
}

Result<SessionPtr> newSession(const base::Context& parent, base::ConnPtr conn, std::string peerID,
                              std::string protocol, bool isClient) {
  logger::Logger log = logger::NewLogger("session");
  const base::WallTime now = base::Clock::Real().WallNow();
  mux::Config cfg = muxConfigFor(protocol, log);
  // `conn` is passed without being moved: it is stored in the session further down, and on failure
  // the caller still has its connection.
  auto ms = isClient ? mux::Session::Client(conn, std::move(cfg)) : mux::Session::Server(conn, std::move(cfg));
  if (!ms) {
    log.Errorf("Failed to create session: peer_id={}, protocol={}, role={}, error={}", logger::FormatPeerID(peerID),
               protocol, isClient ? "client" : "server", ms.error());
    return base::Fail(base::Wrap(ms.error(), "failed to create session"));
  }
  // The constructor is private and open to this friend function only, which rules out
  // std::make_shared.
  SessionPtr s(new Session());
  // Nobody else sees the session yet: the locks only tell the analysis what they guard.
  base::MutexLock lk(s->mu_);
  base::MutexLock slk(s->stats_.mu);
  s->session_ = std::move(*ms);
  s->conn_ = std::move(conn);
  s->peerID_ = std::move(peerID);
  s->protocol_ = std::move(protocol);
  s->isClient_ = isClient;
  auto [ctx, cancel] = base::WithCancel(parent);
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // fetch_add returns the old value, so the first session gets 1 and 0 stays free to mean "no id
  // yet", which setID tests for.
  s->id_ = g_sessionCounter.fetch_add(1) + 1;
  s->active_ = true;
  s->stats_.lastStatsTime = now;
  s->stats_.lastActive = now;
  s->log_ = std::move(log);
  return s;
}

// Dropping the last reference closes the session, so the thread that drops it may wait for the
// multiplexer's tasks.
Session::~Session() {
  (void)Close();
  if (cancel_) cancel_();
}

bool Session::IsClient() const {
  base::ReaderMutexLock lk(mu_);
  return isClient_;
}

uint64_t Session::ID() const {
  base::ReaderMutexLock lk(mu_);
  return id_;
}

void Session::setID(uint64_t id) {
  base::ReleasableLock lk(mu_);
  if (id_ == 0) id_ = id;
}

std::string Session::PeerID() const {
  base::ReaderMutexLock lk(mu_);
  return peerID_;
}

std::string Session::Protocol() const {
  base::ReaderMutexLock lk(mu_);
  return protocol_;
}

std::string Session::RemoteAddr() const {
  base::ReaderMutexLock lk(mu_);
  return conn_ ? conn_->RemoteAddr() : std::string();
}

std::string Session::LocalAddr() const {
  base::ReaderMutexLock lk(mu_);
  return conn_ ? conn_->LocalAddr() : std::string();
}

// The multiplexer can shut down by itself while active_ is still true, because only Close clears
// the flag; both have to be asked.
bool Session::IsActive() const {
  base::ReaderMutexLock lk(mu_);
  return active_ && session_ && !session_->IsClosed();
}

bool Session::IsDraining() const {
  base::ReaderMutexLock lk(mu_);
  return draining_;
}

// The test and the change happen under one exclusive lock, so of several callers at once only one
// gets true and may act on it.
bool Session::MarkDraining() {
  base::ReleasableLock lk(mu_);
  if (!active_ || !session_ || session_->IsClosed() || draining_) return false;
  draining_ = true;
  return true;
}

bool Session::ClearDraining() {
  base::ReleasableLock lk(mu_);
  if (!draining_) return false;
  draining_ = false;
  return true;
}

Status Session::Close() {
  base::MutexLock closing(closeMu_);
  mux::SessionPtr s;
  {
    base::ReleasableLock lk(mu_);
    if (!active_) return {};
    active_ = false;
    // Cancelled before the multiplexer closes, so an accept loop whose wait fails finds ctx_ done
    // and leaves without logging an error.
    if (cancel_) cancel_();
    s = session_;
  }
  // The plain close: no go-away; closes the connection and waits for the multiplexer's tasks.
  // Not under mu_: the multiplexer's reader delivers data streams' packets itself, and what it
  // calls may ask this session for its address or protocol.
  if (s) (void)s->Close();
  {
    // The pointers go only after the shutdown has finished; until then the address getters still
    // answer.
    base::ReleasableLock lk(mu_);
    session_.reset();
    conn_.reset();
  }
  log_.Debugf("Session closed: peer_id={}", logger::FormatPeerID(peerID_));
  return {};
}

// Both values come from one locked read, so they belong together. The copied pointer keeps the
// multiplexer alive after the lock is released, which lets callers block on it without holding up
// Close, which needs mu_ exclusively.
std::pair<mux::SessionPtr, bool> Session::Snapshot() const {
  base::ReaderMutexLock lk(mu_);
  return {session_, active_};
}

Result<mux::StreamPtr> Session::OpenStream() { return OpenStreamContext(ctx_); }

Result<mux::StreamPtr> Session::OpenStreamContext(const base::Context& ctx) {
  auto [ms, active] = Snapshot();
  // Catches a session that Close has ended. A multiplexer that shut down by itself gets past this
  // check, and its own error is returned instead.
  if (!active || !ms) {
    log_.Warnf("Cannot open stream, session is closed: peer_id={}", logger::FormatPeerID(PeerID()));
    return base::Fail(ErrSessionClosed);
  }
  auto st = ms->OpenStream(ctx);
  if (!st) {
    log_.Warnf("Failed to open stream: peer_id={}, error={}", logger::FormatPeerID(PeerID()), st.error());
    return st;
  }
  return st;
}

Result<mux::StreamPtr> Session::AcceptStream() {
  auto [ms, active] = Snapshot();
  if (!active || !ms) {
    log_.Warnf("Cannot accept stream, session is closed: peer_id={}", logger::FormatPeerID(PeerID()));
    return base::Fail(ErrSessionClosed);
  }
  return ms->AcceptStream(ctx_);
}

mux::SessionPtr Session::GetSession() const {
  base::ReaderMutexLock lk(mu_);
  return session_;
}

bool Session::AcceptStreamLoopOnce(const StreamHandler& handler, bool closeHandled) {
  {
    base::MutexLock lk(acceptLoopMu_);
    if (acceptLoopRunning_) return false;
    acceptLoopRunning_ = true;
  }
  // Held until every stream task has ended, so the session outlives its handlers.
  SessionPtr self = shared_from_this();
  {
    // Streams are served in tasks of their own, so a slow handler never delays the next
    // accept; the loop joins them before it reports its end.
    base::TaskGroup streams;
    streams.SetLimit(kMaxStreamTasks);
    logger::Throttle refusedLog(base::Clock::Real());
    while (!ctx_.Done()) {
      auto [ms, active] = Snapshot();
      if (!active || !ms) break;
      auto st = ms->AcceptStream(ctx_);
      if (st) {
        transport::mux::StreamPtr stream = std::move(*st);
        const bool taken = streams.Submit([this, handler, closeHandled, stream] {
          if (handler) {
            if (auto r = handler(stream); !r)
              log_.Warnf("Stream handler error: peer_id={}, stream_id={}, error={}", logger::FormatPeerID(PeerID()),
                         stream->StreamID(), r.error());
          }
          // Without a handler nobody would take over the stream, so it is closed even when
          // closeHandled is false.
          if (closeHandled || !handler) (void)stream->Close();
        });
        if (!taken) {
          if (auto n = refusedLog.Note())
            log_.Warnf("Too many streams being served, closing new ones: peer_id={}, serving={}, refused={}",
                       logger::FormatPeerID(PeerID()), streams.Running(), n);
          (void)stream->Close();
        }
        continue;
      }
      // An accept that fails because the session is ending is the normal way out and is not
      // logged. A time-out on a live session just waits again; any other error ends the loop.
      if (ctx_.Done() || !IsActive()) break;
      if (st.error().Is(base::ErrTimeout)) continue;
      log_.Warnf("AcceptStream error: peer_id={}, error={}", logger::FormatPeerID(PeerID()), st.error());
      break;
    }
    // Waiting comes before the running flag is cleared, so a second loop cannot start while
    // handlers of this one still run and push their number past the limit.
    streams.Wait();
  }
  base::MutexLock lk(acceptLoopMu_);
  acceptLoopRunning_ = false;
  return true;
}

namespace {

// The counters of the transport connection under the layers of ours around it.
std::optional<DeliveryCounters> countersOf(base::Conn* c) {
  // Walks inwards from the outermost layer and stops at the first that reports segment counters. A
  // null connection, or a chain where none does, gives nullopt.
  for (; c != nullptr; c = c->Carrier()) {
    // The counters are filled in by position, so this list has to follow the field order of
    // DeliveryCounters.
    if (auto s = c->Segments())
      return DeliveryCounters{s->sent,    s->resent,           s->timeouts_in_a_row, s->spurious,
                              s->rtt,     s->rtt_var,          s->min_rtt,           s->spurious_in_part,
                              s->delivered, s->path_limited, s->app_limited};
  }
  return std::nullopt;
}

}  // namespace

std::optional<DeliveryCounters> Session::Delivery() const {
  base::ConnPtr conn;
  {
    base::ReaderMutexLock lk(mu_);
    if (!active_) return std::nullopt;
    conn = conn_;
  }
  // Read outside mu_; the copied pointer keeps the connection object alive if Close drops the
  // session's reference meanwhile.
  return countersOf(conn.get());
}

std::optional<double> Session::MeasureLoss() {
  auto c = Delivery();
  base::MutexLock lk(lossMu_);
  // Without counters (a closed or relayed session) neither meter is fed, and the estimate from
  // earlier observations is returned. Otherwise both meters get the same counters at the same
  // instant, so loss and rate describe the same stretch of time.
  if (c) {
    const auto now = std::chrono::steady_clock::now();
    loss_.Observe(*c, now);
    carried_.Observe(*c, now);
  }
  return loss_.Loss();
}

std::optional<double> Session::CarriedRate() {
  base::MutexLock lk(lossMu_);
  return carried_.Rate();
}

bool Session::MeasuringLoss() {
  base::MutexLock lk(lossMu_);
  return loss_.Measuring();
}

void Session::UpdateRTT(nanoseconds sample) {
  const base::WallTime now = base::Clock::Real().WallNow();
  recordRTT(sample, now, now);
}

void Session::UpdateRTT(nanoseconds sample, base::WallTime at) { recordRTT(sample, at, base::Clock::Real().WallNow()); }

void Session::recordRTT(nanoseconds sample, base::WallTime at, base::WallTime now) {
  base::ReleasableLock lk(stats_.mu);
  const int64_t n = stats_.rttCount;
  stats_.rttCount = n + 1;
  if (n == 0) {
    stats_.avgRTT = sample;
  } else {
    // Running mean over the whole session, with n the count before this sample: a mean of 40 ms
    // from one sample and a new 60 ms give (60 + 1 * 40) / 2 = 50 ms, and a further 20 ms gives
    // (20 + 2 * 50) / 3 = 40 ms. Every sample weighs the same, so a long-lived session's mean
    // reacts slowly.
    stats_.avgRTT = nanoseconds((sample.count() + n * stats_.avgRTT.count()) / (n + 1));
  }
  stats_.lastRTTUpdateAt = at;
  stats_.lastActive = now;
}

nanoseconds Session::GetAvgRTT() const {
  base::ReaderMutexLock lk(stats_.mu);
  return stats_.avgRTT;
}

base::WallTime Session::LastRTTUpdateTime() const {
  base::ReaderMutexLock lk(stats_.mu);
  return stats_.lastRTTUpdateAt;
}

// The age limit applies to the newest sample only; the mean itself still includes old ones. An age
// equal to max_age passes, and so does a sample stamped later than `now`, whose age is negative.
// When the flag is false the zero is no measurement.
std::pair<nanoseconds, bool> Session::getRecentRTT(base::WallTime now, nanoseconds max_age) const {
  base::ReaderMutexLock lk(stats_.mu);
  if (stats_.avgRTT > nanoseconds::zero() && stats_.lastRTTUpdateAt != base::WallTime{} &&
      now - stats_.lastRTTUpdateAt <= max_age)
    return {stats_.avgRTT, true};
  return {nanoseconds::zero(), false};
}

double Session::GetAvgBandwidth() const {
  const base::WallTime now = base::Clock::Real().WallNow();
  base::ReaderMutexLock lk(stats_.mu);
  const double secs = std::chrono::duration<double>(now - stats_.lastStatsTime).count();
  // Under one second the stored figure is returned, which avoids dividing by a time at or near
  // zero.
  if (secs >= 1.0) return static_cast<double>(stats_.bytesSent + stats_.bytesReceived) / secs;
  return stats_.avgBandwidth;
}

SessionStats Session::GetStats() const {
  // Computed before the lock is taken, because GetAvgBandwidth locks stats_.mu itself and a thread
  // must not lock a shared mutex it already holds.
  const double bw = GetAvgBandwidth();
  base::ReaderMutexLock lk(stats_.mu);
  return SessionStats{stats_.bytesSent, stats_.bytesReceived, stats_.avgRTT, bw};
}

// Starts at the session's creation and moves with each round-trip sample; opening or accepting a
// stream does not change it.
base::WallTime Session::GetLastActive() const {
  base::ReaderMutexLock lk(stats_.mu);
  return stats_.lastActive;
}

}  // namespace vendral::connection
