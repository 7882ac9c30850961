// Which data path a peer uses right now ("P2P", "Relay" or "Disconnected"), read from the
// stream the sender puts the peer's packets on (the primary's, or the best data stream while the
// primary is relayed or gone) and, without one, from the peer's sessions. The best data stream
// alone could name a path that looked faster but no longer answers while the packets go another
// way. The path tables keep the record of the last path seen and log the switches between relay
// and direct (paths/relay_only.cc).
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "p2p-vendral/connection/manager.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/connection/sending/sender.h"

namespace vendral::connection {

namespace {
constexpr auto kPeerStatusLogInterval = std::chrono::seconds(5);
}  // namespace

base::Result<types::PeerConnectionStatus> Manager::GetPeerStatus(const std::string& peerID) {
  std::vector<std::string> addrs;
  if (streamManager_) addrs = streamManager_->GetPeerConnectionInfo(peerID).second;
  const auto [best, carrier] = sender_->carrierOf(peerID);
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
  // A session named without a data stream of its own (none is open yet) is not among the
  // streams' addresses: its address is listed all the same.
  auto listSession = [&] {
    if (!st.BestAddr.empty() &&
        std::find(st.ActiveAddrs.begin(), st.ActiveAddrs.end(), st.BestAddr) == st.ActiveAddrs.end()) {
      st.ActiveAddrs.push_back(st.BestAddr);
    }
  };
  if (carrier) {
    applySession(carrier);
    if (!best) listSession();
  }
  if (st.Status == "Disconnected") {
    auto [s, ok] = getOrCreateSession(peerID);
    if (ok && s && s->IsActive()) {
      applySession(s);
      listSession();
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
