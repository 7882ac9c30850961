#include "p2p-vendral/pkg/addr/addr.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vendral::addr {

base::Result<std::pair<std::string, std::string>> ParseAddress(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return base::Fail(fmt::format("invalid address format: {}", address));
  std::string proto = base::ToLower(address.substr(0, sep));
  std::string_view rest = address.substr(sep + 3);
  const bool websocket = proto == "ws" || proto == "wss";
  if (!websocket && proto != "tcp" && proto != "kcp")
    return base::Fail(fmt::format("unsupported protocol: {}", proto));
  if (websocket) {
    // The WebSocket transport uses its own configured path.
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  }

  auto hp = base::SplitHostPort(rest);
  if (!hp) {
    if (!websocket)
      return base::Fail(fmt::format("invalid address format: address {}: missing port in address", rest));
    // No port: the scheme's default. A bare IPv6 host gets its brackets; one that has them keeps them.
    // An empty host would silently dial this machine, so it is refused as with an explicit port.
    if (rest.empty()) return base::Fail(fmt::format("invalid address format: empty host in {}", rest));
    std::string host(rest);
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    return std::pair{std::move(proto), host + (proto == "ws" ? ":80" : ":443")};
  }
  if (hp->host.empty()) return base::Fail(fmt::format("invalid address format: empty host in {}", rest));
  if (hp->port.empty()) return base::Fail(fmt::format("invalid address format: empty port in {}", rest));
  return std::pair{std::move(proto), base::JoinHostPort(hp->host, hp->port)};
}

bool Dialable(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp || hp->host.empty() || hp->port.empty()) return false;
  const std::string& p = hp->port;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;  // a service name
  unsigned port = 0;
  const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  return r.ec == std::errc() && port >= 1 && port <= 65535;
}

}  // namespace vendral::addr
