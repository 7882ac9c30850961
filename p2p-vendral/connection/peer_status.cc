// Which data path a peer uses right now ("P2P", "Relay" or "Disconnected"), from the best data
// stream and, without one, from the peer's sessions. The path tables keep the record of the last
// path seen and log the switches between relay and direct (paths/relay_only.cc).
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/link/stream_describe.h"

namespace vendral::connection {

namespace {
constexpr auto kPeerStatusLogInterval = std::chrono::seconds(5);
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
  paths_->logPeerStatusPathSwitch(peerID, st.Status, best, primary, now);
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

}  // namespace vendral::connection
