// The loss watch: a direct primary's loss is read every second, not only when its pong comes.
#include "p2p-vendral/connection/paths/paths.h"

namespace vendral::connection {

namespace {

// Reading a session's counters is one getsockopt (tcp, ws) or a look at kcp's own; the pings
// go out only where a standby would take the path, none on a settled one.
constexpr auto kLossWatchPeriod = std::chrono::seconds(1);
// While a primary's first window is under way: its end waits for a reading LossMeter::kSettle
// old, which a pass once a second gives only at the next pass, a second after the loss showed.
// Right after connecting that second is spent on tcp at a fraction of kcp's rate on a lossy
// link. Only a primary that sends and has no estimate yet asks for it, so an idle node wakes
// once a second as before.
constexpr auto kLossWatchMeasuring = std::chrono::duration_cast<std::chrono::milliseconds>(LossMeter::kSettle);
// A primary that sent no data for this long is passed over: its counters move only by
// keep-alives, whose loss says nothing a transfer would meet, and its standbys need no ping to
// be weighed against it. Read, every idle peer of a hub cost three counter reads a pass, and
// its keep-alives kept its first window open for ever, so the passes came every 250 ms. Two
// passes' worth: a transfer's last resends are still read.
constexpr auto kLossWatchIdle = 2 * kLossWatchPeriod;

}  // namespace

bool PathTables::watchPrimaryLoss() {
  bool measuring = false;
  const auto now = host_.clock().WallNow();
  for (const auto& [peerID, primary] : primaries()) {
    if (host_.context().Done()) return false;
    if (!primary || !primary->IsActive() || primary->Protocol() == "relay") continue;
    if (now - primary->LastDataSentAt() > kLossWatchIdle) continue;
    lossReads_.fetch_add(1, std::memory_order_relaxed);
    pingStandbys(peerID, primary, false);
    measuring = measuring || primary->MeasuringLoss();
  }
  return measuring;
}

void PathTables::startLossWatch() {
  host_.go([this] {
    bool measuring = false;
    while (host_.clock().Sleep(host_.context(), measuring ? kLossWatchMeasuring
                                                                    : std::chrono::milliseconds(kLossWatchPeriod)))
      measuring = watchPrimaryLoss();
  });
}

}  // namespace vendral::connection
