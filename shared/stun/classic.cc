#include "shared/stun/classic.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "shared/netif/netif.h"
#include "shared/stun/message.h"

namespace vendral::stun {
namespace {

struct Answer {
  bool refused = false;  // an error response: the server does not do what was asked
  base::SockAddr from;
  std::optional<base::SockAddr> mapped;
  std::optional<base::SockAddr> changed;
};

// True when `a` is one of this host's own addresses with the socket's port: nothing between
// this host and the server rewrote the packets.
bool IsOwnAddress(const base::SockAddr& a, uint16_t local_port) {
  if (a.Port() != local_port) return false;
  auto ip = base::IP::Parse(a.IP());
  if (!ip) return false;
  auto own = netif::Entries({.family = netif::Family::IP,
                             .keep = [&](const netif::Entry& e) { return e.ip.Unmap() == ip->Unmap(); }});
  return own && !own->empty();
}

bool SameEndpoint(const base::SockAddr& a, const base::SockAddr& b) { return a.IP() == b.IP() && a.Port() == b.Port(); }

class Tester {
 public:
  Tester(const base::Context& ctx, base::UDPConn& conn, const ClassicTiming& timing)
      : ctx_(ctx), conn_(conn), timing_(timing) {
    // A cancelled discovery wakes the read at once; the flag is checked after each deadline
    // is set, so a cancel between the two is never lost.
    reg_ = ctx_.OnCancel([&conn] { (void)conn.SetReadDeadline(base::SteadyClock::now()); });
  }

  // One test: the request to `to` until an answer with its ID comes (nullopt when the window
  // ends first).
  base::Result<std::optional<Answer>> Run(const base::SockAddr& to, uint32_t flags) {
    TransactionID id{};
    if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
      return base::Fail("stun: no random transaction ID");
    // A request without flags goes out bare: some servers refuse an attribute they do not know.
    std::vector<uint8_t> req;
    if (flags) {
      req = ChangeRequest(id, flags);
    } else {
      const auto bare = BindingRequest(id);
      req.assign(bare.begin(), bare.end());
    }
    const auto start = base::SteadyClock::now();
    const auto end = start + timing_.window;
    auto next_send = start;
    base::Duration interval = timing_.first_resend;
    std::array<uint8_t, 1500> buf{};
    for (;;) {
      const auto now = base::SteadyClock::now();
      if (now >= end) return std::optional<Answer>();
      if (now >= next_send) {
        if (auto w = conn_.WriteTo(req, to); !w) return base::Fail(w.error());
        next_send = now + interval;
        interval = std::min(interval * 2, timing_.max_resend);
      }
      // Without the deadline the read would wait past the next resend and the window's end.
      if (auto s = conn_.SetReadDeadline(std::min(next_send, end)); !s) return base::Fail(s.error());
      if (auto s = ctx_.Check(); !s) return base::Fail(s.error());
      base::SockAddr from;
      auto n = conn_.ReadFrom(buf, &from);
      if (!n) {
        if (n.error().Is(base::ErrTimeout)) continue;
        return base::Fail(n.error());
      }
      auto m = Decode(std::span<const uint8_t>(buf.data(), *n));
      if (!m || m->txid != id || m->method != kMethodBinding || m->cls == kClassRequest) continue;
      Answer a;
      a.from = from;
      if (m->cls != kClassSuccess) {
        a.refused = true;
        return std::optional<Answer>(a);
      }
      if (auto x = XorMappedAddress(*m)) {
        a.mapped = *x;
      } else if (auto p = PlainAddress(*m, kAttrMappedAddress)) {
        a.mapped = *p;
      }
      if (auto c = PlainAddress(*m, kAttrChangedAddress)) {
        a.changed = *c;
      } else if (auto o = PlainAddress(*m, kAttrOtherAddress)) {
        a.changed = *o;
      }
      return std::optional<Answer>(a);
    }
  }

 private:
  const base::Context& ctx_;
  base::UDPConn& conn_;
  const ClassicTiming& timing_;
  base::CancelRegistration reg_;
};

}  // namespace

base::Result<Discovery> DiscoverNAT(const base::Context& ctx, base::UDPConn& conn, const base::SockAddr& server,
                                    const ClassicTiming& timing) {
  Tester t(ctx, conn, timing);
  Discovery d;
  auto verdict = [&d](NATType type) -> base::Result<Discovery> {
    d.type = type;
    return d;
  };

  // Test I: does anything come back, and under which address do we appear?
  auto first = t.Run(server, 0);
  if (!first) return base::Fail(first.error());
  if (!*first) return verdict(NATType::kBlocked);
  if ((*first)->refused || !(*first)->mapped) return verdict(NATType::kUnknown);
  d.mapped = (*first)->mapped;
  const std::optional<base::SockAddr> changed = (*first)->changed;

  // Test II: an answer from the other address and port reaches us only when nothing filters.
  // One from the address we asked means the server ignored the change: no verdict rests on it.
  auto second = t.Run(server, kChangeIP | kChangePort);
  if (!second) return base::Fail(second.error());
  if (*second && ((*second)->refused || SameEndpoint((*second)->from, server))) return verdict(NATType::kUnknown);
  const bool open = second->has_value();

  if (IsOwnAddress(*d.mapped, conn.LocalPort())) return verdict(open ? NATType::kNone : NATType::kSymmetricUDPFirewall);
  if (open) return verdict(NATType::kFull);

  // Test I again, to the server's other address but the port asked first (as RFC 5780 does):
  // does the mapping follow the destination? The other address's other port just sent us
  // test II's answer, which a NAT dropped; Linux keeps that attempt in its connection table
  // and would have to map us to another port towards it, a change that says nothing about
  // how the NAT maps.
  if (!changed) return verdict(NATType::kUnknown);
  auto other = base::SockAddr::FromIP(changed->IP(), server.Port());
  if (!other) return verdict(NATType::kUnknown);
  auto again = t.Run(*other, 0);
  if (!again) return base::Fail(again.error());
  if (!*again || (*again)->refused || !(*again)->mapped) return verdict(NATType::kUnknown);
  if (!SameEndpoint(*(*again)->mapped, *d.mapped)) return verdict(NATType::kSymmetric);

  // Test III: an answer from the other port only.
  auto third = t.Run(server, kChangePort);
  if (!third) return base::Fail(third.error());
  if (*third && ((*third)->refused || SameEndpoint((*third)->from, server))) return verdict(NATType::kUnknown);
  return verdict(third->has_value() ? NATType::kRestricted : NATType::kPortRestricted);
}

}  // namespace vendral::stun
