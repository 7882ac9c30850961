/*
 * Searches the LAN for gateways in two ways that share the request text and the line splitter but
 * not the answer parser. MulticastSearch sends from one socket per local address, and one reader
 * per socket collects into a common list under a mutex. UnicastSearch asks one gateway for each of
 * two targets in turn and uses the case-exact ParseDiscoResponse. Both take From from the sender
 * address of the datagram, never from its text.
 */
#include "p2p-vendral/nat/upnp/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/text.h"
#include "shared/netif/netif.h"

namespace vendral::upnp {

std::string BuildSearchRequest(std::string_view st) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {}\r\n\r\n", kSSDPAddr, st);
}

namespace {

// The views point into text and must not outlive it. There is always at least one piece, and text
// that ends in CRLF gives an empty last one.
std::vector<std::string_view> SplitCRLF(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    auto e = text.find("\r\n", pos);
    out.push_back(text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) break;
    pos = e + 2;
  }
  return out;
}

}  // namespace

base::Result<DiscoResponse> ParseDiscoResponse(std::string_view text) {
  DiscoResponse r;
  struct Rule {
    std::string_view prefix;
    std::string DiscoResponse::*field;
  };
  static const Rule rules[] = {
      {"LOCATION:", &DiscoResponse::Location}, {"Location:", &DiscoResponse::Location}, {"USN:", &DiscoResponse::USN},
      {"ST:", &DiscoResponse::ST},             {"st:", &DiscoResponse::ST},             {"SERVER:", &DiscoResponse::Server},
      {"Server:", &DiscoResponse::Server},
  };
  // The status line runs through the same rules and matches none, so its code plays no part here.
  // A repeated header overwrites the earlier value.
  for (std::string_view line : SplitCRLF(text)) {
    for (const auto& rule : rules) {
      if (line.starts_with(rule.prefix)) {
        r.*rule.field = std::string(base::TrimSpace(line.substr(rule.prefix.size())));
        break;
      }
    }
  }
  if (r.Location.empty() || r.USN.empty()) return base::Fail("invalid SSDP response");
  return r;
}

namespace {

// A status-200 answer for `st` with its headers read without regard to case.
std::optional<DiscoResponse> ParseMulticastAnswer(std::string_view text, std::string_view st) {
  auto lines = SplitCRLF(text);
  if (lines.empty()) return std::nullopt;
  std::string_view status = lines[0];
  // In "HTTP/1.1 200" the code starts at index 9 and ends at length 12. The length test must come
  // first, as substr throws when its start is past the end.
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status.substr(9, 3) != "200") return std::nullopt;
  DiscoResponse r;
  for (size_t i = 1; i < lines.size(); i++) {
    // Only the first colon splits, so the colons inside a URL stay in the value.
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::ToLower(base::TrimSpace(lines[i].substr(0, colon)));
    std::string value(base::TrimSpace(lines[i].substr(colon + 1)));
    if (name == "location") r.Location = value;
    else if (name == "usn") r.USN = value;
    else if (name == "st") r.ST = value;
  }
  if (r.ST != st || r.Location.empty() || r.USN.empty()) return std::nullopt;
  return r;
}

}  // namespace

base::Result<std::vector<DiscoResponse>> MulticastSearch(const base::Context& ctx, std::string_view st,
                                                         base::Duration window) {
  auto locals = netif::Entries(
      {.upOnly = true, .skipLoopback = true, .multicastOnly = true, .family = netif::Family::IPv4});
  if (!locals) return base::Fail(base::Wrap(locals.error(), "list interface addresses"));

  auto group = base::SockAddr::Parse(kSSDPAddr);
  std::vector<std::shared_ptr<base::UDPConn>> socks;
  for (const auto& local : *locals) {
    // Port 0 takes a free port; binding to each local address gives its search its own source
    // address, to which the answers come back.
    auto s = base::ListenUDP(base::JoinHostPort(local.ip.String(), uint16_t{0}));
    if (!s) return base::Fail(s.error());
    in_addr ifaddr{};
    std::memcpy(&ifaddr, local.ip.Bytes().data(), sizeof ifaddr);
    // Without this the kernel picks the outgoing interface from its routes, and several sockets
    // could send on the same one.
    setsockopt((*s)->Poll().Fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    int ttl = 2;
    setsockopt((*s)->Poll().Fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    socks.push_back(*s);
  }
  std::string req = BuildSearchRequest(st);
  std::span<const uint8_t> reqb(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  for (int round = 0; round < 3; round++) {
    if (round > 0) ctx.WaitFor(std::chrono::milliseconds(5));
    for (auto& s : socks)
      if (auto w = s->WriteTo(reqb, *group); !w) return base::Fail(w.error());
  }

  auto end = base::SteadyClock::now() + window;
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  // Moving the read deadline to now wakes the blocked readers, which see a time-out and end as
  // they do when the window closes. The copied socks keeps the sockets alive for the callback.
  auto reg = ctx.OnCancel([socks] {
    for (auto& s : socks) (void)s->SetReadDeadline(base::SteadyClock::now());
  });
  base::Mutex mu;
  std::vector<DiscoResponse> found;
  std::set<std::pair<std::string, std::string>> seen;
  std::optional<base::Error> failure;
  {
    base::TaskGroup readers;
    for (auto& s : socks) {
      (void)s->SetReadDeadline(end);
      // The readers use mu, found, seen and failure by reference and must be finished before those
      // are read below.
      readers.Go([&, s] {
        uint8_t buf[2048];
        for (;;) {
          base::SockAddr from;
          auto n = s->ReadFrom(buf, &from);
          if (!n) {
            // A time-out is the normal end. Of other errors the first is kept, and it fails the
            // whole search even if answers were found.
            if (!n.error().Is(base::ErrTimeout)) {
              base::MutexLock lk(mu);
              if (!failure) failure = n.error();
            }
            return;
          }
          auto r = ParseMulticastAnswer({reinterpret_cast<char*>(buf), *n}, st);
          if (!r) continue;
          r->From = from.IP();
          base::MutexLock lk(mu);
          if (seen.emplace(r->Location, r->USN).second) found.push_back(std::move(*r));
        }
      });
    }
  }
  for (auto& s : socks) (void)s->Close();
  if (failure) return base::Fail(*failure);
  return found;
}

std::vector<DiscoResponse> UnicastSearch(const base::IP& gateway, const LogFunc& logf) {
  std::vector<DiscoResponse> out;
  if (!gateway.Valid()) return out;
  for (const char* st : {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                         "urn:schemas-upnp-org:device:InternetGatewayDevice:2"}) {
    if (!gateway.Is4()) {
      if (logf) logf(fmt::format("Unicast dial failed: dial udp4 {}: address {}: no suitable address found",
                                 base::JoinHostPort(gateway.String(), "1900"), gateway.String()));
      continue;
    }
    auto to = base::SockAddr::FromIP(gateway.String(), 1900);
    auto s = base::ListenUDP("0.0.0.0:0");
    if (!s || !to) {
      if (logf) logf(fmt::format("Unicast dial failed: {}", s ? to.error() : s.error()));
      continue;
    }
    // One fixed deadline covers the send and all reads, so datagrams from other senders cannot
    // stretch the wait past a second.
    auto deadline = base::SteadyClock::now() + std::chrono::seconds(1);
    (void)(*s)->SetReadDeadline(deadline);
    (void)(*s)->SetWriteDeadline(deadline);
    std::string req = BuildSearchRequest(st);
    if (!(*s)->WriteTo({reinterpret_cast<const uint8_t*>(req.data()), req.size()}, *to)) {
      (void)(*s)->Close();
      continue;
    }
    uint8_t buf[2048];
    base::SockAddr from;
    // Only the gateway's own answer counts (a connected socket would filter the same way).
    base::Result<size_t> n = 0;
    do n = (*s)->ReadFrom(buf, &from);
    while (n && !(from == *to));
    (void)(*s)->Close();
    // A silent gateway, an empty datagram or a bad answer just moves on to the next target, so the
    // result holds from none to two answers.
    if (!n || *n == 0) continue;
    auto r = ParseDiscoResponse({reinterpret_cast<char*>(buf), *n});
    if (!r) continue;
    r->From = from.IP();
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vendral::upnp
