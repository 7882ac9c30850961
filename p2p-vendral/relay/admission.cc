// Admission of relay links: the accept loop, the limits per source and in total, the link
// handshake read field by field (on the readiness loop for plain sockets) and the registration.
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/fd.h"
#include "base/sync.h"
#include "base/text.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/relay/server.h"

namespace vendral::relay {

// The link request as it arrives. Each field is read exactly (nothing the client sends after
// the request is taken), and each is checked as soon as it is complete, so refusals come in
// the order of the fields.
struct Service::Handshake {
  enum Stage { kIDLen, kID, kTokenLen, kToken, kDone };
  base::ConnPtr conn;
  std::string remote;
  std::string source;
  Stage stage = kIDLen;
  std::array<uint8_t, 4> len{};
  std::string peerID;
  std::vector<uint8_t> token;
  size_t have = 0;
  std::optional<std::string> refusal;  // the log line of a refused handshake

  std::span<uint8_t> rest() {
    switch (stage) {
      case kIDLen:
      case kTokenLen:
        return std::span<uint8_t>(len).subspan(have);
      case kID:
        return std::span<uint8_t>(reinterpret_cast<uint8_t*>(peerID.data()), peerID.size()).subspan(have);
      case kToken:
        return std::span<uint8_t>(token).subspan(have);
      case kDone:
        break;
    }
    return {};
  }
  void refuse(std::string_view reason, const base::Error* cause) {
    refusal = cause ? fmt::format("{}: error={}, remote={}", reason, *cause, remote)
                    : fmt::format("{}: remote={}", reason, remote);
  }
  void readFailed(const base::Error& e) {
    static constexpr std::array<std::string_view, 4> kWhat = {"Failed to read peer ID length", "Failed to read peer ID",
                                                              "Failed to read token length", "Failed to read token"};
    refuse(kWhat[stage < kDone ? stage : kToken], &e);
  }
};

void Service::acceptLoop(base::Context ctx, base::ListenerPtr listener) {
  // Closing the listener wakes a blocked accept, so the loop needs no polling deadline.
  base::AcceptPause pause;
  while (!ctx.Done()) {
    auto c = listener->Accept();
    if (!c) {
      if (ctx.Done() || !IsRunning()) return;
      if (c.error().Is(base::ErrTimeout)) continue;
      // A closed listener fails every later accept at once; looping on it would spin.
      if (c.error().Is(base::ErrClosed)) return;
      // So does one out of descriptors, until one frees.
      log_.Warnf("Accept error: error={}", c.error());
      if (ctx.WaitFor(pause.Next())) return;
      continue;
    }
    pause.Reset();
    if (ctx.Done()) {
      (void)(*c)->Close();
      return;
    }
    admit(std::move(*c));
  }
}

void Service::admit(base::ConnPtr conn) {
  auto hs = std::make_shared<Handshake>();
  hs->conn = std::move(conn);
  hs->remote = hs->conn->RemoteAddr();
  hs->source = base::HostOf(hs->remote);
  ServiceLimits lim;
  base::Duration readLimit;
  {
    base::MutexLock lk(mu_);
    lim = limits_;
    readLimit = timeouts_.handshakeRead;
  }
  std::string_view full;
  const std::string prefix = base::SourcePrefix(hs->source);
  if (base::SocketConn* sock = base::AsPlainSocket(hs->conn); sock && base::InDescriptorReserve(sock->Poll().Fd()))
    full = "Too few descriptors left for relay links";  // strangers give way first
  if (full.empty()) {
    base::MutexLock lk(limitsMu_);
    SourceUse& use = sources_[hs->source];
    SourceUse& near = prefixes_[prefix];
    if (handshakes_ >= lim.maxHandshakes)
      full = "Too many pending relay handshakes";
    else if (use.handshakes >= lim.maxHandshakesPerSource)
      full = "Too many pending relay handshakes from this address";
    else if (near.handshakes >= lim.maxHandshakesPerPrefix)
      full = "Too many pending relay handshakes from this network";
    else if (links_count_ >= lim.maxLinks)
      full = "Too many relay links";
    else if (use.links >= lim.maxLinksPerSource)
      full = "Too many relay links from this address";
    else if (near.links >= lim.maxLinksPerPrefix)
      full = "Too many relay links from this network";
    if (full.empty()) {
      ++use.handshakes;
      ++near.handshakes;
      ++handshakes_;
    } else {
      if (use.handshakes == 0 && use.links == 0) sources_.erase(hs->source);
      if (near.handshakes == 0 && near.links == 0) prefixes_.erase(prefix);
    }
  }
  if (!full.empty()) {
    // A stranger at a limit would otherwise write a line per connection it opens.
    if (auto n = limitLog_.Note()) log_.Warnf("{}: remote={}, refused={}", full, hs->remote, n);
    rejectHandshake(*hs->conn);
    return;
  }

  // A connection that says nothing, or too little, is closed after the handshake limit.
  const base::TimePoint deadline = base::SteadyClock::now() + readLimit;
  if (base::SocketConn* sock = base::AsPlainSocket(hs->conn)) {
    base::ReleasableLock lk(mu_);
    base::EventLoop* loop = loop_.get();
    auto st = loop ? loop->WatchRead(
                         sock->Poll().Fd(), deadline, [this, hs] { return onHandshakeReadable(*hs); },
                         [this, hs](base::Status why) {
                           if (!why && why.error().Is(base::ErrCanceled)) {
                             // The service stops: closed without an answer, like every link.
                             (void)hs->conn->Close();
                             releaseHandshake(hs->source);
                             return;
                           }
                           if (!why) hs->readFailed(why.error());
                           finishHandshake(*hs);
                         })
                   : base::Status(base::Fail(base::ErrClosed));
    lk.Unlock();
    if (!st) {
      (void)hs->conn->Close();
      releaseHandshake(hs->source);
    }
    return;
  }
  (void)hs->conn->SetReadDeadline(deadline);
  {
    base::MutexLock lk(connsMu_);
    conns_.insert(hs->conn);
  }
  // A stop that began meanwhile may have swept conns_ already.
  if (context().Done()) {
    (void)hs->conn->Close();
    {
      base::MutexLock lk(connsMu_);
      conns_.erase(hs->conn);
    }
    releaseHandshake(hs->source);
    return;
  }
  if (wg_.Submit([this, hs] { readHandshake(hs); })) return;
  // No task to be had: refused like a connection past the limits.
  if (auto n = limitLog_.Note()) log_.Warnf("No task for a relay handshake: remote={}, refused={}", hs->remote, n);
  {
    base::MutexLock lk(connsMu_);
    conns_.erase(hs->conn);
  }
  rejectHandshake(*hs->conn);
  releaseHandshake(hs->source);
}

// The same steps for a connection that is no plain socket (kcp, ws), reading with deadlines in
// a task on the shared pool.
void Service::readHandshake(std::shared_ptr<Handshake> hs) {
  struct Untrack {
    Service* s;
    base::ConnPtr c;
    ~Untrack() {
      base::MutexLock lk(s->connsMu_);
      s->conns_.erase(c);
    }
  } untrack{this, hs->conn};
  do {
    if (auto st = base::ReadFull(*hs->conn, hs->rest()); !st) {
      hs->readFailed(st.error());
      break;
    }
  } while (advance(*hs));
  finishHandshake(*hs);
}

bool Service::onHandshakeReadable(Handshake& hs) {
  auto* sock = static_cast<base::SocketConn*>(hs.conn.get());
  for (;;) {
    auto n = sock->ReadReady(hs.rest());
    if (!n) {
      hs.readFailed(n.error());
      return false;
    }
    if (!*n) return true;
    hs.have += **n;
    if (hs.rest().empty() && !advance(hs)) return false;
  }
}

bool Service::advance(Handshake& hs) {
  hs.have = 0;
  switch (hs.stage) {
    case Handshake::kIDLen: {
      const uint32_t idLen = base::GetU32(hs.len.data());
      if (idLen == 0) {
        hs.refuse("Peer ID length is zero", nullptr);
        return false;
      }
      if (idLen > connection::kMaxLinkPeerIDLen) {
        hs.refusal = fmt::format("Peer ID too long: len={}, first_4_bytes={:02x}, remote={}", idLen,
                                 fmt::join(hs.len, ""), hs.remote);
        return false;
      }
      hs.peerID.assign(idLen, '\0');
      hs.stage = Handshake::kID;
      return true;
    }
    case Handshake::kID: {
      if (auto st = connection::validateRelayPeerID(hs.peerID); !st) {
        hs.refuse("Rejected relay peer ID", &st.error());
        return false;
      }
      if (blocklist()->Contains(hs.peerID)) {
        hs.refuse("Peer is blocked", nullptr);
        return false;
      }
      std::string self;
      {
        base::MutexLock lk(mu_);
        self = nodeID_;
      }
      // Another node claiming the relay's own ID would be reached as the relay itself.
      if (!self.empty() && hs.peerID == self) {
        hs.refuse("Rejected relay registration under the relay's own node ID", nullptr);
        return false;
      }
      hs.stage = Handshake::kTokenLen;
      return true;
    }
    case Handshake::kTokenLen: {
      const uint32_t tokLen = base::GetU32(hs.len.data());
      if (tokLen == 0) {
        hs.refuse("Relay authentication failed: missing token", nullptr);
        return false;
      }
      if (tokLen > connection::kMaxLinkTokenLen) {
        hs.refuse(fmt::format("Token too long: len={}", tokLen), nullptr);
        return false;
      }
      hs.token.assign(tokLen, 0);
      hs.stage = Handshake::kToken;
      return true;
    }
    case Handshake::kToken:
    case Handshake::kDone:
      hs.stage = Handshake::kDone;
      return false;
  }
  return false;
}

void Service::rejectHandshake(base::Conn& conn) {
  // Attempted even after a failed read; its own failure changes nothing. A client that reads
  // nothing cannot hold the caller (the accept loop or the readiness loop) for long.
  const std::array<uint8_t, 1> b{connection::kLinkRejected};
  (void)conn.SetWriteDeadline(base::SteadyClock::now() + std::chrono::seconds(1));
  (void)conn.Write(b);
  (void)conn.Close();
}

void Service::finishHandshake(Handshake& hs) {
  const base::ConnPtr& conn = hs.conn;
  const std::string& peerID = hs.peerID;
  const std::string& remote = hs.remote;
  auto refuse = [&](std::string_view reason, const base::Error* cause) {
    hs.refuse(reason, cause);
    log_.Warnf("{}", *hs.refusal);
    rejectHandshake(*conn);
    releaseHandshake(hs.source);
  };
  if (hs.refusal) {
    log_.Warnf("{}", *hs.refusal);
    rejectHandshake(*conn);
    releaseHandshake(hs.source);
    return;
  }
  if (hs.stage != Handshake::kDone) {
    // Cannot happen: the readers finish only refused or complete handshakes.
    return refuse("Failed to read token", &base::ErrUnexpectedEOF);
  }

  auto am = authManager();
  base::Result<bool> ok = am ? am->Authenticate(peerID, hs.token) : base::Result<bool>(base::Fail("no authenticator"));
  if (ok && !*ok) ok = base::Fail("token refused");
  if (!ok) return refuse("Relay authentication failed", &ok.error());
  // The peer's own live link keeps its ID: a registration from elsewhere would take its traffic.
  if (idLiveOnAnotherLink(peerID, hs.source))
    return refuse(fmt::format("Peer ID is registered on another live link: peer_id={}", peerID), nullptr);

  ServiceLimits lim;
  {
    base::MutexLock lk(mu_);
    lim = limits_;
  }
  {
    base::MutexLock lk(limitsMu_);
    SourceUse& use = sources_[hs.source];
    SourceUse& near = prefixes_[base::SourcePrefix(hs.source)];
    // Counted again here: handshakes admitted together may complete past the limit.
    const char* full = links_count_ >= lim.maxLinks             ? "Too many relay links"
                       : use.links >= lim.maxLinksPerSource     ? "Too many relay links from this address"
                       : near.links >= lim.maxLinksPerPrefix    ? "Too many relay links from this network"
                                                                : nullptr;
    if (full != nullptr) {
      hs.refuse(full, nullptr);
    } else {
      --use.handshakes;
      --near.handshakes;
      --handshakes_;
      ++use.links;
      ++near.links;
      ++links_count_;
    }
  }
  if (hs.refusal) {
    log_.Warnf("{}", *hs.refusal);
    rejectHandshake(*conn);
    releaseHandshake(hs.source);
    return;
  }

  (void)conn->SetReadDeadline(base::kNoDeadline);
  (void)conn->SetWriteDeadline(base::SteadyClock::now() + std::chrono::seconds(5));
  const std::array<uint8_t, 1> accepted{connection::kLinkAccepted};
  if (auto w = conn->Write(accepted); !w || *w != 1) {
    log_.Warnf("Failed to send handshake response: error={}, peer_id={}, remote={}",
               w ? base::ErrShortWrite : w.error(), peerID, remote);
    (void)conn->Close();
    releaseLink(hs.source);
    return;
  }
  (void)conn->SetWriteDeadline(base::kNoDeadline);

  const base::Context ctx = context();
  base::Result<connection::SessionPtr> session = base::Fail("relay service is stopping");
  std::string protocol;
  {
    base::MutexLock lk(mu_);
    protocol = protocol_;
  }
  if (!ctx.Done()) session = connection::newSession(ctx, conn, peerID, protocol, /*isClient=*/false);
  if (!session) {
    log_.Warnf("Failed to create session: peer_id={}, error={}", peerID, session.error());
    if (metrics_) metrics_->IncSessionFailure();
    (void)conn->Close();
    releaseLink(hs.source);
    return;
  }
  connection::SessionPtr s = *session;
  {
    base::MutexLock lk(linksMu_);
    links_.insert(s);
  }
  auto drop = [&] {
    (void)s->Close();
    {
      base::MutexLock lk(linksMu_);
      links_.erase(s);
    }
    releaseLink(hs.source);
  };
  // Stop may have swept the links just before this one joined; it must not outlive the stop.
  if (ctx.Done()) return drop();
  // Another handshake for the same ID may have registered since the check above.
  if (!storePeerSessionIfFree(peerID, s, hs.source)) {
    log_.Warnf("Peer ID is registered on another live link: peer_id={}, remote={}", peerID, remote);
    return drop();
  }
  log_.Infof("Peer session created: peer_id={}, remote={}", peerID, remote);
  if (metrics_) {
    metrics_->IncSessionEstablishment();
    metrics_->SetActiveSessions(countSessions());
  }
  serveLink(s, peerID, hs.source);
}

void Service::releasePlace(const std::string& source, bool link) {
  const std::string prefix = base::SourcePrefix(source);
  base::MutexLock lk(limitsMu_);
  if (!sources_.contains(source)) return;
  for (auto [map, key] : {std::pair{&sources_, &source}, std::pair{&prefixes_, &prefix}}) {
    auto at = map->find(*key);
    if (at == map->end()) continue;
    --(link ? at->second.links : at->second.handshakes);
    if (at->second.handshakes == 0 && at->second.links == 0) map->erase(at);
  }
  --(link ? links_count_ : handshakes_);
}

void Service::releaseHandshake(const std::string& source) { releasePlace(source, false); }
void Service::releaseLink(const std::string& source) { releasePlace(source, true); }

}  // namespace vendral::relay
