// The configuration record of one node: the same key tree in YAML (the configuration file)
// and JSON (the control API's daemon-create body). Loading, defaults and the manager live
// beside this header; the records are plain values, copied when handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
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
};

struct RouteConfig {
  std::string CIDR;
  int Metric = 0;
};

struct TUNConfig {
  std::string Name;
  int MTU = 0;
  std::string Address;
  bool EnableBroadcast = false;
  int FD = 0;
  std::vector<RouteConfig> LocalRoutes;
};

// What the peer directory exchanges about one peer.
struct PeerInfo {
  std::string ID;
  std::vector<std::string> Addresses;
  bool CanRelay = false;
  std::vector<std::string> RelayAddrs;
};

// A statically configured peer: the directory record plus the prefixes routed to it.
struct PeerConfig : PeerInfo {
  std::vector<RouteConfig> Routes;
};

struct RelayServerConfig {
  std::string Addr;
  int Priority = 0;
};

struct RelayConfig {
  bool Enabled = false;
  std::vector<std::string> ListenAddrs;
  std::vector<RelayServerConfig> RelayServers;
  int MaxRelayServers = 0;
};

struct NATConfig {
  bool Enabled = false;
  std::vector<std::string> STUNServers;
  int MaxSTUNServers = 0;
};

struct UPnPConfig {
  bool Enabled = false;
  std::chrono::nanoseconds LeaseDuration{0};
  bool EnableLegacy = false;
  bool DisableCascade = false;
  int MaxLevels = 0;
  std::chrono::nanoseconds CascadeTimeout{0};
};

struct PprofConfig {
  bool Enabled = false;
  std::string Address;
};

struct TCPTransportConfig {
  bool Enabled = false;
  int Port = 0;
  bool AutoPort = false;
};

struct KCPTransportConfig {
  bool Enabled = false;
  int Port = 0;
  bool AutoPort = false;
};

struct WebSocketTransportConfig {
  bool Enabled = false;
  int Port = 0;
  std::string Path;
  bool AutoPort = false;
};

struct TransportConfig {
  TCPTransportConfig TCP;
  KCPTransportConfig KCP;
  WebSocketTransportConfig WebSocket;
};

struct ProviderConfig {
  bool Enabled = false;
  std::string BaseURL;
  int Timeout = 0;  // seconds
  std::vector<std::string> ExcludedInterfaces;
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
};

}  // namespace vendral::config
