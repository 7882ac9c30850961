/*
 * Picks relay servers by measured round-trip time. SelectRelays has MeasureLatencies probe the
 * listed servers as parallel tasks, then sorts the results and returns the front of the list; it
 * skips probing when the caller wants the whole list. Each probe takes the host out of the
 * server's URL and hands it to probe_ under a timeout, and ICMPEchoRTT has the shape of such a
 * probe. A failure travels as a latency and an error together, and SelectRelays evens out those
 * latencies before it sorts.
 */
#include "p2p-vendral/relay/selector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/icmp.h"
#include "base/sync.h"
#include "base/text.h"

namespace vendral::relay {

namespace {

constexpr int kEchoCount = 3;
constexpr base::Duration kEchoWait = std::chrono::seconds(1);

// inet_pton takes only the bare form: "::1" matches and "[::1]" does not, so relayURLHost strips
// the brackets beforehand.
bool isIPLiteral(const std::string& h) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

bool validRelayHost(std::string_view host) {
  if (host.empty()) return false;
  if (isIPLiteral(std::string(host))) return true;
  std::string_view h = host;
  if (h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  // The bound includes h.size() so that an empty last label is seen. "a.." loses one dot above and
  // becomes "a."; its second label starts at 2, equal to the size, and is refused as empty.
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) dot = h.size();
    std::string_view label = h.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    start = dot + 1;
  }
  return true;
}

base::Result<std::string> relayURLHost(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Wrap(base::Errorf("parse {}: {}", base::Quote(addr), why), "invalid relay URL"));
  };
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and fall
  // under 0x20.
  for (unsigned char c : addr)
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  const size_t sep = addr.find("://");
  if (sep == std::string_view::npos) {
    // No authority: a bare word is a path with no host, "host:port" is a path that may not be.
    const size_t colon = addr.find(':');
    const size_t slash = addr.find('/');
    if (colon == 0) return bad("missing protocol scheme");
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      bool scheme = true;
      for (size_t i = 0; i < colon; ++i) scheme = scheme && isSchemeChar(addr[i], i == 0);
      if (!scheme) return bad("first path segment in URL cannot contain colon");
    }
    return std::string();
  }
  if (sep == 0) return bad("missing protocol scheme");
  for (size_t i = 0; i < sep; ++i)
    if (!isSchemeChar(addr[i], i == 0)) return bad("first path segment in URL cannot contain colon");
  std::string_view auth = addr.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad(fmt::format("invalid port {} after host", base::Quote(rest)));
    return std::string(auth.substr(1, close - 1));
  }
  const size_t colon = auth.rfind(':');
  std::string_view host = auth.substr(0, colon);
  if (colon != std::string_view::npos) {
    for (char c : auth.substr(colon + 1))
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return bad(fmt::format("invalid port {} after host", base::Quote(auth.substr(colon))));
  }
  return std::string(host);
}

base::Result<base::Duration> ICMPEchoRTT(const base::Context& ctx, const std::string& host) {
  // The host came from configuration: it must be a plain address or name before anything
  // looks it up.
  if (!validRelayHost(host)) return base::Fail(base::Errorf("invalid host {}", base::Quote(host)));
  auto to = base::ResolveEchoTarget(host);
  if (!to) return base::Fail(to.error());
  // The lookup is not given ctx, so the time may have run out during it.
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  auto rtts = base::Echo(ctx, *to, kEchoCount, kEchoWait);
  if (!rtts) return base::Fail(rtts.error());
  if (rtts->empty()) return base::Fail(base::Errorf("no reply from {}", host));
  base::Duration sum{0};
  for (auto d : *rtts) sum += d;
  // The mean is over the times returned, not over kEchoCount: 10 ms and 20 ms give 15 ms. The
  // empty check above also keeps this from dividing by zero.
  return sum / static_cast<int>(rtts->size());
}

std::pair<base::Duration, base::Status> Selector::MeasureLatency(const config::RelayServerConfig& server) const {
  auto host = relayURLHost(server.Addr);
  if (!host) return {base::Duration{0}, base::Fail(host.error())};
  if (host->empty()) return {base::Duration{0}, base::Fail(base::Errorf("empty host in relay URL: {}", server.Addr))};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), pingTimeout_);
  auto rtt = probe_ ? probe_(ctx, *host) : base::Result<base::Duration>(base::Fail("no probe"));
  // A probe that returned a value after the time-out still counts as ended by it.
  if (rtt && ctx.Done()) rtt = base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));
  // Cancelling must follow the ctx.Done() check, or a good result would be taken for a timed-out
  // one.
  cancel();
  if (!rtt) return {kFailedLatency, base::Fail(base::Wrap(rtt.error(), "ping failed"))};
  return {*rtt, base::Ok()};
}

std::vector<LatencyResult> Selector::MeasureLatencies(const std::vector<config::RelayServerConfig>& servers) const {
  // Sized up front so that each task writes only its own element, without a lock or a
  // reallocation; results keep the order of servers.
  std::vector<LatencyResult> out(servers.size());
  {
    base::TaskGroup tasks;
    for (size_t i = 0; i < servers.size(); ++i) {
      out[i].Server = servers[i];
      // Probes run on the shared pool; one it cannot take counts as failed, like one that timed out.
      const bool taken = tasks.Submit([this, &servers, &out, i] {
        auto [lat, st] = MeasureLatency(servers[i]);
        out[i].Latency = lat;
        if (!st) out[i].Error = st.error();
      });
      if (!taken) {
        out[i].Latency = kFailedLatency;
        out[i].Error = base::Wrap(base::Fail("no task for the probe").error(), "ping failed");
      }
    }
    // The tasks hold references to out and servers, so they must end before this returns.
    tasks.Wait();
  }
  return out;
}

base::Result<std::vector<config::RelayServerConfig>> Selector::SelectRelays(
    const std::vector<config::RelayServerConfig>& servers, int count) const {
  if (servers.empty()) return base::Fail("no relay servers provided");
  const size_t want = count <= 0 ? 1 : static_cast<size_t>(count);
  // Nothing is measured here: the servers come back in their given order, reachable or not.
  if (want >= servers.size()) return servers;
  auto results = MeasureLatencies(servers);
  // MeasureLatency reports 0 for a URL it cannot use, which would otherwise sort ahead of real
  // measurements.
  for (auto& r : results)
    if (r.Error) r.Latency = kFailedLatency;
  // Equal latencies fall back to the lower Priority, then to the given order. Failed servers stay
  // in the list, so if every probe fails, Priority alone decides and the caller still gets the
  // number asked for.
  std::stable_sort(results.begin(), results.end(), [](const LatencyResult& a, const LatencyResult& b) {
    if (a.Latency != b.Latency) return a.Latency < b.Latency;
    return a.Server.Priority < b.Server.Priority;
  });
  std::vector<config::RelayServerConfig> chosen;
  for (size_t i = 0; i < want; ++i) chosen.push_back(results[i].Server);
  return chosen;
}

}  // namespace vendral::relay
