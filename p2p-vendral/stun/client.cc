/*
 * Learns this host's public UDP addresses by sending STUN binding requests over a shared socket
 * and counting how many answers name the same address. Answers come in on the socket's handler,
 * which decodes them and passes them through responseChan_ to the running query. The query matches
 * them to its requests by transaction ID, tallies votes and replaces the stored snapshot, emitting
 * an event if it changed. Queries share that one channel and drop answers they did not ask for, so
 * run them one at a time.
 */
#include "p2p-vendral/stun/client.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/mutex.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"

namespace vendral::stun {
namespace {

// Anyone can send datagrams carrying the cookie: warn about undecodable ones at most this often.
constexpr auto kDecodeWarningInterval = std::chrono::seconds(10);

}  // namespace

Client::Client(std::vector<std::string> servers, std::shared_ptr<types::SharedDatagramSocket> mux)
    : servers_(std::move(servers)), muxConn_(std::move(mux)), log_(logger::NewLogger("stun")) {}

std::shared_ptr<Client> Client::NewClient(std::vector<std::string> servers,
                                          std::shared_ptr<types::SharedDatagramSocket> mux) {
  std::shared_ptr<Client> c(new Client(std::move(servers), mux));
  // Without a socket the client can still be built, but its queries fail. The handler holds a weak
  // pointer because the client owns a reference to the socket; a strong one could keep both alive
  // forever.
  if (mux) {
    std::weak_ptr<Client> weak = c;
    mux->SetSTUNHandler([weak](std::span<const uint8_t> d, const base::SockAddr& from) {
      if (auto self = weak.lock()) self->HandleDatagram(d, from);
    });
  }
  return c;
}

void Client::SetEventBus(std::shared_ptr<types::EventBus> bus) {
  base::MutexLock lk(mu_);
  eventBus_ = std::move(bus);
  // Cleared first, so a null bus or a failed Emitter call leaves no emitter from the previous bus.
  emitSTUNAddrChanged_.reset();
  if (!eventBus_) return;
  auto em = eventBus_->Emitter(types::EventTypeOf<event::EvtSTUNAddressChanged>());
  if (em) emitSTUNAddrChanged_ = *em;
}

void Client::HandleDatagram(std::span<const uint8_t> d, const base::SockAddr& from) {
  auto m = Decode(d);
  if (!m) {
    const int64_t now = base::SteadyClock::now().time_since_epoch().count();
    // Zero means no warning yet. When several threads read the same value, the exchange lets one
    // of them log. After a warning at 100 s, the next can come at 110 s.
    int64_t last = last_decode_warning_.load();
    const int64_t gap = std::chrono::duration_cast<base::Duration>(kDecodeWarningInterval).count();
    if ((last == 0 || now - last >= gap) && last_decode_warning_.compare_exchange_strong(last, now))
      log_.Warnf("Failed to decode STUN message from {}: {}", from.String(), m.error());
    return;
  }
  if (m->method != kMethodBinding || m->cls != kClassSuccess) return;
  auto addr = XorMappedAddress(*m);
  if (!addr) {
    log_.Warnf("Failed to get XOR-MAPPED-ADDRESS from {}: {}", from.String(), addr.error());
    return;
  }
  (void)responseChan_.TrySend(STUNResponse{*addr, m->txid});
}

// Sends one request, to the first resolved address only. The returned ID is what ties an answer to
// this query.
base::Result<TransactionID> Client::SendBindingRequest(const std::string& server) {
  auto addrs = base::Resolve("udp", server);
  if (!addrs || addrs->empty()) {
    base::Error cause = addrs ? base::Error("no addresses") : addrs.error();
    return base::Fail(base::Error::Wrap(cause, "failed to resolve STUN server"));
  }
  TransactionID id{};
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
    return base::Fail(base::Error::Wrap(base::FromErrno(errno), "failed to generate transaction id"));
  auto req = BindingRequest(id);
  auto n = muxConn_->WriteTo(req, addrs->front());
  if (!n) return base::Fail(n.error());
  return id;
}

// Succeeds even when no server answers; it fails only without servers or a socket, or on
// cancellation, which discards the votes so far.
base::Status Client::QueryPublicAddrs(const base::Context& ctx) {
  if (servers_.empty()) return base::Fail("no STUN servers configured");
  if (!muxConn_) return base::Fail("mux connection not set");

  std::set<TransactionID> pending;
  for (const std::string& s : servers_) {
    auto id = SendBindingRequest(s);
    if (!id) {
      log_.Warnf("Failed to send STUN request to {}: {}", s, id.error());
      continue;
    }
    // An answer may arrive before its ID is recorded here; that is harmless, since the channel is
    // not read until every request is sent.
    pending.insert(*id);
  }

  const auto deadline = base::SteadyClock::now() + query_timeout_;
  std::vector<std::pair<std::string, int>> votes;  // address text, count; in order of first vote
  for (;;) {
    std::optional<STUNResponse> r;
    // Recomputed each round, so stray answers cannot stretch the total wait past query_timeout_.
    const auto left = deadline - base::SteadyClock::now();
    const auto got = left <= base::Duration::zero() ? base::ChanStatus::kTimeout : responseChan_.RecvCtxFor(ctx, r, left);
    if (got == base::ChanStatus::kCanceled) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    if (got != base::ChanStatus::kOk) {
      log_.Debugf("STUN query timeout. Processing {} collected responses", votes.size());
      break;
    }
    auto it = pending.find(r->transactionID);
    if (it == pending.end()) continue;  // a late answer to an earlier query, or a duplicate
    pending.erase(it);
    if (!r->addr) continue;
    const std::string text = r->addr->String();
    auto v = std::find_if(votes.begin(), votes.end(), [&](const auto& p) { return p.first == text; });
    if (v == votes.end()) {
      votes.emplace_back(text, 0);
      v = votes.end() - 1;
    }
    // Stops at the first address with enough votes. Were kMinConfidence 2, answers X, Y, X would
    // end the loop with X at 2 and Y at 1, and a later answer would be skipped by the next query.
    if (++v->second >= kMinConfidence) break;
  }
  ProcessVotes(votes);
  return base::Ok();
}

void Client::ProcessVotes(const std::vector<std::pair<std::string, int>>& votes) {
  if (votes.empty()) {
    log_.Debug("STUN query returned no responses; retaining previous public address snapshot");
    return;
  }
  const base::WallTime now = base::WallClock::now();
  std::map<std::string, PublicAddrInfo> fresh;
  std::vector<std::string> addresses;
  std::shared_ptr<types::Emitter> emitter;
  bool changed = false;
  {
    base::MutexLock lk(mu_);
    for (const auto& [text, count] : votes) {
      if (count <= 0) continue;
      auto a = base::SockAddr::Parse(text);
      if (!a) continue;
      fresh[text] = PublicAddrInfo{*a, count, now};
      log_.Debugf("STUN: discovered public address {} (confidence: {}/{})", text, count, servers_.size());
    }
    if (fresh.empty()) return;
    size_t current = 0;
    publicAddrs_.Range([&](const std::string& k, const PublicAddrInfo& info) {
      current++;
      auto it = fresh.find(k);
      if (it == fresh.end() || it->second.Confidence != info.Confidence) changed = true;
      return true;
    });
    // The scan above misses pure additions: with X stored and X and Y fresh at equal confidence
    // for X, only the sizes, 1 against 2, differ.
    if (current != fresh.size()) changed = true;
    // An unchanged result is not stored, so the recorded time is that of the last change.
    if (changed) {
      std::vector<std::string> old;
      publicAddrs_.Range([&](const std::string& k, const PublicAddrInfo&) {
        old.push_back(k);
        return true;
      });
      for (const auto& k : old) publicAddrs_.Delete(k);
      for (const auto& [k, info] : fresh) {
        publicAddrs_.Store(k, info);
        addresses.push_back(k);
      }
    }
    // Copied under the lock and used after its release, so an event receiver may call SetEventBus
    // without deadlocking.
    emitter = emitSTUNAddrChanged_;
  }
  if (changed && emitter) (void)emitter->Emit(types::Event(event::EvtSTUNAddressChanged{addresses, now}));
}

std::vector<base::SockAddr> Client::GetPublicAddrs() {
  std::vector<base::SockAddr> out;
  publicAddrs_.Range([&](const std::string&, const PublicAddrInfo& info) {
    if (info.Confidence >= kMinConfidence) out.push_back(info.Addr);
    return true;
  });
  return out;
}

// Also returns addresses still short of kMinConfidence, which GetPublicAddrs leaves out.
std::vector<base::SockAddr> Client::GetCandidateAddrs() {
  std::vector<base::SockAddr> out;
  publicAddrs_.Range([&](const std::string&, const PublicAddrInfo& info) {
    if (info.Confidence > 0) out.push_back(info.Addr);
    return true;
  });
  return out;
}

// Expects the text form SockAddr::String() produces, which is the map key; an unknown address
// gives 0.
int Client::ConfidenceOf(const std::string& addr) {
  auto v = publicAddrs_.Load(addr);
  return v ? v->Confidence : 0;
}

// Blocks the calling thread until the context ends. The interval starts after a query finishes,
// and a failed query does not stop the loop.
void Client::StartPeriodicQuery(const base::Context& ctx, base::Duration interval) {
  if (auto st = QueryPublicAddrs(ctx); !st && !ctx.Done()) log_.Warnf("Initial STUN query failed: {}", st.error());
  while (!ctx.WaitFor(interval)) {
    if (auto st = QueryPublicAddrs(ctx); !st && !ctx.Done()) log_.Warnf("Periodic STUN query failed: {}", st.error());
  }
}

}  // namespace vendral::stun
