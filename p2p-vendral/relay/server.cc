// The relay service: its start and stop, the blocklist and the table of registered links. Links
// come in through admission.cc, are served in link.cc, and their pairs are spliced in splice.cc.
#include "p2p-vendral/relay/server.h"

#include <fmt/format.h>

#include "base/text.h"
#include "p2p-vendral/auth/auth.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/pkg/addr/addr.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "p2p-vendral/transport/tcp/tcp.h"
#include "p2p-vendral/transport/websocket/websocket.h"

namespace vendral::relay {

namespace {

// Recognises a taken port by the error's text, in the POSIX and the Windows wording. Start retries
// on another port only when this matches; other listen errors end it.
bool isAddrInUse(const base::Error& e) {
  const std::string m = fmt::format("{}", e);
  return m.find("address already in use") != std::string::npos ||
         m.find("bind: address already in use") != std::string::npos ||
         m.find("Only one usage of each socket address") != std::string::npos;
}

transport::kcp::Config relayKCPConfig() {
  return transport::kcp::DefaultConfig();
}

}  // namespace

// ---- PeerBlocklist ----

std::vector<std::string> PeerBlocklist::Block(const std::vector<std::string>& ids) {
  std::vector<std::string> added;
  base::ReleasableLock lk(mu_);
  // insert reports whether the ID was new, so repeats drop out: with "a" already blocked, {"",
  // "a", "b", "b"} returns {"b"}.
  for (const auto& id : ids)
    if (!id.empty() && blocked_.insert(id).second) added.push_back(id);
  return added;
}

std::vector<std::string> PeerBlocklist::Unblock(const std::vector<std::string>& ids) {
  std::vector<std::string> removed;
  base::ReleasableLock lk(mu_);
  // An ID given twice is returned once, since the second erase finds nothing.
  for (const auto& id : ids)
    if (blocked_.erase(id) > 0) removed.push_back(id);
  return removed;
}

bool PeerBlocklist::Contains(const std::string& id) const {
  // Block never stores an empty ID, so the answer is known without the lock.
  if (id.empty()) return false;
  base::ReaderMutexLock lk(mu_);
  return blocked_.contains(id);
}

std::vector<std::string> PeerBlocklist::List() const {
  // The copy is made under the lock, so the caller's list does not follow later changes.
  base::ReaderMutexLock lk(mu_);
  return {blocked_.begin(), blocked_.end()};
}

// ---- PeerKeyPSKStore ----

base::Status PeerKeyPSKStore::Delete(const std::string&) { return base::Ok(); }

// Nothing is looked up: the key is decoded from the ID itself, and an ID that does not decode
// returns the decoder's error.
base::Result<std::vector<uint8_t>> PeerKeyPSKStore::Get(const std::string& node_id) {
  auto pk = crypto::NodeIDToPublicKey(node_id);
  if (!pk) return base::Fail(pk.error());
  return std::vector<uint8_t>(pk->begin(), pk->end());
}

std::vector<std::string> PeerKeyPSKStore::List() { return {}; }

base::Status PeerKeyPSKStore::Set(const std::string&, std::span<const uint8_t>) {
  return base::Fail("PeerKeyPSKStore is read-only");
}

// ---- Service ----

Service::Service(const base::Context& ctx, std::shared_ptr<Metrics> metrics, std::shared_ptr<TrafficRecorder> traffic)
    : parentCtx_(ctx),
      blocklist_(std::make_shared<PeerBlocklist>()),
      authManager_(auth::Manager::NewManager(std::make_shared<PeerKeyPSKStore>())),
      log_(logger::NewLogger("relay")),
      metrics_(std::move(metrics)),
      traffic_(std::move(traffic)) {}

std::shared_ptr<Service> Service::NewServiceWithMetricsAndTraffic(const base::Context& ctx,
                                                                  std::shared_ptr<Metrics> metrics,
                                                                  std::shared_ptr<TrafficRecorder> traffic) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<Service>(new Service(ctx, std::move(metrics), std::move(traffic)));
}

// The accept loop holds a bare pointer to the service, so it must be joined before the members go.
// On a stopped service this returns at once.
Service::~Service() { (void)Stop(); }

void Service::SetTimeouts(const ServiceTimeouts& t) {
  base::MutexLock lk(mu_);
  timeouts_ = t;
}

// Start copies maxRequests into requests_, so a later call does not change that limit for a
// service already running.
void Service::SetLimits(const ServiceLimits& l) {
  base::MutexLock lk(mu_);
  limits_ = l;
}

void Service::SetNodeID(std::string id) {
  base::MutexLock lk(mu_);
  nodeID_ = std::move(id);
}

bool Service::IsRunning() const {
  base::MutexLock lk(mu_);
  return running_;
}

std::tuple<std::string, std::string, bool> Service::ListenInfo() const {
  base::MutexLock lk(mu_);
  if (!running_) return {"", "", false};
  // The listener's own address comes first; address_ stands in when it reports none.
  std::string a = listener_ ? listener_->Addr() : std::string();
  if (a.empty()) a = address_;
  return {protocol_, a, true};
}

std::pair<std::shared_ptr<transport::kcp::MuxConn>, bool> Service::KCPMux() const {
  base::MutexLock lk(mu_);
  if (!running_ || protocol_ != "kcp" || !kcp_) return {nullptr, false};
  auto m = kcp_->Mux();
  return {m, m != nullptr};
}

void Service::SetAuthManager(std::shared_ptr<types::AuthManager> auth) {
  base::MutexLock lk(mu_);
  authManager_ = std::move(auth);
}

void Service::SetBlocklist(std::shared_ptr<PeerBlocklist> blocklist) {
  base::MutexLock lk(mu_);
  blocklist_ = blocklist ? std::move(blocklist) : std::make_shared<PeerBlocklist>();
}

// Hands out a shared pointer taken under the lock: a caller keeps its list alive even if
// SetBlocklist swaps it meanwhile. It is never null, because the constructor and SetBlocklist both
// install a list.
std::shared_ptr<PeerBlocklist> Service::blocklist() const {
  base::MutexLock lk(mu_);
  return blocklist_;
}

std::shared_ptr<types::AuthManager> Service::authManager() const {
  base::MutexLock lk(mu_);
  return authManager_;
}

base::Context Service::context() const {
  base::MutexLock lk(mu_);
  return ctx_;
}

connection::SessionPtr Service::registeredSession(const std::string& peerID) const {
  auto s = peerSessions_.Load(peerID);
  return s ? *s : nullptr;
}

void Service::DisconnectPeers(const std::vector<std::string>& peerIDs) {
  for (const auto& id : peerIDs) {
    if (id.empty()) continue;
    connection::SessionPtr s;
    {
      // The entry is taken out under the lock but closed after it. deletePeerSessionIfCurrent also
      // takes mu_, so a Close that led there with the lock held would block.
      base::MutexLock lk(mu_);
      if (auto v = peerSessions_.LoadAndDelete(id)) s = *v;
    }
    if (s) (void)s->Close();
  }
}

// Holds mu_ from the first check to the end, so two calls cannot both find the service stopped.
// Members are set only once the listener and the handshake loop both work, so an earlier failure
// leaves running_ false.
base::Status Service::Start(const std::string& listenAddr) {
  base::MutexLock lk(mu_);
  if (running_) return base::Fail("relay service is already running");
  auto parsed = addr::ParseAddress(listenAddr);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid address format"));
  const auto& [scheme, hostport] = *parsed;

  std::shared_ptr<types::Transport> tr;
  std::shared_ptr<transport::kcp::Transport> kcpTr;
  std::function<base::Status()> closer;
  if (scheme == "kcp") {
    kcpTr = transport::kcp::Transport::NewTransport(relayKCPConfig());
    kcpTr->SetInbound(connection::linkRequestReady);  // forged openings wait in kcp's own pool
    tr = kcpTr;
    closer = [kcpTr] { return kcpTr->Close(); };
  } else if (scheme == "tcp") {
    auto t = transport::tcp::Transport::NewTransport(transport::tcp::Dialer{std::chrono::seconds(5)},
                                                     logger::NewLogger("tcp_transport"));
    tr = t;
    closer = [t] { return t->Close(); };
  } else if (scheme == "ws" || scheme == "wss") {
    // No closer is set for ws and wss; Stop then closes the listener directly.
    tr = transport::websocket::Transport::NewTransport({}, {});
  } else {
    return base::Fail(base::Wrap(base::Errorf("unsupported protocol: {}", scheme), "invalid address format"));
  }

  auto ln = tr->Listen(hostport);
  if (!ln && isAddrInUse(ln.error())) {
    auto hp = base::SplitHostPort(hostport);
    if (!hp) return base::Fail(base::Wrapf(hp.error(), "failed to parse address {}", hostport));
    log_.Warnf("Relay port unavailable for {}://{}, falling back to system-assigned port", scheme, hostport);
    ln = tr->Listen(base::JoinHostPort(hp->host, "0"));
  }
  if (!ln) return base::Fail(base::Wrapf(ln.error(), "failed to listen on {}://{}", scheme, hostport));
  auto loop = std::make_unique<base::EventLoop>();
  if (auto st = loop->Start(); !st) {
    (void)(*ln)->Close();
    if (closer) (void)closer();
    return base::Fail(base::Wrap(st.error(), "failed to start relay handshake loop"));
  }
  loop_ = std::move(loop);

  listener_ = *ln;
  protocol_ = scheme;
  // Read back from the listener, so it shows the port really bound, also after the fallback.
  address_ = listener_->Addr();
  transport_ = tr;
  kcp_ = kcpTr;
  closeTransport_ = closer;
  running_ = true;
  // A new context for each start, since Stop cancels the previous one for good. Cancelling the
  // parent ends it as well.
  auto [ctx, cancel] = base::WithCancel(parentCtx_);
  ctx_ = ctx;
  cancel_ = cancel;
  {
    // streamMu_ is taken inside mu_ here and in Stop; taking them the other way round elsewhere
    // could deadlock.
    base::MutexLock slk(streamMu_);
    stopping_ = false;
  }
  requests_.SetLimit(limits_.maxRequests);
  // The loop gets its own copies of the context and the listener, so Stop can reset the members
  // while it is still returning from its last accept.
  if (!wg_.Go([this, ctx = ctx_, l = listener_] { acceptLoop(ctx, l); })) {
    // With running_ false again a later Stop would return early, so the context, listener,
    // transport and loop are ended here.
    running_ = false;
    cancel();
    (void)listener_->Close();
    if (closer) (void)closer();
    loop_->Stop();
    return base::Fail("failed to start relay accept loop: no thread");
  }
  if (address_ == hostport)
    log_.Infof("Relay service started: protocol={}, address={}", protocol_, address_);
  else
    log_.Infof("Relay service started with auto-assigned port: protocol={}, configured={}, actual={}", protocol_,
               hostport, address_);
  return base::Ok();
}

// Works in a fixed order: refuse new work and close the inlets, end the handshake loop, close
// sessions and pending connections, and only then wait. Waiting earlier could hang on tasks still
// blocked on an open connection.
base::Status Service::Stop() {
  {
    base::MutexLock lk(mu_);
    if (!running_) return base::Ok();
    // Cleared first, so another call returns at once instead of closing everything again.
    running_ = false;
    {
      base::MutexLock slk(streamMu_);
      stopping_ = true;
    }
    if (cancel_) cancel_();
    if (closeTransport_) {
      if (auto st = closeTransport_(); !st) log_.Debugf("Error closing relay transport: error={}", st.error());
    } else if (listener_) {
      (void)listener_->Close();
    }
    // Closing the transport closes its last listener; this also covers a transport that kept
    // an earlier one.
    if (listener_) (void)listener_->Close();
    transport_.reset();
    closeTransport_ = nullptr;
    listener_.reset();
  }
  // Pending handshakes on the loop end there (closed without an answer); one being completed
  // into a link sees the cancelled context. The loop's handlers take mu_, so it is not held.
  std::unique_ptr<base::EventLoop> loop;
  {
    base::MutexLock lk(mu_);
    loop = std::move(loop_);
  }
  if (loop) loop->Stop();

  // Gathers registered links and those in links_, where a replaced link may still be running. A
  // session found in both is closed twice, so Close must bear a repeat.
  std::vector<connection::SessionPtr> sessions;
  peerSessions_.Range([&](const std::string& id, const connection::SessionPtr& s) {
    sessions.push_back(s);
    // Removes the entry only while it still holds the session just collected; a newer one under
    // the same ID is not dropped unclosed.
    peerSessions_.CompareAndDelete(id, s);
    return true;
  });
  {
    base::MutexLock lk(linksMu_);
    sessions.insert(sessions.end(), links_.begin(), links_.end());
  }
  for (auto& s : sessions) (void)s->Close();

  std::vector<base::ConnPtr> pending;
  {
    // Taken out under the lock and closed outside it, so tasks that need connsMu_ to finish are
    // not held up.
    base::MutexLock lk(connsMu_);
    pending.assign(conns_.begin(), conns_.end());
    conns_.clear();
  }
  for (auto& c : pending) (void)c->Close();

  // Waits in turn for the accept loop and handshake tasks, the requests being served, the links
  // and the streams.
  wg_.Wait();
  requests_.Wait();
  linkWG_.Wait();
  streamWG_.Wait();
  {
    base::MutexLock lk(mu_);
    kcp_.reset();
  }
  log_.Info("Relay service stopped");
  return base::Ok();
}

bool Service::storePeerSessionIfFree(const std::string& peerID, const connection::SessionPtr& s,
                                     const std::string& source) {
  // The check and the store share one hold of mu_; otherwise two links claiming the same ID could
  // both find it free.
  base::MutexLock lk(mu_);
  if (idLiveOnAnotherLink(peerID, source)) return false;
  peerSessions_.Store(peerID, s);
  return true;
}

bool Service::idLiveOnAnotherLink(const std::string& peerID, const std::string& source) const {
  auto cur = peerSessions_.Load(peerID);
  // An ID whose session is no longer active counts as free, even before its entry is removed.
  if (!cur || !*cur || !(*cur)->IsActive()) return false;
  // The node itself links anew from where it is (a relay list that dropped and re-added this
  // relay, say); a link from elsewhere must not take the registration from it.
  return base::HostOf((*cur)->RemoteAddr()) != source;
}

bool Service::deletePeerSessionIfCurrent(const std::string& peerID, const connection::SessionPtr& s) {
  base::MutexLock lk(mu_);
  // Compares before deleting, so a link that ends after being replaced does not remove its
  // successor's registration.
  return peerSessions_.CompareAndDelete(peerID, s);
}

// Counts by walking the table without mu_, so links that come or go meanwhile may or may not be
// included.
int64_t Service::countSessions() const {
  int64_t n = 0;
  peerSessions_.Range([&](const std::string&, const connection::SessionPtr&) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace vendral::relay
