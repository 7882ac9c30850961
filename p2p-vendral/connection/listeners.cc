// Listeners, inbound admission, control-message dispatch and the teardown at node stop.
#include <cerrno>
#include <unordered_set>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"

namespace vendral::connection {

// Runs the inbound side of the manager: it binds one listener per protocol name and turns admitted
// connections into peer sessions. ListenWithOptions stores a ListenerInfo and starts acceptLoop,
// which gives each admitted connection a task in handleInboundConnection for the route check,
// handshake and session creation, in that order. Control messages from streams go to handlers
// picked by their type byte. mu_ covers opening and closing listeners and reads of transports_,
// hooksMu_ the control handlers. StopAllListeners ends accepting first, then closes transports and
// sessions, and waits for the tasks last.
bool isAddrInUseError(const base::Error* err) {
  if (err == nullptr) return false;
  for (const base::Error* e = err; e != nullptr; e = e->Cause()) {
    if (e->Errno() == EADDRINUSE) return true;
  }
  // Fallback for errors that carry no errno. Only the outermost message is searched, so a cause's
  // wording counts only if wrapping carried it up. The last phrase is how Windows words the same
  // condition.
  const std::string& t = err->Message();
  return t.find("address already in use") != std::string::npos ||
         t.find("bind: address already in use") != std::string::npos ||
         t.find("Only one usage of each socket address") != std::string::npos;
}

base::Status Manager::Listen(const std::string& protocol, const std::string& hostport) {
  return ListenWithOptions(protocol, hostport, ListenOptions{true});
}

std::string Manager::ListenerAddress(const std::string& protocol) {
  auto li = listeners_.Load(protocol);
  return li ? (*li)->address : std::string();
}

base::Status Manager::ListenWithOptions(const std::string& protocol, const std::string& address, ListenOptions opts) {
  if (protocol.empty()) return base::Fail("protocol cannot be empty");
  if (address.empty()) return base::Fail("address cannot be empty");
  ListenerInfoPtr li;
  {
    // Held from the duplicate check to the Store, so two concurrent calls for one protocol cannot
    // both bind.
    std::unique_lock lk(mu_);
    if (listeners_.Load(protocol)) return base::Fail(base::Errorf("already listening on protocol {}", protocol));
    auto it = transports_.find(protocol);
    if (it == transports_.end()) return base::Fail(base::Errorf("transport protocol {} not supported", protocol));
    auto t = it->second;
    auto l = t->Listen(address);
    if (!l && opts.AutoPort && isAddrInUseError(&l.error())) {
      auto hp = base::SplitHostPort(address);
      if (!hp) return base::Fail(base::Wrapf(hp.error(), "failed to parse address {}", address));
      const std::string fallback = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]:0" : hp->host + ":0";
      log_.Warnf("Port unavailable for {}://{} (address in use), falling back to system-assigned port", protocol,
                 address);
      l = t->Listen(fallback);
      if (!l) {
        log_.Errorf("Failed to create listener even with auto-port: protocol={}, error={}", protocol, l.error());
        return base::Fail(base::Wrapf(l.error(), "failed to listen on {}://{} (auto-port also failed)", protocol, address));
      }
    } else if (!l) {
      log_.Errorf("Failed to create listener: protocol={}, address={}, error={}", protocol, address, l.error());
      return base::Fail(base::Wrapf(l.error(), "failed to listen on {}://{}", protocol, address));
    }
    li = std::make_shared<ListenerInfo>();
    li->listener = *l;
    li->protocol = protocol;
    li->address = (*l)->Addr();
    // Rooted in Background rather than ctx_, so it is li->cancel, called by StopListen, that ends
    // this listener's loop.
    std::tie(li->ctx, li->cancel) = base::WithCancel(base::Background());
    listeners_.Store(protocol, li);
  }
  go([this, li] { acceptLoop(li); });
  // Compared as text, so a request for port 0 also takes the else branch, even without AutoPort.
  if (li->address == address) {
    log_.Infof("Listener started: protocol={}, address={}", protocol, address);
  } else {
    log_.Infof("Listener started with auto-assigned port: protocol={}, configured={}, actual={}", protocol, address,
               li->address);
    // The emitter is copied under mu_ and used after its release, so Emit does not run with the
    // lock held.
    std::shared_ptr<types::Emitter> em;
    {
      std::lock_guard lk(mu_);
      em = emitExternalAddrDiscovered_;
    }
    if (em) (void)em->Emit(event::EvtExternalAddressDiscovered{"auto_port", protocol + "://" + li->address, clock_->WallNow()});
  }
  return base::Ok();
}

void Manager::acceptLoop(const ListenerInfoPtr& li) {
  auto* tcpL = dynamic_cast<base::TCPListener*>(li->listener.get());
  base::AcceptPause pause;
  while (!li->ctx.Done()) {
    // The deadline is absolute and must be renewed before each Accept. When it passes, Accept
    // returns ErrTimeout and the loop gets to recheck li->ctx.
    if (tcpL != nullptr) (void)tcpL->SetDeadline(base::SteadyClock::now() + kTCPAcceptPoll);
    auto c = li->listener->Accept();
    if (!c) {
      const base::Error& err = c.error();
      if (err.Is(base::ErrTimeout)) continue;
      // StopListen cancels before it closes, so an error caused by the close finds the context
      // done and ends the loop without a warning.
      if (li->ctx.Done() || err.Is(base::ErrClosed)) return;
      if (li->protocol == "kcp") {
        log_.Debugf("KCP Accept error (may be normal during hole punching): protocol={}, address={}, error={}",
                    li->protocol, li->address, err);
      } else {
        log_.Warnf("Accept error: protocol={}, address={}, error={}", li->protocol, li->address, err);
      }
      // Keeps a lasting error, such as too many open files, from spinning the loop: the waits run
      // 5 ms, 10 ms, 20 ms and so on up to 1 s. Sleep returns false once li->ctx is cancelled.
      if (!clock_->Sleep(li->ctx, pause.Next())) return;
      continue;
    }
    pause.Reset();
    base::ConnPtr conn = *c;
    if (auto* sc = dynamic_cast<base::SocketConn*>(conn.get()); sc != nullptr && sc->Network().starts_with("tcp")) {
      if (auto st = sc->SetNoDelay(true); !st) log_.Warnf("Failed to set TCP_NODELAY: {}", st.error());
      if (auto st = sc->SetBuffers(kAcceptedTCPBuffer, kAcceptedTCPBuffer); !st)
        log_.Warnf("Failed to set TCP read buffer: {}", st.error());
    }
    // A stranger opening connections that never finish the handshake holds slots, not a task each.
    auto slot = inboundHandshakes_.Take(base::HostOf(conn->RemoteAddr()));
    if (!slot) {
      // A zero from Note means the line is held back, so a flood of refusals does not flood the
      // log.
      if (auto n = inboundRefusedLog_.Note())
        log_.Warnf("Too many pending inbound handshakes: protocol={}, remote_addr={}, refused={}", li->protocol,
                   conn->RemoteAddr(), n);
      (void)conn->Close();
      continue;
    }
    // The body does not use slot; capturing it keeps the slot taken until the task is over.
    // Without the capture it would be given back at once and the limit would bound nothing.
    go([this, conn, protocol = li->protocol, slot] { handleInboundConnection(conn, protocol); });
  }
}

// Whoever holds the connection closes it on failure: conn up to the end of the handshake, hs->conn
// after it, and the session once that exists.
void Manager::handleInboundConnection(base::ConnPtr conn, const std::string& protocol) {
  const std::string remote = conn->RemoteAddr();
  if (addrInCIDRs(remote, getRouteCIDRs())) {
    log_.Warnf("Rejecting inbound connection from route CIDR: protocol={}, remote_addr={}", protocol, remote);
    (void)conn->Close();
    return;
  }
  auto hs = performServerHandshake(conn);
  if (!hs) {
    log_.Warnf("Server handshake failed: protocol={}, remote_addr={}, error={}", protocol, remote, hs.error());
    (void)conn->Close();
    return;
  }
  // The session gets ctx_, not the listener's context, so stopping the listener does not cancel
  // it.
  auto sess = newSession(ctx_, hs->conn, hs->peerID, protocol, /*isClient=*/false);
  if (!sess) {
    log_.Warnf("Failed to create session: peer_id={}, protocol={}, error={}", logger::FormatPeerID(hs->peerID),
               protocol, sess.error());
    (void)hs->conn->Close();
    return;
  }
  // Stream accepting is started before the session is made active, so code that picks up the
  // active session finds its accept loop already launched.
  acceptor_->runAcceptStreamLoop(hs->peerID, *sess);
  setActiveSession(hs->peerID, *sess);
  log_.Infof("Connected to peer (inbound): peer_id={}, protocol={}, remote_addr={}", logger::FormatPeerID(hs->peerID),
             protocol, remote);
}

// A later call replaces the handler of the same type; an empty one makes such messages be logged
// and dropped.
void Manager::setControlHandler(uint8_t type, ControlMessageHandler h) {
  std::lock_guard lk(hooksMu_);
  controlHandlers_[type] = std::move(h);
}

// The handler receives the whole message, type byte included. The result is false on every path,
// so it does not tell whether a handler ran.
bool Manager::handlePacketFromStream(const StreamContextPtr& sc, std::span<const uint8_t> msg) {
  if (msg.empty() || !sc) return false;
  const uint8_t type = msg[0];
  switch (type) {
    case kMsgPing:
    case kMsgPong:
    case kMsgHolePunchInit:
    case kMsgHolePunchReply:
    case kMsgHolePunchStart: {
      ControlMessageHandler h;
      {
        std::lock_guard lk(hooksMu_);
        // Copied under the lock and called outside it, so a handler may itself call
        // setControlHandler.
        h = controlHandlers_[type];
      }
      if (h) {
        h(sc, msg);
      } else {
        log_.Debugf("Control message without handler: type={}, peer_id={}, stream_id={}", type,
                    logger::FormatPeerID(sc->PeerID()), sc->StreamID());
      }
      return false;
    }
    default:
      log_.Warnf("Unknown control message type: {}, peer_id={}, stream_id={}", type, logger::FormatPeerID(sc->PeerID()),
                 sc->StreamID());
      return false;
  }
}

// Stopping a protocol that has no listener succeeds, and a close error is only logged, because the
// entry has already left the table.
base::Status Manager::StopListen(const std::string& protocol) {
  ListenerInfoPtr li;
  {
    std::lock_guard lk(mu_);
    auto got = listeners_.LoadAndDelete(protocol);
    if (!got) return base::Ok();
    li = *got;
  }
  li->cancel();
  if (auto st = li->listener->Close(); !st)
    log_.Warnf("Error closing listener: protocol={}, error={}", protocol, st.error());
  log_.Infof("Stopped listening: protocol={}", protocol);
  return base::Ok();
}

// The same session can be collected from several tables, so pointers are deduplicated: A, null, A
// leads to one Close.
void Manager::closeSessions(const std::vector<SessionPtr>& sessions) {
  std::unordered_set<const Session*> done;
  for (const auto& s : sessions) {
    if (s && done.insert(s.get()).second) (void)s->Close();
  }
}

base::Status Manager::StopAllListeners() {
  std::vector<std::string> protocols;
  // Names are gathered first because StopListen deletes from the map being ranged over.
  listeners_.Range([&](const std::string& k, const ListenerInfoPtr&) {
    protocols.push_back(k);
    return true;
  });
  for (const auto& p : protocols) (void)StopListen(p);
  if (holePunch_) holePunch_->cancelAll();

  std::vector<std::shared_ptr<types::Transport>> transports;
  {
    // Copied so that Close runs without mu_; the transports stay registered.
    std::lock_guard lk(mu_);
    for (auto& [name, t] : transports_) transports.push_back(t);
  }
  for (auto& t : transports) {
    if (auto st = t->Close(); !st) log_.Debugf("Error closing transport: error={}", st.error());
  }

  std::vector<SessionPtr> collected;
  std::vector<std::string> keys;
  peerSessions_.Range([&](const std::string& k, const SessionPtr&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) {
    // The entry may have gone or changed since the Range, so whatever is there now is taken.
    // Leaving the table before being closed keeps later lookups from finding a dying session.
    if (auto s = peerSessions_.LoadAndDelete(k); s && *s) collected.push_back(*s);
  }
  keys.clear();
  directPeerSessions_.Range([&](const std::string& k, const DirectSessionSetPtr&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) {
    // Lock order is directSetMu_, then the set's own mu. The removed flag marks the set for code
    // that still holds a pointer to it after it left the map.
    std::lock_guard setLk(directSetMu_);
    auto set = directPeerSessions_.LoadAndDelete(k);
    if (!set || !*set) continue;
    std::unique_lock lk((*set)->mu);
    for (auto& [id, s] : (*set)->sessions) collected.push_back(s);
    (*set)->sessions.clear();
    (*set)->removed = true;
  }
  keys.clear();
  relayPeerSessions_.Range([&](const std::string& k, const SessionPtr&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) {
    if (auto s = relayPeerSessions_.LoadAndDelete(k); s && *s) collected.push_back(*s);
  }
  relayLinks_->forgetAllPeers();
  closeSessions(collected);
  closeSessions(relayLinks_->takeLinks());
  // Replaced atomically as a whole, so a reader that already loaded the old table keeps it alive
  // through its own pointer.
  std::atomic_store(&fallbackLogs_, std::make_shared<FallbackLogTable>());

  // Comes last because the cancels and closes above are what let the tasks finish. The wait is
  // bounded and the result is Ok even on a timeout, so tasks can outlive this call.
  if (!wg_.WaitFor(kStopAllWait)) {
    log_.Warnf("Timed out after {} waiting for connection tasks to stop; some tasks may still be running",
               base::DurationText(kStopAllWait));
  }
  return base::Ok();
}

}  // namespace vendral::connection
