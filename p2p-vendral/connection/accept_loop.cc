/*
 * Serves the streams that peers open on a session and tidies up once the session ends. One
 * background task for each session accepts streams and hands them to a handler, which reads a
 * leading kind byte, registers the stream and starts its tasks. When accepting stops, the same
 * task takes the session out of the shared tables, moves the peer to another path if it can, and
 * reports a disconnect when none is left. The functions that close failed sessions leave the
 * tables alone and only close the session.
 */
#include "p2p-vendral/connection/accept_loop.h"

#include <utility>

#include "base/text.h"
#include "p2p-vendral/connection/stream_describe.h"

namespace vendral::connection {

// A null pool or clock falls back to the process-wide one. Tables, task group, pool and clock are
// borrowed, so they must outlive every task started here.
SessionAcceptor::SessionAcceptor(base::Context ctx, SessionTables& tables, StreamManagerPtr streams,
                                 bytepool::Pool* bufPool, base::TaskGroup& wg, base::Clock* clock)
    : ctx_(std::move(ctx)),
      tables_(tables),
      streams_(std::move(streams)),
      bufPool_(bufPool ? bufPool : &bytepool::Pool::Default()),
      wg_(wg),
      clock_(clock ? clock : &base::Clock::Real()),
      log_(logger::NewLogger("connection")) {}

void SessionAcceptor::runAcceptStreamLoop(const std::string& peerID, const SessionPtr& session) {
  runAcceptStreamLoop(peerID, session, [this, peerID, session](const transport::mux::StreamPtr& st) {
    return handleStreamWithSession(peerID, session, st);
  });
}

// Returns at once, the accepting happens in the task. A null session, or one whose loop is still
// claimed, is ignored.
void SessionAcceptor::runAcceptStreamLoop(const std::string& peerID, const SessionPtr& session,
                                          StreamHandler handler) {
  if (!session) return;
  // Claimed here rather than in the task: a second call whose task started only after the
  // first loop had ended would otherwise run the end-of-session clean-up a second time.
  {
    std::lock_guard lk(loopsMu_);
    if (!loops_.insert(session.get()).second) return;
  }
  wg_.Go([this, peerID, session, handler = std::move(handler)] {
    // Gives the claim up on every way out of the task, after any clean-up. The task's own
    // reference to the session is dropped later still, so the raw pointer in loops_ cannot
    // meanwhile come to name a new session at the same address.
    struct release {
      SessionAcceptor& a;
      const Session* s;
      ~release() {
        std::lock_guard lk(a.loopsMu_);
        a.loops_.erase(s);
      }
    } rel{*this, session.get()};
    // A false result ends the task without touching the session or the tables.
    if (!session->AcceptStreamLoopOnce(handler)) return;
    if (peerID.empty()) {
      // A relay link: its tunnels clean up after themselves.
      (void)session->Close();
      return;
    }
    afterAcceptLoop(peerID, session);
  });
}

void SessionAcceptor::afterAcceptLoop(const std::string& peerID, const SessionPtr& s) {
  const std::string pid = logger::FormatPeerID(peerID);
  // Both roles are read before the clean-up below, which erases them.
  const bool wasPrimary = tables_.primarySession(peerID) == s;
  const bool wasRelayStandby = tables_.relaySession(peerID) == s;
  const bool planned = tables_.consumePlannedRelayClose(s);
  const bool direct = !isRelayCarried(s.get());
  log_.Infof(
      "Session accept loop ended: peer_id={}, session={{{}}}, was_primary={}, was_relay_standby={}, "
      "planned_relay_close={}, close_reason=accept_loop_ended, before_cleanup={{{}}}",
      pid, describeSession(s.get()), wasPrimary, wasRelayStandby, planned, tables_.describePeerSessionState(peerID));

  streams_->RemoveStreamsForSession(peerID, s);

  // The delete comes first in the condition because a relay-carried primary must leave the table
  // too; only a direct one gets a successor here. If another session has become primary meanwhile,
  // nothing is replaced.
  if (tables_.deletePrimaryIf(peerID, s) && direct) {
    // The ended session is still in the direct set at this point, so it is passed along to be told
    // apart from the candidates. Another direct session is preferred to the relay.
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

  // Read again, since the steps above may have installed a successor. A direct primary that ends
  // beside an active relay gives wasPrimary true and stillConnected true, so no disconnect is
  // emitted; a standby that ends emits none either.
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
  // An unplanned relay loss casts doubt on the paths that remain, so they are checked in a task of
  // their own.
  if (!direct && stillConnected && !planned) {
    log_.Infof("Relay session closed, verifying other connections: peer_id={}", pid);
    wg_.Go([this, peerID] { tables_.acceleratedHealthCheck(peerID); });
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
    // Exactly one byte is taken, so whatever follows stays in the stream for its later reader. The
    // buffer goes back to the pool before the status is looked at, which covers the failure path
    // as well.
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
  // A stream that is not stored still ends in Ok: a duplicate is no error to the accept loop.
  auto [sc, stored] = streams_->CreateStreamContext(peerID, session, stream, kind, &rejected);
  if (!stored) {
    // The stream is closed once this returns: what the far end sent on it is read first.
    if (rejected) streams_->DrainDuplicate(rejected);
    return base::Ok();
  }
  sc->StartTasks();
  streams_->ProcessReadCh(peerID, sc);
  return base::Ok();
}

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

// Blocks the caller for the whole delay. A delay of zero or less closes at once, draining or not;
// after a real wait the session is closed only if it is still active and still draining. With a
// delay of 5 s, a mark cleared at 3 s keeps the session open.
void SessionAcceptor::closeFailedSessionAfterDelay(const std::string& peerID, const SessionPtr& session,
                                                   const std::string& reason, std::chrono::nanoseconds delay) {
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
