// Listeners and inbound admission.
#include "p2p-vendral/connection/listeners/listeners.h"

#include <cerrno>

#include "base/fd.h"
#include "base/text.h"
#include "p2p-vendral/connection/filter/filter.h"

namespace vendral::connection {

// Opens and closes listeners and carries accepted connections as far as a session, leaving
// transports, identity, tasks and session tables to the host. Listen binds under mu_, records the
// listener and starts acceptLoop, which screens connections by free descriptors and handshake
// slots; handleInboundConnection then checks routes, runs the handshake and hands the session
// over. Address, IsListening and Open read the table without mu_, so their answers can be outdated
// on return. The tasks capture this, so the object must outlive the work it gave to host_.go.
bool isAddrInUseError(const base::Error* err) {
  if (err == nullptr) return false;
  for (const base::Error* e = err; e != nullptr; e = e->Cause()) {
    if (e->Errno() == EADDRINUSE) return true;
  }
  const std::string& t = err->Message();
  return t.find("address already in use") != std::string::npos ||
         t.find("bind: address already in use") != std::string::npos ||
         t.find("Only one usage of each socket address") != std::string::npos;
}

Listeners::Listeners(ListenersHost& host, logger::Logger log) : host_(host), log_(std::move(log)) {}

std::string Listeners::Address(const std::string& protocol) {
  auto li = listeners_.Load(protocol);
  return li ? (*li)->address : std::string();
}

bool Listeners::IsListening(const std::string& protocol) { return listeners_.Load(protocol).has_value(); }

// Returns a copy, which lets StopAll remove entries without changing the map during a Range.
std::vector<std::pair<std::string, std::string>> Listeners::Open() {
  std::vector<std::pair<std::string, std::string>> out;
  listeners_.Range([&](const std::string&, const ListenerInfoPtr& li) {
    out.emplace_back(li->protocol, li->address);
    return true;
  });
  return out;
}

base::Status Listeners::Listen(const std::string& protocol, const std::string& address, ListenOptions opts) {
  if (protocol.empty()) return base::Fail("protocol cannot be empty");
  if (address.empty()) return base::Fail("address cannot be empty");
  ListenerInfoPtr li;
  {
    // A second Listen for the same protocol waits here until the first has stored its entry, then
    // fails as already listening instead of competing for the port.
    base::ReleasableLock lk(mu_);
    if (listeners_.Load(protocol)) return base::Fail(base::Errorf("already listening on protocol {}", protocol));
    auto got = host_.getTransport(protocol);
    if (!got) return base::Fail(got.error());
    auto t = *got;
    auto l = t->Listen(address);
    // One retry, for a busy port alone; other failures, such as a denied permission, are returned
    // from the branch below.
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
    std::tie(li->ctx, li->cancel) = base::WithCancel(base::Background());
    listeners_.Store(protocol, li);
  }
  // li is captured by value, so the loop keeps the listener and its context alive after Stop drops
  // the table entry.
  host_.go([this, li] { acceptLoop(li); });
  if (li->address == address) {
    log_.Infof("Listener started: protocol={}, address={}", protocol, address);
  } else {
    log_.Infof("Listener started with auto-assigned port: protocol={}, configured={}, actual={}", protocol, address,
               li->address);
    host_.emitExternalAddressDiscovered("auto_port", protocol + "://" + li->address);
  }
  return base::Ok();
}

void Listeners::acceptLoop(const ListenerInfoPtr& li) {
  auto* tcpL = dynamic_cast<base::TCPListener*>(li->listener.get());
  base::AcceptPause pause;
  while (!li->ctx.Done()) {
    if (tcpL != nullptr) (void)tcpL->SetDeadline(base::SteadyClock::now() + kTCPAcceptPoll);
    auto c = li->listener->Accept();
    if (!c) {
      const base::Error& err = c.error();
      // An expired poll is not a failure: it skips the log and leaves the back-off as it was.
      if (err.Is(base::ErrTimeout)) continue;
      if (li->ctx.Done() || err.Is(base::ErrClosed)) return;
      if (li->protocol == "kcp") {
        log_.Debugf("KCP Accept error (may be normal during hole punching): protocol={}, address={}, error={}",
                    li->protocol, li->address, err);
      } else {
        log_.Warnf("Accept error: protocol={}, address={}, error={}", li->protocol, li->address, err);
      }
      // Timed by the host's clock, which may be a fake one in tests. Cancelling li->ctx cuts the
      // wait short, so Stop does not have to sit out a pause.
      if (!host_.clock().Sleep(li->ctx, pause.Next())) return;
      continue;
    }
    pause.Reset();
    base::ConnPtr conn = *c;
    auto* sc = dynamic_cast<base::SocketConn*>(conn.get());
    // Strangers give way first when descriptors run short: the rest is the owner's and the
    // node's own (base::InDescriptorReserve).
    if (sc != nullptr && base::InDescriptorReserve(sc->Poll().Fd())) {
      // Shares its throttle with the slot refusals below, so a burst of both kinds still gives one
      // stream of log lines.
      if (auto n = inboundRefusedLog_.Note())
        log_.Warnf("Too few descriptors left for inbound connections: protocol={}, remote_addr={}, refused={}",
                   li->protocol, conn->RemoteAddr(), n);
      (void)conn->Close();
      continue;
    }
    if (sc != nullptr && sc->Network().starts_with("tcp")) {
      if (auto st = sc->SetNoDelay(true); !st) log_.Warnf("Failed to set TCP_NODELAY: {}", st.error());
      if (auto st = sc->SetBuffers(kAcceptedTCPBuffer, kAcceptedTCPBuffer); !st)
        log_.Warnf("Failed to set TCP read buffer: {}", st.error());
    }
    // A stranger opening connections that never finish the handshake holds slots, not a task each.
    auto& slots = isUDPLink(*conn) ? inboundKCPHandshakes_ : inboundHandshakes_;
    // Counted by host without the port, so new source ports gain nothing: with 32 handshakes
    // pending from one address, the 33rd of the same kind gets no slot.
    auto slot = slots.Take(base::HostOf(conn->RemoteAddr()));
    if (!slot) {
      if (auto n = inboundRefusedLog_.Note())
        log_.Warnf("Too many pending inbound handshakes: protocol={}, remote_addr={}, refused={}", li->protocol,
                   conn->RemoteAddr(), n);
      (void)conn->Close();
      continue;
    }
    // slot is captured only to tie its lifetime to the task; the handshake ending, well or badly,
    // is what frees the place.
    host_.go([this, conn, protocol = li->protocol, slot] { handleInboundConnection(conn, protocol); });
  }
}

void Listeners::handleInboundConnection(base::ConnPtr conn, const std::string& protocol) {
  // Taken before anything can close conn, so the later log lines can still name the remote end.
  const std::string remote = conn->RemoteAddr();
  // Checked first, so an address inside a routed network costs no handshake.
  if (addrInCIDRs(remote, host_.getRouteCIDRs())) {
    log_.Warnf("Rejecting inbound connection from route CIDR: protocol={}, remote_addr={}", protocol, remote);
    (void)conn->Close();
    return;
  }
  auto hs = host_.performServerHandshake(conn);
  if (!hs) {
    log_.Warnf("Server handshake failed: protocol={}, remote_addr={}, error={}", protocol, remote, hs.error());
    (void)conn->Close();
    return;
  }
  // Uses hs->conn, the connection the handshake returned, and the host's context, so the session
  // does not depend on the listener's.
  auto sess = newSession(host_.context(), hs->conn, hs->peerID, protocol, /*isClient=*/false);
  if (!sess) {
    log_.Warnf("Failed to create session: peer_id={}, protocol={}, error={}", logger::FormatPeerID(hs->peerID),
               protocol, sess.error());
    (void)hs->conn->Close();
    return;
  }
  // The host takes over here. No reference to the session is kept in this class, so Stop and
  // StopAll do not close it themselves.
  host_.inboundSessionAccepted(hs->peerID, *sess);
  log_.Infof("Connected to peer (inbound): peer_id={}, protocol={}, remote_addr={}", logger::FormatPeerID(hs->peerID),
             protocol, remote);
}

void Listeners::Stop(const std::string& protocol) {
  ListenerInfoPtr li;
  {
    base::MutexLock lk(mu_);
    // Removal under mu_ makes exactly one caller the closer, and the protocol can be listened on
    // again from then on.
    auto got = listeners_.LoadAndDelete(protocol);
    if (!got) return;
    li = *got;
  }
  // Must precede Close: acceptLoop then sees a done context when its Accept fails, and returns
  // instead of logging and backing off.
  li->cancel();
  if (auto st = li->listener->Close(); !st)
    log_.Warnf("Error closing listener: protocol={}, error={}", protocol, st.error());
  log_.Infof("Stopped listening: protocol={}", protocol);
}

// Covers the listeners found by Open at this moment and returns without waiting for their accept
// loops; waiting for those tasks is left to the host.
void Listeners::StopAll() {
  for (const auto& [protocol, addr] : Open()) Stop(protocol);
}

}  // namespace vendral::connection
