/*
 * Finds the NAT type by asking STUN servers and words the outcome for display. DetectNatType hands
 * the server list to Probe with a callback that runs DetectOne on the socket it is given.
 * DetectOne checks the port, resolves the name, runs the discovery and turns its outcome into a
 * result or an error.
 */
#include <array>
#include <charconv>

#include "base/text.h"
#include "internal/app/nattype/nattype.h"

namespace pellora::nattype {

using vendral::stun::NATType;

nlohmann::ordered_json NatTestResult::ToJson() const {
  // In the page's order; the mapped address only when the discovery saw one.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!ip.empty()) {
    j["ipFamily"] = ip_family;
    j["ip"] = ip;
    j["port"] = port;
  }
  j["nat"] = nat;
  return j;
}

// The number indexes the table, so its order must match the values of NATType; -1 or 9 gives
// "Unknown".
std::string NatTypeName(int type) {
  static constexpr std::array<const char*, 9> kNames = {
      "Test failed",           "Unexpected response from the STUN server",
      "Not behind a NAT",      "UDP is blocked",
      "Full cone NAT",         "Symmetric NAT",
      "Restricted NAT",        "Port restricted NAT",
      "Symmetric UDP firewall"};
  if (type < 0 || static_cast<size_t>(type) >= kNames.size()) return "Unknown";
  return kNames[static_cast<size_t>(type)];
}

base::Result<NatTestResult> DetectOne(const base::Context& ctx, base::UDPConn& conn, const std::string& server,
                                      const vendral::stun::ClassicTiming& timing) {
  auto hp = base::SplitHostPort(server);
  if (!hp) return base::Fail(hp.error());
  uint16_t port = 0;
  const auto& p = hp->port;
  // The whole text must be a number that fits 16 bits: "34x" stops early and "70000" overflows,
  // and both fail.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size())
    return base::Fail("stun server " + server + ": port is not a decimal number");
  auto addrs = base::Resolve("udp", server);
  if (!addrs) return base::Fail(addrs.error());
  // Only the first resolved address is tried.
  auto d = vendral::stun::DiscoverNAT(ctx, conn, addrs->front(), timing);
  if (!d) return base::Fail(d.error());
  // These outcomes identify no NAT, so they become errors instead of results.
  if (d->type == NATType::kError || d->type == NATType::kUnknown || d->type == NATType::kBlocked)
    return base::Fail("stun server " + server + ": " + NatTypeName(static_cast<int>(d->type)));
  NatTestResult r;
  r.nat = NatTypeName(static_cast<int>(d->type));
  if (d->mapped) {
    r.ip_family = d->mapped->Family() == AF_INET6 ? 2 : 1;
    r.ip = d->mapped->IP();
    r.port = d->mapped->Port();
  }
  return r;
}

base::Result<NatTestResult> DetectNatType(const std::vector<std::string>& servers, const Options& options) {
  // Copied so that the callback holds no reference to options.
  const auto timing = options.timing;
  return Probe(servers, options.timeout,
               [timing](const base::Context& ctx, base::UDPConn& conn, size_t, const std::string& server) {
                 return DetectOne(ctx, conn, server, timing);
               });
}

}  // namespace pellora::nattype
