// The loss watch: a direct primary's loss is read every second, not only when its pong comes.
#include "p2p-vendral/connection/paths/paths.h"

namespace vendral::connection {

namespace {

// Reading a session's counters is one getsockopt (tcp, ws) or a look at kcp's own; the pings
// go out only where a standby would take the path, none on a settled one.
constexpr auto kLossWatchPeriod = std::chrono::seconds(1);

}  // namespace

void PathTables::watchPrimaryLoss() {
  for (const auto& [peerID, primary] : primaries()) {
    if (host_.context().Done()) return;
    if (!primary || !primary->IsActive() || primary->Protocol() == "relay") continue;
    pingStandbys(peerID, primary, false);
  }
}

void PathTables::startLossWatch() {
  host_.go([this] {
    while (host_.clock().Sleep(host_.context(), kLossWatchPeriod)) watchPrimaryLoss();
  });
}

}  // namespace vendral::connection
