// Port mappings on the LAN's Internet gateway: discovery, choice of the port-mapping
// service, mapping with retries, renewal before the lease runs out, release.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/nat/upnp/igd.h"
#include "p2p-vendral/nat/upnp/ssdp.h"
#include "p2p-vendral/pkg/xmap/xmap.h"

namespace vendral::upnp {

extern const base::Error& ErrNoServices;  // "no UPnP port mapping services found"

struct StatusInfo {
  std::string ConnectionStatus;
  std::string LastConnectionError;
  uint32_t Uptime = 0;
};

// One port-mapping service of a gateway.
class UpnpClient {
 public:
  virtual ~UpnpClient() = default;
  virtual base::Status AddPortMapping(const base::Context& ctx, const std::string& remote_host, uint16_t external_port,
                                      const std::string& protocol, uint16_t internal_port,
                                      const std::string& internal_client, bool enabled, const std::string& description,
                                      base::Duration lease) = 0;
  virtual base::Status DeletePortMapping(const base::Context& ctx, const std::string& remote_host,
                                         uint16_t external_port, const std::string& protocol) = 0;
  virtual base::Result<std::string> GetExternalIPAddress(const base::Context& ctx) = 0;
  virtual base::Result<StatusInfo> GetStatusInfo(const base::Context& ctx) = 0;
};

// The four service kinds, best first.
struct ServiceKind {
  const char* TypeName;
  const char* ServiceType;
  int BaseScore;
  bool Legacy;
};
extern const ServiceKind kWANIPConnection2, kWANIPConnection1, kLegacyWANIPConnection1, kLegacyWANPPPConnection1;

// A service reached by SOAP at its control URL.
std::shared_ptr<UpnpClient> NewSoapService(const ServiceKind& kind, const URL& control);

struct ScoredService {
  std::shared_ptr<UpnpClient> client;
  int score = 0;
  bool isLegacy = false;
  std::string typeName;
};

// Scores the candidates (status "Connected", then the external address) and picks the best;
// equal scores keep their order.
base::Result<std::shared_ptr<UpnpClient>> SelectBestService(const base::Context& ctx,
                                                            std::vector<ScoredService> candidates,
                                                            const LogFunc& logf);

// True when legacy services are to be looked up too.
bool ShouldUseLegacy(const config::UPnPConfig& cfg);

// Keeps the answers located on the gateway's host; all of them when none is.
std::vector<DiscoResponse> FilterResponsesByGateway(const std::vector<DiscoResponse>& list, const base::IP& gateway);

struct AddrPort {
  base::IP IP;
  uint16_t Port = 0;
  std::string String() const;
};

class Mapping;

// What a mapping needs from the client that made it: taking it off the gateway again.
class MappingOwner {
 public:
  virtual base::Status ReleaseMapping(const base::Context& ctx, const Mapping& m) = 0;

 protected:
  ~MappingOwner() = default;
};

class Mapping {
 public:
  // `permanent`: the gateway only took a permanent mapping, so there is no lease to renew.
  Mapping(AddrPort external, AddrPort internal, std::string protocol, bool permanent, base::WallTime now,
          base::Duration lease, std::weak_ptr<MappingOwner> owner);

  AddrPort External() const { return external_; }
  AddrPort Internal() const { return internal_; }
  const std::string& Protocol() const { return protocol_; }
  bool Permanent() const { return permanent_; }
  base::WallTime GoodUntil() const EXCLUDES(times_mu_);
  base::WallTime RenewAfter() const EXCLUDES(times_mu_);
  // Records a lease the gateway granted at `now`; renewal is due after two thirds of it.
  void SetLease(base::WallTime now, base::Duration lease) EXCLUDES(times_mu_);
  base::Status Release(const base::Context& ctx);

 private:
  const AddrPort external_;
  const AddrPort internal_;
  const std::string protocol_;
  const bool permanent_;
  mutable base::Mutex times_mu_;  // a leaf
  base::WallTime good_until_ GUARDED_BY(times_mu_);
  base::WallTime renew_after_ GUARDED_BY(times_mu_);
  const std::weak_ptr<MappingOwner> owner_;
};

class Client final : public std::enable_shared_from_this<Client>, public MappingOwner {
 public:
  // Starts the renewal task at once.
  static std::shared_ptr<Client> NewClient(config::UPnPConfig cfg, LogFunc logf,
                                           base::Clock& clock = base::Clock::Real());
  ~Client();

  // Maps internal_ip:internal_port (external port 0 means the internal one; an empty protocol
  // means "UDP"). `gateway` may be invalid when the caller does not know it.
  base::Result<std::shared_ptr<Mapping>> CreateMapping(const base::Context& ctx, const base::IP& gateway,
                                                       const base::IP& internal_ip, uint16_t internal_port,
                                                       uint16_t external_port, std::string protocol);
  std::shared_ptr<Mapping> GetMapping(const std::string& protocol, uint16_t internal_port) const;
  std::vector<std::shared_ptr<Mapping>> GetAllMappings() const;
  // Forgets every mapping without touching the gateway.
  void Invalidate();
  // Stops renewal and deletes every mapping on the gateway.
  void Close();

  // Discovery and service choice, exposed for tests.
  std::vector<DiscoResponse> DiscoverUPnPDevices(const base::Context& ctx, const base::IP& gateway);
  base::Result<std::shared_ptr<UpnpClient>> SelectUPnPService(const base::Context& ctx,
                                                              std::vector<DiscoResponse> list);

  // One renewal pass now (the task runs one every 30 s).
  void RenewMappings();

 private:
  Client(config::UPnPConfig cfg, LogFunc logf, base::Clock& clock);
  void Log(const std::string& s) const {
    if (logf_) logf_(s);
  }
  bool IsDisabled() const;
  base::Duration Lease() const;
  base::Result<std::shared_ptr<Mapping>> CreateUPnPMapping(const base::Context& ctx, const base::IP& gateway,
                                                           const base::IP& internal_ip, uint16_t internal_port,
                                                           uint16_t external_port, const std::string& protocol);
  base::Result<uint16_t> AddPortMappingWithRetry(const base::Context& ctx, UpnpClient& svc, const base::IP& internal_ip,
                                                 uint16_t internal_port, uint16_t first_port, base::Duration lease,
                                                 const std::string& protocol, bool* permanent);
  base::Status RenewUPnPMapping(Mapping& m);
  base::Status ReleaseMapping(const base::Context& ctx, const Mapping& m) override;

  config::UPnPConfig config_;
  LogFunc logf_;
  base::Clock& clock_;
  // Never held while the gateway is asked or a mapping's lease is read: a leaf.
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Mapping>> mappings_ GUARDED_BY(mu_);
  base::IP last_gw_ GUARDED_BY(mu_);
  xmap::Map<DiscoResponse> uPnPMeta_;
  base::CancelFunc cancel_renewal_;
  base::TaskGroup renewal_;
};

}  // namespace vendral::upnp
