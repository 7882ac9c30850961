// The tunnel helper's configuration: conversion from a pushed tunnel, its JSON text byte for
// byte, and the description lines.
#include "saascliRpc/instance_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace saascli {
namespace {

// The smallest tunnel that passes the server checks, without proxies. The node id is set although
// the conversion does not carry it, so the exact JSON comparisons would show it if it leaked into
// the output.
pb::FrpcConfig Pushed() {
  pb::FrpcConfig c;
  c.set_tunnel_id(7);
  c.set_node_id("node-1");
  c.set_server_addr("frp.example");
  c.set_server_port(7000);
  return c;
}

// Runs each case from Pushed through conversion and ToJSON and compares the whole text, so a
// changed key order, a missing key or an extra one fails. The order comes from ToJSON and
// ProxyJSON, not from the order in which the fields are set here.
TEST(InstanceConfig, GoldenJSON) {
  struct Case {
    std::string what;
    std::function<void(pb::FrpcConfig&)> fill;
    std::string json;
  } cases[] = {
      {"tcp without extras: empty token and transport still written, warn by default",
       [](pb::FrpcConfig& c) {
         auto* p = c.add_proxies();
         p->set_type("tcp");
         p->set_name("ssh");
         p->set_local_ip("127.0.0.1");
         p->set_local_port(22);
         p->set_remote_port(6022);
         // Neither this protocol nor the security code below has a place in the expected text,
         // which pins that the conversion drops both.
         p->set_local_protocol("tcp");
         p->set_security_code("s3");
       },
       R"({"serverAddr":"frp.example","serverPort":7000,"auth":{},"log":{"level":"warn"},"proxies":[{"type":"tcp","name":"ssh","localIP":"127.0.0.1","localPort":22,"remotePort":6022,"transport":{}}]})"},
      {"http with every transport member and domains",
       [](pb::FrpcConfig& c) {
         c.set_user("u");
         c.set_token("tok");
         c.set_log_level("debug");
         auto* p = c.add_proxies();
         p->set_type("http");
         p->set_name("web");
         p->set_local_ip("10.0.0.2");
         p->set_local_port(80);
         p->add_custom_domains("a.example");
         // Both domains must appear in the array in the order added; only the log description cuts
         // the list to its first entry.
         p->add_custom_domains("b.example");
         p->set_sub_domain("sub");
         p->set_use_encryption(true);
         p->set_use_compression(true);
         p->set_bandwidth_limit("1MB");
       },
       R"({"user":"u","serverAddr":"frp.example","serverPort":7000,"auth":{"token":"tok"},"log":{"level":"debug"},"proxies":[{"type":"http","name":"web","localIP":"10.0.0.2","localPort":80,"transport":{"useEncryption":true,"useCompression":true,"bandwidthLimit":"1MB"},"customDomains":["a.example","b.example"],"subDomain":"sub"}]})"},
      {"https on IPv4: the plugin, enableHTTP2 written as false",
       [](pb::FrpcConfig& c) {
         auto* p = c.add_proxies();
         p->set_type("https");
         p->set_name("s");
         p->set_local_ip("127.0.0.1");
         p->set_local_port(8443);
         // Only the certificate is given, so crtPath appears without keyPath; the IPv6 case does
         // the reverse. Each path is thus shown to be left out independently.
         p->set_cert_file("/c/a.crt");
       },
       R"({"serverAddr":"frp.example","serverPort":7000,"auth":{},"log":{"level":"warn"},"proxies":[{"type":"https","name":"s","localIP":"127.0.0.1","localPort":8443,"transport":{},"plugin":{"type":"https2http","localAddr":"127.0.0.1:8443","enableHTTP2":false,"crtPath":"/c/a.crt"}}]})"},
      {"https on IPv6: the address in brackets",
       [](pb::FrpcConfig& c) {
         auto* p = c.add_proxies();
         p->set_type("https");
         p->set_name("s");
         p->set_local_ip("::1");
         p->set_local_port(8443);
         p->set_enable_http2(true);
         p->set_key_file("/c/a.key");
       },
       R"({"serverAddr":"frp.example","serverPort":7000,"auth":{},"log":{"level":"warn"},"proxies":[{"type":"https","name":"s","localIP":"::1","localPort":8443,"transport":{},"plugin":{"type":"https2http","localAddr":"[::1]:8443","enableHTTP2":true,"keyPath":"/c/a.key"}}]})"},
      {"an absent proxy and an unknown type are passed on",
       [](pb::FrpcConfig& c) {
         // Adds a proxy with no field set: type and name come out as empty strings, and both zero
         // ports are omitted.
         c.add_proxies();
         c.add_proxies()->set_type("udp");
       },
       R"({"serverAddr":"frp.example","serverPort":7000,"auth":{},"log":{"level":"warn"},"proxies":[{"type":"","name":"","transport":{}},{"type":"udp","name":"","transport":{}}]})"},
  };
  for (const auto& c : cases) {
    auto cfg = Pushed();
    c.fill(cfg);
    auto inst = toFRPCInstanceConfig(cfg);
    // The assertion guards the dereference below and ends the test on a failed conversion, whereas
    // a text mismatch lets the remaining cases run.
    ASSERT_TRUE(inst) << c.what;
    EXPECT_EQ(ToJSON(*inst).dump(), c.json) << c.what;
  }
  // Members the conversion never fills are still written when set.
  InstanceConfig bare;
  // With auth and log unset, not even their empty objects appear, unlike in a converted tunnel,
  // which always has both.
  EXPECT_EQ(ToJSON(bare).dump(), "{}");
  bare.proxies.push_back({.type = "tcp", .name = "n", .hostHeaderRewrite = "h", .securityCode = "c"});
  // This plugin has neither a type nor enableHTTP2 set, so its object holds the host header key
  // alone.
  bare.proxies[0].plugin = ProxyPlugin{.hostHeaderRewrite = "x"};
  EXPECT_EQ(ToJSON(bare).dump(),
            R"({"proxies":[{"type":"tcp","name":"n","transport":{},"plugin":{"hostHeaderRewrite":"x"},"hostHeaderRewrite":"h","securityCode":"c"}]})");
}

TEST(InstanceConfig, ServerChecks) {
  auto c = Pushed();
  c.set_server_addr("");
  EXPECT_EQ(toFRPCInstanceConfig(c).error().What(), "frpc server addr is empty");
  // Starts again from a valid tunnel, because the empty address would be reported before the port
  // is looked at.
  c = Pushed();
  // The check refuses everything up to and including 0; -1 stands for the negative side.
  c.set_server_port(-1);
  EXPECT_EQ(toFRPCInstanceConfig(c).error().What(), "frpc server port is invalid");
}

// Builds the configuration directly, without conversion, so that combinations the conversion does
// not produce can be described too. The lines must come out in proxy order.
TEST(InstanceConfig, DescriptionLines) {
  InstanceConfig c{.serverAddr = "s", .serverPort = 7000};
  // Designated initializers must follow the declaration order in ProxyConfig, so moving a member
  // there can stop these lists from compiling.
  c.proxies.push_back({.type = "http", .name = "h", .localIP = "1.2.3.4", .localPort = 80,
                       .transport = {.bandwidthLimit = "1MB"}, .subDomain = "sub"});
  // Has a subdomain as well as two custom domains; the first custom domain must win.
  c.proxies.push_back({.type = "http", .name = "h2", .localIP = "1.2.3.4", .localPort = 80,
                       .customDomains = {"a.example", "b.example"}, .subDomain = "sub"});
  // An https proxy without a plugin, which the conversion never yields: the line ends after the
  // empty bandwidth.
  c.proxies.push_back({.type = "https", .name = "s1"});
  c.proxies.push_back({.type = "https", .name = "s2",
                       .plugin = ProxyPlugin{.type = "https2http", .localAddr = "[::1]:8443", .crtPath = "/a.crt",
                                             .keyPath = "/a.key"},
                       .customDomains = {"x.example"}});
  c.proxies.push_back({.type = "tcp", .name = "t", .localIP = "127.0.0.1", .localPort = 22, .remotePort = 6022});
  // An unknown type still gets a line, so the number of lines equals the number of proxies.
  c.proxies.push_back({.type = "udp", .name = "u"});
  EXPECT_EQ(Describe(c), (std::vector<std::string>{
                             "server: s:7000, proxy[h]: http domain=sub => local 1.2.3.4:80 bandwidth=1MB",
                             "server: s:7000, proxy[h2]: http domain=a.example => local 1.2.3.4:80 bandwidth=",
                             "server: s:7000, proxy[s1]: https domain= bandwidth=",
                             "server: s:7000, proxy[s2]: https domain=x.example bandwidth= plugin=https2http "
                             "local=[::1]:8443 cert=/a.crt key=/a.key",
                             "server: s:7000, proxy[t]: tcp 127.0.0.1:22 => remote 6022 bandwidth=",
                             "server: s:7000, proxy[u]: unsupported type udp",
                         }));
}

}  // namespace
}  // namespace saascli
