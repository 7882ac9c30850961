// Hole punching: turns a peer reached only through a relay into a directly connected one.
//
// Signalling runs over the relay session itself, as control messages on its control stream:
//
//   active side (dialled the tunnel)            passive side (accepted it)
//   StartHolePunch: state, phase 2  --Init-->   offer sanitised, state replaced, phase 3
//   stamps checked, RTT estimated   <--Reply--  
//   phase 4, start = now + rtt/2 + 200ms --Start--> phase 4, waits start - send (its stamps)
//
// At the start time both sides run the connection phase: a 2 s burst of one-byte datagrams from
// the shared KCP socket toward every address of the other side (opening both NATs' mappings),
// and 150 ms later parallel direct dials, each with the link handshake. Up to three direct
// sessions are kept; the first is warmed up with a ping and, once it has an RTT sample, takes
// over from a relayed primary. The relay session stays as standby.
//
// One attempt per peer is current (holePunchStates); an older one still referenced by its own
// tasks notices that it was replaced. Every attempt's context ends 30 s after its creation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "p2p-vendral/connection/host/control_handler.h"
#include "p2p-vendral/connection/link/accept_loop.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/connection/wire/control_msg.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/link/stream_context.h"
#include "p2p-vendral/connection/link/stream_manager.h"
#include "p2p-vendral/connection/path_choice/path_choice.h"
#include "p2p-vendral/crypto/secure_conn.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

// What hole punching needs of the connection manager that owns it, and nothing more: the
// manager implements it, and hole punching sees no other part of the manager.
class HolePunchHost : public TaskGround {
 public:
  // Installs the handler of one control message type on the host's dispatcher.
  virtual void setControlHandler(uint8_t type, ControlMessageHandler h) = 0;

  // This node: its ID, the addresses it offers and the networks it routes (never punched to).
  virtual bool isLocalPeerID(const std::string& id) = 0;
  virtual std::vector<std::string> GetListenAddresses() = 0;
  virtual std::vector<base::IPPrefix> getRouteCIDRs() = 0;
  // The filter every dialled address passes; empty: every address may be dialled.
  virtual std::function<bool(const std::string&)> addressFilter() = 0;

  // A peer's sessions and streams.
  virtual std::pair<SessionPtr, bool> getOrCreateSession(const std::string& peerID) = 0;
  virtual SessionPtr primarySession(const std::string& peerID) = 0;
  virtual SessionPtr relaySession(const std::string& peerID) = 0;
  virtual std::vector<SessionPtr> directSessions(const std::string& peerID) = 0;
  virtual bool hasDrainingDirectSession(const std::string& peerID) = 0;
  virtual void addDirectSession(const std::string& peerID, const SessionPtr& s) = 0;
  virtual void setActiveSession(const std::string& peerID, const SessionPtr& s) = 0;
  virtual const StreamManagerPtr& streamManager() const = 0;
  virtual SessionAcceptor& acceptor() = 0;

  // Dialling a punched address and warming up what it gave.
  virtual base::Result<std::shared_ptr<types::Transport>> getTransport(const std::string& protocol) = 0;
  virtual base::Result<std::shared_ptr<crypto::SecureConn>> performClientHandshakeWithTimeout(
      const base::ConnPtr& conn, const std::string& peerID, const std::string& protocol, base::Duration timeout) = 0;
  virtual base::Status sendPingToStream(const StreamContextPtr& sc) = 0;
  // Whether a repeated fallback event is due for its log line again.
  virtual bool shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                                      std::chrono::nanoseconds interval) = 0;
};

enum class holePunchPhase : int {
  created = 0,    // active side, until its Init is written
  failed = 1,     // the connection phase got no direct session
  initSent = 2,   // active side wrote its Init
  replySent = 3,  // passive side stored the offer and wrote its Reply
  punching = 4,   // start time fixed (active: Reply handled; passive: Start handled)
  succeeded = 5,  // at least one direct session
};

inline constexpr std::chrono::seconds kHolePunchTimeout{30};
inline constexpr std::chrono::milliseconds kHolePunchLeadBase{200};
// How late a Start may say the burst begins before the passive side warns about it.
inline constexpr std::chrono::milliseconds kHolePunchLateWarn{100};
inline constexpr std::chrono::seconds kPunchBurst{2};
inline constexpr std::chrono::milliseconds kPunchBeforeDial{150};
inline constexpr std::chrono::seconds kHolePunchHandshake{5};
inline constexpr std::chrono::milliseconds kWarmUpPoll{50};
inline constexpr std::chrono::seconds kWarmUpWait{2};
inline constexpr std::chrono::seconds kSkipDialerLogInterval{5};

struct HolePunchState {
  base::Mutex mu;  // guards the fields below once the state is published
  std::string peerID;
  holePunchPhase phase GUARDED_BY(mu) = holePunchPhase::created;
  std::vector<std::string> localAddresses GUARDED_BY(mu);
  std::vector<std::string> peerAddresses GUARDED_BY(mu);
  uint64_t initTimestamp GUARDED_BY(mu) = 0;   // Unix ns; active: its own, passive: the received one
  uint64_t replyTimestamp GUARDED_BY(mu) = 0;  // Unix ns; passive side only
  std::chrono::nanoseconds rtt GUARDED_BY(mu){0};
  base::TimePoint startTime;  // creation, on the manager's clock; decides staleness
  base::Context ctx;          // ends 30 s after creation, on replacement, failure or completion
  base::CancelFunc cancel;

  holePunchPhase Phase() {
    base::MutexLock lk(mu);
    return phase;
  }
  std::vector<std::string> PeerAddresses() {
    base::MutexLock lk(mu);
    return peerAddresses;
  }
  // The fields as one line, the way a record with field names prints.
  std::string Describe();
};
using HolePunchStatePtr = std::shared_ptr<HolePunchState>;

// The round-trip estimate of the active side from its Init stamp, the passive side's Reply
// stamp and its own clock when the Reply arrived (all Unix ns). The reply stamp counts only
// when it lies after the init stamp and closer to it than half the elapsed time; the clocks of
// the two nodes need not agree.
std::chrono::nanoseconds holePunchRTTEstimate(uint64_t initTs, uint64_t replyTs, uint64_t now);
// How far ahead of now the active side fixes the common start: half the estimate (never
// below zero) plus 200 ms.
std::chrono::nanoseconds holePunchLead(std::chrono::nanoseconds rtt);
// The passive side's wait before it starts, from the two stamps of the Start message (both
// the active side's clock): start minus send, never negative. `late` tells how far the start
// lay before the send when it did.
std::chrono::nanoseconds holePunchPassiveDelay(uint64_t sendTime, uint64_t startTime,
                                               std::chrono::nanoseconds* late = nullptr);

// The hole punching of one connection manager. It reaches the manager's tables, transports
// and task group through its host interface; its tasks run in the manager's task group and end
// with the manager's context.
class HolePunch {
 public:
  explicit HolePunch(HolePunchHost& m);
  HolePunch(const HolePunch&) = delete;
  HolePunch& operator=(const HolePunch&) = delete;

  // Installs the handlers of the three control messages on the manager's dispatcher.
  void installHandlers();

  // Starts an attempt as active side. No error, and nothing sent, when this node must not
  // start (it did not dial the relay tunnel and holds no draining direct session).
  base::Status StartHolePunch(const std::string& peerID);

  void handleHolePunchInit(const StreamContextPtr& sc, std::span<const uint8_t> msg);
  void handleHolePunchReply(const StreamContextPtr& sc, std::span<const uint8_t> msg);
  void handleHolePunchStart(const StreamContextPtr& sc, std::span<const uint8_t> msg);

  // Phase 2, 3 or 4 and younger than 30 s.
  bool isHolePunchActive(const std::string& peerID);
  bool hasActiveHolePunch();
  // Cancels and forgets every attempt (the manager stops its listeners and sessions).
  void cancelAll();

  HolePunchStatePtr newHolePunchState(const std::string& peerID);
  void replaceHolePunchState(const std::string& peerID, const HolePunchStatePtr& state);
  bool deleteHolePunchState(const std::string& peerID, const HolePunchStatePtr& state);
  HolePunchStatePtr currentState(const std::string& peerID) const;

  // The connection phase, one task per side and attempt, run at the start time.
  void runConnectionPhase(const std::string& peerID, const std::vector<std::string>& addrs,
                          const HolePunchStatePtr& state, bool passive);
  void tryDirectConnect(const base::Context& ctx, const std::string& peerID, const std::vector<std::string>& addrs,
                        const HolePunchStatePtr& state);
  base::Result<SessionPtr> dialAndHandshake(const base::Context& ctx, const std::string& peerID,
                                            const std::string& addr);

 private:
  // Shared by the collector and the warm-up task of one attempt.
  struct Attempt {
    base::Mutex mu;
    bool promoted GUARDED_BY(mu) = false;
    std::vector<SessionPtr> waiting GUARDED_BY(mu);  // direct sessions still without a data stream
  };
  bool active(const HolePunchStatePtr& s);
  void punchBurst(const std::string& peerID, const std::vector<std::string>& addrs, const HolePunchStatePtr& state,
                  bool passive);
  void registerDirect(const std::string& peerID, const SessionPtr& s, StreamContextPtr* control);
  void openDataStream(const std::string& peerID, const SessionPtr& s);
  void warmUp(const std::string& peerID, const SessionPtr& s, const std::shared_ptr<Attempt>& at);
  // The steps of tryDirectConnect: the addresses worth a dial, one dial (a session, a failure,
  // or nothing when it was skipped or over the limit), and the attempt's end.
  struct DialResult {
    SessionPtr session;
    std::string addr;
    bool failed = false;
  };
  std::vector<std::string> directCandidates(const std::string& peerID, const std::vector<std::string>& addrs);
  DialResult dialCandidate(const base::Context& dialCtx, const base::CancelFunc& dialCancel, const std::string& peerID,
                           const std::string& addr, const HolePunchStatePtr& state, std::atomic<uint32_t>& successes);
  void finishDirectConnect(const std::string& peerID, const HolePunchStatePtr& state, int count,
                           const std::string& firstAddr, const std::vector<std::string>& candidates);
  // Wait for the start, then the connection phase, in a task of the manager.
  void scheduleConnectionPhase(const std::string& peerID, std::vector<std::string> addrs,
                               const HolePunchStatePtr& state, std::chrono::nanoseconds delay, bool passive);
  // This node's addresses as it offers them: at most as many as a peer accepts.
  std::vector<std::string> localAddresses();
  base::Status writeControl(const StreamContextPtr& sc, std::vector<uint8_t> msg);
  uint64_t unixNow() const;

  HolePunchHost& m_;
  logger::Logger log_;
  mutable base::Mutex mu_;  // holePunchMu: check-and-insert, replace and compare-and-delete
  xmap::Map<HolePunchStatePtr> states_;
};

}  // namespace vendral::connection
