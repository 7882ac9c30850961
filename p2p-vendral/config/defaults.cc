#include "p2p-vendral/config/config.h"

#include <cstdlib>
#include <string_view>

#include "shared/stun/servers.h"

namespace vendral::config {

Config NewConfig() {
  Config c;
  c.Log.Level = "info";
  c.Log.Outputs = {"stdout"};
  c.Log.MaxSize = 100;
  c.Log.MaxBackups = 3;
  c.Log.MaxAge = 7;
  c.Log.Compress = true;

  c.TUN.Name = "tun0";
  c.TUN.MTU = 1500;
  c.TUN.Address = "172.16.0.1/32";

  // The IPv6 wildcard takes both families (one dual-stack socket; IPv4 only without IPv6).
  c.Relay.ListenAddrs = {"tcp://[::]:54003", "kcp://[::]:55004"};
  c.Relay.RelayServers = {RelayServerConfig{std::string(kDefaultRelayServer), 0}};

  c.NAT.Enabled = true;
  // As with the directory below: a deployment (or a demo on the loopback) names its own STUN
  // servers through the environment.
  c.NAT.STUNServers = stun::EnvServers();
  if (c.NAT.STUNServers.empty())
    for (std::string_view s : kDefaultSTUNServers) c.NAT.STUNServers.emplace_back(s);

  c.UPnP.Enabled = true;

  c.Pprof.Address = "localhost:6060";

  c.Transports.TCP = {.Enabled = true, .Port = 51000, .AutoPort = true};
  c.Transports.KCP = {.Enabled = true, .Port = 52101, .AutoPort = true};
  c.Transports.WebSocket = {.Enabled = true, .Port = 53002, .Path = "/ws", .AutoPort = true};

  c.Provider.Enabled = true;
  // The desktop client names no directory when it creates a daemon: a deployment (or a test
  // network) gives the daemon's program its directory through the environment.
  const char* provider = std::getenv("VENDRAL_PROVIDER_URL");
  c.Provider.BaseURL = provider && *provider ? std::string(provider) : std::string(kDefaultProviderBaseURL);
  c.Provider.Timeout = 10;
  return c;
}

Config NewGeneratedConfig() {
  Config c = NewConfig();
  // A generated file leaves port mapping on the gateway off until the user turns it on.
  c.UPnP.Enabled = false;
  return c;
}

void FillLoadDefaults(Config& c) {
  LogConfig& log = c.Log;
  if (log.Outputs.empty()) log.Outputs = {"stdout"};
  if (log.Level.empty()) log.Level = "info";
  if (log.FilePath.empty()) log.FilePath = std::string(kDefaultLogFilePath);
  if (log.MaxSize == 0) log.MaxSize = 100;
  if (log.MaxBackups == 0) log.MaxBackups = 3;
  if (log.MaxAge == 0) log.MaxAge = 7;
}

}  // namespace vendral::config
