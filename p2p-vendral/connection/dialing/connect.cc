// Connecting to a peer: every direct candidate dialled at once, the relay candidates one after
// another beside them, the first usable result becomes the peer's path.
#include <algorithm>
#include <unordered_set>

#include <fmt/ranges.h>

#include "base/text.h"
#include "p2p-vendral/connection/dialing/connector.h"
#include "p2p-vendral/connection/filter/filter.h"
#include "p2p-vendral/pkg/addr/addr.h"

namespace vendral::connection {

struct AttemptResult {
  std::string addr;
  bool success = false;
  std::string err;
};

struct ConnectResult {
  SessionPtr session;
  std::string source;
};

// The state one run shares with its tasks; it outlives the run while attempts still finish.
struct ConnectRun {
  base::Mutex mu;
  std::vector<AttemptResult> attempts GUARDED_BY(mu);
  std::atomic<int32_t> directSuccess{0};
  std::atomic<bool> accepted{false};
  base::Context ctx;
  base::CancelFunc cancel;
  // Attempts not yet ended, and one for the run until it has started them all.
  std::atomic<int> attemptsLeft{1};

  void attemptEnded(base::Chan<ConnectResult>& results) {
    if (attemptsLeft.fetch_sub(1) == 1) results.Close();
  }

  void record(std::string addr, bool ok, std::string err) {
    base::MutexLock lk(mu);
    attempts.push_back({std::move(addr), ok, std::move(err)});
  }
};

struct ConnectCandidates {
  std::vector<std::string> direct, relay;
};

namespace {

constexpr int kMaxDirectSuccesses = 3;
constexpr auto kPreferredAddrDeadline = std::chrono::seconds(8);
constexpr auto kWatchdogStep = std::chrono::seconds(10);
constexpr int kWatchdogSteps = 6;
constexpr auto kRelayLegDeadline = std::chrono::seconds(8);
constexpr auto kMissingTransportRetry = std::chrono::seconds(60);
// A stalled primary with nothing beside it clears the rests at most this often (dialMissingTransportsNow).
constexpr auto kMissingTransportWake = std::chrono::seconds(15);

void appendUnique(std::vector<std::string>& out, const std::vector<std::string>& in) {
  for (const auto& a : in) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
}

bool isRelaySource(const std::string& source) { return source.starts_with("relay://"); }

}  // namespace

// A peer that dialled in before it was known here had its dials refused (no key to check its
// token yet) on every transport whose handshake came too early, and once one of its dials got
// through, our own connect stopped at the active primary: the peer kept the transports that
// happened to be late, typically tcp without kcp, and on a lossy link the path had no kcp
// session to move to. So the transports missing from the peer's direct set are dialled.
std::vector<std::pair<std::string, std::string>> Connector::missingTransportCandidates(
    const std::string& peerID, const std::vector<std::string>& candidates) {
  const auto sessions = paths_.directSessions(peerID);
  auto atSilent = [&](const std::string& hostport) { return paths_.atSilentHost(peerID, hostport); };
  // A transport whose sessions all reach a host that stopped answering is missing too, but only
  // the peer's other hosts are worth a dial for it.
  std::unordered_set<std::string> have, haveSilent;
  for (const auto& s : sessions) {
    if (!s->IsActive() || s->IsDraining()) continue;
    (atSilent(s->RemoteAddr()) ? haveSilent : have).insert(s->Protocol());
  }
  const auto now = host_.clock().Now();
  std::vector<std::pair<std::string, std::string>> out;
  base::MutexLock lk(missingDialsMu_);
  // The peer's other hosts first: with its IPv4 broken and its IPv6 working, the first listed
  // address of each transport was the broken one, and nothing was dialled at the working one.
  for (const bool silentPass : {false, true}) {
    for (const auto& cand : candidates) {
      auto parsed = addr::ParseAddress(cand);
      if (!parsed) continue;
      const auto& [proto, hostport] = *parsed;
      if (atSilent(hostport) != silentPass || (silentPass && haveSilent.contains(proto))) continue;
      if (!have.insert(proto).second) continue;  // one dial per transport
      if (auto it = missingDialsNotBefore_.find(peerID + "|" + proto);
          it != missingDialsNotBefore_.end() && now < it->second)
        continue;
      out.emplace_back(proto, cand);
    }
  }
  return out;
}

void Connector::dialMissingTransports(const std::string& peerID, const std::vector<std::string>& candidates) {
  auto dials = missingTransportCandidates(peerID, candidates);
  if (dials.empty()) return;
  {
    // A dial in flight rests the transport for good until it ends.
    base::MutexLock lk(missingDialsMu_);
    for (const auto& [proto, cand] : dials) missingDialsNotBefore_[peerID + "|" + proto] = base::TimePoint::max();
  }
  const std::string peerLog = logger::FormatPeerID(peerID);
  std::vector<std::string> addrs;
  for (const auto& d : dials) addrs.push_back(d.second);
  log_.Infof("Dialling transports the peer's direct sessions lack: peer_id={}, addresses=[{}]", peerLog,
             fmt::join(addrs, " "));
  for (const auto& [proto, cand] : dials) {
    host_.go([this, peerID, peerLog, proto, cand] {
      auto s = dialDirect(peerID, cand);
      {
        // A transport the peer cannot be reached on (UDP blocked on its network) is tried again
        // only after a while: connects come every few seconds while sends fail. The rest is in
        // place before the failure is told, so whoever reads the line finds it resting.
        base::MutexLock lk(missingDialsMu_);
        if (s) {
          missingDialsNotBefore_.erase(peerID + "|" + proto);
        } else {
          missingDialsNotBefore_[peerID + "|" + proto] = host_.clock().Now() + kMissingTransportRetry;
        }
      }
      if (!s) {
        log_.Warnf("Direct dial of a missing transport failed: peer_id={}, addr={}, error={}", peerLog, cand,
                   s.error());
      }
    });
  }
}

void Connector::restMissingTransports(const std::string& peerID, const std::vector<std::string>& candidates) {
  // A listed transport the filters took out (a route loop, our own address), or the run
  // did not reach, would otherwise bring every connect of the peer back here.
  const auto until = host_.clock().Now() + kMissingTransportRetry;
  auto missing = missingTransportCandidates(peerID, candidates);
  base::MutexLock lk(missingDialsMu_);
  for (const auto& [proto, cand] : missing) missingDialsNotBefore_[peerID + "|" + proto] = until;
}

void Connector::dialMissingTransportsNow(const std::string& peerID) {
  {
    // A rest keeps the connects that come every few seconds off a transport that failed; a
    // stalled primary with nothing beside it is a reason to try it again (a transport that
    // was blocked when it was dialled may pass now, the one in use may not).
    // Once in kMissingTransportWake a peer: a peer that went away stalls its primary for as
    // long as anything is sent to it.
    base::MutexLock lk(missingDialsMu_);
    const auto now = host_.clock().Now();
    if (auto it = missingDialsWoken_.find(peerID); it != missingDialsWoken_.end() && now < it->second) return;
    missingDialsWoken_[peerID] = now + kMissingTransportWake;
    std::erase_if(missingDialsNotBefore_, [&](const auto& kv) {
      return kv.first.starts_with(peerID + "|") && kv.second != base::TimePoint::max();
    });
  }
  // Nothing answers: for as long, each transport is dialled at the peer's other addresses (its
  // other family, another interface) than the primary's, whatever stands at that one.
  paths_.markPrimaryHostSilent(peerID, host_.clock().Now() + kMissingTransportWake);
  // Once in kMissingTransportWake a peer, and a waiting task under the manager's limit.
  (void)host_.submitWaiting("dial_missing_transports", [this, peerID] { (void)Connect(peerID, config::PeerConfig{}); });
}

Connector::Connector(ConnectorHost& host, PathTables& paths, logger::Logger log)
    : host_(host), paths_(paths), log_(std::move(log)) {}

void Connector::setRelayDialer(RelayDialer f) {
  base::MutexLock lk(relayDialerMu_);
  relayDialer_ = std::move(f);
}

base::Status Connector::Connect(const std::string& peerID, const config::PeerConfig& peer) {
  if (peerID.empty()) return base::Fail("peer ID cannot be empty");
  config::PeerConfig cfg = peer;
  // A configuration without ID and without addresses counts as absent.
  if (cfg.ID.empty() && cfg.Addresses.empty() && cfg.RelayAddrs.empty()) {
    auto cm = host_.configManager();
    base::Result<config::PeerConfigPtr> got = cm ? cm->GetPeerConfig(peerID)
                                                 : base::Result<config::PeerConfigPtr>(base::Fail("no config manager"));
    if (!got || !*got) {
      const std::string why = !got ? got.error().Message() : std::string("<nil>");
      return base::Fail(base::Errorf("peer config cannot be nil: no config found for peer {}: {}", peerID, why));
    }
    cfg = **got;
  }
  if (auto s = paths_.primarySession(peerID); s && s->IsActive()) {
    // A direct primary still goes on when a transport the peer lists is missing beside it: the
    // run dials that one (with the candidates filtered as for any dial).
    std::vector<std::string> listed = cfg.Addresses;
    if (auto cached = providerAddrCache_.Load(peerID)) appendUnique(listed, cached->Addresses);
    if (isRelayCarried(s.get()) || missingTransportCandidates(peerID, listed).empty()) return base::Ok();
    // The peer is connected whatever the run finds: one the filters leave nothing to dial fails.
    (void)connectGroup_.Do(peerID, [&] { return connectAcrossNetworkChange(peerID, cfg); });
    restMissingTransports(peerID, listed);
    return base::Ok();
  }
  return connectGroup_.Do(peerID, [&] { return connectAcrossNetworkChange(peerID, cfg); });
}

base::Status Connector::connectAcrossNetworkChange(const std::string& peerID, const config::PeerConfig& peer) {
  const uint64_t changes = networkChanges_.load();
  auto st = connectInternal(peerID, peer, false);
  if (st || networkChanges_.load() == changes || host_.context().Done()) return st;
  log_.Infof("Connect begun before a network change failed, trying again: peer_id={}, error={}",
             logger::FormatPeerID(peerID), st.error());
  return connectInternal(peerID, peer, false);
}

void Connector::networkChanged() {
  // Counted before the directory's requests fail, so that the runs they end see the change.
  networkChanges_.fetch_add(1);
  if (auto p = host_.provider()) p->NetworkChanged();
}

void Connector::preferOnMigration(const std::string& peerID, const std::string& addr) {
  migratePreferredAddrs_.Store(peerID, addr);
}

base::Status Connector::ConnectForMigration(const std::string& peerID, const config::PeerConfig& peer) {
  return connectGroup_.Do(peerID, [&] { return connectInternal(peerID, peer, true); });
}

base::Result<SessionPtr> Connector::dialDirect(const std::string& peerID, const std::string& fullAddr,
                                             base::Duration timeout) {
  auto parsed = addr::ParseAddress(fullAddr);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "failed to parse address {}", fullAddr));
  auto& [proto, hostport] = *parsed;
  // An address that cannot be dialled is dropped before any dial.
  if (!addr::Dialable(hostport)) return base::Fail(base::Errorf("address not dialable: {}", fullAddr));
  auto t = host_.getTransport(proto);
  if (!t) return base::Fail(t.error());
  const std::string dialAddr = (proto == "ws" || proto == "wss") ? proto + "://" + hostport : hostport;
  auto raw = (*t)->Dial(dialAddr);
  if (!raw) return base::Fail(raw.error());
  // Closing the manager must not wait for the handshake's own deadline (30 s on kcp).
  auto stop = host_.context().OnCancel([c = *raw] { (void)c->Close(); });
  auto sc = host_.performClientHandshakeWithTimeout(*raw, peerID, proto, timeout);
  stop.Reset();
  if (!sc) {
    (void)(*raw)->Close();
    return base::Fail(sc.error());
  }
  auto sess = newSession(host_.context(), *sc, peerID, proto, /*isClient=*/true);
  if (!sess) {
    (void)(*sc)->Close();
    return base::Fail(sess.error());
  }
  host_.acceptor().runAcceptStreamLoop(peerID, *sess);
  paths_.setActiveSession(peerID, *sess);
  return *sess;
}

// The addresses to dial: the configured ones, then the directory's (a cached answer during a
// migration), without this node's own, those inside routed networks and those the filter refuses.
base::Result<ConnectCandidates> Connector::connectCandidatesFor(const std::string& peerID,
                                                             const config::PeerConfig& peer, bool migration) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  std::vector<std::string> direct, relay;
  appendUnique(direct, peer.Addresses);
  appendUnique(relay, peer.RelayAddrs);

  std::shared_ptr<types::ProviderService> provider = host_.provider();
  std::function<bool(const std::string&)> filter = host_.addressFilter();
  if (provider) {
    auto cached = providerAddrCache_.Load(peerID);
    if (migration && cached) {
      appendUnique(direct, cached->Addresses);
      appendUnique(relay, cached->RelayAddrs);
      log_.Debugf("Using {} cached provider addresses for peer {} (async refresh in background)",
                  cached->Addresses.size() + cached->RelayAddrs.size(), peerLog);
      host_.go([this, provider, peerID] {
        if (auto info = provider->GetPeer(peerID)) providerAddrCache_.Store(peerID, *info);
      });
    } else {
      auto info = provider->GetPeer(peerID);
      if (info) {
        providerAddrCache_.Store(peerID, *info);
        appendUnique(direct, info->Addresses);
        appendUnique(relay, info->RelayAddrs);
      } else if (cached) {
        log_.Warnf("Provider unreachable, using cached addresses for peer: peer_id={}, err={}", peerLog, info.error());
        appendUnique(direct, cached->Addresses);
        appendUnique(relay, cached->RelayAddrs);
      } else {
        log_.Warnf("Provider unreachable and no cached addresses for peer: peer_id={}, err={}", peerLog, info.error());
      }
    }
  }
  if (direct.empty() && relay.empty())
    return base::Fail(base::Errorf(
        "no addresses available for peer {} (neither in config nor from provider, and no relay configured)", peerID));

  std::tie(direct, relay) = host_.filterSelfDialCandidates(peerID, direct, relay);
  if (direct.empty() && relay.empty())
    return base::Fail(base::Errorf("no addresses available for peer {} after self filtering", peerID));
  if (log_.Enabled(logger::Level::Info))
    log_.Infof("Attempting to connect to peer: peer_id={}, direct_addresses=[{}], relay_addresses=[{}]", peerLog,
               fmt::join(direct, " "), fmt::join(relay, " "));

  if (!direct.empty()) {
    if (auto cidrs = host_.getRouteCIDRs(); !cidrs.empty()) {
      auto kept = filterFullAddrsByCIDRs(direct, cidrs);
      if (kept.size() < direct.size())
        log_.Warnf("Filtered {} direct addresses in peers.routes for peer {}", direct.size() - kept.size(), peerLog);
      direct = std::move(kept);
    }
  }
  if (filter) {
    std::vector<std::string> kept;
    for (const auto& a : direct) {
      if (filter(a)) {
        kept.push_back(a);
      } else {
        log_.Warnf("Skipping filtered address (routing loop risk): {}", a);
      }
    }
    direct = std::move(kept);
  }
  if (direct.empty() && relay.empty())
    return base::Fail(base::Errorf("no addresses available for peer {} after filtering (routing conflict)", peerID));

  // The relay legs run one after another, each up to kRelayLegDeadline. A peer's list starts
  // with its own relay listeners, which sit behind whatever keeps its direct addresses out of
  // reach when the peer is relay-only: tried first, they cost a leg's deadline each before a
  // relay this node is linked to, and which can say at once whether the peer is there, had
  // its turn.
  if (relay.size() > 1) {
    const auto linked = host_.GetRelayAddresses();
    std::stable_partition(relay.begin(), relay.end(), [&](const std::string& a) {
      return std::find(linked.begin(), linked.end(), a) != linked.end();
    });
  }
  return ConnectCandidates{std::move(direct), std::move(relay)};
}

base::Status Connector::connectInternal(const std::string& peerID, const config::PeerConfig& peer, bool migration) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  auto candidates = connectCandidatesFor(peerID, peer, migration);
  if (!candidates) return base::Fail(candidates.error());
  auto& [direct, relay] = *candidates;

  bool preferred = false;
  if (auto pref = migratePreferredAddrs_.LoadAndDelete(peerID); pref && !pref->empty()) {
    if (auto it = std::find(direct.begin(), direct.end(), *pref); it != direct.end()) {
      std::rotate(direct.begin(), it, it + 1);
      preferred = true;
      log_.Debugf("Prioritized migration address: peer_id={}, addr={}", peerLog, *pref);
    }
  }
  if (!migration && !preferred) {
    paths_.closeStaleClientDirectSessions(peerID, direct);
    if (auto s = paths_.primarySession(peerID); s && s->IsActive()) {
      if (!isRelayCarried(s.get())) dialMissingTransports(peerID, direct);
      return base::Ok();
    }
  }

  auto run = std::make_shared<ConnectRun>();
  if (preferred) {
    std::tie(run->ctx, run->cancel) = base::WithTimeout(host_.context(), kPreferredAddrDeadline);
  } else {
    std::tie(run->ctx, run->cancel) = base::WithCancel(host_.context());
  }
  base::Chan<ConnectResult> results(direct.size() + 1);

  if (migration) {
    host_.go([this, run] {
      for (int i = 0; i < kWatchdogSteps; ++i) {
        if (!host_.clock().Sleep(run->ctx, kWatchdogStep)) return;
        if (run->directSuccess.load() > 0 || run->accepted.load()) break;
      }
      run->cancel();
    });
  }

  // The last attempt to end closes the results; the run holds one count of its own until every
  // attempt is started, so an early end closes nothing.
  for (const auto& cand : direct) startDirectAttempt(run, results, cand, peerID);
  if (!relay.empty()) startRelayAttempt(run, results, relay, peerID);
  run->attemptEnded(results);

  return collectConnectResults(peerID, migration, run, results);
}

// One direct candidate: dial, link handshake, session; the session goes into `results`.
void Connector::startDirectAttempt(const std::shared_ptr<ConnectRun>& run, base::Chan<ConnectResult> results,
                                 const std::string& cand, const std::string& peerID) {
  run->attemptsLeft.fetch_add(1);
  const bool started = host_.go([this, run, results, cand, peerID]() mutable {
    struct AttemptDone {
      ConnectRun& r;
      base::Chan<ConnectResult>& ch;
      ~AttemptDone() { r.attemptEnded(ch); }
    } d{*run, results};
    if (run->ctx.Done()) return;
    auto parsed = addr::ParseAddress(cand);
    if (!parsed) {
      log_.Warnf("Failed to parse address: addr={}, error={}", cand, parsed.error());
      return;
    }
    const auto& [proto, hostport] = *parsed;
    auto t = host_.getTransport(proto);
    if (!t) {
      log_.Warnf("Failed to get transport: protocol={}, error={}", proto, t.error());
      return;
    }
    const std::string dialAddr = (proto == "ws" || proto == "wss") ? proto + "://" + hostport : hostport;
    auto raw = (*t)->Dial(dialAddr);
    if (!raw) {
      run->record(cand, false, raw.error().Message());
      return;
    }
    if (run->directSuccess.load() >= kMaxDirectSuccesses || run->ctx.Done()) {
      (void)(*raw)->Close();
      return;
    }
    // The handshake's own deadline bounds it (30 s on kcp), but closing the manager must not
    // wait for that: the manager's end closes the link under the handshake.
    auto stop = host_.context().OnCancel([c = *raw] { (void)c->Close(); });
    auto sc = host_.performClientHandshakeWithTimeout(*raw, peerID, proto, base::Duration::zero());
    stop.Reset();
    if (!sc) {
      run->record(cand, false, "handshake failed: " + sc.error().Message());
      (void)(*raw)->Close();
      return;
    }
    auto sess = newSession(host_.context(), *sc, peerID, proto, /*isClient=*/true);
    if (!sess) {
      run->record(cand, false, "session creation failed: " + sess.error().Message());
      (void)(*sc)->Close();
      return;
    }
    run->record(cand, true, "");
    if (run->directSuccess.fetch_add(1) + 1 >= kMaxDirectSuccesses) run->cancel();
    // The queue has room for every attempt, so this never waits; a closed manager closes it.
    if (host_.context().Done() || results.TrySend(ConnectResult{*sess, proto + "://" + hostport}) != base::ChanStatus::kOk)
      (void)(*sess)->Close();
  });
  if (!started) run->attemptEnded(results);
}

// The relay candidates one after another, until one carries a session to the peer.
void Connector::startRelayAttempt(const std::shared_ptr<ConnectRun>& run, base::Chan<ConnectResult> results,
                                const std::vector<std::string>& relay, const std::string& peerID) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  run->attemptsLeft.fetch_add(1);
  const bool started = host_.go([this, run, results, relay, peerID, peerLog]() mutable {
    struct AttemptDone {
      ConnectRun& r;
      base::Chan<ConnectResult>& ch;
      ~AttemptDone() { r.attemptEnded(ch); }
    } d{*run, results};
    RelayDialer dial;
    {
      base::MutexLock lk(relayDialerMu_);
      dial = relayDialer_;
    }
    if (!dial) {
      dial = [this](const base::Context& c, const std::string& p, const std::string& a) {
        return host_.dialPeerViaRelay(c, p, a);
      };
    }
    for (const auto& ra : relay) {
      if (ra.empty()) continue;
      if (host_.context().Done()) return;
      log_.Infof("Peer relay candidate processing started: relay={}, peer_id={}", ra, peerLog);
      auto [rctx, rcancel] = base::WithTimeout(host_.context(), kRelayLegDeadline);
      auto sess = dial(rctx, peerID, ra);
      if (!sess) {
        run->record(ra, false, sess.error().Message());
        rcancel();
        continue;
      }
      run->record(ra, true, "");
      if (rctx.Done() || results.TrySend(ConnectResult{*sess, "relay://" + ra}) != base::ChanStatus::kOk)
        (void)(*sess)->Close();
      rcancel();
      return;  // at most one relayed session per run
    }
  });
  if (!started) run->attemptEnded(results);
}

// Takes the results as they come: outside a migration the first usable one becomes the path and
// the run ends; during a migration every one is kept and the run ends with the attempts.
base::Status Connector::collectConnectResults(const std::string& peerID, bool migration,
                                            const std::shared_ptr<ConnectRun>& run,
                                            base::Chan<ConnectResult> results) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  SessionPtr firstDirect;
  bool anyAccepted = false;

  const std::string localID = host_.localNodeID();
  for (;;) {
    auto r = results.Recv();
    if (!r) break;
    // Refusing our own dial whenever the peer's dial came first would, when both dial at once,
    // make each side drop the session the other keeps: on kcp, which signals no close, both
    // would then hold a dead session until the health checks fail. The tie-break keeps one.
    if (const auto primary = paths_.primarySession(peerID);
        !migration && shouldSkipConnectResultWhenActive(primary, r->source) &&
        !ownDialWinsSimultaneousOpen(primary, localID, peerID)) {
      log_.Debugf("connectInternal: peer {} already has active session, skipping redundant result", peerLog);
      (void)r->session->Close();
      continue;
    }
    run->accepted.store(true);
    anyAccepted = true;
    // The relay leg hands over sessions already mapped, registered and with their accept loop.
    if (!isRelaySource(r->source)) host_.acceptor().runAcceptStreamLoop(peerID, r->session);
    log_.Infof("Connected to peer successfully: peer_id={}, address={}", peerLog, r->source);
    if (isRelaySource(r->source)) {
      if (!migration) {
        if (host_.IsRelayOnly(peerID)) {
          paths_.recordRelayOnlyStart(peerID, r->session->RemoteAddr(), "only_relay_connection_established");
          log_.Infof("Only relay connection established for peer {}, triggering hole punch...", peerLog);
          paths_.triggerRelayOnlyHolePunch(peerID);
        }
      } else {
        paths_.storeRelay(peerID, r->session);
        paths_.storePrimary(peerID, r->session);
        paths_.logPeerPrimaryPath(peerID, "migration_relay_primary", r->session);
        paths_.preWarmRelayDataStream(peerID, r->session);
        host_.emitPeerConnected(peerID);
        log_.Infof("Migration: relay set as primary for peer {} (relay={}, waiting for kcp standby)", peerLog,
                   r->source);
      }
      continue;
    }
    if (!migration) {
      paths_.setActiveSession(peerID, r->session);
      host_.emitPeerConnected(peerID);
      run->cancel();
      // Later results still arrive: a relayed one becomes the standby relay path, a direct one
      // joins the peer's direct set so that no session is left running without an owner.
      host_.go([this, results, peerID, peerLog]() mutable {
        for (;;) {
          auto late = results.Recv();
          if (!late) return;
          if (isRelaySource(late->source)) {
            log_.Infof("Relay standby session saved for peer: peer_id={}, relay={} (direct already active)", peerLog,
                       late->source.substr(std::string_view("relay://").size()));
          } else {
            host_.acceptor().runAcceptStreamLoop(peerID, late->session);
            paths_.addDirectSession(peerID, late->session);
          }
        }
      });
      return base::Ok();
    }
    if (!firstDirect) firstDirect = r->session;
    paths_.addDirectSession(peerID, r->session);
  }
  run->cancel();
  return finishConnect(peerID, migration, *run, anyAccepted, firstDirect);
}

// After the last result: the failure to report, the relay-only path to punch through, or the
// migration's fallback primary.
base::Status Connector::finishConnect(const std::string& peerID, bool migration, ConnectRun& run, bool anyAccepted,
                                    const SessionPtr& firstDirect) {
  const std::string peerLog = logger::FormatPeerID(peerID);
  if (!anyAccepted) {
    std::vector<std::string> failed;
    size_t total = 0;
    {
      base::MutexLock lk(run.mu);
      total = run.attempts.size();
      for (const auto& a : run.attempts) {
        if (!a.success) failed.push_back(a.addr);
      }
    }
    // A dial refused only because the peer is connected already is no failure to report.
    if (auto s = paths_.primarySession(peerID); !migration && s && s->IsActive()) return base::Ok();
    log_.Debugf("Failed to connect to peer: peer_id={}, total_attempts={}, failed_addresses=[{}]", peerLog, total,
                fmt::join(failed, " "));
    return base::Fail(base::Errorf("all connection attempts failed for peer {}", peerID));
  }
  if (!migration) {
    host_.emitPeerConnected(peerID);
    if (host_.IsRelayOnly(peerID)) {
      auto rs = paths_.relaySession(peerID);
      paths_.recordRelayOnlyStart(peerID, rs ? rs->RemoteAddr() : "", "final_relay_only_after_connect_attempts");
      log_.Infof("Only relay connection established for peer {}, triggering hole punch...", peerLog);
      paths_.triggerRelayOnlyHolePunch(peerID);
    }
    return base::Ok();
  }
  if (firstDirect) {
    auto p = paths_.primarySession(peerID);
    if (!p || !p->IsActive()) {
      paths_.storePrimary(peerID, firstDirect);
      paths_.logPeerPrimaryPath(peerID, "migration_kcp_fallback", firstDirect);
      (void)host_.streamManager()->GetOrCreateStream(peerID, firstDirect, StreamKindControl);
      if (host_.streamManager()->GetOrCreateStream(peerID, firstDirect, StreamKindData)) host_.streamManager()->UpdateBestDataStream(peerID);
      log_.Infof("Migration: relay unavailable, kcp set as primary for peer {}", peerLog);
      host_.emitPeerConnected(peerID);
    } else {
      // Said as it is: the primary may be a direct session by now (a pong or a stall check chose
      // it while the round's dials ran), which "relay is primary" hid from whoever read the log.
      log_.Infof("Migration: {} is primary for peer {} (direct standby ready)", p->Protocol(), peerLog);
    }
  }
  return base::Ok();
}

bool shouldSkipConnectResultWhenActive(const SessionPtr& current, const std::string& source) {
  return current && current->IsActive() && !isRelayCarried(current.get()) && !source.starts_with("relay://");
}

bool ownDialWinsSimultaneousOpen(const SessionPtr& current, std::string_view localID, std::string_view peerID) {
  return current && !current->IsClient() && !localID.empty() && localID < peerID;
}

bool isSharedRelaySessionFailure(const base::Error* err) {
  if (err == nullptr) return false;
  const std::string& m = err->Message();
  return m.find("failed to open stream for relay connect request") != std::string::npos ||
         m.find("failed to set relay connect deadline") != std::string::npos ||
         m.find("failed to send relay connect request") != std::string::npos;
}

}  // namespace vendral::connection
