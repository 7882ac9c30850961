// The key tree of the configuration, written once. The YAML and JSON readers and writers walk
// it, so a key is named in exactly one place and every form sees the same keys in the same
// order (the order in which they appear in the file).
//
// Schema<R>::Each(v, rec) calls v(key, field, flags) for every key of record R, in file order.
// `rec` may be const (writers) or not (readers).
#pragma once

#include <type_traits>
#include <vector>

#include "p2p-vendral/config/config.h"

namespace vendral::config::detail {

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out of the output when it holds the zero value
  kPort = 2,       // a port number, within kPortRange
};

// The values a key may hold beyond what its type allows (docs/config-keys.md shows them).
struct KeyRange {
  long long min, max;
};
// 0 asks the system for a free port.
inline constexpr KeyRange kPortRange{0, 65535};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};

template <class R>
struct Schema;  // defined for every record type below

template <class T>
concept Record = requires { Schema<std::remove_const_t<T>>::kName; };

template <>
struct Schema<LokiConfig> {
  static constexpr const char* kName = "LokiConfig";
  // NodeID is filled at run time and never read or written.
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("url", c.URL, kNone);
    v("labels", c.Labels, kNone);
    v("batch_size", c.BatchSize, kNone);
    v("batch_wait", c.BatchWait, kNone);
  }
};

template <>
struct Schema<LogConfig> {
  static constexpr const char* kName = "LogConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("level", c.Level, kNone);
    v("format", c.Format, kNone);
    v("outputs", c.Outputs, kNone);
    v("file_path", c.FilePath, kNone);
    v("max_size", c.MaxSize, kNone);
    v("max_backups", c.MaxBackups, kNone);
    v("max_age", c.MaxAge, kNone);
    v("compress", c.Compress, kNone);
    v("color", c.Color, kNone);
    v("abbreviate_peer_id", c.AbbreviatePeerID, kNone);
    v("peer_id_prefix_length", c.PeerIDPrefixLength, kNone);
    v("peer_id_suffix_length", c.PeerIDSuffixLength, kNone);
    v("loki", c.Loki, kNone);
  }
};

template <>
struct Schema<RouteConfig> {
  static constexpr const char* kName = "RouteConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("cidr", c.CIDR, kNone);
    v("metric", c.Metric, kNone);
  }
};

template <>
struct Schema<TUNConfig> {
  static constexpr const char* kName = "TUNConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("name", c.Name, kNone);
    v("mtu", c.MTU, kNone);
    v("address", c.Address, kNone);
    v("enable_broadcast", c.EnableBroadcast, kNone);
    v("fd", c.FD, kNone);
    v("local_routes", c.LocalRoutes, kNone);
  }
};

template <>
struct Schema<PeerInfo> {
  static constexpr const char* kName = "PeerInfo";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("id", c.ID, kNone);
    v("addresses", c.Addresses, kNone);
    v("can_relay", c.CanRelay, kNone);
    v("relay_addrs", c.RelayAddrs, kNone);
  }
};

// The directory record's keys at the peer's own level, then its routes.
template <>
struct Schema<PeerConfig> {
  static constexpr const char* kName = "PeerConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    using Info = std::conditional_t<std::is_const_v<T>, const PeerInfo, PeerInfo>;
    Schema<PeerInfo>::Each(v, static_cast<Info&>(c));
    v("routes", c.Routes, kNone);
  }
};

template <>
struct Schema<RelayServerConfig> {
  static constexpr const char* kName = "RelayServerConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("addr", c.Addr, kNone);
    v("priority", c.Priority, kNone);
  }
};

template <>
struct Schema<RelayConfig> {
  static constexpr const char* kName = "RelayConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("listen_addrs", c.ListenAddrs, kNone);
    v("relay_servers", c.RelayServers, kNone);
    v("max_relay_servers", c.MaxRelayServers, kNone);
  }
};

template <>
struct Schema<NATConfig> {
  static constexpr const char* kName = "NATConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("stun_servers", c.STUNServers, kNone);
    v("max_stun_servers", c.MaxSTUNServers, kNone);
  }
};

template <>
struct Schema<UPnPConfig> {
  static constexpr const char* kName = "UPnPConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("lease_duration", c.LeaseDuration, kNone);
    v("enable_legacy", c.EnableLegacy, kNone);
    v("disable_cascade", c.DisableCascade, kNone);
    v("max_levels", c.MaxLevels, kNone);
    v("cascade_timeout", c.CascadeTimeout, kNone);
  }
};

template <>
struct Schema<PprofConfig> {
  static constexpr const char* kName = "PprofConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("address", c.Address, kNone);
  }
};

template <>
struct Schema<TCPTransportConfig> {
  static constexpr const char* kName = "TCPTransportConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("port", c.Port, kPort);
    v("auto_port", c.AutoPort, kNone);
  }
};

template <>
struct Schema<KCPTransportConfig> {
  static constexpr const char* kName = "KCPTransportConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("port", c.Port, kPort);
    v("auto_port", c.AutoPort, kNone);
  }
};

template <>
struct Schema<WebSocketTransportConfig> {
  static constexpr const char* kName = "WebSocketTransportConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("port", c.Port, kPort);
    v("path", c.Path, kNone);
    v("auto_port", c.AutoPort, kNone);
  }
};

template <>
struct Schema<TransportConfig> {
  static constexpr const char* kName = "TransportConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("tcp", c.TCP, kNone);
    v("kcp", c.KCP, kNone);
    v("websocket", c.WebSocket, kNone);
  }
};

template <>
struct Schema<ProviderConfig> {
  static constexpr const char* kName = "ProviderConfig";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("enabled", c.Enabled, kNone);
    v("base_url", c.BaseURL, kNone);
    v("timeout", c.Timeout, kNone);
    v("excluded_interfaces", c.ExcludedInterfaces, kNone);
  }
};

template <>
struct Schema<Config> {
  static constexpr const char* kName = "Config";
  template <class V, class T>
  static void Each(V& v, T& c) {
    v("log", c.Log, kNone);
    v("tun", c.TUN, kNone);
    v("private_key", c.PrivateKey, kNone);
    v("node_id", c.NodeID, kOmitEmpty);
    v("peers", c.Peers, kNone);
    v("relay", c.Relay, kNone);
    v("nat", c.NAT, kNone);
    v("upnp", c.UPnP, kNone);
    v("pprof", c.Pprof, kNone);
    v("transports", c.Transports, kNone);
    v("provider", c.Provider, kNone);
  }
};

}  // namespace vendral::config::detail
