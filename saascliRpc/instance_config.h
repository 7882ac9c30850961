// The tunnel helper's configuration of one tunnel (InstanceConfig), its JSON form and its
// making from a pushed FrpcConfig. The JSON keys and their order are what the helper reads:
// empty members are left out, except "transport" (always an object) and "enableHTTP2"
// (written whenever set, also as false).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "saascliRpc/proto.h"

namespace saascli {

struct AuthConfig {
  std::string token{};
};

struct FrpcLogConfig {
  std::string level{};
};

struct ProxyTransport {
  bool useEncryption = false;
  bool useCompression = false;
  std::string bandwidthLimit{};
};

struct ProxyPlugin {
  std::string type{};
  std::string localAddr{};
  std::string hostHeaderRewrite{};
  std::optional<bool> enableHTTP2{};
  std::string crtPath{};
  std::string keyPath{};
};

struct ProxyConfig {
  std::string type{};
  std::string name{};
  std::string localIP{};
  int32_t localPort = 0;
  int32_t remotePort = 0;
  ProxyTransport transport{};
  std::optional<ProxyPlugin> plugin{};
  std::vector<std::string> customDomains{};
  std::string subDomain{};
  std::string hostHeaderRewrite{};
  std::string securityCode{};
};

struct InstanceConfig {
  std::string user{};
  std::string serverAddr{};
  int32_t serverPort = 0;
  std::optional<AuthConfig> auth{};
  std::optional<FrpcLogConfig> log{};
  std::vector<ProxyConfig> proxies{};
};

nlohmann::ordered_json ToJSON(const InstanceConfig& c);

// Checks the server and converts; `node_id`, `local_protocol` and `security_code` are not carried.
base::Result<InstanceConfig> toFRPCInstanceConfig(const pb::FrpcConfig& cfg);

// One line per proxy, for the log.
std::vector<std::string> Describe(const InstanceConfig& c);

}  // namespace saascli
