/*
 * Opens ports on the local router through UPnP and keeps them open. Creating a mapping runs one
 * chain: search for devices, look up their port-mapping services, score these and take the best,
 * add the mapping with retries, then ask for the external address. A background task started with
 * the client checks the stored mappings every 30 s and, for those due, repeats the search and the
 * choice before adding the same port again. One lock guards the mapping table and the last
 * gateway, while each mapping guards its own lease times. Release goes from a mapping back to its
 * client and relies on devices remembered from earlier searches.
 */
#include "p2p-vendral/nat/upnp/client.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"
#include "base/text.h"

namespace vendral::upnp {

// Shared by the steps that can end up empty-handed: no device answered, no device offered a usable
// service, or the candidate list was empty.
const base::Error& ErrNoServices = base::Sentinel("no UPnP port mapping services found");

// The gaps between base scores matter as much as their order, because SelectBestService adds at
// most 150. A connected WANIPConnection1 with a public address reaches 900 + 50 + 100 = 1050 and
// beats an unconnected WANIPConnection2 at 1000, whereas LegacyWANIPConnection1 tops out at 850
// and stays below both.
const ServiceKind kWANIPConnection2{"WANIPConnection2", "urn:schemas-upnp-org:service:WANIPConnection:2", 1000, false};
const ServiceKind kWANIPConnection1{"WANIPConnection1", "urn:schemas-upnp-org:service:WANIPConnection:1", 900, false};
const ServiceKind kLegacyWANIPConnection1{"LegacyWANIPConnection1", "urn:dslforum-org:service:WANIPConnection:1", 700,
                                          true};
const ServiceKind kLegacyWANPPPConnection1{"LegacyWANPPPConnection1", "urn:dslforum-org:service:WANPPPConnection:1",
                                           600, true};

namespace {

constexpr const char* kDescription = "p2p-vendral";
// Lease() falls back to this when the configured duration is zero.
constexpr base::Duration kDefaultLease = std::chrono::seconds(7200);
// Short against the margin a lease leaves: a 7200 s lease is due for renewal after 4800 s, so
// about 80 passes fit into the remaining 2400 s and a failed renewal gets many more tries.
constexpr base::Duration kRenewInterval = std::chrono::seconds(30);
// Counts calls to AddPortMapping, not ports: the switch to a permanent lease repeats the same port
// and uses up one attempt.
constexpr int kMaxAttempts = 10;
constexpr const char* kIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* kIGD2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

// An unset variable is false, and so is any spelling other than exactly "true" or "1", such as
// "TRUE" or "yes".
bool EnvIsTrue(const char* name) {
  const char* v = std::getenv(name);
  return v && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// A time as the system prints times in its log lines: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string TimeText(base::WallTime t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = base::WallClock::to_time_t(secs);
  std::string out = base::LocalTimeText(tt, "%Y-%m-%d %H:%M:%S");
  if (ns > 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones are dropped: 5000000 ns
    // becomes "005000000" and then ".005". A whole second gets no fraction at all.
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + base::LocalTimeText(tt, " %z %Z");
}

// Turns each UpnpClient call into one SOAP request to the control URL, using the service type of
// its kind. Errors from SoapCall are passed on with nothing retried here; retries belong to
// Client::AddPortMappingWithRetry.
class SoapService : public UpnpClient {
 public:
  SoapService(const ServiceKind& kind, URL control) : kind_(kind), control_(std::move(control)) {}

  base::Status AddPortMapping(const base::Context& ctx, const std::string& remote_host, uint16_t external_port,
                              const std::string& protocol, uint16_t internal_port, const std::string& internal_client,
                              bool enabled, const std::string& description, base::Duration lease) override {
    // Leases go out in whole seconds, rounded toward zero. The clamp below matters for negative
    // values: without it the cast to uint32_t would turn -1 into 4294967295.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
    auto r = SoapCall(ctx, control_, kind_.ServiceType, "AddPortMapping",
                      {{"NewRemoteHost", remote_host},
                       {"NewExternalPort", std::to_string(external_port)},
                       {"NewProtocol", protocol},
                       {"NewInternalPort", std::to_string(internal_port)},
                       {"NewInternalClient", internal_client},
                       {"NewEnabled", enabled ? "1" : "0"},
                       {"NewPortMappingDescription", description},
                       {"NewLeaseDuration", std::to_string(static_cast<uint32_t>(std::max<int64_t>(secs, 0)))}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Status DeletePortMapping(const base::Context& ctx, const std::string& remote_host, uint16_t external_port,
                                 const std::string& protocol) override {
    auto r = SoapCall(ctx, control_, kind_.ServiceType, "DeletePortMapping",
                      {{"NewRemoteHost", remote_host},
                       {"NewExternalPort", std::to_string(external_port)},
                       {"NewProtocol", protocol}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Returns the address as the gateway wrote it, unparsed. Callers parse it themselves:
  // SelectBestService withholds the address bonus when that fails, and CreateUPnPMapping gives up
  // the mapping.
  base::Result<std::string> GetExternalIPAddress(const base::Context& ctx) override {
    auto r = SoapCall(ctx, control_, kind_.ServiceType, "GetExternalIPAddress", {});
    if (!r) return base::Fail(r.error());
    return (*r)["NewExternalIPAddress"];
  }

  // An unreadable uptime fails the whole call, even when the connection status itself arrived.
  // SelectBestService then treats the service as if it had no status.
  base::Result<StatusInfo> GetStatusInfo(const base::Context& ctx) override {
    auto r = SoapCall(ctx, control_, kind_.ServiceType, "GetStatusInfo", {});
    if (!r) return base::Fail(r.error());
    StatusInfo s{(*r)["NewConnectionStatus"], (*r)["NewLastConnectionError"], 0};
    const std::string& up = (*r)["NewUptime"];
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so a leftover
    // value would make a good number look bad.
    errno = 0;
    unsigned long long v = std::strtoull(up.c_str(), &end, 10);
    // Each test covers a case strtoull lets through: empty text yields 0, "12a" stops at the 'a',
    // "-1" wraps to a huge value, and 4294967296 fits 64 bits but not the 32-bit field.
    if (up.empty() || *end != '\0' || up[0] == '-' || errno != 0 || v > UINT32_MAX)
      return base::Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(up)));
    s.Uptime = static_cast<uint32_t>(v);
    return s;
  }

 private:
  // Held by reference, so the kind must outlive the service. The four kinds defined above live as
  // long as the program.
  const ServiceKind& kind_;
  URL control_;
};

}  // namespace

std::shared_ptr<UpnpClient> NewSoapService(const ServiceKind& kind, const URL& control) {
  return std::make_shared<SoapService>(kind, control);
}

std::string AddrPort::String() const { return base::JoinHostPort(IP.String(), Port); }

// The environment can only switch legacy lookups off; it cannot turn them on when the
// configuration leaves them disabled.
bool ShouldUseLegacy(const config::UPnPConfig& cfg) {
  return cfg.EnableLegacy && !EnvIsTrue("TS_DISABLE_LEGACY_UPNP");
}

// An invalid gateway means the caller does not know it, so nothing is filtered. Falling back to
// the full list when no host matches keeps a device usable that announces itself under another
// address.
std::vector<DiscoResponse> FilterResponsesByGateway(const std::vector<DiscoResponse>& list, const base::IP& gateway) {
  if (!gateway.Valid()) return list;
  std::vector<DiscoResponse> kept;
  for (const auto& r : list) {
    auto u = ParseURL(r.Location);
    // The hosts are compared as text, so a location that names the gateway by a host name does not
    // match. A location that fails to parse is dropped as well, unless the fallback below returns
    // the whole list.
    if (u && u->host == gateway.String()) kept.push_back(r);
  }
  return kept.empty() ? list : kept;
}

// Asks each candidate in turn for its status and, if connected, its external address, so the time
// spent grows with the list. A candidate that fails a query keeps the score it has so far instead
// of being dropped, and therefore a non-empty list always yields a service.
base::Result<std::shared_ptr<UpnpClient>> SelectBestService(const base::Context& ctx,
                                                            std::vector<ScoredService> candidates,
                                                            const LogFunc& logf) {
  if (candidates.empty()) return base::Fail(ErrNoServices);
  for (auto& c : candidates) {
    auto st = c.client->GetStatusInfo(ctx);
    if (!st || st->ConnectionStatus != "Connected") continue;
    c.score += 50;
    auto ext = c.client->GetExternalIPAddress(ctx);
    if (!ext) continue;
    auto ip = base::IP::Parse(*ext);
    if (!ip) continue;
    // Unmapping turns an IPv4 address written in IPv6 form back into IPv4 before it is tested. A
    // private or loopback result suggests another NAT in front of the gateway, so it earns 50
    // where other addresses earn 100.
    base::IP u = ip->Unmap();
    c.score += (u.IsPrivate() || u.IsLoopback()) ? 50 : 100;
  }
  // Stability decides real ties: a connected WANIPConnection2 without a readable address has 1000
  // + 50 = 1050, the same as a connected WANIPConnection1 with a public one, and the earlier entry
  // wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScoredService& a, const ScoredService& b) { return a.score > b.score; });
  const auto& best = candidates.front();
  if (logf)
    logf(fmt::format("Selected {} service (legacy={}, score={})", best.typeName, best.isLegacy, best.score));
  return best.client;
}

// ---- Client ----

Client::Client(config::UPnPConfig cfg, LogFunc logf, base::Clock& clock)
    : config_(std::move(cfg)), logf_(std::move(logf)), clock_(clock) {}

// Creation goes through a shared_ptr because mappings later take a weak pointer to the client with
// weak_from_this(), which is only filled in when a shared_ptr owns the object.
std::shared_ptr<Client> Client::NewClient(config::UPnPConfig cfg, LogFunc logf, base::Clock& clock) {
  std::shared_ptr<Client> c(new Client(std::move(cfg), std::move(logf), clock));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  c->cancel_renewal_ = cancel;
  // The task gets a plain pointer on purpose: a shared_ptr held by the task would keep the client
  // alive and its destructor would never run to stop the task. The destructor's wait keeps the
  // pointer valid.
  Client* self = c.get();
  c->renewal_.Go([self, ctx = ctx] {
    // Ticks on a fixed 30 s schedule; a pass that overruns skips the ticks it missed.
    auto next = self->clock_.Now() + kRenewInterval;
    for (;;) {
      if (!self->clock_.Sleep(ctx, next - self->clock_.Now())) return;
      self->RenewMappings();
      // With next at 30 s and a pass that ends at 95 s, next steps through 60 and 90 to 120 s.
      auto now = self->clock_.Now();
      while (next <= now) next += kRenewInterval;
    }
  });
  return c;
}

// The task uses the members of this object, so it must have ended before they are destroyed.
// Mappings are left on the gateway here; only Close() deletes them.
Client::~Client() {
  if (cancel_renewal_) cancel_renewal_();
  renewal_.Wait();
}

// Checked by CreateMapping only, so mappings that already exist are still renewed and released.
bool Client::IsDisabled() const { return !config_.Enabled || EnvIsTrue("TS_DISABLE_UPNP"); }

base::Duration Client::Lease() const {
  return config_.LeaseDuration.count() == 0 ? kDefaultLease : config_.LeaseDuration;
}

// Runs two multicast searches side by side, then a unicast search whose answers only fill gaps.
// All answers are remembered for a later release, but only those matching the gateway are
// returned.
std::vector<DiscoResponse> Client::DiscoverUPnPDevices(const base::Context& parent, const base::IP& gateway) {
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(3));
  base::Mutex mu;
  std::vector<DiscoResponse> multicast;
  {
    // The inner block ends the group's lifetime before the results are used: the code after it
    // reads the shared vector without the mutex and so depends on both searches being finished.
    base::TaskGroup searches;
    for (const char* st : {kIGD2, kIGD1}) {
      searches.Go([&, st, ctx = ctx] {
        auto found = MulticastSearch(ctx, st, std::chrono::seconds(2));
        if (!found) return;
        // Records which search found the device. SelectUPnPService picks the service kind to look
        // up from this field.
        for (auto& r : *found) r.ST = st;
        base::MutexLock lk(mu);
        multicast.insert(multicast.end(), found->begin(), found->end());
      });
    }
  }
  auto unicast = UnicastSearch(gateway, logf_);
  std::vector<DiscoResponse> merged = multicast;
  size_t appended = 0;
  for (auto& u : unicast) {
    // The USN identifies a device's answer, so a unicast answer already seen by multicast is
    // skipped. Answers are compared with merged, not just multicast, which also removes repeats
    // among the unicast ones.
    bool dup = std::any_of(merged.begin(), merged.end(), [&](const DiscoResponse& r) { return r.USN == u.USN; });
    if (dup) continue;
    merged.push_back(u);
    appended++;
  }
  // Stored before filtering and keyed by USN, so a repeated USN overwrites the earlier entry.
  // ReleaseMapping works from this map instead of searching again.
  for (const auto& r : merged) uPnPMeta_.Store(r.USN, r);
  Log(fmt::format("Discovered {} UPnP devices ({} multicast, {} unicast)", merged.size(), multicast.size(), appended));
  for (size_t i = 0; i < merged.size(); i++)
    Log(fmt::format("  Device {}: Location={}, Type={}", i + 1, merged[i].Location, merged[i].ST));
  auto filtered = FilterResponsesByGateway(merged, gateway);
  if (filtered.size() < merged.size())
    Log(fmt::format("Filtered to {} device(s) matching gateway {}", filtered.size(), gateway.String()));
  cancel();
  return filtered;
}

// Collects candidates from all listed devices and leaves the decision to SelectBestService. A
// device that fails to parse or lacks a service is passed over, and ErrNoServices comes back only
// when none of them yields a candidate.
base::Result<std::shared_ptr<UpnpClient>> Client::SelectUPnPService(const base::Context& ctx,
                                                                    std::vector<DiscoResponse> list) {
  if (list.empty()) return base::Fail(ErrNoServices);
  // Candidates are added in list order, and equal scores keep that order, so version 2 devices win
  // ties.
  std::stable_partition(list.begin(), list.end(), [](const DiscoResponse& r) { return Contains(r.ST, ":2"); });
  std::vector<ScoredService> candidates;
  auto add = [&](const ServiceKind& kind, const DiscoResponse& r, bool log_each) -> bool {
    auto services = LookupServices(ctx, r, kind.ServiceType);
    if (!services) {
      if (log_each) Log(fmt::format("{} service not found at {}: {}", kind.TypeName, r.Location, services.error()));
      return false;
    }
    if (services->empty()) {
      if (log_each) Log(fmt::format("{} returned 0 clients at {} (unexpected)", kind.TypeName, r.Location));
      return false;
    }
    if (log_each) {
      Log(fmt::format("Found {} {} client(s) at {}", services->size(), kind.TypeName, r.Location));
      for (size_t i = 0; i < services->size(); i++)
        Log(fmt::format("  Client {} control URL: {}", i + 1, (*services)[i].ControlURL.String()));
    } else {
      // Dropping six characters removes the "Legacy" prefix, as in "LegacyWANIPConnection1" to
      // "WANIPConnection1". This branch therefore needs a kind whose name starts with that word.
      Log(fmt::format("Discovered {} legacy {} services at {}", services->size(),
                      std::string_view(kind.TypeName).substr(6), r.Location));
    }
    for (const auto& s : *services)
      candidates.push_back({NewSoapService(kind, s.ControlURL), kind.BaseScore, kind.Legacy, kind.TypeName});
    return true;
  };
  for (const auto& r : list) {
    // The parsed URL serves only as a check and for the log; the lookup itself takes the whole
    // response.
    if (auto u = ParseURL(r.Location); !u) {
      Log(fmt::format("Failed to parse location URL {}: {}", r.Location, u.error()));
      continue;
    }
    if (Contains(r.ST, "InternetGatewayDevice:2")) add(kWANIPConnection2, r, true);
    if (Contains(r.ST, "InternetGatewayDevice:1")) add(kWANIPConnection1, r, true);
  }
  // Legacy kinds are tried on each device whatever its search type, and even when modern services
  // were found; their low base scores keep them behind.
  if (ShouldUseLegacy(config_)) {
    for (const auto& r : list) {
      if (!ParseURL(r.Location)) continue;
      add(kLegacyWANIPConnection1, r, false);
      add(kLegacyWANPPPConnection1, r, false);
    }
  }
  if (candidates.empty()) return base::Fail(ErrNoServices);
  return SelectBestService(ctx, std::move(candidates), logf_);
}

// Allows one mapping per protocol and internal port. The table and the last gateway change only
// after the gateway has accepted the mapping, so a failure leaves both as they were.
base::Result<std::shared_ptr<Mapping>> Client::CreateMapping(const base::Context& ctx, const base::IP& gateway,
                                                             const base::IP& internal_ip, uint16_t internal_port,
                                                             uint16_t external_port, std::string protocol) {
  if (IsDisabled()) return base::Fail("UPnP not available");
  protocol = protocol.empty() ? "UDP" : base::ToLower(protocol);
  for (auto& ch : protocol) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The protocol is in upper case by now, so "udp" with port 4001 gives "UDP:4001". GetMapping
  // builds its key the same way; the two must stay in step or lookups miss.
  std::string key = fmt::format("{}:{}", protocol, internal_port);
  {
    base::MutexLock lk(mu_);
    if (mappings_.contains(key)) return base::Fail(fmt::format("mapping already exists for {}", key));
  }
  auto m = CreateUPnPMapping(ctx, gateway, internal_ip, internal_port, external_port, protocol);
  if (!m) {
    Log(fmt::format("UPnP mapping failed for {}: {}", key, m.error()));
    return base::Fail(m.error());
  }
  base::MutexLock lk(mu_);
  mappings_[key] = *m;
  last_gw_ = gateway;
  return *m;
}

// Does the network part of CreateMapping and touches neither the table nor its lock. The steps up
// to the port request leave nothing behind on failure; the later ones call undo first.
base::Result<std::shared_ptr<Mapping>> Client::CreateUPnPMapping(const base::Context& ctx, const base::IP& gateway,
                                                                 const base::IP& internal_ip, uint16_t internal_port,
                                                                 uint16_t external_port, const std::string& protocol) {
  auto found = DiscoverUPnPDevices(ctx, gateway);
  if (found.empty()) return base::Fail(ErrNoServices);
  auto svc = SelectUPnPService(ctx, found);
  if (!svc) return base::Fail(svc.error());
  // Only the first port to try: a conflict can move the mapping to a higher one, so the code below
  // uses *port and not this value.
  uint16_t first = external_port == 0 ? internal_port : external_port;
  base::Duration lease = Lease();
  bool permanent = false;
  auto port = AddPortMappingWithRetry(ctx, **svc, internal_ip, internal_port, first, lease, protocol, &permanent);
  if (!port) return base::Fail(port.error());
  // From here on the gateway holds a mapping: any failure must take it away again.
  auto undo = [&] { (void)(*svc)->DeletePortMapping(ctx, "", *port, protocol); };
  auto ext = (*svc)->GetExternalIPAddress(ctx);
  if (!ext) {
    Log(fmt::format("Failed to get external IP: {}", ext.error()));
    undo();
    return base::Fail(ext.error());
  }
  auto ip = base::IP::Parse(*ext);
  if (!ip) {
    undo();
    return base::Fail(base::Error::WithCause(
        fmt::format("invalid external IP {}: {}", base::Quote(*ext), ip.error()), ip.error()));
  }
  auto now = clock_.WallNow();
  // The mapping gets a weak pointer to this client. The client's table holds shared pointers to
  // mappings, so a strong one would form a cycle and neither would be freed.
  auto m = std::make_shared<Mapping>(AddrPort{*ip, *port}, AddrPort{internal_ip, internal_port}, protocol, permanent,
                                     now, lease, std::weak_ptr<MappingOwner>(weak_from_this()));
  std::string line = fmt::format("UPnP port mapping created [{}]: external={}:{} internal={} lease={}", protocol,
                                 *ext, *port, m->Internal().String(), base::DurationText(lease));
  if (*port != internal_port) line += " (external port differs from internal)";
  Log(line);
  return m;
}

// Reacts to the gateway's error text. A refused lease repeats the same port with lease 0, a
// conflict moves one port up, and anything else ends the search. If 4001 and 4002 are taken, the
// third attempt returns 4003. Once set, *permanent holds for the remaining ports and tells the
// caller that there is no lease to renew.
base::Result<uint16_t> Client::AddPortMappingWithRetry(const base::Context& ctx, UpnpClient& svc,
                                                       const base::IP& internal_ip, uint16_t internal_port,
                                                       uint16_t first_port, base::Duration lease,
                                                       const std::string& protocol, bool* permanent) {
  uint16_t port = first_port;
  *permanent = false;
  for (int attempt = 1; attempt <= kMaxAttempts; attempt++) {
    auto r = svc.AddPortMapping(ctx, "", port, protocol, internal_port, internal_ip.String(), true, kDescription,
                                *permanent ? base::Duration(0) : lease);
    if (r) {
      if (port != first_port)
        Log(fmt::format("UPnP port conflict avoided: requested={}, assigned={} (tried {} ports)", first_port, port,
                        attempt));
      return port;
    }
    std::string_view text = r.error().What();
    // Some gateways answer with the general "invalid arguments" error (402) instead of 725 when
    // they dislike a lease, so both lead to the permanent retry. The last condition allows the
    // switch only once; if the same error comes back with lease 0, it ends the loop as a real
    // failure.
    if ((Contains(text, "725") || Contains(text, "OnlyPermanentLeasesSupported") || Contains(text, "402") ||
         Contains(text, "Invalid")) &&
        !*permanent) {
      Log("Router requires permanent lease, retrying with lease=0");
      *permanent = true;
    } else if (Contains(text, "718") || Contains(text, "ConflictInMappingEntry")) {
      Log(fmt::format("Port {} already mapped, trying next port (attempt {}/{})", port, attempt, kMaxAttempts));
      // port is a uint16_t, so stepping past 65535 would wrap to 0 and ask the gateway for port 0.
      if (port == 65535) break;  // no port after the last one
      port++;
    } else {
      return base::Fail(base::Error::WithCause(fmt::format("UPnP error on port {}: {}", port, r.error()), r.error()));
    }
  }
  return base::Fail(
      fmt::format("failed to find available UPnP port after {} attempts (started at {})", kMaxAttempts, first_port));
}

// Accepts the protocol in either case, but unlike CreateMapping it does not read an empty one as
// "UDP". Returns null when there is no such mapping.
std::shared_ptr<Mapping> Client::GetMapping(const std::string& protocol, uint16_t internal_port) const {
  std::string p = protocol;
  for (auto& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  base::ReaderMutexLock lk(mu_);
  auto it = mappings_.find(fmt::format("{}:{}", p, internal_port));
  return it == mappings_.end() ? nullptr : it->second;
}

// Returns a copy of the table's pointers, so callers can work through them without the lock while
// mappings come and go. The mappings themselves are shared, not copied.
std::vector<std::shared_ptr<Mapping>> Client::GetAllMappings() const {
  base::ReaderMutexLock lk(mu_);
  std::vector<std::shared_ptr<Mapping>> out;
  for (const auto& [k, m] : mappings_) out.push_back(m);
  return out;
}

void Client::Invalidate() {
  base::MutexLock lk(mu_);
  mappings_.clear();
}

// The order matters: renewal is stopped and waited for first, since a pass still running could put
// a mapping back on the gateway after its deletion. Failed deletions are ignored here, and the
// table ends up empty either way.
void Client::Close() {
  if (cancel_renewal_) cancel_renewal_();
  renewal_.Wait();
  std::map<std::string, std::shared_ptr<Mapping>> taken;
  {
    base::MutexLock lk(mu_);
    // Swapping with an empty map takes all entries in one step, so a mapping is released by one
    // Close() call only.
    taken.swap(mappings_);
  }
  // Released outside the lock: a gateway that does not answer must not block the client.
  for (auto& [k, m] : taken) (void)m->Release(base::Background());
}

// Works on a snapshot and keeps going when one mapping fails. A failed renewal leaves the lease
// times unchanged, so the mapping is still due at the next tick.
void Client::RenewMappings() {
  std::vector<std::shared_ptr<Mapping>> copy = GetAllMappings();
  if (copy.empty()) return;
  auto now = clock_.WallNow();
  for (auto& m : copy) {
    // A mapping the gateway took as permanent has no lease to renew; renewing it with one
    // would only be refused at every tick.
    if (m->Permanent() || !(m->RenewAfter() < now)) continue;
    Log(fmt::format("UPnP映射需要续约: external={}, goodUntil={}", m->External().String(), TimeText(m->GoodUntil())));
    if (auto r = RenewUPnPMapping(*m); !r) {
      Log(fmt::format("UPnP映射续约失败: {}", r.error()));
    } else {
      Log(fmt::format("UPnP映射续约成功: external={}", m->External().String()));
    }
  }
}

// Searches again instead of reusing the service from creation, so a changed control URL is picked
// up. It asks for the same external port without the conflict retries, because peers may already
// have been told that port.
base::Status Client::RenewUPnPMapping(Mapping& m) {
  base::IP gw;
  {
    base::ReaderMutexLock lk(mu_);
    // Copied under the lock and used after it is released. It is the gateway of the latest
    // successful CreateMapping.
    gw = last_gw_;
  }
  auto found = DiscoverUPnPDevices(base::Background(), gw);
  if (found.empty()) return base::Fail(ErrNoServices);
  auto svc = SelectUPnPService(base::Background(), found);
  if (!svc) return base::Fail(svc.error());
  base::Duration lease = Lease();
  auto r = (*svc)->AddPortMapping(base::Background(), "", m.External().Port, m.Protocol(), m.Internal().Port,
                                  m.Internal().IP.String(), true, kDescription, lease);
  if (!r) return r;
  // Reached only after the gateway accepted the lease; moving the times earlier would hide a
  // failed renewal until the next one came due.
  m.SetLease(clock_.WallNow(), lease);
  return base::Ok();
}

// Called through Mapping::Release. It chooses a service again from the remembered devices, with
// the same scoring as for creation, and removes the entry on the gateway only; the table is the
// caller's concern.
base::Status Client::ReleaseMapping(const base::Context& ctx, const Mapping& m) {
  std::vector<DiscoResponse> known;
  // Returning true from the callback continues the walk, so all remembered devices are collected.
  uPnPMeta_.Range([&](const std::string&, const DiscoResponse& r) {
    known.push_back(r);
    return true;
  });
  if (known.empty()) return base::Ok();
  auto svc = SelectUPnPService(ctx, known);
  if (!svc) return base::Fail(svc.error());
  if (auto r = (*svc)->DeletePortMapping(ctx, "", m.External().Port, m.Protocol()); !r) {
    Log(fmt::format("Failed to delete port mapping: {}", r.error()));
    return r;
  }
  Log(fmt::format("UPnP port mapping released: {}", m.External().String()));
  return base::Ok();
}

// The two times are set through SetLease so that the renewal rule stands in one place. A permanent
// mapping gets them too, but RenewMappings skips it before looking at them.
Mapping::Mapping(AddrPort external, AddrPort internal, std::string protocol, bool permanent, base::WallTime now,
                 base::Duration lease, std::weak_ptr<MappingOwner> owner)
    : external_(std::move(external)),
      internal_(std::move(internal)),
      protocol_(std::move(protocol)),
      permanent_(permanent),
      owner_(std::move(owner)) {
  SetLease(now, lease);
}

// Both times change under one lock. A lease of 7200 s granted at time t is good until t + 7200 s
// and due for renewal at t + 4800 s; multiplying before dividing avoids losing the fraction of 2 /
// 3 in integer arithmetic.
void Mapping::SetLease(base::WallTime now, base::Duration lease) {
  base::MutexLock lk(times_mu_);
  good_until_ = now + std::chrono::duration_cast<base::WallClock::duration>(lease);
  renew_after_ = now + std::chrono::duration_cast<base::WallClock::duration>(lease * 2 / 3);
}

base::WallTime Mapping::GoodUntil() const {
  base::MutexLock lk(times_mu_);
  return good_until_;
}

base::WallTime Mapping::RenewAfter() const {
  base::MutexLock lk(times_mu_);
  return renew_after_;
}

// A mapping may outlive its client. Then there is nobody left to reach the gateway, and the call
// returns Ok without doing anything; otherwise the locked pointer keeps the client alive until the
// release is done.
base::Status Mapping::Release(const base::Context& ctx) {
  auto owner = owner_.lock();
  if (!owner) return base::Ok();
  return owner->ReleaseMapping(ctx, *this);
}

}  // namespace vendral::upnp
