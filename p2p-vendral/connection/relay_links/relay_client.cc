// Links to relay servers: connect with retries and one in-flight connect per address, the
// registry of links, the lost path (event, clean-up, background reconnect, restoring relayed
// peers), relay-list updates, draining, invalidation, health probes and the bulk close used by
// migration (relay_links.h).
#include <algorithm>
#include <condition_variable>
#include <future>
#include <utility>

#include "base/text.h"
#include "p2p-vendral/pkg/addr/addr.h"
#include "p2p-vendral/connection/relay_links/relay_links.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"

namespace vendral::connection {

namespace {
// The wait grows by this step per failed dial: with three dials allowed it is 500 ms after the
// first, 1 s after the second, and the third failure returns without waiting.
constexpr auto kRelayDialRetryStep = std::chrono::milliseconds(500);
// A lost link's reconnects wait 5 s, then twice as long after each failure, up to a minute: the
// relays a node links to include the other members' own relay listeners, and one that left was
// dialled again a second after each failure (an 8 s handshake wait on kcp, up to three dials
// on tcp), about as many packets a minute towards it as its peer's reconnect rounds. A relay
// that restarts is back within the first 5 s. Each reconnect dials once: its own back-off is
// the retry, and the three dials of a first connect sent a member that had left up to fifteen
// connects a time on tcp.
constexpr auto kRelayReconnectFirst = std::chrono::seconds(5);
constexpr auto kRelayReconnectMax = std::chrono::seconds(60);
// The sleep comes before the look, so a draining link stays open for at least this long even when
// no peer uses it.
constexpr auto kDrainedIdleCheck = std::chrono::seconds(30);
constexpr int kRestoreAttempts = 2;
constexpr auto kRestoreRetry = std::chrono::seconds(1);

// A context that ends with `a` or with `b`, whichever ends first. The registration must live
// as long as the returned context is waited on.
struct EitherContext {
  base::Context ctx;
  base::CancelFunc cancel;
  base::CancelRegistration reg;
};
// The end of `b` reaches the derived context through a callback as a plain cancel, so callers look
// at host_.context() itself when they need to report that the node stopped. The struct is on the
// heap so that context, cancel function and registration move to the caller as one.
std::unique_ptr<EitherContext> either(const base::Context& a, const base::Context& b) {
  auto e = std::make_unique<EitherContext>();
  std::tie(e->ctx, e->cancel) = base::WithCancel(a);
  e->reg = b.OnCancel(e->cancel);
  return e;
}

// Text for log lines; a context that has not ended gives "<nil>".
std::string ctxErrText(const base::Context& ctx) {
  auto e = ctx.Err();
  return e ? e->Message() : std::string("<nil>");
}
}  // namespace

// The host is held by reference and has to outlive this object. The owner is held weakly, so the
// callbacks left in the pool do not keep it alive.
RelayLinks::RelayLinks(RelayLinksHost& host, std::shared_ptr<transport::ConnPool> pool, logger::Logger log,
                       std::weak_ptr<void> owner)
    : host_(host), pool_(std::move(pool)), log_(std::move(log)), owner_(std::move(owner)) {}

// One in-flight connect shared by every caller for the same address.
struct RelayLinks::RelayConnectCall {
  // Used as a one-shot signal. It derives from the background context, so no caller's cancellation
  // can make the connect look finished.
  base::Context done;
  base::CancelFunc finish;
  base::Mutex mu;
  base::Status result GUARDED_BY(mu);  // set before finish()
  // Starts at one for the caller that created the call, goes up for each that joins and never goes
  // down, so a value above one means the result was shared.
  int callers = 1;                     // guarded by the links' relayConnectGroupMu_
};

// A relay address no dial can reach (port 0) is refused before any dial, and never retried.
base::Status RelayLinks::refuseUndialable(const std::string& addr) {
  // An address that does not parse passes here with Ok; connectToRelayOnce parses it again and
  // returns the parse error.
  auto parsed = addr::ParseAddress(addr);
  if (!parsed || addr::Dialable(parsed->second)) return base::Ok();
  log_.Warnf("Global relay connect rejected: addr={}, reason=address not dialable", addr);
  return base::Fail(base::Errorf("address not dialable: {}", addr));
}

// A null context means no caller deadline or cancellation. A refused address returns before the
// reconnect is scheduled, so it starts no background loop.
base::Status RelayLinks::ConnectToRelayContext(const base::Context* ctx, const std::string& addr) {
  const base::Context c = ctx ? *ctx : base::Background();
  log_.Infof("Global relay connect requested: addr={}", addr);
  if (auto st = refuseUndialable(addr); !st) return st;
  auto st = connectToRelay(c, addr);
  if (!st) {
    log_.Warnf("Global relay connect failed: addr={}, ctx_err={}, error={}", addr, ctxErrText(c), st.error().Message());
    const auto cerr = c.Err();
    // A caller that cancelled no longer wants the link, so nothing is scheduled. Other failures, a
    // passed deadline among them, leave a background loop trying.
    if (!(cerr && cerr->Is(base::ErrCanceled))) scheduleRelayReconnect(addr);
    return st;
  }
  log_.Infof("Global relay connect completed: addr={}", addr);
  return base::Ok();
}

// The first caller for an address creates the call and starts the dial in a host task; later
// callers find the call in relayConnectGroup_ and wait on the same signal. Each waits under its
// own context, so one can give up without disturbing the rest.
base::Status RelayLinks::connectToRelay(const base::Context& ctx, const std::string& addr, int dialAttempts) {
  if (addr.empty()) {
    log_.Warn("Global relay connect rejected: empty address");
    return base::Fail("relay address is empty");
  }
  if (auto st = refuseUndialable(addr); !st) return st;
  if (getActiveGlobalRelaySessionByAddr(addr)) {
    log_.Infof("Global relay already active, reusing session: addr={}", addr);
    return base::Ok();
  }
  const std::string key = "relay:" + addr;
  std::shared_ptr<RelayConnectCall> call;
  bool starter = false;
  {
    // Lookup and insert happen under one lock, otherwise two callers could both find nothing and
    // dial the same relay twice.
    base::MutexLock lk(relayConnectGroupMu_);
    auto it = relayConnectGroup_.find(key);
    if (it != relayConnectGroup_.end()) {
      call = it->second;
      ++call->callers;
    } else {
      call = std::make_shared<RelayConnectCall>();
      std::tie(call->done, call->finish) = base::WithCancel(base::Background());
      relayConnectGroup_[key] = call;
      starter = true;
    }
  }
  if (starter) {
    // The task runs with the starter's context and dial count; callers that join take whatever
    // result those produce.
    host_.go([this, call, key, ctx, addr, dialAttempts] {
      auto st = connectToRelayOnce(ctx, addr, dialAttempts);
      {
        // The entry goes before the result is published, so a caller arriving from now on starts a
        // new call instead of joining a finished one. After a success it normally does not get
        // that far, since the link is already registered.
        base::MutexLock lk(relayConnectGroupMu_);
        relayConnectGroup_.erase(key);
      }
      {
        base::MutexLock lk(call->mu);
        // Must be written before finish(), because waiters read it as soon as the signal fires.
        call->result = st;
      }
      call->finish();
    });
  }
  // Three things end this wait: the caller's context, the node's context, and the call's signal,
  // which is tied in by the registration on the next line.
  auto w = either(ctx, host_.context());
  auto reg = call->done.OnCancel(w->cancel);
  w->ctx.Wait();
  // Checked first, so a result that is ready wins over a cancellation that came at the same
  // moment.
  if (call->done.Done()) {
    base::MutexLock lk(call->mu);
    bool shared = false;
    {
      base::MutexLock glk(relayConnectGroupMu_);
      shared = call->callers > 1;
    }
    if (shared) log_.Debugf("Global relay connect result shared: addr={}", addr);
    return call->result;
  }
  if (host_.context().Done()) return base::Fail(*host_.context().Err());
  log_.Warnf("Global relay connect wait canceled: addr={}, ctx_err={}", addr, ctxErrText(ctx));
  return base::Fail(ctx.Err().value_or(base::ErrCanceled));
}

// Does the work of one shared call: dial and handshake, registration, the pool's close callback,
// the accept task, and last the event. The event comes after registration, so a listener that
// looks for the link can find it.
base::Status RelayLinks::connectToRelayOnce(const base::Context& ctx, const std::string& addr, int dialAttempts) {
  if (addr.empty()) {
    log_.Warn("Global relay connect rejected: empty address");
    return base::Fail("relay address is empty");
  }
  log_.Debugf("Global relay connect starting: addr={}, ctx_err={}", addr, ctxErrText(ctx));
  // Repeated inside the task because another connect may have registered a link after the caller
  // made the same test.
  if (getActiveGlobalRelaySessionByAddr(addr)) {
    log_.Infof("Global relay already active, reusing session: addr={}", addr);
    return base::Ok();
  }
  auto parsed = addr::ParseAddress(addr);
  if (!parsed) {
    log_.Warnf("Global relay address parse failed: addr={}, error={}", addr, parsed.error().Message());
    return base::Fail(base::Wrapf(parsed.error(), "failed to parse relay address {}", addr));
  }
  const std::string protocol = parsed->first;
  auto link = connectToRelayLockFree(ctx, addr, protocol, dialAttempts);
  if (!link) {
    log_.Warnf("Global relay transport/handshake/session failed: addr={}, protocol={}, ctx_err={}, error={}", addr,
               protocol, ctxErrText(ctx), link.error().Message());
    return base::Fail(link.error());
  }
  log_.Infof("Global relay transport and session created: addr={}, protocol={}", addr, protocol);

  size_t registered = 0;
  {
    // The duplicate test and both push_backs share one lock. globalRelaySessions_ and
    // globalRelayAddrs_ are matched by index, so they have to grow and shrink together.
    base::ReleasableLock lk(globalRelayMu_);
    for (size_t i = 0; i < globalRelayAddrs_.size(); ++i) {
      if (globalRelayAddrs_[i] != addr) continue;
      const Session* s = i < globalRelaySessions_.size() ? globalRelaySessions_[i].get() : nullptr;
      // A draining link does not count as a duplicate: its replacement is registered beside it,
      // and for a while the address list can hold the same address twice, the draining entry
      // first.
      if (!globalRelayDraining_.contains(s)) {
        lk.Unlock();
        (void)(*link)->Close();
        return base::Ok();
      }
    }
    globalRelaySessions_.push_back(*link);
    globalRelayAddrs_.push_back(addr);
    globalRelayProtocol_ = protocol;
    registered = globalRelaySessions_.size();
    // Taken while globalRelayMu_ is held, so the lock order is globalRelayMu_ first, then
    // relayEstablishedMu_. Code that takes both the other way round could deadlock.
    base::ReleasableLock elk(relayEstablishedMu_);
    relayEstablishedAt_ = host_.clock().WallNow();
  }
  // The pool runs this when the pooled connection under the address is closed through it.
  SessionPtr l = *link;
  pool_->RegisterCloseCallback(addr, [this, owner = owner_, addr, l] {
    // The callback can outlive the owner inside the pool. If the weak pointer no longer locks, the
    // call does nothing; if it does, the owner stays alive until the lost path returns.
    if (auto keep = owner.lock()) onRelayLinkLost(addr, l);
  });
  log_.Infof("Global relay session registered: addr={}, protocol={}, active_global_relays={}", addr, protocol,
             registered);
  // The accept loop returns when the link can take no more streams, which is how a link that died
  // by itself is noticed. The captured pointer keeps the session alive meanwhile.
  host_.go([this, addr, l] {
    // The handler keeps the streams that become tunnels and closes the others itself.
    (void)l->AcceptStreamLoopOnce(
        [this, l](const transport::mux::StreamPtr& st) { return handleRelayIncomingStream(st, l); },
        /*closeHandled=*/false);
    (void)l->Close();
    onRelayLinkEnded(addr, l);
  });
  host_.emitRelayEvent(true, addr);
  return base::Ok();
}

// Produces a session that is not registered yet, without touching globalRelayMu_, so slow dials do
// not block readers of the registry. Failures after the dial also close the pooled connection, so
// a later connect does not pick up one with a half-done handshake.
base::Result<SessionPtr> RelayLinks::connectToRelayLockFree(const base::Context& ctx, const std::string& addr,
                                                         const std::string& protocol, int dialAttempts) {
  base::ConnPtr conn;
  for (int attempt = 1;; ++attempt) {
    auto c = host_.getTransportConn(addr);
    if (c) {
      log_.Infof("Global relay transport dial succeeded: addr={}, attempt={}/{}", addr, attempt, dialAttempts);
      conn = *c;
      break;
    }
    log_.Warnf("Global relay transport dial failed: addr={}, attempt={}/{}, error={}", addr, attempt,
               dialAttempts, c.error().Message());
    if (attempt >= dialAttempts) {
      log_.Warnf("Global relay transport dial exhausted: addr={}, attempts={}, error={}", addr, dialAttempts,
                 c.error().Message());
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to get transport connection to relay {} after {} attempts: {}", addr, dialAttempts,
                      c.error().Message()),
          c.error()));
    }
    const auto wait = kRelayDialRetryStep * attempt;
    log_.Debugf("ConnectToRelay dial failed (attempt {}/{}): addr={}, error={}, retrying in {}", attempt,
                dialAttempts, addr, c.error().Message(), base::DurationText(wait));
    auto w = either(ctx, host_.context());
    if (auto st = host_.clock().Sleep(w->ctx, wait); !st) {
      // When the node is stopping, its own error is returned in preference to the caller's.
      if (host_.context().Done()) return base::Fail(*host_.context().Err());
      return base::Fail(base::Wrap(st.error(), "context cancelled during relay dial retry"));
    }
  }
  const std::string local = host_.localNodeID();
  if (local.empty()) {
    log_.Warnf("Global relay handshake rejected locally: addr={}, reason=local node ID not set", addr);
    (void)pool_->CloseConn(addr);
    return base::Fail("local node ID not set");
  }
  // The caller's deadline applies if it has one; otherwise the handshake gets kRelayConnectTimeout
  // from now, not counting the time spent dialling.
  const auto deadline = ctx.Deadline().value_or(base::SteadyClock::now() + connection::kRelayConnectTimeout);
  (void)conn->SetDeadline(deadline);
  log_.Debugf("Global relay handshake starting: addr={}, local_peer_id={}", addr, logger::FormatPeerID(local));
  // Declared outside the block so that the wake registration is gone before the deadline is lifted
  // below. A cancellation coming later then cannot put an expired deadline on a working link.
  base::Status handshake;
  {
    // A relay that accepts and never answers must not hold a stopping node for the deadline:
    // the node's cancellation (or the caller's) moves the deadline to now and wakes the read.
    auto w = either(ctx, host_.context());
    auto wake = w->ctx.OnCancel([conn] { (void)conn->SetDeadline(base::SteadyClock::now()); });
    handshake = connection::sendRelayHandshake(*conn, host_.authManager(), local, host_.bufferPool(), log_);
    // The wake shows up as an ordinary I/O failure, so the error is replaced by the cancellation
    // that caused it.
    if (!handshake && w->ctx.Done()) {
      handshake = base::Fail(base::Wrap(host_.context().Done() ? *host_.context().Err() : *w->ctx.Err(), "relay handshake cancelled"));
    }
  }
  if (!handshake) {
    log_.Warnf("Global relay handshake failed: addr={}, local_peer_id={}, error={}", addr, logger::FormatPeerID(local),
               handshake.error().Message());
    (void)pool_->CloseConn(addr);
    return base::Fail(handshake.error());
  }
  (void)conn->SetDeadline(base::kNoDeadline);
  // The session lives under the node's context, not the caller's, so the link survives the end of
  // the connect request.
  auto s = newSession(host_.context(), conn, "", protocol, true);
  if (!s) {
    log_.Warnf("Global relay session creation failed: addr={}, protocol={}, error={}", addr, protocol,
               s.error().Message());
    (void)pool_->CloseConn(addr);
    return base::Fail(base::Wrap(s.error(), "failed to create session for relay"));
  }
  log_.Debugf("Global relay handshake succeeded and session initialized: addr={}, protocol={}", addr, protocol);
  return *s;
}

// Also runs for a link that has already left the registry, as after closeLinks. The search then
// finds nothing, while the mappings, the reconnect and the event are still handled.
void RelayLinks::onRelayLinkLost(const std::string& addr, const SessionPtr& link) {
  {
    base::ReleasableLock lk(globalRelayMu_);
    for (size_t i = 0; i < globalRelaySessions_.size(); ++i) {
      if (globalRelaySessions_[i] != link) continue;
      globalRelaySessions_.erase(globalRelaySessions_.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < globalRelayAddrs_.size()) globalRelayAddrs_.erase(globalRelayAddrs_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    // The draining set holds raw pointers, so the entry has to go while the session is still
    // alive; a later session allocated at the same address would otherwise count as draining.
    globalRelayDraining_.erase(link.get());
  }
  // Keys are gathered first and deleted after the walk, so the map is not changed from inside its
  // own Range.
  std::vector<std::string> peers;
  peerRelayMap_.Range([&](const std::string& k, const SessionPtr& v) {
    if (v == link) peers.push_back(k);
    return true;
  });
  for (const auto& p : peers) {
    // The peer may have been mapped to another link since the walk. The compare then fails, and
    // both the new mapping and its address stay.
    if (peerRelayMap_.CompareAndDelete(p, link)) {
      peerRelayAddrs_.Delete(p);
      log_.Debugf("Removed peer relay mapping due to relay disconnect: peer_id={}", logger::FormatPeerID(p));
    }
  }
  (void)link->Close();
  // The reconnect is under way before the loss is announced, so whoever hears of it finds it.
  if (!host_.context().Done()) scheduleRelayReconnect(addr);
  host_.emitRelayEvent(false, addr);
}

// A link whose multiplexer ended by itself (the relay went away) takes the lost path at once
// rather than waiting for a later connect to trip over the dead pooled connection. Links that
// were unregistered on purpose (stop, migration close, invalidation) are left alone.
void RelayLinks::onRelayLinkEnded(const std::string& addr, const SessionPtr& link) {
  if (host_.context().Done()) return;
  bool draining;
  {
    base::ReaderMutexLock lk(globalRelayMu_);
    // Looked up by session rather than by address, since a replacement may be registered under the
    // same address.
    if (std::find(globalRelaySessions_.begin(), globalRelaySessions_.end(), link) == globalRelaySessions_.end()) return;
    draining = globalRelayDraining_.contains(link.get());
  }
  // A draining link's pool entry belongs to its replacement; it is dropped here directly.
  if (draining) {
    // The empty address makes the removal match by link alone and skips the pool, so the
    // replacement's connection is not closed.
    removeGlobalRelaySession("", link);
    return;
  }
  // Closing the pooled connection runs the lost callback registered for this link.
  (void)pool_->CloseConn(addr);
}

// Keeps one loop per address: a second request while the address is in relayReconnecting_ returns
// at once. If every dial fails, the waits are 5, 10, 20, 40, 60 and then 60 s again, as the
// doubled 80 is capped.
void RelayLinks::scheduleRelayReconnect(const std::string& addr) {
  if (addr.empty()) return;
  {
    base::MutexLock lk(relayReconnectMu_);
    if (!relayReconnecting_.insert(addr).second) return;
  }
  host_.go([this, addr] {
    base::Duration delay = kRelayReconnectFirst;
    bool ok = false;
    while (!host_.context().Done()) {
      if (!host_.clock().Sleep(host_.context(), delay)) break;
      // Calls connectToRelay directly, so a failure comes back to this loop without another
      // scheduling request. No caller waits here, hence the background context; the node's stop is
      // still watched inside. A link that was restored by other means counts as success.
      auto st = connectToRelay(base::Background(), addr, 1);
      if (st) {
        ok = true;
        break;
      }
      log_.Warnf("Background relay reconnect failed: addr={}, error={}", addr, st.error().Message());
      delay = std::min<base::Duration>(delay * 2, kRelayReconnectMax);
    }
    {
      // Done on success and on stop alike, since an address left in the set would block later
      // reconnects. It also comes before the peers are restored, so a link lost again in the
      // meantime can start a new loop.
      base::MutexLock lk(relayReconnectMu_);
      relayReconnecting_.erase(addr);
    }
    if (ok) {
      log_.Infof("Relay reconnected in background: {}", addr);
      restoreDisconnectedRelayPeers();
    }
  });
}

bool RelayLinks::relayReconnectRunning(const std::string& addr) {
  base::MutexLock lk(relayReconnectMu_);
  return relayReconnecting_.contains(addr);
}

// Picks the configured peers that list relay addresses and have no data stream, and gives each its
// own task, so one slow peer does not hold up the others.
void RelayLinks::restoreDisconnectedRelayPeers() {
  auto cm = host_.configManager();
  if (!cm) return;
  for (const auto& [id, pc] : cm->GetAllPeerConfigs()) {
    if (!pc || pc->RelayAddrs.empty()) continue;
    if (host_.streamManager() && host_.streamManager()->GetBestDataStream(id)) continue;
    // The configuration is copied into the task, which may run after this loop has ended.
    host_.go([this, peer = *pc, peerID = id] {
      for (int attempt = 1; attempt <= kRestoreAttempts && !host_.context().Done(); ++attempt) {
        if (host_.streamManager() && host_.streamManager()->GetBestDataStream(peerID)) return;
        auto st = host_.Connect(peerID, peer);
        // An Ok from Connect is not enough: the peer counts as restored once a data stream to it
        // exists.
        if (st && host_.streamManager() && host_.streamManager()->GetBestDataStream(peerID)) {
          log_.Infof("Relay peer data path restored: peer_id={}, attempt={}/{}", logger::FormatPeerID(peerID), attempt,
                     kRestoreAttempts);
          return;
        }
        log_.Debugf("Relay peer data path restore attempt ended without data path: peer_id={}, attempt={}/{}, error={}",
                    logger::FormatPeerID(peerID), attempt, kRestoreAttempts, st ? "<nil>" : st.error().Message());
        if (attempt < kRestoreAttempts && !host_.clock().Sleep(host_.context(), kRestoreRetry)) return;
      }
    });
  }
}

// Compares the registry with the wanted list. With links to A and B and a list of B, C, C, it
// keeps B, detaches A and connects C once. Connects run one after another and a failure does not
// stop the rest; the status returned is that of the last failure, or Ok.
base::Status RelayLinks::UpdateRelayConnections(const std::vector<std::string>& relayAddrs) {
  std::vector<std::string> toConnect, detach;
  {
    base::ReleasableLock lk(globalRelayMu_);
    std::set<std::string> current(globalRelayAddrs_.begin(), globalRelayAddrs_.end());
    std::set<std::string> wanted(relayAddrs.begin(), relayAddrs.end());
    // Drops repeated addresses from the list while keeping its order for the connects.
    std::set<std::string> queued;
    for (const auto& a : relayAddrs) {
      if (!current.contains(a) && queued.insert(a).second) toConnect.push_back(a);
    }
    std::vector<SessionPtr> keptS;
    std::vector<std::string> keptA;
    for (size_t i = 0; i < globalRelayAddrs_.size(); ++i) {
      SessionPtr s = i < globalRelaySessions_.size() ? globalRelaySessions_[i] : nullptr;
      if (wanted.contains(globalRelayAddrs_[i])) {
        keptS.push_back(s);
        keptA.push_back(globalRelayAddrs_[i]);
      } else {
        log_.Infof("Relay removed from configuration (draining): {}", globalRelayAddrs_[i]);
        // The session is not closed here. Since it leaves the registry, onRelayLinkEnded ignores
        // its later end and starts no reconnect to the removed relay.
        if (s) globalRelayDraining_.erase(s.get());
        detach.push_back(globalRelayAddrs_[i]);
      }
    }
    globalRelaySessions_.swap(keptS);
    globalRelayAddrs_.swap(keptA);
  }
  // A dropped link keeps carrying its tunnels but leaves the pool, so a later connect to the same
  // address dials afresh instead of writing a handshake into the live multiplexed link.
  for (const auto& a : detach) pool_->DetachConn(a);
  base::Status last = base::Ok();
  for (const auto& a : toConnect) {
    auto st = ConnectToRelayContext(nullptr, a);
    if (!st) {
      log_.Warnf("Failed to connect to new relay {}: {}", a, st.error().Message());
      last = st;
    } else {
      log_.Infof("Connected to new relay: {}", a);
    }
  }
  return last;
}

// With a draining link and its replacement under one address, this returns the replacement. Null
// means that a new link is needed.
SessionPtr RelayLinks::getActiveGlobalRelaySessionByAddr(const std::string& addr) {
  base::ReaderMutexLock lk(globalRelayMu_);
  for (size_t i = 0; i < globalRelayAddrs_.size() && i < globalRelaySessions_.size(); ++i) {
    const auto& s = globalRelaySessions_[i];
    if (globalRelayAddrs_[i] == addr && s && s->IsActive() && !globalRelayDraining_.contains(s.get())) return s;
  }
  return nullptr;
}

// Takes the first usable link in order of registration, whatever its address.
SessionPtr RelayLinks::getAnyActiveGlobalRelaySession() {
  base::ReaderMutexLock lk(globalRelayMu_);
  for (const auto& s : globalRelaySessions_) {
    if (s && s->IsActive() && !globalRelayDraining_.contains(s.get())) return s;
  }
  return nullptr;
}

// Stops new use of a link without cutting the tunnels on it: it stays registered, but the two
// getters above skip it while a replacement is dialled.
void RelayLinks::markGlobalRelaySessionDraining(const std::string& addr, const SessionPtr& link,
                                             const std::string& reason) {
  if (addr.empty() || !link) return;
  {
    base::ReleasableLock lk(globalRelayMu_);
    bool found = false;
    for (size_t i = 0; i < globalRelayAddrs_.size() && i < globalRelaySessions_.size(); ++i) {
      if (globalRelayAddrs_[i] == addr && globalRelaySessions_[i] == link) found = true;
    }
    // A second report about the same link ends here, so one link gets a single closing task.
    if (!found || !globalRelayDraining_.insert(link.get()).second) return;
  }
  // Has to come before the reconnect, which would otherwise be able to pick up this link's pooled
  // connection instead of dialling.
  pool_->DetachConn(addr);
  log_.Warnf("Global relay session marked draining after new-stream failure: addr={}, reason={}", addr, reason);
  scheduleRelayReconnect(addr);
  host_.go([this, addr, link] { closeDrainedGlobalRelaySessionWhenIdle(addr, link); });
}

void RelayLinks::closeDrainedGlobalRelaySessionWhenIdle(const std::string& addr, const SessionPtr& link) {
  // The sleep fails once the node's context ends, and the task then leaves without closing the
  // link.
  while (host_.clock().Sleep(host_.context(), kDrainedIdleCheck)) {
    bool inUse = false;
    // A link is in use while some peer is mapped to it. Returning false ends the walk at the first
    // match.
    peerRelayMap_.Range([&](const std::string&, const SessionPtr& v) {
      if (v == link) inUse = true;
      return !inUse;
    });
    if (inUse) continue;
    bool found = false;
    {
      base::ReleasableLock lk(globalRelayMu_);
      for (size_t i = 0; i < globalRelaySessions_.size(); ++i) {
        if (globalRelaySessions_[i] != link) continue;
        globalRelaySessions_.erase(globalRelaySessions_.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < globalRelayAddrs_.size()) globalRelayAddrs_.erase(globalRelayAddrs_.begin() + static_cast<std::ptrdiff_t>(i));
        found = true;
        break;
      }
      globalRelayDraining_.erase(link.get());
    }
    // If the link had already left the registry by another path, it is not closed here.
    if (found) {
      (void)link->Close();
      log_.Infof("Drained global relay session closed after peer streams completed: addr={}", addr);
    }
    return;
  }
}

void RelayLinks::invalidateGlobalRelaySession(const std::string& addr, const SessionPtr& link,
                                           const std::string& reason) {
  // A late report about a link that has been replaced or is draining must not take down the
  // current one, so the link has to be the one now served for the address.
  if (!link || getActiveGlobalRelaySessionByAddr(addr) != link) return;
  log_.Warnf("Global relay session invalidated: addr={}, reason={}", addr, reason);
  // Closing the pooled connection can run the lost callback, which schedules a reconnect as well;
  // the request on the next line is then a no-op because the address is already in the set.
  removeGlobalRelaySession(addr, link);
  scheduleRelayReconnect(addr);
}

// An empty address matches any entry and a null link matches any session, so callers can select by
// either or by both. At most one entry is removed. A given address has its pooled connection
// closed even if no entry matched.
void RelayLinks::removeGlobalRelaySession(const std::string& addr, const SessionPtr& link) {
  SessionPtr dropped;
  {
    base::ReleasableLock lk(globalRelayMu_);
    for (size_t i = 0; i < globalRelaySessions_.size(); ++i) {
      const bool addrMatch = addr.empty() || (i < globalRelayAddrs_.size() && globalRelayAddrs_[i] == addr);
      if (!addrMatch) continue;
      if (link && globalRelaySessions_[i] != link) continue;
      dropped = globalRelaySessions_[i];
      globalRelaySessions_.erase(globalRelaySessions_.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < globalRelayAddrs_.size()) globalRelayAddrs_.erase(globalRelayAddrs_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (dropped) globalRelayDraining_.erase(dropped.get());
  }
  // Closed after the lock is released, so the registry stays usable while the session shuts down.
  if (dropped) (void)dropped->Close();
  if (!addr.empty()) (void)pool_->CloseConn(addr);
}

namespace {
// A multiplexer ping in a task of the host, waited for at most `timeout` or until `ctx` ends.
bool pingWithin(RelayLinksHost& host, const base::Context& ctx, const transport::mux::SessionPtr& mux,
                base::Duration timeout) {
  // Shared with the ping task because the wait may give up first; a ping that returns late still
  // has a live promise to write to.
  auto result = std::make_shared<std::promise<bool>>();
  auto f = result->get_future();
  host.go([mux, result] { result->set_value(static_cast<bool>(mux->Ping())); });
  auto end = base::SteadyClock::now() + timeout;
  // The earlier limit wins: with a timeout of 5 s and a context deadline 2 s away, the wait is 2
  // s.
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  if (ctx.Done()) return false;
  // get() is reached only when the result is ready, so it does not block past the limit.
  return f.wait_until(end) == std::future_status::ready && f.get();
}
}  // namespace

bool RelayLinks::probeGlobalRelaySessionHealth(const base::Context* ctx, const SessionPtr& link, base::Duration timeout) {
  if (!link || !link->IsActive()) return false;
  auto mux = link->GetSession();
  if (!mux) return false;
  return pingWithin(host_, ctx ? *ctx : base::Background(), mux, timeout);
}

bool RelayLinks::probeRelaySessionHealth(const base::Context& ctx, const SessionPtr& s, base::Duration timeout) {
  auto mux = s ? s->GetSession() : nullptr;
  // A null session leads to a null multiplexer, so this test also covers the uses of `s` below.
  if (!mux || mux->IsClosed()) return false;
  const bool ok = pingWithin(host_, ctx, mux, timeout);
  if (ok) {
    log_.Debugf("Relay health check passed: peer={}", logger::FormatPeerID(s->PeerID()));
  } else {
    log_.Debugf("Relay health check cancelled/timeout: peer={}", logger::FormatPeerID(s->PeerID()));
  }
  return ok;
}

// The registry is emptied before anything is closed, so the accept tasks that end as a result find
// their link gone and leave the lost path to the pool callbacks.
void RelayLinks::closeLinks() {
  std::vector<std::string> addrs;
  std::vector<SessionPtr> links;
  {
    base::ReleasableLock lk(globalRelayMu_);
    addrs = globalRelayAddrs_;
    links.swap(globalRelaySessions_);
    globalRelayAddrs_.clear();
    globalRelayDraining_.clear();
  }
  for (auto& l : links) {
    if (l) (void)l->Close();
  }
  // Each close runs the lost callback of its link: event, mappings dropped, reconnect.
  for (const auto& a : addrs) (void)pool_->CloseConn(a);
  log_.Infof("Closed {} relay transport pool connections for migration", addrs.size());
}

namespace {
std::string normalizeRelayAddr(const Session* s, const std::string& addr) {
  if (addr.empty() || !s || addr.find("://") != std::string::npos) return addr;
  return s->Protocol() + "://" + addr;
}
}  // namespace

void RelayLinks::storeRelayMapping(const std::string& peerID, const SessionPtr& link, const std::string& addr) {
  peerRelayMap_.Store(peerID, link);
  // An empty address leaves the one stored earlier for this peer in place.
  if (!addr.empty()) peerRelayAddrs_.Store(peerID, normalizeRelayAddr(link.get(), addr));
}

// Wall time at which connectToRelayOnce last registered a link; addLink does not change it.
base::WallTime RelayLinks::relayEstablishedAt() {
  base::ReaderMutexLock lk(relayEstablishedMu_);
  return relayEstablishedAt_;
}

// Draining links are included as long as they are active, so an address can appear twice while its
// replacement is up.
std::vector<std::string> RelayLinks::activeAddrs() {
  base::ReaderMutexLock lk(globalRelayMu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < globalRelayAddrs_.size() && i < globalRelaySessions_.size(); ++i) {
    const auto& s = globalRelaySessions_[i];
    if (!globalRelayAddrs_[i].empty() && s && s->IsActive()) out.push_back(globalRelayAddrs_[i]);
  }
  return out;
}

std::vector<std::string> RelayLinks::linkAddrs() {
  base::ReaderMutexLock lk(globalRelayMu_);
  return globalRelayAddrs_;
}

// Registers the link and nothing more: no duplicate test, accept task, pool callback or event, all
// of which connectToRelayOnce provides.
void RelayLinks::addLink(const SessionPtr& s, const std::string& a) {
  base::ReleasableLock lk(globalRelayMu_);
  globalRelaySessions_.push_back(s);
  globalRelayAddrs_.push_back(a);
  globalRelayProtocol_ = s ? s->Protocol() : std::string();
}

void RelayLinks::forgetAllPeers() {
  std::vector<std::string> keys;
  peerRelayMap_.Range([&](const std::string& k, const SessionPtr&) {
    keys.push_back(k);
    return true;
  });
  for (const auto& k : keys) forgetPeer(k);
}

// Hands the sessions to the caller still open; closing them is up to the caller. With the registry
// empty, their later end does not start a reconnect.
std::vector<SessionPtr> RelayLinks::takeLinks() {
  std::vector<SessionPtr> links;
  {
    base::ReleasableLock lk(globalRelayMu_);
    links.swap(globalRelaySessions_);
    globalRelayAddrs_.clear();
    globalRelayProtocol_.clear();
  }
  return links;
}

// Stored as given, without the protocol prefix that storeRelayMapping may add.
void RelayLinks::setPeerRelayAddr(const std::string& peerID, const std::string& a) { peerRelayAddrs_.Store(peerID, a); }

std::optional<std::string> RelayLinks::peerRelayAddr(const std::string& peerID) { return peerRelayAddrs_.Load(peerID); }

// Drops the mapping and the address together, so the status does not show a relay the peer no
// longer uses. The link itself stays open for other peers.
void RelayLinks::forgetPeer(const std::string& peerID) {
  peerRelayMap_.Delete(peerID);
  peerRelayAddrs_.Delete(peerID);
}

// The stored address comes first; without one, it is built from the link's protocol and remote
// address. If neither is known, RelayAddr keeps the value it came with.
void RelayLinks::fillRelayStatus(const std::string& peerID, types::PeerConnectionStatus* st) {
  if (!st) return;
  st->RelayID = peerID;
  st->RelayType = "peer";
  if (auto a = peerRelayAddrs_.Load(peerID); a && !a->empty()) {
    st->RelayAddr = *a;
    return;
  }
  // Two tests are needed: the peer may have no entry, or an entry holding a null link.
  if (auto link = peerRelayMap_.Load(peerID); link && *link) {
    const std::string remote = (*link)->RemoteAddr();
    if (!remote.empty()) st->RelayAddr = (*link)->Protocol() + "://" + remote;
  }
}

}  // namespace vendral::connection
