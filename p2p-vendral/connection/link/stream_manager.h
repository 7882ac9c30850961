// The stream layer of the connection manager: every peer's control and data streams across its
// sessions, one active data stream per session, dispatch of control messages, and the choice of
// each peer's best data stream from evidence (a recent RTT sample of the session or a recent
// receive on the stream).
//
// Tables are keyed by peer, then by (session id, stream id): stream ids restart in every
// session, so a relayed and a direct session of one peer would otherwise share slots.
//
// The best stream is published per peer in a lock-free map, so the send path reads it without
// taking `mu_`. No lock is held across a stream operation, a handler or an event emission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_context.h"
#include "p2p-vendral/connection/link/stream_describe.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

// How old an RTT sample or a receive may be to count as evidence of a data path.
inline constexpr std::chrono::seconds kStreamEvidenceMaxAge{30};
// Window of HasRecentDataReceive / HasRecentDataSend.
inline constexpr std::chrono::seconds kRecentDataWindow{10};
inline constexpr std::chrono::seconds kDirectCandidateLogInterval{5};
inline constexpr int kStreamCandidateSummaryMax = 8;

struct StreamKey {
  uint64_t sessionID = 0;
  uint32_t streamID = 0;
  auto operator<=>(const StreamKey&) const = default;
};
using StreamTable = std::map<StreamKey, StreamContextPtr>;

// Evidence of a data stream at one moment.
struct StreamEvidence {
  bool hasRTT = false;
  std::chrono::nanoseconds rtt{0};
  bool hasRecv = false;
  base::WallTime lastRecv{};
  bool any() const { return hasRTT || hasRecv; }
};

bool isRelayCarried(const Session* s);

class StreamManager : public std::enable_shared_from_this<StreamManager> {
 public:
  // `ctx`: parent of every stream's context. Absent handlers: control keeps nothing, data
  // refuses everything. `clock` decides evidence ages and time stamps (nullptr: real clock).
  static std::shared_ptr<StreamManager> NewStreamManager(const base::Context& ctx, bytepool::Pool* bufPool,
                                                         std::shared_ptr<buffer::WaitPool> packetPool,
                                                         ControlInboundHandler controlHandler,
                                                         DataInboundHandler dataHandler, base::Clock* clock = nullptr);
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Cancels every stream, closes and unregisters them, and joins the dispatch tasks.
  void Close();

  void SetEventBus(std::shared_ptr<types::EventBus> bus);
  void SetRelayHomedDirectCheck(std::function<bool(const SessionPtr&)> check);

  // Builds and registers the record of a stream whose kind byte has been exchanged; starts no
  // task. Not stored (false): a duplicate data stream; the kept one is returned. The duplicate
  // is drained (DrainDuplicate) by the caller when it passes `rejected`, else here.
  std::pair<StreamContextPtr, bool> CreateStreamContext(const std::string& peerID, const SessionPtr& session,
                                                        base::ConnPtr stream, StreamKind kind,
                                                        StreamContextPtr* rejected = nullptr);
  // A data stream given up for its twin may still carry what the far end wrote before it learnt
  // which one both ends keep. It is no longer chosen for sending, but what arrives on it is
  // delivered until the far end closes it or kDuplicateDrain passes; then it is closed. Never
  // waits and takes no thread on a multiplexed stream: the stream is read like any other
  // (StreamContext::Start; `serial` is the task its read notification runs already, if any) and
  // a timer of the readiness loop closes it. Only kMaxDrainingPerSession duplicates of one
  // session and kMaxDraining in all are drained at once; one beyond is closed at once.
  void DrainDuplicate(const StreamContextPtr& sc, SerialTaskPtr serial = nullptr);
  static constexpr auto kDuplicateDrain = std::chrono::seconds(5);
  // Both ends of a new session open a data stream at once, so a session has one duplicate to
  // drain; a member that opens more cannot make the drains grow with what it sends.
  static constexpr size_t kMaxDrainingPerSession = 2;
  static constexpr size_t kMaxDraining = 256;
  size_t Draining() const;
  // Starts reading a stored stream: its control messages go to the control handler and its end
  // unregisters it. On a multiplexed stream no thread is taken (StreamContext::Start); `serial`
  // is the task its read notification runs already, if any.
  void StartStream(const std::string& peerID, const StreamContextPtr& sc, SerialTaskPtr serial = nullptr);
  base::Result<StreamContextPtr> GetOrCreateStream(const std::string& peerID, const SessionPtr& session,
                                                   StreamKind kind);
  // For a caller that must never wait on a link (the send path, which serves every peer): the
  // session's active data stream; or, when it has none, null once `packets` were put aside for a
  // stream opened on the shared pool, to which they are written in order as soon as it is there
  // (one open per session at a time, its packets bounded by kDataQueueBytes: ErrDataQueueFull
  // beyond). A link that does not take the open's bytes holds only that open, never the caller.
  base::Result<StreamContextPtr> DataStreamOrOpen(const std::string& peerID, const SessionPtr& session,
                                                  std::span<const std::span<const uint8_t>> packets);
  StreamContextPtr getActiveStream(const std::string& peerID, StreamKind kind, const SessionPtr& session);

  // Unregisters `sc` (when it still holds its slot); the stream is not closed.
  void RemoveStream(const std::string& peerID, const StreamContextPtr& sc);
  void RemoveStreamsForSession(const std::string& peerID, const SessionPtr& session);
  void RemoveAllStreams(const std::string& peerID);
  // The stream's dispatch: hands control messages to the handler until the stream ends, then
  // unregisters it.
  void ProcessReadCh(const std::string& peerID, const StreamContextPtr& sc);

  void IterateControlStreams(const std::string& peerID, const std::function<bool(const StreamContextPtr&)>& fn);
  void IterateDataStreams(const std::string& peerID, const std::function<bool(const StreamContextPtr&)>& fn);
  bool HasRecentDataReceive(const std::string& peerID, const SessionPtr& session);
  bool HasRecentDataSend(const std::string& peerID, const SessionPtr& session);

  StreamContextPtr GetBestDataStream(const std::string& peerID);
  void UpdateBestDataStream(const std::string& peerID);
  std::pair<StreamContextPtr, std::vector<std::string>> GetPeerConnectionInfo(const std::string& peerID);

  StreamEvidence collectStreamEvidence(const StreamContext* sc, base::WallTime now) const;
  static std::string describeStreamEvidence(const StreamEvidence& ev);
  static bool sameStreamContext(const StreamContext* a, const StreamContext* b);

  const base::Context& Context() const { return ctx_; }
  bytepool::Pool& BufPool() const { return *bufPool_; }
  // What reading on the shared pool for this manager's streams goes through (StartStream).
  const CallGatePtr& Gate() const { return gate_; }

 private:
  StreamManager() = default;
  struct Decision {
    bool replace = false;
    std::string reason;
  };
  std::pair<StreamContextPtr, bool> storeStream(const std::string& peerID, const StreamContextPtr& sc,
                                                StreamContextPtr* rejected);
  StreamTable copyTable(const std::string& peerID, StreamKind kind);
  void emitStreamDisconnected(const std::string& peerID, uint32_t streamID, StreamKind kind);
  std::string directCandidateSkipReason(const StreamContext* s, const StreamEvidence& ev) const;
  std::string directCandidateNotSelectedReason(const StreamContext* best, const StreamEvidence& bestEv,
                                               const StreamContext* cand, const StreamEvidence& candEv,
                                               bool bias) const;
  static Decision shouldReplaceCurrentBest(const StreamContext* best, const StreamEvidence& bestEv,
                                           const StreamContext* cand, const StreamEvidence& candEv);
  static Decision shouldReplaceWithoutCurrentBias(const StreamContext* best, const StreamEvidence& bestEv,
                                                  const StreamContext* cand, const StreamEvidence& candEv);
  void logPathSwitch(const std::string& peerID, const StreamContextPtr& prev, const StreamContextPtr& next,
                     const std::string& reason, base::WallTime now);

  static std::string openKey(const std::string& peerID, const SessionPtr& session, StreamKind kind);
  // Opens, writes the kind byte, registers and starts; GetOrCreateStream runs one per key.
  base::Result<StreamContextPtr> openStream(const std::string& peerID, const SessionPtr& session, StreamKind kind);

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::SingleFlight<base::Result<StreamContextPtr>> openGroup_;  // key: peer, session, kind
  // Guarded by mu_: the inner tables and the event-bus fields.
  std::unordered_map<std::string, StreamTable> controlStreams_ GUARDED_BY(mu_);
  std::unordered_map<std::string, StreamTable> dataStreams_ GUARDED_BY(mu_);
  std::shared_ptr<types::EventBus> eventBus_ GUARDED_BY(mu_);
  std::shared_ptr<types::Emitter> emitStreamDisconnect_ GUARDED_BY(mu_);
  std::function<bool(const SessionPtr&)> relayHomedDirectCheck_ GUARDED_BY(mu_);
  mutable base::Mutex mu_;

  xmap::Map<StreamContextPtr> bestDataStreams_;
  xmap::Map<base::WallTime> relayPathSince_;
  FallbackLogTable directCandidateLogs_;

  logger::Logger log_;
  bytepool::Pool* bufPool_ = nullptr;
  std::shared_ptr<buffer::WaitPool> packetPool_;
  ControlInboundHandler controlHandler_;
  DataInboundHandler dataHandler_;
  base::Clock* clock_ = nullptr;
  base::TaskGroup tasks_;  // the dispatch of ProcessReadCh
  // Duplicates being drained, each with its closing timer (under mu_), and their share per session.
  struct Drain {
    StreamContextPtr sc;
    size_t loop = 0;
    uint64_t timer = 0;
    std::shared_ptr<void> slot;
  };
  std::unordered_map<const StreamContext*, Drain> draining_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // no drain and no open on the pool starts after Close
  // Under mu_: data streams being opened on the pool (DataStreamOrOpen) and what waits for them.
  struct Opening {
    std::vector<bytepool::Buffer> packets;
    size_t bytes = 0;
  };
  std::unordered_map<std::string, Opening> opening_ GUARDED_BY(mu_);
  void openAndSend(const std::string& peerID, const SessionPtr& session, const std::string& key);
  base::SourceSlots drainSlots_{kMaxDraining, kMaxDrainingPerSession};
  // Ends the drain of `sc` (its timer fired, or Close): the stream is closed on the shared pool.
  void endDrain(const StreamContext* sc, bool fromTimer);
  // The streams' reading on the shared pool, which uses this manager's pools and handlers:
  // Close waits for what is in progress and lets nothing start after it.
  CallGatePtr gate_ = std::make_shared<CallGate>();
};
using StreamManagerPtr = std::shared_ptr<StreamManager>;

}  // namespace vendral::connection
