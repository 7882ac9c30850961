// The configuration record of one node: the same key tree in YAML (the configuration file)
// and JSON (the control API's daemon-create body). Loading, defaults and the manager live
// beside this header; the records are plain values, copied when handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vendral::config {

struct LokiConfig {
  bool Enabled = false;
  std::string URL;
  std::map<std::string, std::string> Labels;
  int BatchSize = 0;
  int BatchWait = 0;  // seconds
  // Filled at run time with the node ID; never read from or written to a file.
  std::string NodeID;
  friend bool operator==(const LokiConfig&, const LokiConfig&) = default;
};

struct LogConfig {
  std::string Level;
  std::string Format;
  std::vector<std::string> Outputs;
  std::string FilePath;
  int MaxSize = 0;
  int MaxBackups = 0;
  int MaxAge = 0;
  bool Compress = false;
  bool Color = false;
  bool AbbreviatePeerID = false;
  int PeerIDPrefixLength = 0;
  int PeerIDSuffixLength = 0;
  LokiConfig Loki;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct RouteConfig {
  std::string CIDR;
  int Metric = 0;
  friend bool operator==(const RouteConfig&, const RouteConfig&) = default;
};

struct TUNConfig {
  std::string Name;
  int MTU = 0;
  std::string Address;
  bool EnableBroadcast = false;
  int FD = 0;
  std::vector<RouteConfig> LocalRoutes;
  friend bool operator==(const TUNConfig&, const TUNConfig&) = default;
};

// What the peer directory exchanges about one peer.
struct PeerInfo {
  std::string ID;
  std::vector<std::string> Addresses;
  bool CanRelay = false;
  std::vector<std::string> RelayAddrs;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// A statically configured peer: the directory record plus the prefixes routed to it.
struct PeerConfig : PeerInfo {
  std::vector<RouteConfig> Routes;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

struct RelayServerConfig {
  std::string Addr;
  int Priority = 0;
  friend bool operator==(const RelayServerConfig&, const RelayServerConfig&) = default;
};

struct RelayConfig {
  bool Enabled = false;
  std::vector<std::string> ListenAddrs;
  std::vector<RelayServerConfig> RelayServers;
  int MaxRelayServers = 0;
  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

struct NATConfig {
  bool Enabled = false;
  std::vector<std::string> STUNServers;
  int MaxSTUNServers = 0;
  friend bool operator==(const NATConfig&, const NATConfig&) = default;
};

struct UPnPConfig {
  bool Enabled = false;
  std::chrono::nanoseconds LeaseDuration{0};
  bool EnableLegacy = false;
  bool DisableCascade = false;
  int MaxLevels = 0;
  std::chrono::nanoseconds CascadeTimeout{0};
  friend bool operator==(const UPnPConfig&, const UPnPConfig&) = default;
};

struct PprofConfig {
  bool Enabled = false;
  std::string Address;
  friend bool operator==(const PprofConfig&, const PprofConfig&) = default;
};

struct TCPTransportConfig {
  bool Enabled = false;
  int Port = 0;
  bool AutoPort = false;
  friend bool operator==(const TCPTransportConfig&, const TCPTransportConfig&) = default;
};

struct KCPTransportConfig {
  bool Enabled = false;
  int Port = 0;
  bool AutoPort = false;
  friend bool operator==(const KCPTransportConfig&, const KCPTransportConfig&) = default;
};

struct WebSocketTransportConfig {
  bool Enabled = false;
  int Port = 0;
  std::string Path;
  bool AutoPort = false;
  friend bool operator==(const WebSocketTransportConfig&, const WebSocketTransportConfig&) = default;
};

struct TransportConfig {
  TCPTransportConfig TCP;
  KCPTransportConfig KCP;
  WebSocketTransportConfig WebSocket;
  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

struct ProviderConfig {
  bool Enabled = false;
  std::string BaseURL;
  int Timeout = 0;  // seconds
  std::vector<std::string> ExcludedInterfaces;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct Config {
  LogConfig Log;
  TUNConfig TUN;
  std::string PrivateKey;
  std::string NodeID;
  std::vector<PeerConfig> Peers;
  RelayConfig Relay;
  NATConfig NAT;
  UPnPConfig UPnP;
  PprofConfig Pprof;
  TransportConfig Transports;
  ProviderConfig Provider;
  friend bool operator==(const Config&, const Config&) = default;
};

// Settings of this build: where a node looks for relays, STUN and the peer directory when
// nothing else is configured. Placeholders under .example never resolve; a deployment sets
// real hosts in its configuration.
inline constexpr std::string_view kDefaultRelayServer = "tcp://relay.vendral.example:18080";
inline constexpr std::string_view kDefaultProviderBaseURL = "https://directory.vendral.example/";
// Six on the standard port, one on 19302, one on 13478, one written as an IPv4 literal
// (a documentation address, 192.0.2.0/24).
inline constexpr std::string_view kDefaultSTUNServers[] = {
    "stun1.vendral.example:3478", "stun2.vendral.example:3478", "stun3.vendral.example:3478",
    "stun4.vendral.example:3478", "stun5.vendral.example:3478", "192.0.2.10:3478",
    "stun6.vendral.example:19302", "stun7.vendral.example:13478",
};
inline constexpr std::string_view kDefaultLogFilePath = "z2evev.log";

// The record the JSON body of a daemon-create request is decoded over.
Config NewConfig();
// The values of a newly generated configuration file (private_key and node_id left empty:
// the caller fills them from a fresh key pair). Differs from NewConfig only in upnp.enabled.
Config NewGeneratedConfig();
// What every load (file or JSON body) fills in where the log section holds zero values; the
// other sections run with what they hold.
void FillLoadDefaults(Config& c);

}  // namespace vendral::config
