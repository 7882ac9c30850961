// The controller's relays: the local relay services it runs for other nodes, the addresses
// under which they are reachable, the connection to the global relays, and the report of
// this node's addresses to the peer directory.
#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/connection/filter/filter.h"
#include "p2p-vendral/core/controller.h"
#include "p2p-vendral/core/relay_addrs.h"
#include "p2p-vendral/core/upnp_publish.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"
#include "shared/netif/netif.h"
#include "p2p-vendral/stun/client.h"

namespace vendral::core {
namespace {

// Every address of the interfaces that are up and not loopback, in the system's order.
std::vector<std::pair<std::string, base::IP>> systemInterfaceAddrs() {
  std::vector<std::pair<std::string, base::IP>> out;
  auto entries = netif::Entries({.upOnly = true, .skipLoopback = true, .family = netif::Family::IP});
  if (!entries) return out;
  for (const auto& e : *entries) out.emplace_back(e.name, e.ip.Unmap());
  return out;
}

}  // namespace

base::Status Controller::startLocalRelay() {
  relayStarts_.reset();
  auto rc = cfgMgr()->GetRelayConfig();
  if (!rc || !rc->Enabled || rc->ListenAddrs.empty()) return base::Ok();
  warnUnofferedRelays(rc->ListenAddrs, "relay.listen_addrs");
  {
    base::MutexLock g(relayKCPStunMu_);
    relayKCPStunAddrs_.clear();
  }
  std::vector<std::shared_ptr<relay::Service>> services;
  for (size_t i = 0; i < rc->ListenAddrs.size(); ++i) {
    // The service keeps its own authenticator, which takes every node's key from its ID: a relay
    // admits any node whose token verifies, not only this node's peers (docs/relay.md).
    services.push_back(relay::Service::NewServiceWithMetricsAndTraffic(ctx_, nullptr, nullptr));
    services.back()->SetNodeID(cfgMgr()->GetNodeID());
  }
  relayServices_ = services;
  auto starts = std::make_shared<base::WaitGroup>();
  starts->Add(static_cast<int>(services.size()));
  relayStarts_ = starts;
  for (size_t i = 0; i < services.size(); ++i) {
    // A listener's start and then its STUN loop for as long as it runs: one thread each, as
    // many as the configuration names.
    go([this, svc = services[i], addr = rc->ListenAddrs[i], starts] {
      auto st = svc->Start(addr);
      starts->Done();
      if (!st) {
        log_.Warnf("Failed to start local relay listener: addr={}, err={}", addr, st.error());
        return;
      }
      log_.Infof("Local relay listener started: addr={}", addr);
      if (std::get<0>(svc->ListenInfo()) == "kcp") runRelayKCPSTUN(svc);
    });
  }
  return base::Ok();
}

void Controller::reloadLocalRelay(const std::optional<config::RelayConfig>& old) {
  auto now = cfgMgr()->GetRelayConfig();
  const bool wasOn = old && old->Enabled;
  const bool isOn = now && now->Enabled;
  if (!wasOn && !isOn) return;
  if (wasOn && isOn && old->ListenAddrs == now->ListenAddrs) return;
  log_.Info("Relay listen configuration changed, reloading local relay");
  for (auto& r : relayServices_) (void)r->Stop();
  relayServices_.clear();
  if (auto st = startLocalRelay(); !st) log_.Warnf("Failed to restart local relay after reload: error={}", st.error());
}

void Controller::runRelayKCPSTUN(std::shared_ptr<relay::Service> svc) {
  auto [mux, ok] = svc->KCPMux();
  if (!ok || !mux) return;
  auto nc = cfgMgr()->GetNATConfig();
  if (!nc || !nc->Enabled || nc->STUNServers.empty()) return;
  for (;;) {
    auto client = stun::Client::NewClient(nc->STUNServers, mux);
    if (auto st = client->QueryPublicAddrs(ctx_); !st) {
      log_.Debugf("Relay KCP STUN query failed: error={}", st.error());
    } else {
      std::vector<std::string> addrs;
      for (const auto& a : client->GetCandidateAddrs()) addrs.push_back(a.String());
      if (replaceRelayKCPStunAddrs(addrs)) {
        log_.Infof("Relay KCP STUN discovered public addrs: {}", base::ListText(addrs));
        for (const auto& a : addrs) {
          if (!emitExternalAddrDiscovered_) continue;
          auto st2 = emitExternalAddrDiscovered_->Emit(
              event::EvtExternalAddressDiscovered{"relay_kcp_stun", "kcp://" + a, clock_.WallNow()});
          if (!st2) log_.Warnf("Failed to emit relay KCP address change: addr=kcp://{}, error={}", a, st2.error());
        }
      }
    }
    if (!clock_.Sleep(ctx_, kRelaySTUNInterval)) return;
    auto [m2, ok2] = svc->KCPMux();
    if (!ok2 || m2 != mux) return;
  }
}

bool Controller::replaceRelayKCPStunAddrs(const std::vector<std::string>& hostports) {
  std::set<std::string> fresh;
  for (const auto& a : hostports) {
    if (!a.empty()) fresh.insert(a);
  }
  if (fresh.empty()) return false;
  base::MutexLock g(relayKCPStunMu_);
  if (fresh == relayKCPStunAddrs_) return false;
  relayKCPStunAddrs_ = std::move(fresh);
  return true;
}

void Controller::warnUnofferedRelays(const std::vector<std::string>& addrs, std::string_view key) {
  for (const auto& a : addrs) {
    if (!isUnofferedRelayAddr(a)) continue;
    {
      base::MutexLock g(unofferedMu_);
      if (!unofferedWarned_.insert(a).second) continue;
    }
    log_.Warnf("Relay address is not public and will never be offered to peers (only public IPs and host names "
               "are): addr={}, key={}",
               a, key);
  }
}

std::vector<base::IP> Controller::localRelayInterfaceIPs() {
  auto cm = cfgMgr();
  std::vector<std::string> excluded;
  if (auto pc = cm->GetProviderConfig()) excluded = pc->ExcludedInterfaces;
  std::string tunName;
  if (auto tc = cm->GetTUNConfig()) tunName = tc->Name;
  auto addrs = opts_.listInterfaceAddrs ? opts_.listInterfaceAddrs() : systemInterfaceAddrs();
  std::vector<base::IP> out;
  for (const auto& [name, ip] : addrs) {
    if (isVirtualRelayInterface(name) || isExcludedRelayInterface(name, tunName, excluded)) continue;
    if (isAdvertisableRelayIP(ip)) out.push_back(ip.Unmap());
  }
  return out;
}

std::vector<std::string> Controller::localRelayCandidatesForListener(const std::string& protocol,
                                                                     const std::string& addr) {
  RelayListenerFacts facts;
  auto hp = base::SplitHostPort(addr);
  if (hp) {
    if (auto ip = base::IP::Parse(hp->host); ip && ip->IsUnspecified()) facts.interface_ips = localRelayInterfaceIPs();
    if (auto port = portNumber(hp->port)) {
      facts.upnp_external = upnpExternalFor(protocol == "kcp" ? "UDP" : "TCP", *port);
    }
  }
  if (protocol == "kcp") {
    base::MutexLock g(relayKCPStunMu_);
    facts.stun_addrs.assign(relayKCPStunAddrs_.begin(), relayKCPStunAddrs_.end());
  }
  return relayCandidatesForListener(protocol, addr, facts);
}

std::pair<bool, std::vector<std::string>> Controller::localRelayStatus() {
  std::vector<std::shared_ptr<relay::Service>> services;
  {
    base::ReaderMutexLock lk(mu_);
    services = relayServices_;
  }
  bool listening = false;
  std::set<std::string> all;
  for (const auto& s : services) {
    auto [proto, addr, on] = s->ListenInfo();
    if (!on) continue;
    listening = true;
    for (auto& c : localRelayCandidatesForListener(proto, addr)) {
      connMgr_->AddLocalRelayAddress(c);
      all.insert(std::move(c));
    }
  }
  return {listening, std::vector<std::string>(all.begin(), all.end())};
}

std::vector<std::string> Controller::withoutOwnRelay(const std::vector<std::string>& addrs) {
  std::vector<std::string> listeners;
  if (auto rc = cfgMgr()->GetRelayConfig(); rc && rc->Enabled) listeners = rc->ListenAddrs;
  for (const auto& s : relayServices_) {
    auto [proto, addr, on] = s->ListenInfo();
    if (on) listeners.push_back(proto + "://" + addr);
  }
  if (listeners.empty()) return addrs;
  std::vector<base::IP> ownIPs;
  for (const auto& [name, ip] : opts_.listInterfaceAddrs ? opts_.listInterfaceAddrs() : systemInterfaceAddrs()) {
    ownIPs.push_back(ip);
  }
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    const bool own = std::any_of(listeners.begin(), listeners.end(),
                                 [&](const std::string& l) { return isOwnRelayAddr(a, l, ownIPs); });
    if (own) {
      log_.Infof("Skipping own relay service in relay list: addr={}", a);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

base::Status Controller::connectToGlobalRelay() {
  auto rc = cfgMgr()->GetRelayConfig();
  if (!rc || rc->RelayServers.empty()) return base::Ok();
  {
    std::vector<std::string> listed;
    for (const auto& s : rc->RelayServers) listed.push_back(s.Addr);
    warnUnofferedRelays(listed, "relay.relay_servers");
    const auto kept = withoutOwnRelay(listed);
    std::erase_if(rc->RelayServers, [&](const config::RelayServerConfig& s) {
      return std::find(kept.begin(), kept.end(), s.Addr) == kept.end();
    });
    if (rc->RelayServers.empty()) return base::Ok();
  }
  auto connect = opts_.connectToRelay;
  if (!connect) {
    connect = [mgr = connMgr_](const base::Context& ctx, const std::string& addr) {
      return mgr->ConnectToRelayContext(&ctx, addr);
    };
  }
  const int total = static_cast<int>(rc->RelayServers.size());
  const int cap = rc->MaxRelayServers > 0 ? rc->MaxRelayServers : total;
  const int count = std::min(cap, total);
  relay::Selector selector(kRelayPingTimeout, opts_.relayProbe ? opts_.relayProbe : relay::RTTProbe(relay::ICMPEchoRTT));
  auto chosen = selector.SelectRelays(rc->RelayServers, count);
  if (!chosen) return base::Fail(base::Wrap(chosen.error(), "failed to select relay servers"));
  log_.Infof("Selected {} relay server(s) from {} candidates", chosen->size(), total);
  auto [ctx, cancel] = base::WithTimeout(ctx_, kGlobalRelayTimeout);
  int success = 0;
  std::optional<base::Error> last;
  for (const auto& server : *chosen) {
    log_.Infof("Connecting to relay server: addr={}", server.Addr);
    if (auto st = connect(ctx, server.Addr); st) {
      log_.Infof("Connected to relay server: addr={}", server.Addr);
      ++success;
    } else {
      log_.Warnf("Failed to connect to relay server {}: {}", server.Addr, st.error());
      last = st.error();
      if (ctx.Done()) break;
    }
  }
  cancel();
  log_.Infof("Global relay connection phase completed: success={}, total={}", success, chosen->size());
  if (last && success == 0) return base::Fail(base::Wrap(*last, "failed to connect to any global relay"));
  return base::Ok();
}

base::Status Controller::reportSelfAddresses() {
  if (!provider_) {
    log_.Debug("Provider not configured, skipping address report");
    return base::Ok();
  }
  auto addrs = connection::SanitizeAdvertisableAddresses(connMgr_->GetListenAddresses());
  auto [relayListening, candidates] = localRelayStatus();
  auto relayAddrs = mergeRelayAddrs({candidates, connMgr_->GetRelayAddresses()});
  const bool canRelay = relayListening || !relayAddrs.empty();
  if (addrs.empty() && !canRelay) {
    log_.Debug("No addresses to report and local relay is not running");
    return base::Ok();
  }
  const auto nodeID = cfgMgr()->GetNodeID();
  if (nodeID.empty()) return base::Fail("node ID not configured");
  config::PeerInfo info;
  info.ID = nodeID;
  info.Addresses = addrs;
  info.CanRelay = canRelay;
  info.RelayAddrs = relayAddrs;
  if (auto st = provider_->ReportPeer(nodeID, info); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to report peer config"));
  }
  log_.Debugf("Successfully reported peer: node_id={}, addresses={}, can_relay={}, relay_addrs={}", nodeID,
              base::ListText(addrs), canRelay, base::ListText(relayAddrs));
  return base::Ok();
}

}  // namespace vendral::core
