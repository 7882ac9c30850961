// The controller's UPnP publication: the ports of its listeners and local relays forwarded by
// the LAN's Internet gateway, the external address of each transport mapping advertised, and
// every mapping released again when the controller stops.
#include "p2p-vendral/core/upnp_publish.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/core/controller.h"
#include "p2p-vendral/pkg/addr/addr.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"

namespace vendral::core {
namespace {

constexpr base::Duration kUPnPPublishTimeout = std::chrono::seconds(30);
constexpr base::Duration kSlowPublish = std::chrono::seconds(1);
constexpr base::Duration kRelayStartWait = std::chrono::seconds(5);

// The source address of the default IPv4 route: a UDP socket is connected (nothing is sent)
// and asked for its local address. The target only has to lie outside every local route; a
// documentation address is used so that not even a stray datagram could reach a real host.
std::optional<base::IP> localIPv4ForUPnP() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "203.0.113.80", &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::optional<base::IP> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    out = base::IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&local.sin_addr), 4));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<uint16_t> portNumber(std::string_view s) {
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::vector<MappingRequest> upnpMappingRequests(const std::optional<config::TransportConfig>& transports,
                                            const std::optional<config::RelayConfig>& relay, const HeldPorts& held,
                                            const std::function<void(const std::string&, const std::string&)>& skipped) {
  std::vector<MappingRequest> out;
  std::set<std::string> keys;
  // The port a listener holds: after an automatic port change the configured one would
  // forward the gateway's port to nothing.
  auto add = [&](MappingRequest r, std::optional<uint16_t> port) {
    if (!port) return;
    if (*port != 0) r.port = *port;
    if (r.port == 0) return;
    if (keys.insert(r.upnpProtocol + ":" + std::to_string(r.port)).second) out.push_back(std::move(r));
  };
  if (transports) {
    struct T {
      const char* proto;
      const char* upnp;
      bool enabled;
      int port;
    };
    const T ts[] = {{"tcp", "TCP", transports->TCP.Enabled, transports->TCP.Port},
                    {"kcp", "UDP", transports->KCP.Enabled, transports->KCP.Port},
                    {"ws", "TCP", transports->WebSocket.Enabled, transports->WebSocket.Port}};
    for (const auto& t : ts) {
      if (!t.enabled) continue;
      const uint16_t configured = t.port >= 1 && t.port <= 65535 ? static_cast<uint16_t>(t.port) : 0;
      add({t.proto, t.upnp, configured, false}, held.transport ? held.transport(t.proto) : 0);
    }
  }
  if (relay && relay->Enabled) {
    for (size_t i = 0; i < relay->ListenAddrs.size(); ++i) {
      const auto& a = relay->ListenAddrs[i];
      auto pa = addr::ParseAddress(a);
      if (!pa) {
        if (skipped) skipped(a, pa.error().Message());
        continue;
      }
      const auto& [proto, hostport] = *pa;
      if (proto != "tcp" && proto != "kcp" && proto != "ws" && proto != "wss") continue;
      auto hp = base::SplitHostPort(hostport);
      if (!hp) continue;
      auto port = portNumber(hp->port);
      if (!port) continue;
      add({proto, proto == "kcp" ? "UDP" : "TCP", *port, true}, held.relay ? held.relay(i) : 0);
    }
  }
  return out;
}

void Controller::startUPnP() {
  auto uc = cfgMgr()->GetUPnPConfig();
  if (!uc || !uc->Enabled) return;
  auto client = upnp::Client::NewClient(*uc, [this](const std::string& s) { log_.Info(s); }, clock_);
  upnpClient_.store(client);
  upnpTask_.Go([this, client] { publishUPnP(client); });
}

void Controller::publishUPnP(const std::shared_ptr<upnp::Client>& client) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, kUPnPPublishTimeout);
  log_.Info("Starting UPnP port mapping...");
  auto local = localIPv4ForUPnP();
  if (!local) {
    log_.Warn("Could not determine local IP for UPnP");
    cancel();
    return;
  }
  std::shared_ptr<config::ConfigManager> cm;
  std::vector<std::shared_ptr<relay::Service>> relays;
  std::shared_ptr<base::WaitGroup> relayStarts;
  {
    base::ReaderMutexLock lk(mu_);
    cm = cfgMgr();
    relays = relayServices_;
    relayStarts = relayStarts_;
  }
  // A relay may move to another port when its own is taken: its start decides what is mapped.
  if (relayStarts && !relayStarts->WaitFor(kRelayStartWait)) log_.Debug("Relay listeners still starting for UPnP");
  auto heldPort = [](const std::string& hostport) -> std::optional<uint16_t> {
    auto hp = base::SplitHostPort(hostport);
    if (!hp) return std::nullopt;
    return portNumber(hp->port);
  };
  HeldPorts held;
  held.transport = [mgr = connMgr_, heldPort](const std::string& proto) {
    return heldPort(mgr->ListenerAddress(proto));
  };
  held.relay = [&relays, heldPort](size_t i) -> std::optional<uint16_t> {
    if (i >= relays.size()) return 0;
    auto [proto, hostport, listening] = relays[i]->ListenInfo();
    if (!listening) return std::nullopt;
    return heldPort(hostport);
  };
  auto reqs = upnpMappingRequests(cm->GetTransportConfig(), cm->GetRelayConfig(), held,
                                  [this](const std::string& a, const std::string& err) {
                                    log_.Debugf("Skip relay UPnP mapping: addr={}, error={}", a, err);
                                  });
  for (const auto& r : reqs) {
    auto m = client->CreateMapping(ctx, base::IP(), *local, r.port, r.port, r.upnpProtocol);
    if (!m) {
      log_.Warnf("UPnP mapping failed for {}/{}: {}", r.upnpProtocol, r.port, m.error());
      if (emitUPnPMapFailed_) {
        (void)emitUPnPMapFailed_->Emit(
            event::EvtUPnPMappingFailed{r.transportProtocol, r.port, m.error().Message(), clock_.WallNow()});
      }
      continue;
    }
    const std::string external = (*m)->External().String();
    const std::string internal = base::JoinHostPort(local->String(), r.port);
    log_.Infof("UPnP mapping established [{}]: {} -> {}", r.upnpProtocol, external, internal);
    if (emitUPnPMapEstablished_) {
      (void)emitUPnPMapEstablished_->Emit(
          event::EvtUPnPMappingEstablished{r.transportProtocol, external, internal, clock_.WallNow()});
    }
    if (r.relay) {
      // The relay's mapping reaches other nodes through the relay candidates.
      log_.Infof("Skip relay UPnP external address for direct publication: protocol={}, external={}",
                 r.transportProtocol, external);
      continue;
    }
    const auto t0 = clock_.Now();
    connMgr_->AddExternalAddress(r.transportProtocol, external);
    if (auto took = clock_.Since(t0); took > kSlowPublish) {
      log_.Warnf("UPnP external address publish slow: protocol={}, external={}, duration={}", r.transportProtocol,
                 external, base::DurationText(took));
    }
  }
  cancel();
}

void Controller::stopUPnP() {
  // The publication ends with the controller's context; only then are its mappings complete.
  upnpTask_.Wait();
  if (auto client = upnpClient_.load()) client->Close();
}

std::optional<std::string> Controller::upnpExternalFor(const std::string& protocol, uint16_t port) const {
  auto client = upnpClient_.load();
  if (!client) return std::nullopt;
  auto m = client->GetMapping(protocol, port);
  if (!m) return std::nullopt;
  return m->External().String();
}

}  // namespace vendral::core
