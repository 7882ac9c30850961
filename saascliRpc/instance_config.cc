/*
 * Turns a pushed tunnel into the helper's configuration, and that configuration into JSON or log
 * lines. toFRPCInstanceConfig checks only the server address and port and copies the proxies as
 * they come, adding a plugin for https. ToJSON walks the result through ProxyJSON; since
 * ordered_json keeps insertion order, the order of the statements is the order of the keys in the
 * text. The functions share no state, so each can be called by itself.
 */
#include "saascliRpc/instance_config.h"

#include <fmt/format.h>

#include "saascliRpc/log.h"

namespace saascli {

namespace {

using oj = nlohmann::ordered_json;

void PutText(oj& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Zero counts as unset: a remotePort of 0 leaves no key, while 6022 is written.
void PutInt(oj& o, const char* key, int32_t v) {
  if (v != 0) o[key] = v;
}

oj ProxyJSON(const ProxyConfig& p) {
  oj o = oj::object();
  // Type and name bypass PutText, so they appear even when empty.
  o["type"] = p.type;
  o["name"] = p.name;
  PutText(o, "localIP", p.localIP);
  PutInt(o, "localPort", p.localPort);
  PutInt(o, "remotePort", p.remotePort);
  oj t = oj::object();
  if (p.transport.useEncryption) t["useEncryption"] = true;
  if (p.transport.useCompression) t["useCompression"] = true;
  PutText(t, "bandwidthLimit", p.transport.bandwidthLimit);
  o["transport"] = std::move(t);
  if (p.plugin) {
    oj g = oj::object();
    PutText(g, "type", p.plugin->type);
    PutText(g, "localAddr", p.plugin->localAddr);
    PutText(g, "hostHeaderRewrite", p.plugin->hostHeaderRewrite);
    // Tests whether the optional holds a value, not the value itself; a held false must still
    // reach the text.
    if (p.plugin->enableHTTP2) g["enableHTTP2"] = *p.plugin->enableHTTP2;
    PutText(g, "crtPath", p.plugin->crtPath);
    PutText(g, "keyPath", p.plugin->keyPath);
    o["plugin"] = std::move(g);
  }
  if (!p.customDomains.empty()) o["customDomains"] = p.customDomains;
  PutText(o, "subDomain", p.subDomain);
  PutText(o, "hostHeaderRewrite", p.hostHeaderRewrite);
  PutText(o, "securityCode", p.securityCode);
  return o;
}

}  // namespace

nlohmann::ordered_json ToJSON(const InstanceConfig& c) {
  oj o = oj::object();
  PutText(o, "user", c.user);
  PutText(o, "serverAddr", c.serverAddr);
  PutInt(o, "serverPort", c.serverPort);
  // Presence of the member decides on the object and its content on the key inside: an AuthConfig
  // with an empty token gives "auth":{}, an unset one gives nothing.
  if (c.auth) {
    oj a = oj::object();
    PutText(a, "token", c.auth->token);
    o["auth"] = std::move(a);
  }
  if (c.log) {
    oj l = oj::object();
    PutText(l, "level", c.log->level);
    o["log"] = std::move(l);
  }
  if (!c.proxies.empty()) {
    oj ps = oj::array();
    for (const auto& p : c.proxies) ps.push_back(ProxyJSON(p));
    o["proxies"] = std::move(ps);
  }
  return o;
}

base::Result<InstanceConfig> toFRPCInstanceConfig(const pb::FrpcConfig& cfg) {
  if (cfg.server_addr().empty()) {
    FrpcLogger().Errorf("frpc server addr is empty");
    return base::Fail("frpc server addr is empty");
  }
  if (cfg.server_port() <= 0) {
    FrpcLogger().Errorf("frpc server port is invalid");
    return base::Fail("frpc server port is invalid");
  }
  InstanceConfig out;
  out.user = cfg.user();
  out.serverAddr = cfg.server_addr();
  out.serverPort = cfg.server_port();
  out.auth = AuthConfig{cfg.token()};
  out.log = FrpcLogConfig{cfg.log_level().empty() ? "warn" : cfg.log_level()};
  for (const auto& p : cfg.proxies()) {
    ProxyConfig pc;
    pc.type = p.type();
    pc.name = p.name();
    pc.localIP = p.local_ip();
    pc.localPort = p.local_port();
    pc.remotePort = p.remote_port();
    // Filled by position: encryption, compression, bandwidth. Swapping the two bools in
    // ProxyTransport would still compile but exchange their meaning here.
    pc.transport = {p.use_encryption(), p.use_compression(), p.bandwidth_limit()};
    pc.customDomains.assign(p.custom_domains().begin(), p.custom_domains().end());
    pc.subDomain = p.sub_domain();
    if (p.type() == "https") {
      const bool v6 = p.local_ip().find(':') != std::string::npos;
      ProxyPlugin g;
      g.type = "https2http";
      g.localAddr = v6 ? fmt::format("[{}]:{}", p.local_ip(), p.local_port())
                       : fmt::format("{}:{}", p.local_ip(), p.local_port());
      // Assigning the plain bool always sets the optional, so every converted https proxy states
      // enableHTTP2, true or false.
      g.enableHTTP2 = p.enable_http2();
      g.crtPath = p.cert_file();
      g.keyPath = p.key_file();
      pc.plugin = std::move(g);
    }
    out.proxies.push_back(std::move(pc));
  }
  return out;
}

std::vector<std::string> Describe(const InstanceConfig& c) {
  std::vector<std::string> lines;
  for (const auto& p : c.proxies) {
    // Only the first custom domain is shown, and the subdomain only when there is no custom one.
    const std::string domain = !p.customDomains.empty() ? p.customDomains.front() : p.subDomain;
    if (p.type == "http") {
      lines.push_back(fmt::format("server: {}:{}, proxy[{}]: http domain={} => local {}:{} bandwidth={}", c.serverAddr,
                                  c.serverPort, p.name, domain, p.localIP, p.localPort, p.transport.bandwidthLimit));
    } else if (p.type == "https") {
      std::string plugin;
      // The plugin text brings its own leading space, so a proxy without a plugin leaves no
      // trailing blank.
      if (p.plugin)
        plugin = fmt::format(" plugin={} local={} cert={} key={}", p.plugin->type, p.plugin->localAddr,
                             p.plugin->crtPath, p.plugin->keyPath);
      lines.push_back(fmt::format("server: {}:{}, proxy[{}]: https domain={} bandwidth={}{}", c.serverAddr,
                                  c.serverPort, p.name, domain, p.transport.bandwidthLimit, plugin));
    } else if (p.type == "tcp") {
      lines.push_back(fmt::format("server: {}:{}, proxy[{}]: tcp {}:{} => remote {} bandwidth={}", c.serverAddr,
                                  c.serverPort, p.name, p.localIP, p.localPort, p.remotePort,
                                  p.transport.bandwidthLimit));
    } else {
      lines.push_back(
          fmt::format("server: {}:{}, proxy[{}]: unsupported type {}", c.serverAddr, c.serverPort, p.name, p.type));
    }
  }
  return lines;
}

}  // namespace saascli
