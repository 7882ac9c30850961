/*
 * Takes the streams a peer opens on a session, hands each to the stream manager by its first byte,
 * and cleans up once accepting ends. runAcceptStreamLoop registers a session once and gives
 * ServeIncomingStreams two callbacks, one that takes waiting streams and one that runs the
 * clean-up. The kind byte is read on a serial task driven by read notifications, or with a plain
 * read when a caller brings its own stream. The clean-up drops the session from the tables, puts
 * another in its place where it can, and reports a disconnect only when neither primary nor relay
 * is active.
 */
#include "p2p-vendral/connection/link/accept_loop.h"

#include <utility>

#include "base/text.h"
#include "p2p-vendral/connection/link/serve_streams.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

// A null pool or clock is replaced by the shared default here, so the other methods use both
// without a check.
SessionAcceptor::SessionAcceptor(base::Context ctx, SessionTables& tables, StreamManagerPtr streams,
                                 bytepool::Pool* bufPool, base::Clock* clock)
    : ctx_(std::move(ctx)),
      tables_(tables),
      streams_(std::move(streams)),
      bufPool_(bufPool ? bufPool : &bytepool::Pool::Default()),
      clock_(clock ? clock : &base::Clock::Real()),
      log_(logger::NewLogger("connection")) {}

namespace {

// A read deadline already passed: reads on a stream served from notifications never wait.
constexpr base::TimePoint kPassed = base::TimePoint{} + std::chrono::nanoseconds(1);

void warnHandlerError(const logger::Logger& log, const std::string& peerID, uint32_t streamID, const base::Error& err) {
  log.Warnf("Stream handler error: peer_id={}, stream_id={}, error={}", logger::FormatPeerID(peerID), streamID, err);
}

// The first byte of a stream the peer opened says what it is; then the stream manager takes
// it over. Runs on the stream's serial task each time the stream is reported readable, until
// the byte is there.
void readStreamKind(const std::weak_ptr<StreamManager>& managerRef, const logger::Logger& log,
                    const std::string& peerID, const SessionPtr& session, const transport::mux::StreamPtr& st,
                    const SerialTaskPtr& self) {
  // The task's run holds the session, so it is cleared along with closing the stream; later
  // notifications then have nothing to run.
  auto fail = [&](const base::Error& err) {
    self->SetRun(nullptr);
    (void)st->Close();
    warnHandlerError(log, peerID, st->StreamID(), err);
  };
  // The manager is held weakly by the task and pinned here for the rest of the call; if it is
  // gone, the stream is treated like one on an inactive session.
  auto streams = managerRef.lock();
  if (!streams || !session->IsActive()) {
    fail(base::Errorf("session is not active for peer {}", peerID));
    return;
  }
  uint8_t kind = 0;
  auto r = st->Read({&kind, 1});
  // With the deadline already passed, a missing byte shows as a timeout. Returning leaves the run
  // in place, so the next notification tries again.
  if (!r && r.error().Is(base::ErrTimeout)) return;  // not here yet
  if (!r) {
    fail(base::Wrap(r.error(), "failed to read stream kind"));
    return;
  }
  if (kind != StreamKindControl && kind != StreamKindData) {
    fail(base::Errorf("unknown stream kind: {}", kind));
    return;
  }
  StreamContextPtr rejected;
  auto [sc, stored] = streams->CreateStreamContext(peerID, session, st, kind, &rejected);
  if (!stored) {
    // Read on this same task for a few seconds, then closed (StreamManager::DrainDuplicate).
    if (rejected) streams->DrainDuplicate(rejected, self);
    return;
  }
  // The same serial task is passed on, so the reads that follow the kind byte stay in order with
  // this one.
  streams->StartStream(peerID, sc, self);
}

}  // namespace

// What the accept callback and the end callback of one session share. Both hold it by shared_ptr,
// and the end callback empties it.
struct SessionAcceptor::Served {
  std::string peerID;
  SessionPtr session;  // held until the clean-up
  transport::mux::SessionPtr mux;
};

// Called with loopsMu_ held. True means the session may be served as usual; a true for a named
// peer has taken a slot that uncountSessionLocked must give back exactly once.
bool SessionAcceptor::countSessionLocked(const std::string& peerID, const SessionPtr& session) {
  if (peerID.empty()) return true;  // a relay link: bounded by the relay client
  size_t& n = perPeer_[peerID];
  if (n >= kMaxSessionsPerPeer) {
    log_.Warnf("Too many sessions from peer, closing the new one: peer_id={}, sessions={}, session={{{}}}",
               logger::FormatPeerID(peerID), n, describeSession(session.get()));
    return false;
  }
  ++n;
  return true;
}

void SessionAcceptor::uncountSessionLocked(const std::string& peerID) {
  if (peerID.empty()) return;
  // The entry goes with the last session, so the map holds only peers that have one: from a count
  // of 2, the first end leaves 1 and the second erases the entry.
  if (auto it = perPeer_.find(peerID); it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

void SessionAcceptor::runAcceptStreamLoop(const std::string& peerID, const SessionPtr& session) {
  if (!session) return;
  bool counted = false;
  {
    base::MutexLock lk(loopsMu_);
    // A second call for a session already being served stops here, before it could count twice.
    // The raw pointer is a sound key because Served keeps the session alive until after
    // sessionEnded erases it.
    if (!loops_.insert(session.get()).second) return;
    counted = countSessionLocked(peerID, session);
  }
  // Closed, it is served all the same: its end runs the clean-up of any other (tables, streams).
  if (!counted) (void)session->Close();
  // Added before the callbacks are handed over, so Wait cannot miss a session whose end comes at
  // once; the matching Done is the last step of the end callback.
  served_.Add(1);
  auto sv = std::make_shared<Served>();
  sv->peerID = peerID;
  sv->session = session;
  sv->mux = session->GetSession();
  // A session refused by the limit took no slot, so it must not give one back, or it would free
  // the slot of another session of that peer.
  auto ended = [this, sv, counted] {
    if (counted) {
      base::MutexLock lk(loopsMu_);
      uncountSessionLocked(sv->peerID);
    }
    sessionEnded(sv->peerID, sv->session);
    // Let go of the session before the end is announced: a waiter that then lets the process
    // end must not find it being freed on a pool thread.
    sv->mux.reset();
    sv->session.reset();
    served_.Done();
  };
  ServeIncomingStreams(session, [this, sv] { return acceptReady(*sv); }, std::move(ended));
}

// True means no stream is waiting just now and the session goes on; false means it has ended or
// accepting failed.
bool SessionAcceptor::acceptReady(Served& sv) {
  while (sv.mux && !sv.session->Context().Done() && sv.session->IsActive()) {
    // An already cancelled context makes the accept take only what is waiting instead of blocking,
    // which is why ErrCanceled below is the normal way out.
    auto st = sv.mux->AcceptStream(base::Cancelled());
    if (!st) {
      // Errors that come with the session's own end are expected and leave without a warning.
      if (sv.session->Context().Done() || !sv.session->IsActive()) break;
      if (st.error().Is(base::ErrCanceled)) return true;  // none waiting
      log_.Warnf("AcceptStream error: peer_id={}, error={}", logger::FormatPeerID(sv.peerID), st.error());
      break;
    }
    const transport::mux::StreamPtr stream = std::move(*st);
    auto kind = std::make_shared<SerialTask>();
    // The stream's notify callback owns the task, so the task refers to the stream and to itself
    // weakly; strong references would form a cycle that keeps both alive.
    kind->SetRun([streams = std::weak_ptr<StreamManager>(streams_), log = log_, peerID = sv.peerID,
                  session = sv.session, w = std::weak_ptr<transport::mux::Stream>(stream),
                  self = std::weak_ptr<SerialTask>(kind)] {
      auto s = w.lock();
      auto t = self.lock();
      if (s && t) readStreamKind(streams, log, peerID, session, s, t);
    }, streams_->Gate());
    (void)stream->SetReadDeadline(kPassed);
    // Installed last, once the run and the deadline are set, so that the first notification finds
    // a task that can run and a read that does not wait.
    if (auto r = stream->SetReadNotify([kind] { kind->Notify(); }); !r) {
      (void)stream->Close();
      warnHandlerError(log_, sv.peerID, stream->StreamID(), r.error());
    }
  }
  return false;
}

// Only waits: it neither closes sessions nor ends the context, so it returns once the served
// sessions have ended and the delayed closes have run out or been cut short.
void SessionAcceptor::Wait() {
  served_.Wait();
  delayed_.Wait();
}

void SessionAcceptor::sessionEnded(const std::string& peerID, const SessionPtr& session) {
  {
    base::MutexLock lk(loopsMu_);
    loops_.erase(session.get());
  }
  if (peerID.empty()) {
    // A relay link: its tunnels clean up after themselves.
    (void)session->Close();
    return;
  }
  afterAcceptLoop(peerID, session);
}

void SessionAcceptor::afterAcceptLoop(const std::string& peerID, const SessionPtr& s) {
  const std::string pid = logger::FormatPeerID(peerID);
  // These answers are taken before the clean-up, which changes the tables they come from.
  const bool wasPrimary = tables_.primarySession(peerID) == s;
  const bool wasRelayStandby = tables_.relaySession(peerID) == s;
  const bool planned = tables_.consumePlannedRelayClose(s);
  const bool direct = !isRelayCarried(s.get());
  log_.Infof(
      "Session accept loop ended: peer_id={}, session={{{}}}, was_primary={}, was_relay_standby={}, "
      "planned_relay_close={}, close_reason=accept_loop_ended, before_cleanup={{{}}}",
      pid, describeSession(s.get()), wasPrimary, wasRelayStandby, planned, tables_.describePeerSessionState(peerID));

  streams_->RemoveStreamsForSession(peerID, s);

  // The delete stands first so that a relay-carried primary is removed too; only a direct one goes
  // on to look for a successor, another direct session before the relay.
  if (tables_.deletePrimaryIf(peerID, s) && direct) {
    if (auto other = tables_.pickAnotherDirect(peerID, s)) {
      log_.Infof("Active session closed ({}), switching to another direct session ({}): peer_id={}", s->Protocol(),
                 other->Protocol(), pid);
      tables_.setActiveSession(peerID, other);
    } else if (auto relay = tables_.relaySession(peerID); relay && relay->IsActive()) {
      log_.Infof("Active session closed ({}), falling back to relay session: peer_id={}", s->Protocol(), pid);
      tables_.registerRelaySession(peerID, relay);
    }
  }
  if (direct) tables_.removeDirectSession(peerID, s);
  (void)tables_.deleteRelayIf(peerID, s);
  (void)s->Close();

  // Read again, since a successor may have been put in place above. When a direct primary closes
  // and an active relay takes over, stillConnected is true and no disconnect is emitted.
  auto primary = tables_.primarySession(peerID);
  auto relay = tables_.relaySession(peerID);
  const bool stillConnected = (primary && primary->IsActive()) || (relay && relay->IsActive());
  if (wasPrimary && !stillConnected) {
    log_.Warnf("Peer disconnected: peer_id={}, protocol={}, reason=session_closed, after_cleanup={{{}}}", pid,
               s->Protocol(), tables_.describePeerSessionState(peerID));
    tables_.emitPeerDisconnected(peerID, clock_->WallNow());
  } else {
    log_.Debugf("Peer session closed: peer_id={}, reason=session_closed, after_cleanup={{{}}}", pid,
                tables_.describePeerSessionState(peerID));
  }
  // An unplanned relay loss may mean the remaining path is failing too, so it is checked early. A
  // standby relay closing beside an active direct primary gets here; a planned close does not.
  if (!direct && stillConnected && !planned) {
    log_.Infof("Relay session closed, verifying other connections: peer_id={}", pid);
    tables_.acceleratedHealthCheck(peerID);
  }
}

base::Status SessionAcceptor::handleStreamWithSession(const std::string& peerID, const SessionPtr& session,
                                                      const base::ConnPtr& stream) {
  if (!session) {
    if (stream) (void)stream->Close();
    return base::Fail(base::Errorf("session is nil for peer {}", peerID));
  }
  if (!session->IsActive()) {
    if (stream) (void)stream->Close();
    return base::Fail(base::Errorf("session is not active for peer {}", peerID));
  }
  return handleIncomingStreamGeneric(peerID, session, stream);
}

base::Status SessionAcceptor::handleIncomingStreamGeneric(const std::string& peerID, const SessionPtr& session,
                                                          const base::ConnPtr& stream) {
  uint8_t kind = 0;
  {
    // The byte is copied out and the buffer returned before the status is looked at, so the
    // failure path gives the buffer back as well.
    auto b = bufPool_->Get(1);
    auto st = base::ReadFull(*stream, b.span());
    kind = b[0];
    bufPool_->Put(std::move(b));
    if (!st) {
      (void)stream->Close();
      return base::Fail(base::Wrap(st.error(), "failed to read stream kind"));
    }
  }
  if (kind != StreamKindControl && kind != StreamKindData) {
    (void)stream->Close();
    return base::Fail(base::Errorf("unknown stream kind: {}", kind));
  }
  StreamContextPtr rejected;
  auto [sc, stored] = streams_->CreateStreamContext(peerID, session, stream, kind, &rejected);
  // A stream that was not stored counts as handled, not as an error: the wait lets the draining
  // finish, then the caller gets Ok.
  if (!stored) {
    // The stream is closed once this returns: what the far end sent on it is read first.
    if (rejected) {
      streams_->DrainDuplicate(rejected);
      rejected->Context().Wait();
    }
    return base::Ok();
  }
  sc->StartTasks();
  streams_->ProcessReadCh(peerID, sc);
  return base::Ok();
}

// Only logs and closes. Table entries and streams are removed by afterAcceptLoop when the
// session's accepting ends.
void SessionAcceptor::closeFailedSession(const std::string& peerID, const SessionPtr& session,
                                         const std::string& reason) {
  if (!session) return;
  if (!peerID.empty()) {
    log_.Warnf("Closing failed session: peer_id={}, reason={}, session={{{}}}, before_cleanup={{{}}}",
               logger::FormatPeerID(peerID), reason, describeSession(session.get()),
               tables_.describePeerSessionState(peerID));
  } else {
    log_.Warnf("Closing failed session without peer id: reason={}, session={{{}}}", reason,
               describeSession(session.get()));
  }
  (void)session->Close();
}

void SessionAcceptor::closeFailedSessionLater(const std::string& peerID, const SessionPtr& session,
                                              const std::string& reason, std::chrono::nanoseconds delay) {
  if (delayed_.Submit([this, peerID, session, reason, delay] {
        closeFailedSessionAfterDelay(peerID, session, reason, delay);
      }))
    return;
  // When no task can be had, the session is closed at once, without the delay or the draining
  // check. A reason of "stalled" is then logged as "stalled_no_task".
  closeFailedSession(peerID, session, reason + "_no_task");
}

void SessionAcceptor::closeFailedSessionAfterDelay(const std::string& peerID, const SessionPtr& session,
                                                   const std::string& reason, std::chrono::nanoseconds delay) {
  // A zero or negative delay closes right away, whether or not the session is draining. With a
  // positive delay, the session must still be marked draining when the time is up, or it stays
  // open.
  if (delay <= std::chrono::nanoseconds::zero()) {
    closeFailedSession(peerID, session, reason);
    return;
  }
  if (!clock_->Sleep(ctx_, delay)) return;  // the manager is stopping
  if (!session || !session->IsActive()) return;
  // A session whose draining mark was cleared meanwhile has recovered.
  if (!session->IsDraining()) return;
  log_.Infof("Delayed session close firing: peer_id={}, protocol={}, reason={}, delay={}, session={{{}}}",
             logger::FormatPeerID(peerID), session->Protocol(), reason, base::DurationText(delay),
             describeSession(session.get()));
  closeFailedSession(peerID, session, reason);
}

}  // namespace vendral::connection
