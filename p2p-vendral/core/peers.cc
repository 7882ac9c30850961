// The peer set of a running controller: applying the desired peer list, relays, reconnects
// with back-off, the maintenance loop and the reactions to network and address changes.
#include <algorithm>
#include <map>

#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"
#include "p2p-vendral/core/controller.h"
#include "p2p-vendral/pkg/addr/addr.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "p2p-vendral/pkg/eventbus/eventbus.h"

namespace vendral::core {

// Handed to the report callback of dialBounded when no task can be had for a dial, so a refused
// dial reaches the callback as a failed one and needs no handling of its own.
const base::Error& ErrTooManyTasks = base::Sentinel("too many controller tasks at once");

// The public key is derived from the peer's ID, so there is no key to pass in. A failure is only
// logged and the peer's stored config stays. Both texts are checked at run time, not at compile
// time: each may take at most two placeholders, the ID first and the error second.
void Controller::registerPeerKey(const std::string& id, const char* invalidText, const char* refusedText) {
  auto key = crypto::NodeIDToPublicKey(id);
  if (!key) {
    log_.Warn(fmt::format(fmt::runtime(invalidText), id, key.error()));
    return;
  }
  if (auto st = authMgr_->AddPeer(id, *key); !st) log_.Warn(fmt::format(fmt::runtime(refusedText), id, st.error()));
}

// Builds the whole wanted route table from the stored peer configs and leaves it to SyncRoutes to
// find the differences. Config changes must therefore be stored before this is called, or the
// routes follow the old state. This node's own routes are left out, since they are served by the
// gateway and must not point into the tunnel.
tun::RouteChanges Controller::syncPeerRoutes() {
  const auto self = cfgMgr()->GetNodeID();
  std::vector<tun::ConfiguredRoute> routes;
  for (const auto& [id, cfg] : cfgMgr()->GetAllPeerConfigs()) {
    if (id == self || !cfg) continue;
    for (const auto& r : cfg->Routes) routes.push_back({r.CIDR, id, r.Metric});
  }
  return tunSetup_->SyncRoutes(routes);
}

// The list is the complete wanted state, not an increment: a stored peer that it does not name is
// removed, and an empty list removes them all. Stored A and B with a push of B and C gives added
// C, updated B, removed A. Config, keys and routes change under mu_; dials and disconnects are
// handed to tasks.
base::Status Controller::UpdatePeers(const std::vector<config::PeerConfig>& peers) {
  const auto begin = clock_.Now();
  log_.Debugf("UpdatePeers begin: peers={}", peers.size());
  std::vector<std::string> removedIDs;
  {
    base::MutexLock lk(mu_);
    log_.Debugf("UpdatePeers lock acquired: peers={}, lock_wait={}", peers.size(),
                base::DurationText(clock_.Since(begin)));
    if (!running_) {
      base::Error err("controller is not running");
      log_.Warnf("UpdatePeers rejected: peers={}, error={}", peers.size(), err);
      return base::Fail(err);
    }
    const auto self = cfgMgr()->GetNodeID();
    // Keyed by ID, so when a push names a peer twice the later entry wins and the peer is added or
    // updated once.
    std::map<std::string, config::PeerConfig> desired;
    for (const auto& p : peers) {
      if (p.ID == self) {
        log_.Infof("Filtering out self peer from update: {}", p.ID);
        // Its routes are what the network has this node share: the gateway serves those.
        networkShares_ = p.Routes;
        // Runs as soon as this node's own entry is met, before the other peers are compared. A
        // push without that entry leaves networkShares_ as it was.
        applyGatewayShares();
        continue;
      }
      desired[p.ID] = p;
    }
    // A snapshot from before the changes. The update loop below compares old and new addresses
    // against it, which the live store could no longer answer once the new config is in.
    const auto stored = cfgMgr()->GetAllPeerConfigs();
    std::vector<std::string> added, updated;
    std::vector<std::pair<std::string, config::PeerConfigPtr>> toDial;
    for (const auto& [id, _] : stored) {
      if (!desired.contains(id)) removedIDs.push_back(id);
    }
    for (const auto& [id, _] : desired) (stored.contains(id) ? updated : added).push_back(id);
    log_.Debugf("UpdatePeers diff computed: total={}, add={}, update={}, remove={}, elapsed={}", desired.size(),
                added.size(), updated.size(), removedIDs.size(), base::DurationText(clock_.Since(begin)));
    if (!removedIDs.empty()) log_.Infof("Peers to remove (draining): {}", base::ListText(removedIDs));
    if (!added.empty()) log_.Debugf("Peers to add: {}", base::ListText(added));

    // Removal comes first and takes both the config and the key. The sessions are still open at
    // this point; they are closed at the end, from the list of IDs kept outside the locked block.
    for (const auto& id : removedIDs) {
      cfgMgr()->DeletePeerConfig(id);
      (void)authMgr_->RemovePeer(id);
    }
    for (const auto& id : added) {
      // One config object is shared by the store and the dial list, so the dial uses just what was
      // stored even if a later push replaces the entry.
      auto cfg = std::make_shared<config::PeerConfig>(desired[id]);
      (void)cfgMgr()->AddPeerConfig(id, cfg);
      registerPeerKey(id, "Invalid new peer ID (not a valid public key): peer_id={}, error={}",
                      "Failed to register new peer in auth manager: peer_id={}, error={}");
      toDial.emplace_back(id, cfg);
    }
    for (const auto& id : updated) {
      auto cfg = std::make_shared<config::PeerConfig>(desired[id]);
      // The lookup cannot fail, because an ID gets into updated only when stored has it. The
      // pointer itself may still be null, and such a peer gets its new config without a dial.
      const auto& old = stored.at(id);
      // New addresses are a sign of life of a peer that was away: its reconnects start again
      // at once instead of waiting out a back-off grown on the addresses it had.
      if (old && (old->Addresses != cfg->Addresses || old->RelayAddrs != cfg->RelayAddrs) &&
          !connMgr_->IsConnected(id)) {
        // Forgotten before the dial is queued, so that if this dial fails the next maintenance
        // round starts from a fresh back-off. A connected peer does not come here: it only has its
        // config replaced.
        backoff_.Forget(id);
        toDial.emplace_back(id, cfg);
      }
      (void)cfgMgr()->AddPeerConfig(id, cfg);
    }
    // A push names every peer; the kernel and the trie see only what it changed.
    const auto routes = syncPeerRoutes();
    log_.Infof("UpdatePeers finished: peers={}, added={}, removed={}, routes_added={}, routes_changed={}, "
               "routes_removed={}, total={}",
               desired.size(), added.size(), removedIDs.size(), routes.added, routes.changed, routes.removed,
               base::DurationText(clock_.Since(begin)));
    // A call may add hundreds of peers: they are dialled a few at a time, from a task, since
    // the caller must not wait for the dials. Refused, they wait for the next reconnection round.
    if (!toDial.empty()) {
      (void)submit("dial_new_peers", [this, toDial = std::move(toDial)] {
        // The returned wait group is dropped on purpose: nothing here depends on the end of the
        // dials, and each result is reported by the callback.
        dialBounded(toDial, [this](const std::string& id, const base::Status& st) {
          if (!st) log_.Debugf("Failed to connect to new peer {}: {}", id, st.error());
        });
      });
    }
  }
  // A removed member loses its sessions too: otherwise they keep reaching the adapter. The
  // disconnects are network calls and run after the lock is released, in one task for the call.
  if (!removedIDs.empty()) {
    // The IDs are captured by value because the task may run after this call has returned. Each
    // peer is checked again inside the task, as its session may have ended by then.
    disconnectRemoved([this, removedIDs] {
      for (const auto& id : removedIDs) {
        if (!connMgr_->IsConnected(id)) continue;
        if (auto st = connMgr_->Disconnect(id); !st) {
          log_.Warnf("Failed to disconnect removed peer: peer_id={}, error={}", id, st.error());
        }
      }
    });
  }
  return base::Ok();
}

// On refusal fn runs on the caller's thread and may take as long as the network calls in it, so it
// must be called without mu_ held, as both callers do. submit gets a copy of fn, which is why fn
// can still be called after a refusal.
void Controller::disconnectRemoved(const std::function<void()>& fn) {
  // Not skipped when no task can be had: a removed member's sessions would keep reaching the
  // adapter. The caller waits for the disconnects instead.
  if (!submit("disconnect_removed", fn)) fn();
}

// The old list comes from the stored relay config, the new one from the argument. The comparison
// between them serves the log alone: the connection manager is given the full new list and works
// out its own changes. Entries with an empty address are ignored on both sides.
base::Status Controller::UpdateRelays(const std::vector<config::RelayServerConfig>& relays) {
  base::MutexLock lk(mu_);
  std::vector<std::string> oldAddrs, newAddrs;
  if (cfgMgr()) {
    if (auto rc = cfgMgr()->GetRelayConfig()) {
      for (const auto& s : rc->RelayServers) {
        if (!s.Addr.empty()) oldAddrs.push_back(s.Addr);
      }
    }
  }
  log_.Infof("UpdateRelays called with {} servers", relays.size());
  for (const auto& s : relays) {
    if (!s.Addr.empty()) newAddrs.push_back(s.Addr);
  }
  warnUnofferedRelays(newAddrs, "relay.relay_servers");
  std::vector<std::string> toRemove, toAdd, kept;
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // With old addresses R1 and R2 and new ones R2 and R3, R1 goes to toRemove, R3 to toAdd and R2
  // to kept.
  for (const auto& a : oldAddrs) {
    if (!has(newAddrs, a)) toRemove.push_back(a);
  }
  for (const auto& a : newAddrs) (has(oldAddrs, a) ? kept : toAdd).push_back(a);
  if (!toRemove.empty()) log_.Infof("Relays to remove (draining): {}", base::ListText(toRemove));
  if (!toAdd.empty()) log_.Infof("Relays to add (connecting): {}", base::ListText(toAdd));
  if (!kept.empty()) log_.Debugf("Relays active (keeping): {}", base::ListText(kept));
  if (connMgr_) {
    // This node's own relay is taken out first, so that the node is not told to connect to itself.
    // The call is made with mu_ held, and its error is returned to the caller. Without a
    // connection manager the update counts as done.
    if (auto st = connMgr_->UpdateRelayConnections(withoutOwnRelay(newAddrs)); !st) {
      log_.Warnf("UpdateRelayConnections reported errors: {}", st.error());
      return st;
    }
  }
  log_.Infof("Relays updated: count={}", newAddrs.size());
  return base::Ok();
}

// Takes away more than routes: the peer's config, its key and its session go too. An unknown peer
// is a success, so the call can be repeated. For this node's own ID it only withdraws the shares
// and touches no peer.
base::Status Controller::DeletePeerRoutes(const std::string& peer_id) {
  if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
  {
    base::MutexLock lk(mu_);
    if (!cfgMgr()) return base::Ok();
    if (peer_id == cfgMgr()->GetNodeID()) {
      // The network withdraws what this node shares.
      networkShares_.clear();
      if (running_) applyGatewayShares();
      return base::Ok();
    }
    auto cfg = cfgMgr()->GetPeerConfig(peer_id);
    if (!cfg || !*cfg) return base::Ok();
    // Must come before syncPeerRoutes, which reads the stored configs: with the entry still there,
    // the peer's routes would be counted as wanted and kept.
    cfgMgr()->DeletePeerConfig(peer_id);
    // A stopped node has no routes left to change: the sync would only try to add the others'.
    if (running_ && router_ && tunSetup_) {
      const auto routes = syncPeerRoutes();
      log_.Infof("Peer routes deleted: peer_id={}, routes_removed={}, routes_changed={}", peer_id, routes.removed,
                 routes.changed);
    }
    if (authMgr_) (void)authMgr_->RemovePeer(peer_id);
    // Returns before the disconnect task is made, because that task uses connMgr_ without a check
    // of its own.
    if (!connMgr_) return base::Ok();
  }
  disconnectRemoved([this, peer_id] {
    if (connMgr_->IsConnected(peer_id)) (void)connMgr_->Disconnect(peer_id);
  });
  return base::Ok();
}

// On failure the status is still filled in as "Disconnected", so a caller that only shows the
// status has a usable value beside the error.
std::pair<types::PeerConnectionStatus, base::Status> Controller::GetPeerStatus(const std::string& peer_id) {
  base::ReaderMutexLock lk(mu_);
  if (!connMgr_) {
    types::PeerConnectionStatus s;
    s.Status = "Disconnected";
    return {s, base::Fail("connection manager not initialized")};
  }
  auto r = connMgr_->GetPeerStatus(peer_id);
  if (!r) {
    log_.Errorf("GetPeerStatus failed for peer: {}, error: {}", peer_id, r.error());
    types::PeerConnectionStatus s;
    s.Status = "Disconnected";
    return {s, base::Fail(r.error())};
  }
  log_.Debugf("GetPeerStatus called for peer: {}, status: {{Status:{} BestAddr:{} ActiveAddrs:{} RelayID:{} "
              "RelayAddr:{} RelayType:{}}}",
              peer_id, r->Status, r->BestAddr, base::ListText(r->ActiveAddrs), r->RelayID, r->RelayAddr, r->RelayType);
  return {*r, base::Ok()};
}

// Clears the back-off of all peers and then runs the same check as the maintenance loop. If a
// reconnection round is still under way, the flag in checkAndReconnectPeers keeps a second one
// from starting.
void Controller::KickDisconnectedPeers() {
  if (!isRunning()) return;
  backoff_.Clear();
  checkAndReconnectPeers();
}

// Returns when the last dial has been handed out, not when it has finished. With more peers than
// connect slots, the caller is held until enough earlier dials have ended.
void Controller::connectPeers() {
  const auto peers = cfgMgr()->GetAllPeerConfigs();
  if (peers.empty()) return;
  log_.Infof("Connecting to peers: count={}", peers.size());
  const auto self = cfgMgr()->GetNodeID();
  std::vector<std::pair<std::string, config::PeerConfigPtr>> list;
  for (const auto& [id, cfg] : peers) {
    if (id != self && cfg) list.emplace_back(id, cfg);
  }
  auto done = dialBounded(list, [this](const std::string& id, const base::Status& st) {
    if (!st) {
      log_.Warnf("Failed to connect to peer: peer_id={}, error={}", id, st.error());
    } else {
      log_.Infof("Connected to peer: peer_id={}", id);
    }
  });
  // Waiting for the last dials takes a task of its own, so that the log line comes after all
  // results without holding the caller.
  go([this, done] {
    done->Wait();
    log_.Info("Peer connection phase completed");
  });
}

// Dials the peers with at most as many at once as connectSlots_ allows. The calling thread blocks
// while all slots are in use, so callers that must not wait run it inside a task. The returned
// group is done when each peer has been reported, whether reached, failed or refused.
std::shared_ptr<base::WaitGroup> Controller::dialBounded(
    const std::vector<std::pair<std::string, config::PeerConfigPtr>>& peers,
    std::function<void(const std::string&, const base::Status&)> report) {
  auto done = std::make_shared<base::WaitGroup>();
  // One callback serves all dials and must outlive this call, so the tasks share ownership of it.
  // It can run on several threads at once, and on the calling thread for a refused dial.
  auto shared = std::make_shared<decltype(report)>(std::move(report));
  for (const auto& [id, cfg] : peers) {
    // The slot is taken before the task is submitted. Taken inside the task instead, a long list
    // would fill the task pool with dials that merely wait for a slot. finish gives it back, and
    // runs once for each peer on both paths.
    connectSlots_.acquire();
    done->Add();
    auto finish = [this, id, done, shared](const base::Status& st) {
      (*shared)(id, st);
      connectSlots_.release();
      done->Done();
    };
    // Refused, the peer counts as not reached: the next round dials it again.
    if (!submit("dial", [this, id, cfg, finish] { finish(connMgr_->Connect(id, *cfg)); })) {
      finish(base::Fail(ErrTooManyTasks));
    }
  }
  return done;
}

// Runs fn in the background unless the same kind of work is already going on for this peer.
// kRunning means it is under way, kRefused that no slot or task was free, kYes that it was handed
// over. The task keeps a reference to kind, which must therefore outlive it.
Controller::Started Controller::submitFor(PeerWork& kind, const std::string& peer, const char* what,
                                          std::function<void()> fn) {
  {
    base::MutexLock g(kind.mu);
    // Marking the peer and testing for the mark are one step under the lock, so of two
    // simultaneous calls for a peer only one goes on.
    if (!kind.peers.insert(peer).second) return Started::kRunning;
  }
  // Undoes both the slot and the mark, so it may run only once a slot has been taken. The branch
  // for a missing slot removes the mark by itself for that reason: releasing there would add a
  // slot that nobody took.
  auto leave = [&kind, peer] {
    if (kind.slots) kind.slots->release();
    base::MutexLock g(kind.mu);
    kind.peers.erase(peer);
  };
  // Without a slot nothing waits for one: the peer's next event, packet or round asks again.
  if (kind.slots && !kind.slots->try_acquire()) {
    base::MutexLock g(kind.mu);
    kind.peers.erase(peer);
    if (auto n = refusedLog_.Note()) log_.Warnf("Too many controller tasks at once, refused: task={}, refused={}", what, n);
    return Started::kRefused;
  }
  if (submit(what, [fn = std::move(fn), leave] {
        fn();
        leave();
      })) {
    return Started::kYes;
  }
  // The task was refused, so its own call to leave will not come. Without this one the peer would
  // stay marked and later requests would be answered with kRunning.
  leave();
  return Started::kRefused;
}

// A false result means that fn has not run and will not; the caller decides if that matters. Note
// returns zero for refusals that are to go unlogged, otherwise the number for the log line, so a
// burst does not flood the log.
bool Controller::submit(const char* what, std::function<void()> fn) {
  if (bg_.Submit(std::move(fn))) return true;
  if (auto n = refusedLog_.Note()) {
    log_.Warnf("Too many controller tasks at once, refused: task={}, refused={}", what, n);
  }
  return false;
}

// Uses the same reconnecting_ set as the event-driven path, so the two cannot dial one peer at the
// same time. A missing config manager is turned into a failed result, which lets one test cover
// that case and the unknown peer.
void Controller::reconnectInBackground(const std::string& peer_id) {
  auto cfg = cfgMgr() ? cfgMgr()->GetPeerConfig(peer_id) : base::Result<config::PeerConfigPtr>(base::Fail(""));
  if (!cfg || !*cfg) return;
  (void)submitFor(reconnecting_, peer_id, "reconnect",
                  [this, peer_id, c = *cfg] { (void)connMgr_->Connect(peer_id, *c); });
}

namespace {

// The host:port of the first tcp or ws address: only a stream transport answers a bare
// connect; kcp would need its handshake, a round's worth.
std::string firstStreamAddress(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    auto parsed = addr::ParseAddress(a);
    // An address that does not parse is passed over and the search goes on. wss counts as well,
    // since the TCP connect below its TLS is all the probe needs.
    if (parsed && (parsed->first == "tcp" || parsed->first == "ws" || parsed->first == "wss")) return parsed->second;
  }
  return {};
}

}  // namespace

// Tests with a plain TCP connect whether a peer answers again, and if so drops its back-off and
// reconnects. An unanswered probe leaves the back-off alone, so probing does not speed up the
// dials to a peer that is really away.
void Controller::probeInBackground(const std::string& peer_id) {
  auto cfg = cfgMgr() ? cfgMgr()->GetPeerConfig(peer_id) : base::Result<config::PeerConfigPtr>(base::Fail(""));
  if (!cfg || !*cfg) return;
  std::string target = firstStreamAddress((*cfg)->Addresses);
  // With no stream address in the config the directory is the only other source, so without a
  // provider there is nothing to probe.
  if (target.empty() && !provider_) return;
  (void)submitFor(probing_, peer_id, "liveness_probe", [this, peer_id, target]() mutable {
    // A peer known by its routes alone (the desktop client's) has its addresses in the directory.
    if (target.empty()) {
      auto info = provider_->GetPeer(peer_id);
      // A record that names another node is not used: an answer at its address would say nothing
      // about this peer. A record without an ID is accepted.
      if (!info || (!info->ID.empty() && info->ID != peer_id)) return;
      target = firstStreamAddress(info->Addresses);
      if (target.empty()) return;
    }
    auto conn = base::DialTCP(ctx_, target, kLivenessProbeTimeout);
    if (!conn) {
      log_.Debugf("Liveness probe unanswered: peer_id={}, addr={}, error={}", peer_id, target, conn.error());
      return;
    }
    (void)(*conn)->Close();
    log_.Infof("Liveness probe answered, reconnecting at once: peer_id={}, addr={}", peer_id, target);
    // The back-off must go first, since the wait it grew to while the peer was away could make
    // shouldReconnect say no.
    backoff_.Forget(peer_id);
    if (backoff_.shouldReconnect(peer_id, clock_.Now())) reconnectInBackground(peer_id);
  });
}

// Serves disconnect events and periodic maintenance from one thread. The receive waits no longer
// than the time left until next, so both get their turn. Without a subscription, or after its
// channel closes, the loop goes on with maintenance alone.
void Controller::connectionLoop(std::shared_ptr<types::Subscription> s) {
  std::optional<base::Chan<types::Event>> out;
  if (s) out = s->Out();
  auto next = clock_.Now() + kMaintenanceInterval;
  while (!ctx_.Done()) {
    const auto wait = next - clock_.Now();
    if (out) {
      std::optional<types::Event> ev;
      // Once the maintenance is due, the channel is not read at all and the case is treated as a
      // timeout. Handling an event does not move next, so a steady stream of events cannot put the
      // maintenance off.
      const auto st = wait > base::Duration::zero() ? out->RecvCtxFor(ctx_, ev, wait) : base::ChanStatus::kTimeout;
      if (st == base::ChanStatus::kCanceled) break;
      if (st == base::ChanStatus::kClosed) {
        out.reset();
        continue;
      }
      if (st == base::ChanStatus::kOk) {
        if (auto* e = std::any_cast<event::EvtPeerDisconnected>(&*ev)) {
          const std::string id = e->PeerID;
          auto cfg = cfgMgr()->GetPeerConfig(id);
          if (!cfg || !*cfg) {
            log_.Debugf("No config found for disconnected peer, skipping reconnect: peer_id={}", id);
            continue;
          }
          if (!isRunning()) continue;
          if (connMgr_->IsPeerMigrating(id)) {
            log_.Debugf("Event-driven reconnect skipped: peer {} is being migrated", id);
            continue;
          }
          // While a migration is running the back-off is not consulted, so a peer lost in the move
          // is dialled at once.
          if (!connMgr_->IsMigrating() && !backoff_.shouldReconnect(id, clock_.Now())) {
            log_.Debugf("Reconnect skipped due to backoff: peer_id={}", id);
            continue;
          }
          // The config is copied into the task, which may outlast this pass of the loop. Only
          // kRunning is logged here, because submitFor already reports refusals.
          if (submitFor(reconnecting_, id, "reconnect", [this, id, c = **cfg] { eventDrivenReconnect(id, c); }) ==
              Started::kRunning) {
            log_.Debugf("Event-driven reconnect skipped: peer {} already reconnecting", id);
          }
        }
        continue;
      }
    } else if (wait > base::Duration::zero()) {
      if (!clock_.Sleep(ctx_, wait)) break;
    }
    if (clock_.Now() < next) continue;
    if (!isRunning()) break;
    checkAndReconnectPeers();
    connMgr_->PingStreams();
    // Read once, so that the promotion and the choice of the next interval rest on the same answer
    // even if a migration starts or ends in between.
    const bool migrating = connMgr_->IsMigrating();
    if (!migrating) connMgr_->PromoteDirectSessions();
    // Counted from the end of the work rather than from the last due time, so a slow pass does not
    // cause several others right after it.
    next = clock_.Now() + (migrating ? kMaintenanceMigrating : kMaintenanceInterval);
  }
  if (s) (void)s->Close();
}

void Controller::eventDrivenReconnect(const std::string& id, config::PeerConfig cfg) {
  log_.Infof("Event-driven reconnect triggered: peer_id={}", id);
  if (auto st = connMgr_->Connect(id, cfg); !st) {
    log_.Debugf("Event-driven reconnect failed: peer_id={}, error={}", id, st.error());
  } else {
    log_.Infof("Event-driven reconnect successful: peer_id={}", id);
    backoff_.Forget(id);
  }
  // Checked whatever Connect returned, because it depends on the sessions the peer has now. A peer
  // reached only by relay gets its hole punch here instead of at the next maintenance.
  if (connMgr_->IsRelayOnly(id)) {
    log_.Infof("Post-reconnect relay-only, triggering immediate hole punch: peer_id={}", id);
    if (auto st = connMgr_->StartHolePunch(id); !st) {
      log_.Warnf("Post-reconnect hole punch failed: peer_id={}, error={}", id, st.error());
    }
  }
}

// One maintenance pass over the stored peers. Connected ones lose their back-off, and those on a
// relay are helped towards a direct path; the others are collected, if their back-off allows it,
// and dialled in one background round.
void Controller::checkAndReconnectPeers() {
  const auto self = cfgMgr()->GetNodeID();
  std::vector<std::pair<std::string, config::PeerConfigPtr>> toDial;
  for (const auto& [id, cfg] : cfgMgr()->GetAllPeerConfigs()) {
    if (id == self || !cfg) continue;
    if (connMgr_->IsConnected(id)) {
      backoff_.Forget(id);
      if (connMgr_->IsRelayOnly(id)) {
        refreshRelayPeerAddresses(id, *cfg);
        log_.Debugf("Peer {} is relay-only, attempting hole punch", id);
        (void)submit("hole_punch", [this, id] {
          if (auto st = connMgr_->StartHolePunch(id); !st) {
            log_.Warnf("Hole punch initiation failed: peer_id={}, error={}", id, st.error());
          }
        });
      }
      continue;
    }
    if (!backoff_.shouldReconnect(id, clock_.Now())) continue;
    toDial.emplace_back(id, cfg);
  }
  // With many peers away, one round may outlast the maintenance interval: a round starts only
  // once the last has ended, so dials never pile up.
  if (toDial.empty() || reconnectRound_.exchange(true)) return;
  // The task waits for all dials before it clears reconnectRound_, so the flag covers the dials
  // themselves and not just their submission.
  const bool started = go([this, toDial = std::move(toDial)] {
    dialBounded(toDial, [this](const std::string& id, const base::Status& st) {
      if (!st) {
        log_.Debugf("Periodic reconnection failed: peer_id={}, error={}", id, st.error());
      } else {
        log_.Debugf("Periodic reconnection successful: peer_id={}", id);
      }
    })->Wait();
    reconnectRound_ = false;
  });
  // Without this a single refused task would leave the flag set, and no later round could start.
  if (!started) reconnectRound_ = false;  // the next maintenance tries again
}

// Asks the directory for addresses of a peer reached only by relay, adds them to its config and
// starts a hole punch if a direct one is new. The config is captured by value, since the caller's
// reference ends with its loop.
void Controller::refreshRelayPeerAddresses(const std::string& peer_id, const config::PeerConfig& cfg) {
  if (!provider_ || !connMgr_) return;
  (void)submitFor(relayRefreshing_, peer_id, "relay_peer_refresh", [this, peer_id, stored = cfg] {
    auto info = provider_->GetPeer(peer_id);
    if (!info) {
      log_.Warnf("Relay peer provider refresh failed: peer_id={}, error={}", peer_id, info.error());
      return;
    }
    if (info->ID.empty() && info->Addresses.empty() && info->RelayAddrs.empty()) {
      log_.Debugf("Relay peer provider refresh returned empty peer info: peer_id={}", peer_id);
      return;
    }
    // The directory must not rebind an identity: a record for another node is not used.
    if (!info->ID.empty() && info->ID != peer_id) {
      log_.Warnf("Relay peer provider refresh returned another peer's record: peer_id={}, returned_id={}", peer_id,
                 info->ID);
      return;
    }
    // The changes go into a new object, as other holders may be reading the stored one. Addresses
    // are merged, not replaced: stored A and B with B and C from the directory gives A, B, C, and
    // fresh holds only C.
    auto copy = std::make_shared<config::PeerConfig>(stored);
    copy->CanRelay = info->CanRelay;
    std::vector<std::string> fresh;
    for (const auto& a : info->Addresses) {
      if (a.empty() || std::find(copy->Addresses.begin(), copy->Addresses.end(), a) != copy->Addresses.end()) continue;
      copy->Addresses.push_back(a);
      fresh.push_back(a);
    }
    for (const auto& a : info->RelayAddrs) {
      if (a.empty() || std::find(copy->RelayAddrs.begin(), copy->RelayAddrs.end(), a) != copy->RelayAddrs.end()) {
        continue;
      }
      copy->RelayAddrs.push_back(a);
    }
    // Only a new direct address makes the copy worth storing, because only that gives a hole punch
    // something new to try. Otherwise the copy is dropped.
    if (fresh.empty()) {
      log_.Debugf("Relay peer provider refresh found no new direct addresses: peer_id={}, direct_addresses={}, "
                  "relay_addresses={}",
                  peer_id, base::ListText(info->Addresses), base::ListText(info->RelayAddrs));
      return;
    }
    if (auto st = cfgMgr()->AddPeerConfig(peer_id, copy); !st) {
      log_.Warnf("Relay peer provider refresh failed to update config: peer_id={}, error={}", peer_id, st.error());
      return;
    }
    log_.Infof("Relay peer provider refresh found new direct addresses, updating candidates: peer_id={}, "
               "new_direct_addresses={}, all_direct_addresses={}, relay_addresses={}",
               peer_id, base::ListText(fresh), base::ListText(copy->Addresses), base::ListText(copy->RelayAddrs));
    // Comes after the config has been stored, so the new addresses are in place when the punch
    // starts.
    if (auto st = connMgr_->StartHolePunch(peer_id); !st) {
      log_.Warnf("Relay peer hole punch after provider refresh failed: peer_id={}, error={}", peer_id, st.error());
    } else {
      log_.Debugf("Relay peer hole punch started after provider refresh: peer_id={}", peer_id);
    }
  });
}

// Watches for changes of the public address and logs them; it starts no migration, and sessions
// stay as they are. The task ends when the context is cancelled or the channel closes, and then
// gives the subscription back.
void Controller::startSTUNMigrationListener() {
  auto sub = eventbus::SubscribeTo<event::EvtSTUNAddressChanged>(*eventBus_);
  if (!sub) {
    log_.Warnf("Failed to subscribe to STUN events: {}", sub.error());
    return;
  }
  wg_.Go([this, s = *sub] {
    auto out = s->Out();
    for (;;) {
      std::optional<types::Event> ev;
      if (out.RecvCtx(ctx_, ev) != base::ChanStatus::kOk) break;
      auto* e = std::any_cast<event::EvtSTUNAddressChanged>(&*ev);
      if (e && isRunning() && connMgr_ && !e->Addresses.empty()) {
        log_.Debugf("STUN public address candidates updated; preserving active sessions: addrs={}",
                    base::ListText(e->Addresses));
      }
    }
    (void)s->Close();
  });
  log_.Info("STUN migration listener started");
}

void Controller::onNetworkChanged() {
  if (!isRunning()) return;
  log_.Info("Network change detected, starting migration");
  (void)connMgr_->MigrateAll();
  // Migration takes care of the peers that have a session. The others failed on the network as
  // it was, and their back-off says nothing about this one: after the adapter's link was away
  // long enough for every session to go, the round found no peer at all ("0/0 peers") and each
  // waited out a back-off that had grown to a minute.
  KickDisconnectedPeers();
}

}  // namespace vendral::core
