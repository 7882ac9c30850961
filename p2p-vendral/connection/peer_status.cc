// Which data path a peer uses right now ("P2P", "Relay" or "Disconnected"), from the best data
// stream and, without one, from the peer's sessions; plus the per-peer record of the last path
// seen, so that switches between relay and direct are logged with the time spent on the relay.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

namespace {
constexpr auto kPeerStatusLogInterval = std::chrono::seconds(5);

std::string peerStatusPathProtocol(const std::string& status, const StreamContextPtr& best, const SessionPtr& primary) {
  if (status == "Disconnected") return "";
  if (best) {
    if (auto s = best->GetSession()) return s->Protocol();
  }
  if (primary) return primary->Protocol();
  if (status == "Relay") return "relay";
  return "";
}
}  // namespace

base::Result<types::PeerConnectionStatus> Manager::GetPeerStatus(const std::string& peerID) {
  auto [best, addrs] = streamManager_ ? streamManager_->GetPeerConnectionInfo(peerID)
                                      : std::pair<StreamContextPtr, std::vector<std::string>>{};
  SessionPtr primary = primarySession(peerID);
  types::PeerConnectionStatus st;
  st.Status = "Disconnected";
  st.ActiveAddrs = addrs;
  auto applySession = [&](const SessionPtr& s) {
    if (s->Protocol() == "relay") {
      st.Status = "Relay";
      relayLinks_->fillRelayStatus(peerID, &st);
    } else {
      st.Status = "P2P";
    }
    st.BestAddr = s->RemoteAddr();
  };
  if (best) {
    if (auto s = best->GetSession()) applySession(s);
  }
  if (st.Status == "Disconnected") {
    auto [s, ok] = getOrCreateSession(peerID);
    if (ok && s && s->IsActive()) {
      applySession(s);
      if (!st.BestAddr.empty() &&
          std::find(st.ActiveAddrs.begin(), st.ActiveAddrs.end(), st.BestAddr) == st.ActiveAddrs.end()) {
        st.ActiveAddrs.push_back(st.BestAddr);
      }
    }
  }
  const auto now = clock_->WallNow();
  logPeerStatusPathSwitch(peerID, st.Status, best, primary, now);
  if (log_.Enabled(logger::Level::Debug)) {
    const std::string text = fmt::format("status={} best_addr={} protocol={} addrs=[{}]", st.Status, st.BestAddr,
                                         peerStatusPathProtocol(st.Status, best, primary),
                                         fmt::join(st.ActiveAddrs, " "));
    if (shouldLogFallbackEvent("peerstatus:" + peerID, text, now, kPeerStatusLogInterval)) {
      log_.Debugf("Peer data path status: peer={}, {}", logger::FormatPeerID(peerID), text);
    }
  }
  return st;
}

void Manager::logPeerStatusPathSwitch(const std::string& peerID, const std::string& status,
                                      const StreamContextPtr& best, const SessionPtr& primary, base::WallTime now) {
  const std::string path = peerStatusPathProtocol(status, best, primary);
  if (path.empty()) {
    peerStatusLastPath_.Delete(peerID);
    peerStatusPathSince_.Delete(peerID);
    return;
  }
  const auto prev = peerStatusLastPath_.Load(peerID);
  if (!prev || prev->empty()) {
    peerStatusLastPath_.Store(peerID, path);
    if (path == "relay") peerStatusPathSince_.Store(peerID, now);
    return;
  }
  if (*prev == path) return;
  peerStatusLastPath_.Store(peerID, path);
  const std::string fp = logger::FormatPeerID(peerID);
  if (path == "relay") {
    peerStatusPathSince_.Store(peerID, now);
    log_.Infof(
        "Peer data path status switched to relay: peer={}, from={}, to=relay, reason=status_layer_observed, "
        "best_stream={{{}}}, primary={{{}}}",
        fp, *prev, describeStreamContext(best.get()), describeSession(primary.get()));
  } else if (*prev == "relay") {
    const auto since = peerStatusPathSince_.LoadAndDelete(peerID).value_or(now);
    const auto onRelay = std::max<base::Duration>(now - since, base::Duration::zero());
    log_.Infof(
        "Peer data path status switched from relay to direct: peer={}, from=relay, to={}, relay_duration={}, "
        "reason=status_layer_observed, relay_standby_retained=true, best_stream={{{}}}, primary={{{}}}",
        fp, path, base::DurationText(onRelay), describeStreamContext(best.get()), describeSession(primary.get()));
  }
}

}  // namespace vendral::connection
