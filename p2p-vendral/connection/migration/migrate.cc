// Migration after a network change, and disconnection of a peer.
#include <algorithm>
#include <set>
#include <utility>

#include "base/ip.h"
#include "base/text.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/connection/migration/migrator.h"
#include "p2p-vendral/pkg/netmon/netmon.h"

namespace vendral::connection {

namespace {

constexpr auto kMigrateMinInterval = std::chrono::seconds(30);
constexpr auto kMigrateMinIntervalForced = std::chrono::seconds(3);
constexpr auto kRelayGrace = std::chrono::seconds(30);
constexpr auto kMigrationFlagLifetime = std::chrono::seconds(60);
constexpr auto kRecentPingForDirect = std::chrono::seconds(15);
constexpr auto kVerifyPingTimeout = std::chrono::seconds(5);
constexpr auto kVerifyGrace = std::chrono::seconds(1);
// How long the old primary has to answer once the peer dialled in from another address.
constexpr auto kMovedPeerCheck = std::chrono::seconds(1);

// The host of an address as the IP parser writes it ("" when there is none).
std::string normalizedHost(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return {};
  auto ip = base::IP::Parse(hp->host);
  return ip ? ip->String() : hp->host;
}

std::set<std::string> normalizedIPs(const std::vector<std::string>& ips) {
  std::set<std::string> out;
  for (const auto& s : ips) {
    auto ip = base::IP::Parse(s);
    out.insert(ip ? ip->String() : s);
  }
  return out;
}

// Whether a session still leaves from an address the machine has. One bound to an address that
// went away still looks healthy (its last pong is recent), but nothing it sends arrives any more
// and nothing is answered to it. Only the physical adapters' addresses are listed: an address
// missing now condemns a session unless it was never among them (a virtual adapter's, known
// from the previous round) or is a loopback one. A session on a wildcard socket leaves from
// whatever address the route picks: it is trusted only while no address went away since the
// previous round, which must be known for that.
bool keepsLocalAddress(const std::string& local, const std::set<std::string>& current,
                       const std::optional<std::set<std::string>>& previous) {
  auto hp = base::SplitHostPort(local);
  if (!hp) return true;  // not an IP transport address: nothing to judge by
  auto ip = base::IP::Parse(hp->host);
  if (!ip) return true;
  if (!ip->IsUnspecified()) {
    const std::string a = ip->String();
    if (current.contains(a) || ip->IsLoopback()) return true;
    return previous && !previous->contains(a);
  }
  if (!previous) return false;
  return std::ranges::all_of(*previous, [&](const std::string& a) { return current.contains(a); });
}

}  // namespace

Migrator::Migrator(MigrationHost& host, PathTables& paths, Connector& connector, Liveness& liveness,
                   RelayLinks& relayLinks, HolePunch& holePunch, logger::Logger log)
    : host_(host),
      paths_(paths),
      connector_(connector),
      liveness_(liveness),
      relayLinks_(relayLinks),
      holePunch_(holePunch),
      log_(std::move(log)) {}

base::WallTime Migrator::LastMigrationStart() {
  base::MutexLock lk(mu_);
  return lastMigrateTime_;
}

void Migrator::setLocalIPsFunc(std::function<base::Result<std::vector<std::string>>()> f) {
  base::MutexLock lk(mu_);
  localIPsFunc_ = std::move(f);
}

base::Status Migrator::MigratePeer(const std::string& peerID) {
  if (peerID.empty()) return base::Fail("peer ID cannot be empty");
  auto cm = host_.configManager();
  base::Result<config::PeerConfigPtr> got =
      cm ? cm->GetPeerConfig(peerID) : base::Result<config::PeerConfigPtr>(base::Fail("no config manager"));
  if (!got || !*got) {
    const std::string why = !got ? got.error().Message() : std::string("<nil>");
    return base::Fail(base::Errorf("no config found for peer {}: {}", peerID, why));
  }
  const std::string peerLog = logger::FormatPeerID(peerID);
  log_.Infof("Network migration triggered: peer_id={}", peerLog);
  migratingPeers_.Store(peerID, true);
  struct UnmarkMigrating {
    Migrator& m;
    const std::string& id;
    ~UnmarkMigrating() { m.migratingPeers_.Delete(id); }
  } um{*this, peerID};

  if (auto s = paths_.primarySession(peerID); s && s->IsActive()) {
    std::string preferred;
    if (auto ra = s->RemoteAddr(); !ra.empty()) {
      preferred = s->Protocol() + "://" + ra;
      log_.Debugf("Preferred address cached for migration: peer_id={}, addr={}", peerLog, preferred);
    }
    log_.Infof("Closing stale session for migration: peer_id={}", peerLog);
    if (!preferred.empty()) connector_.preferOnMigration(peerID, preferred);
    // Read before the close, which forgets the addresses.
    const std::vector<SessionPtr> sameAddress = directSessionsLeavingFrom(peerID, s->LocalAddr());
    (void)s->Close();
    closeSessions(sameAddress);
  }
  const config::PeerConfig cfg = **got;
  return connector_.ConnectForMigration(peerID, cfg);
}

std::vector<SessionPtr> Migrator::directSessionsLeavingFrom(const std::string& peerID, const std::string& local) {
  // A peer holds two sessions from one address when both ends dialled at once. Left open beside
  // the primary closed for the migration, the other one, with its round trip still fresh, took
  // over as primary the moment the closed one's accept loop ended: the migration's new session
  // from the new address then stood by unused, and every packet to the peer went into the dead
  // one until three health pings failed, 20-35 s.
  std::vector<SessionPtr> out;
  const std::string host = normalizedHost(local);
  if (host.empty()) return out;
  for (const auto& d : paths_.directSessions(peerID)) {
    if (d->IsActive() && normalizedHost(d->LocalAddr()) == host) out.push_back(d);
  }
  return out;
}

void Migrator::MigrateAll(bool force) {
  connector_.networkChanged();
  migrateAll(force);
}

bool Migrator::hasWorkingDirectConnection(const std::string& peerID) {
  auto s = paths_.primarySession(peerID);
  if (!s || !s->IsActive() || s->Protocol() == "relay") return false;
  if (auto ra = s->RemoteAddr(); !ra.empty()) {
    if (auto hp = base::SplitHostPort(ra)) {
      if (auto ip = base::IP::Parse(hp->host); ip && ip->IsPrivate()) {
        log_.Debugf("hasWorkingDirectConnection: peer {} has private remote IP {}, not skipping migration",
                    logger::FormatPeerID(peerID), hp->host);
        return false;
      }
    }
  }
  auto last = liveness_.lastPingSuccessAt(peerID);
  return last && host_.clock().Now() - *last < kRecentPingForDirect;
}

void Migrator::verifyConnectionAfterMigration(const std::string& peerID) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  log_.Debugf("Verifying direct connection after migration: peer_id={}", peerLog);
  if (liveness_.Ping(peerID, kVerifyPingTimeout)) return;
  if (!host_.clock().Sleep(host_.context(), kVerifyGrace)) return;
  auto s = paths_.primarySession(peerID);
  if (!s || !s->IsActive()) return;
  auto r = liveness_.Ping(peerID, kVerifyPingTimeout);
  if (r) {
    log_.Infof("Direct connection recovered after migration grace: peer_id={}", peerLog);
    return;
  }
  log_.Warnf("Direct connection dead after migration, triggering reconnect: peer_id={}, error={}", peerLog, r.error());
  liveness_.clearPingFailCount(peerID);
  if (auto p = paths_.primarySession(peerID); p && p->IsActive()) (void)p->Close();
}

void Migrator::checkPrimaryAfterPeerMoved(const std::string& peerID, const SessionPtr& current,
                                         const SessionPtr& fresh) {
  if (!current || !fresh || current == fresh || fresh->IsClient()) return;
  if (current->Protocol() == "relay" || fresh->Protocol() == "relay") return;
  auto oldHP = base::SplitHostPort(current->RemoteAddr());
  auto newHP = base::SplitHostPort(fresh->RemoteAddr());
  if (!oldHP || !newHP) return;
  auto oldIP = base::IP::Parse(oldHP->host);
  auto newIP = base::IP::Parse(newHP->host);
  if (!oldIP || !newIP || oldIP->String() == newIP->String()) return;
  // The peer dialled in from an address other than the one our primary reaches: after its own
  // address changed it has given up the old session, which it can no longer answer on, while
  // this side would keep sending into it until three health pings failed. Its other family
  // counts too: a peer whose IPv4 broke dials in over IPv6, and the sessions over IPv4 kept the
  // data stream and the status on the broken path by their round trips from before.
  // One check of a session at a time: each session the peer dials in from elsewhere asks the
  // same question of it, and the first check answers it for all.
  {
    base::MutexLock lk(movedChecksMu_);
    if (!movedChecks_.insert(current.get()).second) return;
  }
  const bool taken = host_.submitWaiting("moved_peer_check", [this, peerID, current, fresh, oldHost = oldHP->host] {
    struct Done {
      Migrator& m;
      const Session* s;
      ~Done() {
        base::MutexLock lk(m.movedChecksMu_);
        m.movedChecks_.erase(s);
      }
    } done{*this, current.get()};
    const std::string peerLog = logger::FormatPeerID(peerID);
    auto atOldHost = [&](const SessionPtr& s) {
      if (!s) return false;
      auto hp = base::SplitHostPort(s->RemoteAddr());
      return hp && hp->host == oldHost;
    };
    // Every session at the host the peer may have left is asked, not only this one: a kcp
    // conversation whose far end dropped it answers nothing (kcp tells no close) while a tcp
    // session beside it still does, and the host was given up with the path that ran there.
    std::vector<std::pair<SessionPtr, base::WallTime>> asked;  // with its last RTT before the ping
    // The session checked is asked wherever it is now (a kcp conversation follows its peer).
    auto ask = [&](const SessionPtr& s) {
      if (!s || (s != current && (!atOldHost(s) || s->IsDraining())) || !s->IsActive() ||
          std::ranges::any_of(asked, [&](const auto& a) { return a.first == s; }))
        return;
      const base::WallTime noted = s->LastRTTUpdateTime();
      auto ctl = host_.streamManager()->GetOrCreateStream(peerID, s, StreamKindControl);
      if (ctl && liveness_.sendPingToStream(*ctl)) asked.emplace_back(s, noted);
    };
    ask(current);
    ask(paths_.primarySession(peerID));
    for (const auto& s : paths_.directSessions(peerID)) ask(s);
    if (!asked.empty()) {
      const base::TimePoint sentAt = host_.clock().Now();
      while (host_.clock().Now() - sentAt < kMovedPeerCheck) {
        if (!host_.clock().Sleep(host_.context(), kDirectProbeCheck) || !current->IsActive()) return;
        const auto answer = std::ranges::find_if(asked, [](const auto& a) { return a.first->LastRTTUpdateTime() > a.second; });
        if (answer != asked.end()) {  // a second path, not a move
          log_.Infof("Peer dialled in from a new address while its old host still answers, keeping the sessions there: "
                     "peer_id={}, answered={{{}}}, new={{{}}}",
                     peerLog, describeSession(answer->first.get()), describeSession(fresh.get()));
          return;
        }
      }
    }
    // The new session may have taken the path by its own probe meanwhile: the old one is
    // given up all the same.
    const bool wasPrimary = atOldHost(paths_.primarySession(peerID));
    if (!current->IsActive() || !current->MarkDraining()) return;
    log_.Warnf("Peer dialled in from a new address and the old primary session did not answer, switching: peer_id={}, old={{{}}}, new={{{}}}",
               peerLog, describeSession(current.get()), describeSession(fresh.get()));
    host_.streamManager()->RemoveStreamsForSession(peerID, current);
    paths_.removeDirectSession(peerID, current);
    if (wasPrimary && (!fresh->IsActive() || !paths_.promoteDirectSessionIfReady(peerID, fresh, "peer_address_changed"))) {
      // Not yet answered its own probe: it becomes the primary now and the probe decides.
      if (fresh->IsActive() && atOldHost(paths_.primarySession(peerID))) {
        paths_.storePrimary(peerID, fresh);
        paths_.logPeerPrimaryPath(peerID, "peer_address_changed", fresh);
      }
    }
    // The other sessions to the host the peer left are as dead as the primary: kept as
    // standbys, they looked healthy by their last pongs and could take the path back.
    for (const auto& other : paths_.directSessions(peerID))
      if (other != fresh && atOldHost(other)) (void)paths_.dropDirectSession(peerID, other, "peer_address_changed");
    host_.acceptor().closeFailedSessionLater(peerID, current, "peer_address_changed", kDrainingCloseDelay);
  });
  if (!taken) {
    base::MutexLock lk(movedChecksMu_);
    movedChecks_.erase(current.get());
  }
}

bool Migrator::beginMigrateRound(bool force, MigrateAddrs& addrs) {
  const base::WallTime now = host_.clock().WallNow();
  const auto minInterval = force ? std::chrono::duration_cast<base::Duration>(kMigrateMinIntervalForced)
                                 : std::chrono::duration_cast<base::Duration>(kMigrateMinInterval);
  // The addresses of a plain round are read first: a round from other addresses than the last
  // round's is never too soon. A second address change within the interval was skipped, and
  // every session stayed on the address that had gone until its health pings failed.
  std::optional<std::vector<std::string>> ips;
  bool otherIPs = false;
  if (!force) {
    if (auto got = localIPsFunc_ ? localIPsFunc_() : netmon::getNonLoopbackIPs()) {
      ips = std::move(*got);
      otherIPs = lastMigrateIPs_ && normalizedIPs(*lastMigrateIPs_) != normalizedIPs(*ips);
    }
  }
  if (lastMigrateTime_ != base::WallTime{} && now - lastMigrateTime_ < minInterval && !otherIPs) {
    log_.Debugf("MigrateAll skipped: min interval not reached (force={}, last migration {} ago)", force,
                base::DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMigrateTime_)));
    return false;
  }
  if (migrateRoundInFlight_) {
    // The round in flight read the addresses before this change: skipped, the sessions bound to
    // an address that went away meanwhile stayed there until their health pings failed.
    migrateAgain_ = true;
    migrateAgainForce_ = migrateAgainForce_ || force;
    log_.Infof("MigrateAll deferred: previous migration round still in flight, one more round follows it (force={})",
               force);
    return false;
  }
  if (!force && holePunch_.hasActiveHolePunch()) {
    log_.Info("MigrateAll skipped: hole punch is in progress, deferring to avoid disruption");
    return false;
  }
  if (ips) {
    std::set<std::string> cur(ips->begin(), ips->end());
    if (lastMigrateIPs_ && std::set<std::string>(lastMigrateIPs_->begin(), lastMigrateIPs_->end()) == cur) {
      log_.Debugf("MigrateAll skipped: local IPs unchanged");
      return false;
    }
    if (lastMigrateIPs_) addrs.previous = normalizedIPs(*lastMigrateIPs_);
    addrs.current = normalizedIPs(*ips);
    lastMigrateIPs_ = *ips;
  }
  // No wait for the network to settle here: the network monitor, which starts plain rounds, has
  // let the new addresses settle already, and every second here is a second of every peer's
  // traffic lost.
  lastMigrateTime_ = now;
  return true;
}

std::vector<bool> Migrator::peersKeepingSessions(const std::vector<std::string>& peers, bool force,
                                                const MigrateAddrs& addrs) {
  std::vector<bool> keeps(peers.size(), false);
  for (size_t i = 0; i < peers.size(); ++i) {
    keeps[i] = !force && hasWorkingDirectConnection(peers[i]);
    if (keeps[i] && addrs.current) {
      auto s = paths_.primarySession(peers[i]);
      const std::string local = s ? s->LocalAddr() : std::string();
      if (!keepsLocalAddress(local, *addrs.current, addrs.previous)) {
        log_.Infof("MigrateAll: peer {} session left from an address that is gone (local={}), migrating",
                   logger::FormatPeerID(peers[i]), local);
        keeps[i] = false;
      }
    }
  }
  return keeps;
}

void Migrator::closeRelayTransportsForMigration(bool force, int toMigrate, size_t peers) {
  const base::WallTime relayAt = relayLinks_.relayEstablishedAt();
  if (force || relayAt == base::WallTime{} || host_.clock().WallNow() - relayAt > kRelayGrace) {
    closeRelayTransportConnections();
    return;
  }
  log_.Infof(
      "Skip relay transport pool cleanup: relay established {} ago (within grace period {}), migrated_peers={}, "
      "total_peers={}",
      base::DurationText(std::chrono::duration_cast<std::chrono::seconds>(host_.clock().WallNow() - relayAt)),
      base::DurationText(kRelayGrace), toMigrate, peers);
}

// The per-peer work of a round: the peers to migrate first, at most kMigrateConcurrency at once,
// then the checks of the peers that keep their sessions.
struct MigrateRound {
  base::Mutex mu;
  std::vector<std::pair<std::string, bool>> work GUARDED_BY(mu);  // peer, keeps its sessions
  size_t next GUARDED_BY(mu) = 0;
  int workers GUARDED_BY(mu) = 0;  // the round's tasks still running (or still to start)
};

void Migrator::closeRelayTransportConnections() {
  for (const auto& [peer, s] : paths_.relays()) {
    if (s) paths_.markPlannedRelayClose(s);
  }
  relayLinks_.closeLinks();
}

void Migrator::runMigrateRound(const std::vector<std::string>& peers, const std::vector<bool>& keeps) {
  // A task per peer, each waiting for one of the 32 slots, held a thread for every peer of the
  // round: a hub with hundreds of peers parked hundreds of threads on the limiter. The round's
  // few tasks take its peers from the list instead.
  auto round = std::make_shared<MigrateRound>();
  std::vector<std::pair<std::string, bool>> migrate, verify;
  for (size_t i = 0; i < peers.size(); ++i) {
    const std::string& peerID = peers[i];
    if (holePunch_.isHolePunchActive(peerID)) {
      log_.Infof("MigrateAll: skip peer {} (hole punch in progress, avoid disrupting punch flow)",
                 logger::FormatPeerID(peerID));
      continue;
    }
    if (keeps[i]) {
      log_.Debugf("MigrateAll: skip peer {} (active direct connection with recent ping)", logger::FormatPeerID(peerID));
      verify.emplace_back(peerID, true);
    } else {
      migrate.emplace_back(peerID, false);
    }
  }
  const size_t n = migrate.size() + verify.size();
  if (n == 0) return;
  const int planned = static_cast<int>(std::min<size_t>(n, kMigrateConcurrency));
  {
    base::MutexLock lk(round->mu);
    round->work = std::move(migrate);
    round->work.insert(round->work.end(), verify.begin(), verify.end());
    round->workers = planned;
  }
  migrateRoundInFlight_ = true;
  int notStarted = 0;
  for (int i = 0; i < planned; ++i) {
    if (!host_.go([this, round] { runRoundWorker(round); })) ++notStarted;
  }
  if (notStarted == 0) return;
  // Without a thread for every task the ones running share the list; with none running, the
  // round ends here (the lock is held: the round asked for meanwhile waits for the next one).
  base::MutexLock lk(round->mu);
  round->workers -= notStarted;
  if (round->workers == 0) migrateRoundInFlight_ = false;
}

void Migrator::runRoundWorker(const std::shared_ptr<MigrateRound>& round) {
  for (;;) {
    std::pair<std::string, bool> item;
    {
      base::MutexLock lk(round->mu);
      if (round->next == round->work.size()) {
        if (--round->workers > 0) return;
        break;
      }
      item = round->work[round->next++];
    }
    const auto& [peerID, keeps] = item;
    if (keeps) {
      verifyConnectionAfterMigration(peerID);
    } else if (auto st = MigratePeer(peerID); !st) {
      log_.Debugf("Migration failed for peer {}: {}", logger::FormatPeerID(peerID), st.error());
    }
  }
  endMigrateRound();
}

void Migrator::endMigrateRound() {
  bool again = false, againForce = false;
  {
    base::MutexLock lk(mu_);
    migrateRoundInFlight_ = false;
    std::swap(again, migrateAgain_);
    std::swap(againForce, migrateAgainForce_);
  }
  if (again && !host_.context().Done()) migrateAll(againForce);
}

void Migrator::migrateAll(bool force) {
  base::MutexLock lk(mu_);
  MigrateAddrs addrs;
  if (!beginMigrateRound(force, addrs)) return;

  auto peers = host_.ListConnections();
  const std::vector<bool> keeps = peersKeepingSessions(peers, force, addrs);
  const int toMigrate = static_cast<int>(std::count(keeps.begin(), keeps.end(), false));
  closeRelayTransportsForMigration(force, toMigrate, peers.size());

  // Each round's timer clears the flag only while no later round has set it again.
  const uint64_t gen = ++migrationGeneration_;
  migrationInProgress_.store(true);
  host_.go([this, gen] {
    if (!host_.clock().Sleep(host_.context(), kMigrationFlagLifetime)) return;
    if (migrationGeneration_.load() == gen) migrationInProgress_.store(false);
  });

  if (!peers.empty()) runMigrateRound(peers, keeps);
  log_.Infof("Network migration triggered for {}/{} peers (force={}, concurrency={})", toMigrate, peers.size(), force,
             kMigrateConcurrency);
}

base::Status Migrator::Disconnect(const std::string& peerID) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  if (auto primary = paths_.takePrimary(peerID)) {
    const SessionPtr& p = primary;
    log_.Debugf("Disconnecting peer: peer_id={}", peerLog);
    paths_.forgetRelayOnly(peerID);
    paths_.stopRelayOnlyReprobeLoop(peerID);
    host_.streamManager()->RemoveAllStreams(peerID);
    std::vector<SessionPtr> toClose = paths_.takeDirectSessions(peerID);
    std::erase_if(toClose, [&](const SessionPtr& s) { return s.get() == p.get(); });
    closeSessions(toClose);
    if (auto r = paths_.takeRelay(peerID); r && r.get() != p.get()) {
      paths_.markPlannedRelayClose(r);
      (void)r->Close();
    }
    paths_.markPlannedRelayClose(p);
    (void)p->Close();
    relayLinks_.forgetPeer(peerID);
    host_.emitPeerDisconnected(peerID, host_.clock().WallNow());
    return base::Ok();
  }
  // Sessions taken out of the tables are closed as well: once forgotten here nothing else
  // would own them.
  log_.Debugf("Peer already disconnected: peer_id={}", peerLog);
  relayLinks_.forgetPeer(peerID);
  std::vector<SessionPtr> toClose;
  if (auto r = paths_.takeRelay(peerID)) {
    paths_.markPlannedRelayClose(r);
    toClose.push_back(r);
  }
  auto direct = paths_.takeDirectSessions(peerID);
  toClose.insert(toClose.end(), direct.begin(), direct.end());
  closeSessions(toClose);
  paths_.forgetRelayOnly(peerID);
  paths_.stopRelayOnlyReprobeLoop(peerID);
  host_.streamManager()->RemoveAllStreams(peerID);
  return base::Ok();
}

}  // namespace vendral::connection
