// A registered link served: each stream its node opens is a tunnel request, its target's ID read
// by readiness, served on the pool within the limits per link and in total, and spliced to the
// target once it accepts (splice.cc).
#include <array>

#include "base/endian.h"
#include "base/text.h"
#include "base/workers.h"
#include "p2p-vendral/connection/link/serve_streams.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/relay/server.h"

namespace vendral::relay {

namespace {

// A target ID comes straight from a client's frame and may hold any byte; one that could not
// be registered is logged quoted, so it cannot forge log lines.
std::string logID(const std::string& id) { return connection::validateRelayPeerID(id) ? id : base::Quote(id); }

}  // namespace

struct Service::Link {
  connection::SessionPtr session;  // held until the end has been handled
  transport::mux::SessionPtr mux;
  std::string peerID, source;
  base::Mutex mu;
  int handlers GUARDED_BY(mu) = 0;    // streams accepted and not yet ended
  size_t serving GUARDED_BY(mu) = 0;  // of them, requests served in a task
  bool ended GUARDED_BY(mu) = false;  // no more streams are accepted
  bool done GUARDED_BY(mu) = false;   // linkEnded ran
  // The end is due (once).
  bool EndDue() REQUIRES(mu) {
    if (!ended || handlers > 0 || done) return false;
    done = true;
    return true;
  }
};

void Service::serveLink(connection::SessionPtr session, std::string peerID, std::string source) {
  linkWG_.Add(1);
  auto link = std::make_shared<Link>();
  link->session = session;
  link->mux = session->GetSession();
  link->peerID = std::move(peerID);
  link->source = std::move(source);
  auto ended = [this, link] {
    bool due;
    {
      base::MutexLock lk(link->mu);
      link->ended = true;
      due = link->EndDue();
    }
    if (due) linkEnded(*link);
  };
  connection::ServeIncomingStreams(session, [this, link] { return acceptLinkStreams(link); }, std::move(ended));
}

bool Service::acceptLinkStreams(const std::shared_ptr<Link>& link) {
  const connection::SessionPtr& session = link->session;
  while (link->mux && !session->Context().Done() && session->IsActive()) {
    auto st = link->mux->AcceptStream(base::Cancelled());
    if (!st) {
      if (session->Context().Done() || !session->IsActive()) break;
      if (st.error().Is(base::ErrCanceled)) return true;  // none waiting
      log_.Warnf("AcceptStream error: peer_id={}, error={}", logger::FormatPeerID(link->peerID), st.error());
      break;
    }
    {
      base::MutexLock lk(link->mu);
      ++link->handlers;
    }
    startRequest(link, std::move(*st));
  }
  return false;
}

void Service::linkEnded(Link& link) {
  const connection::SessionPtr session = std::move(link.session);
  const std::string& peerID = link.peerID;
  const bool removed = deletePeerSessionIfCurrent(peerID, session);
  (void)session->Close();
  {
    base::MutexLock lk(linksMu_);
    links_.erase(session);
  }
  releaseLink(link.source);
  if (removed)
    log_.Infof("Peer unregistered: peer_id={}", peerID);
  else
    log_.Infof("Stale peer session closed without unregistering current session: peer_id={}", peerID);
  if (metrics_) metrics_->SetActiveSessions(countSessions());
  link.mux.reset();
  linkWG_.Done();
}

std::shared_ptr<void> Service::holdStream(const std::shared_ptr<Link>& link, const transport::mux::StreamPtr& stream) {
  {
    base::MutexLock lk(streamMu_);
    if (stopping_) return nullptr;
    streamWG_.Add(1);
  }
  return std::shared_ptr<void>(this, [this, link, stream](void*) {
    streamEnded(*link, *stream);
    streamWG_.Done();
  });
}

void Service::streamEnded(Link& link, transport::mux::Stream& stream) {
  (void)stream.Close();
  bool due;
  {
    base::MutexLock lk(link.mu);
    --link.handlers;
    due = link.EndDue();
  }
  if (due) linkEnded(link);
}

// A tunnel request on its way in. Its peer-ID frame is read by readiness: a stream that says
// nothing holds this record and a timer, no thread, until the read limit closes it. Only a
// complete request takes a task on the pool, within the limits per link and in total.
struct Service::Request {
  std::shared_ptr<Link> link;
  transport::mux::StreamPtr stream;
  std::shared_ptr<void> held;
  base::ReadReadiness* ready = nullptr;
  std::array<uint8_t, 4> len{};
  std::string target;
  size_t have = 0;
  bool lenDone = false;
  base::EventLoop* loop = nullptr;
  uint64_t timer = 0;
  base::Mutex mu;
  bool finished GUARDED_BY(mu) = false;  // the frame is complete or failed
  bool timedOut GUARDED_BY(mu) = false;

  // The field being read, as the blocking reader names it in its failures.
  std::string_view field() const { return lenDone ? "failed to read peer ID" : "failed to read peer ID length"; }
};

void Service::startRequest(const std::shared_ptr<Link>& link, transport::mux::StreamPtr stream) {
  auto rq = std::make_shared<Request>();
  rq->link = link;
  rq->stream = std::move(stream);
  rq->held = holdStream(link, rq->stream);
  // On the link's accept task: what may write (a refusal, a close, a read that returns window
  // credit) is a worker's, so a silent stream costs neither a thread nor a step.
  if (!rq->held || blocklist()->Contains(link->peerID)) {
    base::Workers::Shared().Run([this, rq] { refuseAtOnce(rq); });
    return;
  }
  log_.Infof("handle {} new stream {}", link->peerID, rq->stream->StreamID());
  // The dialling node has its own 8 s limit for the whole request; this one keeps a client
  // that opens a stream and never writes from holding it.
  base::Duration limit;
  {
    base::MutexLock lk(mu_);
    limit = timeouts_.handshakeRead;
  }
  rq->ready = base::AsReadReadiness(*rq->stream);
  if (rq->ready && rq->ready->CanPark()) {
    rq->loop = &base::EventLoop::Shared(std::hash<const void*>{}(link.get()));
    // The request's hold keeps the service while the timer may call it (see requestTimedOut).
    rq->timer = rq->loop->At(base::SteadyClock::now() + limit, [this, w = std::weak_ptr<Request>(rq)] {
      if (auto r = w.lock()) requestTimedOut(r);
    });
    if (rq->timer != 0) return parkRequest(rq);
  }
  // No readiness (or no loop to time it): read with a deadline, in a task within the limits.
  (void)rq->stream->SetReadDeadline(base::SteadyClock::now() + limit);
  base::Workers::Shared().Run([this, rq] { handOver(rq, std::nullopt); });
}

void Service::refuseAtOnce(const std::shared_ptr<Request>& rq) {
  Link& link = *rq->link;
  transport::mux::Stream& stream = *rq->stream;
  if (!rq->held) {
    log_.Warnf("Stream handler error: peer_id={}, stream_id={}, error=relay service is stopping",
               logger::FormatPeerID(link.peerID), stream.StreamID());
    streamEnded(link, stream);
    return;
  }
  log_.Infof("handle {} new stream {}", link.peerID, stream.StreamID());
  (void)connection::sendRelayConnectResponseStream(stream, connection::kMsgConnectReject);
  requestRead(rq, base::Fail(base::Errorf("source peer {} is blocked", link.peerID)));
}

void Service::parkRequest(const std::shared_ptr<Request>& rq) {
  // Called back on the stream's reader task (or here, when bytes are there already), which must
  // not block: the step is a worker's.
  std::function<void()> wake = [this, rq] { base::Workers::Shared().Run([this, rq] { requestStep(rq); }); };
  if (!rq->ready->NotifyReadable(wake))
    base::Workers::Shared().Run([this, rq] {
      requestRead(rq, base::Fail(base::Wrap(base::Fail("stream cannot wait for readiness").error(), rq->field())));
    });
}

void Service::requestStep(const std::shared_ptr<Request>& rq) {
  for (;;) {
    bool timedOut;
    {
      base::MutexLock lk(rq->mu);
      timedOut = rq->timedOut;
    }
    if (timedOut) return requestRead(rq, base::Fail(base::Wrap(base::ErrTimeout, rq->field())));
    std::span<uint8_t> rest = rq->lenDone ? std::span<uint8_t>(reinterpret_cast<uint8_t*>(rq->target.data()),
                                                               rq->target.size())
                                          : std::span<uint8_t>(rq->len);
    rest = rest.subspan(rq->have);
    auto n = rq->ready->ReadReady(rest);
    if (n && *n && **n == 0) n = base::Fail(base::ErrEOF);
    if (!n) {
      base::Error e = n.error();
      if (e.Is(base::ErrEOF) && rq->have > 0) e = base::ErrUnexpectedEOF;
      return requestRead(rq, base::Fail(base::Wrap(e, rq->field())));
    }
    if (!*n) return parkRequest(rq);
    rq->have += **n;
    if (!rq->lenDone && rq->have == rq->len.size()) {
      const uint32_t idLen = base::GetU32(rq->len.data());
      if (idLen == 0 || idLen > connection::kMaxPeerIDFrameLen)
        return requestRead(rq, base::Fail(base::Errorf("invalid peer ID length: {}", idLen)));
      rq->target.assign(idLen, '\0');
      rq->lenDone = true;
      rq->have = 0;
    } else if (rq->lenDone && rq->have == rq->target.size()) {
      return requestRead(rq, rq->target);
    }
  }
}

void Service::requestTimedOut(const std::shared_ptr<Request>& rq) {
  std::shared_ptr<void> hold;  // keeps the service (Stop waits for it) while this runs
  {
    base::MutexLock lk(rq->mu);
    if (rq->finished || !rq->held) return;
    rq->timedOut = true;
    hold = rq->held;
  }
  // On the loop's thread, which must not block: the close (a frame to send) is a worker's, and
  // one worker closes all that expire together (a thousand streams opened at once expire at
  // once; a step each would take the pool's threads, to wait on one connection). The close
  // wakes the parked reader, which ends the request as timed out.
  {
    base::MutexLock lk(expiredMu_);
    expired_.push_back(rq);
    if (closingExpired_) return;
    closingExpired_ = true;
  }
  base::Workers::Shared().Run([this, hold = std::move(hold)] { closeExpired(); });
}

void Service::closeExpired() {
  for (;;) {
    std::vector<std::shared_ptr<Request>> batch;
    {
      base::MutexLock lk(expiredMu_);
      batch.swap(expired_);
      if (batch.empty()) {
        closingExpired_ = false;
        return;
      }
    }
    for (const auto& rq : batch) (void)rq->stream->Close();
  }
}

void Service::requestRead(const std::shared_ptr<Request>& rq, base::Result<std::string> target) {
  {
    base::MutexLock lk(rq->mu);
    if (rq->finished) return;
    rq->finished = true;
  }
  if (rq->timer != 0) rq->loop->Cancel(rq->timer);
  if (!target) {
    (void)rq->stream->Close();
    log_.Warnf("Stream handler error: peer_id={}, stream_id={}, error={}", logger::FormatPeerID(rq->link->peerID),
               rq->stream->StreamID(), target.error());
    rq->held.reset();
    return;
  }
  handOver(rq, std::move(*target));
}

void Service::handOver(const std::shared_ptr<Request>& rq, std::optional<std::string> target) {
  Link& link = *rq->link;
  ServiceLimits lim;
  {
    base::MutexLock lk(mu_);
    lim = limits_;
  }
  bool admitted;
  {
    base::MutexLock lk(link.mu);
    admitted = link.serving < lim.maxRequestsPerLink;
    if (admitted) ++link.serving;
  }
  const auto serve = [this, rq, target = std::move(target)] {
    std::shared_ptr<void> held = std::move(rq->held);
    const transport::mux::StreamPtr& stream = rq->stream;
    base::Status r;
    if (target) {
      r = serveRequest(rq->link->peerID, stream, *target, held);
    } else {
      auto t = connection::readPeerID4(*stream, bufPool_);
      if (t) {
        (void)stream->SetReadDeadline(base::kNoDeadline);
        r = serveRequest(rq->link->peerID, stream, *t, held);
      } else {
        (void)stream->Close();
        r = base::Fail(t.error());
      }
    }
    if (!r)
      log_.Warnf("Stream handler error: peer_id={}, stream_id={}, error={}", logger::FormatPeerID(rq->link->peerID),
                 stream->StreamID(), r.error());
    base::MutexLock lk(rq->link->mu);
    --rq->link->serving;
  };
  if (admitted && requests_.Submit(serve)) return;
  if (admitted) {
    base::MutexLock lk(link.mu);
    --link.serving;
  }
  // Refused as a target that cannot be reached is: the dialling node tries again or elsewhere.
  if (auto n = limitLog_.Note())
    log_.Warnf("Too many relay requests in progress: peer_id={}, refused={}", logger::FormatPeerID(link.peerID), n);
  (void)connection::sendRelayConnectResponseStream(*rq->stream, connection::kMsgConnectReject);
  (void)rq->stream->Close();
  rq->held.reset();
}

base::Status Service::serveRequest(const std::string& sourceID, const transport::mux::StreamPtr& stream,
                                   const std::string& targetID, const std::shared_ptr<void>& held) {
  const uint32_t streamID = stream->StreamID();
  auto refuse = [&](base::Error e) -> base::Status {
    (void)connection::sendRelayConnectResponseStream(*stream, connection::kMsgConnectReject);
    (void)stream->Close();
    return base::Fail(std::move(e));
  };
  auto bl = blocklist();
  log_.Infof("relay-forwarding: read target peer ID: from={}, target={}, stream_id={}", sourceID, logID(targetID),
             streamID);
  if (targetID == sourceID) return refuse(base::Errorf("relay self-connection rejected: peer {}", sourceID));
  if (bl->Contains(targetID)) return refuse(base::Errorf("target peer {} is blocked", targetID));

  auto ts = validateTargetPeer(targetID, stream);
  if (!ts) return base::Fail(ts.error());
  connection::SessionPtr targetSession = *ts;
  log_.Infof("relay-forwarding: validated target peer: from={}, target={}", sourceID, targetID);
  log_.Infof("relay-forwarding: opening target stream: from={}, target={}", sourceID, targetID);
  auto opened = targetSession->OpenStreamContext(targetSession->Context());
  if (!opened) return refuse(base::Wrap(opened.error(), "failed to open stream to target peer"));
  transport::mux::StreamPtr targetStream = *opened;
  log_.Infof("relay-forwarding: opened target stream: from={}, target={}, target_stream_id={}", sourceID, targetID,
             targetStream->StreamID());

  if (auto st = connection::writeConnectRequest(*targetStream, sourceID, bufPool_); !st) {
    (void)targetStream->Close();
    return refuse(base::Wrap(st.error(), "failed to notify target peer"));
  }
  log_.Infof("relay-forwarding: sent connect request: from={}, target={}", sourceID, targetID);

  base::Duration answerLimit;
  {
    base::MutexLock lk(mu_);
    answerLimit = timeouts_.targetAnswer;
  }
  auto closeBoth = [&] {
    (void)stream->Close();
    (void)targetStream->Close();
  };
  // A target that never answers would otherwise hold both streams for good.
  (void)targetStream->SetReadDeadline(base::SteadyClock::now() + answerLimit);
  auto answer = connection::readResponse(*targetStream);
  if (!answer) {
    (void)connection::sendRelayConnectResponseStream(*stream, connection::kMsgConnectReject);
    closeBoth();
    return base::Fail(base::Wrap(answer.error(), "failed to read response from target peer"));
  }
  (void)targetStream->SetReadDeadline(base::kNoDeadline);
  if (auto st = connection::sendRelayConnectResponseStream(*stream, *answer); !st) {
    closeBoth();
    return base::Fail(base::Wrap(st.error(), "failed to forward response"));
  }
  log_.Infof("relay-forwarding: forwarded response: from={}, target={}, response_type={}", sourceID, targetID,
             *answer);
  if (*answer != connection::kMsgConnectAccept) {
    closeBoth();
    return base::Fail("target peer rejected connection");
  }
  log_.Infof("Connection established via relay: from_peer={}, target_peer={}", sourceID, targetID);
  relayStreams(stream, targetStream, sourceID, targetID, held);
  return base::Ok();
}

base::Result<connection::SessionPtr> Service::validateTargetPeer(const std::string& targetID,
                                                                 const transport::mux::StreamPtr& source) {
  ServiceTimeouts t;
  {
    base::MutexLock lk(mu_);
    t = timeouts_;
  }
  const base::Context ctx = context();
  const base::TimePoint deadline = base::SteadyClock::now() + t.targetWait;
  auto refuse = [&](base::Error e) -> base::Result<connection::SessionPtr> {
    (void)connection::sendRelayConnectResponseStream(*source, connection::kMsgConnectReject);
    (void)source->Close();
    return base::Fail(std::move(e));
  };
  for (int attempt = 1;; ++attempt) {
    auto s = peerSessions_.Load(targetID);
    if (s && *s && (*s)->IsActive()) {
      if (attempt > 1)
        log_.Infof("Target peer became available after wait: target_peer={}, attempts={}", targetID, attempt);
      return *s;
    }
    if (base::SteadyClock::now() >= deadline) {
      if (s && *s) {
        log_.Warnf("Target peer session inactive after wait: target_peer={}, attempts={}, wait={}", logID(targetID), attempt,
                   base::DurationText(t.targetWait));
        return refuse(base::Errorf("target peer {} session inactive", targetID));
      }
      log_.Warnf("Target peer not found after wait: target_peer={}, attempts={}, wait={}", logID(targetID), attempt,
                 base::DurationText(t.targetWait));
      return refuse(base::Errorf("target peer {} not found", logID(targetID)));
    }
    log_.Debugf("Target peer not ready, waiting before reject: target_peer={}, attempt={}", logID(targetID), attempt);
    if (ctx.WaitFor(t.targetPoll)) return refuse(ctx.Err().value_or(base::ErrCanceled));
  }
}

}  // namespace vendral::relay
