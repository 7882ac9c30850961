// The send path: packets routed to a peer leave as data frames on the peer's chosen data
// stream, read from the path tables and the stream tables. It never waits on one peer's link: a
// busy link queues on the peer's own stream, a missing stream is opened on the pool with the
// packets waiting for it (StreamManager::DataStreamOrOpen). It owns the table that keeps its
// fallback lines (and hole punching's) to one per interval and situation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/paths/paths.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::connection {

class Sender {
 public:
  Sender(PathTables& paths, StreamManagerPtr streams, base::Clock& clock, logger::Logger log);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  base::Status SendZeroCopy(const std::string& peerID, std::span<const uint8_t> buf, size_t offset, size_t length);
  base::Status SendBatch(const std::string& peerID, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offsets, std::span<const size_t> lengths);
  // Whether a repeated fallback event is due for its log line again.
  bool shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                              std::chrono::nanoseconds interval);
  // The peer was disconnected: its fallback lines start afresh.
  void forgetPeer(const std::string& peerID);
  // Every peer's fallback lines start afresh (the node stops).
  void forgetAll();
  // Where the peer's packets leave now: the data stream chosen for them, or without one the
  // session whose stream they wait for (both null: no path). The status query reads this, so
  // that it names the path that carries the packets and not a stream that only looks better.
  struct Carrier {
    StreamContextPtr stream;
    SessionPtr session;
  };
  Carrier carrierOf(const std::string& peerID);

 private:
  // The reason is one of a few fixed texts (no allocation on the packet path).
  struct DataPick {
    StreamContextPtr sc;
    std::string_view reason;
    SessionPtr openOn;  // without a stream: the session whose data stream is to be opened
  };
  DataPick getBestOrPrimaryDataStream(const std::string& peerID);

  PathTables& paths_;
  const StreamManagerPtr streamManager_;
  base::Clock& clock_;
  logger::Logger log_;
  std::shared_ptr<FallbackLogTable> fallbackLogs_ = std::make_shared<FallbackLogTable>();  // replaced to clear
};

}  // namespace vendral::connection
