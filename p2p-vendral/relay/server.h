// The relay server a node runs for other nodes.
//
// It listens on one transport address, admits relay links with the link handshake (every client
// must present a valid token for the node ID it claims), registers each link under that ID and
// serves every stream a client opens as a request to reach another registered node: notify the
// target, pass its answer back, and on accept copy the two streams into each other unchanged.
// See docs/relay.md.
//
// Threads: the accept loop is the only one of its own. A readiness loop reads every pending tcp
// handshake; kcp and ws handshakes take a task each on the shared pool, within the handshake
// limits. A link holds no thread: its streams are accepted on the connection layer's pool, each
// stream's request (the target's ID) is read by readiness with its read limit, and only a
// complete request takes a task on the shared pool, within maxRequests in total and
// maxRequestsPerLink (past them it is refused). A spliced pair copies by readiness on the pool.
// All start in Start and are joined by Stop. Links and pending handshakes are bounded in total
// and per source address (ServiceLimits), so a stranger cannot make the relay hold a thread or
// memory per connection or stream beyond them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_loop.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/transport/kcp/transport.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/types/types.h"

namespace vendral::relay {

// Optional counting hooks; the daemon installs none.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void AddDataTransferred(int64_t bytes, const std::string& direction) = 0;
  virtual void IncSessionEstablishment() = 0;
  virtual void IncSessionFailure() = 0;
  virtual void SetActiveSessions(int64_t count) = 0;
};

// Optional per-pair traffic hooks; the daemon installs none. Calls come from the copying tasks.
class TrafficRecorder {
 public:
  virtual ~TrafficRecorder() = default;
  virtual base::Status FlushPair(const base::Context& ctx, const std::string& a, const std::string& b) = 0;
  virtual void RecordPairBytes(const std::string& a, const std::string& b, int64_t bytes) = 0;
};

// Peer IDs refused as clients, sources and targets.
class PeerBlocklist {
 public:
  // The non-empty IDs not yet present, which it added.
  std::vector<std::string> Block(const std::vector<std::string>& ids);
  // The IDs it removed.
  std::vector<std::string> Unblock(const std::vector<std::string>& ids);
  bool Contains(const std::string& id) const;
  // Sorted.
  std::vector<std::string> List() const;

 private:
  mutable base::SharedMutex mu_;
  std::set<std::string> blocked_ GUARDED_BY(mu_);
};

// The relay's key store: a peer's key is the public key its node ID encodes, so any node that
// holds the private key behind its ID can make a token the relay accepts. Holds nothing.
class PeerKeyPSKStore final : public types::PSKStore {
 public:
  base::Status Delete(const std::string& node_id) override;
  base::Result<std::vector<uint8_t>> Get(const std::string& node_id) override;
  std::vector<std::string> List() override;
  // "PeerKeyPSKStore is read-only"
  base::Status Set(const std::string& node_id, std::span<const uint8_t> key) override;
};

// Time limits that decide behaviour; tests shorten them.
struct ServiceTimeouts {
  // The whole link handshake request must arrive within this.
  base::Duration handshakeRead = std::chrono::seconds(10);
  // The target's answer byte must arrive within this.
  base::Duration targetAnswer = std::chrono::seconds(10);
  // How long a request waits for its target to register.
  base::Duration targetWait = std::chrono::seconds(2);
  base::Duration targetPoll = std::chrono::milliseconds(100);
  // A spliced write that the receiving end takes nothing of for this long ends the tunnel: a
  // member that stops reading holds a pool thread no longer, and stalls only its own tunnel.
  base::Duration spliceWrite = std::chrono::seconds(30);
};

// How much the relay holds for strangers. A source is the remote host of a connection, its
// prefix the IPv4 /24 or IPv6 /64 around it (base::SourcePrefix): a stranger holding a block
// of addresses gets one prefix's share, not one address's share per address.
struct ServiceLimits {
  // Registered links (and handshakes being completed into links).
  size_t maxLinks = 1024;
  // Nodes behind one NAT share an address; a network rarely puts more of them behind one.
  size_t maxLinksPerSource = 32;
  size_t maxLinksPerPrefix = 64;
  // Connections that have not finished the link handshake.
  size_t maxHandshakes = 256;
  size_t maxHandshakesPerSource = 16;
  size_t maxHandshakesPerPrefix = 32;
  // Tunnel requests past their frame (waiting for the target to register, to open, to answer):
  // each holds a task on the shared pool for at most the target's wait and answer limits.
  size_t maxRequests = 256;
  size_t maxRequestsPerLink = 16;
};

class Service {
 public:
  // A stopped service with an empty blocklist and an authenticator keyed by node IDs.
  static std::shared_ptr<Service> NewServiceWithMetricsAndTraffic(const base::Context& ctx,
                                                                  std::shared_ptr<Metrics> metrics,
                                                                  std::shared_ptr<TrafficRecorder> traffic);
  static std::shared_ptr<Service> NewService(const base::Context& ctx) {
    return NewServiceWithMetricsAndTraffic(ctx, nullptr, nullptr);
  }
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on a transport address ("tcp://host:port", "kcp://…", "ws://…", "wss://…"). A port
  // in use falls back to a system-assigned port on the same host.
  base::Status Start(const std::string& listenAddr);
  // Closes every link, handshake and stream and waits for every task. Never fails.
  base::Status Stop();
  bool IsRunning() const;
  // Protocol, actual listen address (host:port), true while running.
  std::tuple<std::string, std::string, bool> ListenInfo() const;
  // The KCP transport's shared UDP socket while running on kcp.
  std::pair<std::shared_ptr<transport::kcp::MuxConn>, bool> KCPMux() const;
  void SetAuthManager(std::shared_ptr<types::AuthManager> auth);
  // Null installs a new empty list.
  void SetBlocklist(std::shared_ptr<PeerBlocklist> blocklist);
  void DisconnectPeers(const std::vector<std::string>& peerIDs);
  // Call before Start.
  void SetTimeouts(const ServiceTimeouts& t);
  void SetLimits(const ServiceLimits& l);
  // The node ID of the node running the relay: no client registers under it.
  void SetNodeID(std::string id);

  // The link registered under the ID, or null (for tests and diagnostics).
  connection::SessionPtr registeredSession(const std::string& peerID) const;

 private:
  Service(const base::Context& ctx, std::shared_ptr<Metrics> metrics, std::shared_ptr<TrafficRecorder> traffic);

  struct Handshake;
  void acceptLoop(base::Context ctx, base::ListenerPtr listener);
  // Takes a new connection within the handshake limits: onto the readiness loop when it is a
  // plain socket, else into a task on the shared pool.
  void admit(base::ConnPtr conn);
  void readHandshake(std::shared_ptr<Handshake> hs);
  bool onHandshakeReadable(Handshake& hs);
  // Checks the field just completed and moves to the next; false once done or refused.
  bool advance(Handshake& hs);
  void finishHandshake(Handshake& hs);
  // Frees a place of `source` taken by a handshake or a link.
  void releasePlace(const std::string& source, bool link);
  void releaseHandshake(const std::string& source);
  void releaseLink(const std::string& source);
  // Serves a registered link without a thread of its own: the multiplexer reports each stream
  // the peer opens (its request read by readiness, then served in a pool task until its pair is
  // spliced) and the link's end, on the connection layer's shared pool.
  struct Link;
  void serveLink(connection::SessionPtr session, std::string peerID, std::string source);
  // Accepts what waits on the link; false once it has ended.
  bool acceptLinkStreams(const std::shared_ptr<Link>& link);
  // Once the link has ended and its last stream handler returned.
  void linkEnded(Link& link);
  // A stream handler's hold on the service (null once it stops): when the handler and the splice
  // it started have both let go, the stream is closed and counts no more for its link, and Stop
  // stops waiting for it.
  std::shared_ptr<void> holdStream(const std::shared_ptr<Link>& link, const transport::mux::StreamPtr& stream);
  void streamEnded(Link& link, transport::mux::Stream& stream);
  // A stream the client opened: its request read without a thread (see Request), then served.
  struct Request;
  void startRequest(const std::shared_ptr<Link>& link, transport::mux::StreamPtr stream);
  // A stream that arrives while the service stops, or from a blocked source, on a worker.
  void refuseAtOnce(const std::shared_ptr<Request>& rq);
  // Waits for the stream to become readable, without a thread.
  void parkRequest(const std::shared_ptr<Request>& rq);
  // Reads what has arrived of the peer-ID frame, on a worker; parks until more comes.
  void requestStep(const std::shared_ptr<Request>& rq);
  // On the readiness loop's thread once the read limit passed.
  void requestTimedOut(const std::shared_ptr<Request>& rq);
  // Closes the streams whose requests timed out, on one worker.
  void closeExpired();
  // The frame complete (the target's ID) or failed; once.
  void requestRead(const std::shared_ptr<Request>& rq, base::Result<std::string> target);
  // Serves a request in a task on the pool, within the limits per link and in total, else refuses
  // it. Without `target` the task reads the frame itself, with the deadline set on the stream.
  void handOver(const std::shared_ptr<Request>& rq, std::optional<std::string> target);
  // From the request's target to the splice or the refusal.
  base::Status serveRequest(const std::string& sourceID, const transport::mux::StreamPtr& stream,
                            const std::string& targetID, const std::shared_ptr<void>& held);
  base::Result<connection::SessionPtr> validateTargetPeer(const std::string& targetID,
                                                          const transport::mux::StreamPtr& source);
  // Splices an accepted pair by readiness; `held` is released once both directions ended.
  struct Splice;
  void relayStreams(const base::ConnPtr& source, const base::ConnPtr& target, const std::string& sourceID,
                    const std::string& targetID, std::shared_ptr<void> held);
  // Waits for the direction's source to become readable, without a thread.
  void parkSplice(const std::shared_ptr<Splice>& sp, size_t d);
  // Passes on what has arrived, on a worker.
  void spliceStep(const std::shared_ptr<Splice>& sp, size_t d);
  void spliceDirectionEnded(const std::shared_ptr<Splice>& sp);
  // Writes all of `bytes` and counts them; false when the destination failed.
  // Writes all of `bytes` to `to`, each write within `limit`; false when the stream failed or
  // took nothing for that long.
  bool forward(base::Conn& to, std::span<const uint8_t> bytes, base::Duration limit, const std::string& direction,
               const std::string& sourceID, const std::string& targetID);
  base::Duration spliceWriteLimit();
  // Blocking copy, for a source without readiness.
  void copyStream(base::Conn& from, base::Conn& to, const std::string& direction, const std::string& sourceID,
                  const std::string& targetID);

  // False when a live link from another remote host holds the ID: a registration never takes
  // over the link of a node elsewhere.
  bool storePeerSessionIfFree(const std::string& peerID, const connection::SessionPtr& s, const std::string& source);
  bool idLiveOnAnotherLink(const std::string& peerID, const std::string& source) const;
  bool deletePeerSessionIfCurrent(const std::string& peerID, const connection::SessionPtr& s);
  int64_t countSessions() const;
  std::shared_ptr<PeerBlocklist> blocklist() const;
  std::shared_ptr<types::AuthManager> authManager() const;
  base::Context context() const;
  void rejectHandshake(base::Conn& conn);

  xmap::Map<connection::SessionPtr> peerSessions_;

  mutable base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  base::Context parentCtx_ GUARDED_BY(mu_);
  base::Context ctx_ GUARDED_BY(mu_);
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  base::ListenerPtr listener_ GUARDED_BY(mu_);
  std::string protocol_ GUARDED_BY(mu_);
  std::string address_ GUARDED_BY(mu_);
  std::shared_ptr<types::Transport> transport_ GUARDED_BY(mu_);
  std::function<base::Status()> closeTransport_;
  std::shared_ptr<transport::kcp::Transport> kcp_ GUARDED_BY(mu_);
  std::shared_ptr<PeerBlocklist> blocklist_ GUARDED_BY(mu_);
  std::shared_ptr<types::AuthManager> authManager_ GUARDED_BY(mu_);
  ServiceTimeouts timeouts_ GUARDED_BY(mu_);
  ServiceLimits limits_ GUARDED_BY(mu_);
  std::string nodeID_ GUARDED_BY(mu_);
  std::unique_ptr<base::EventLoop> loop_ GUARDED_BY(mu_);

  // The accept loop (a thread of its own) and the handshakes of connections without readiness
  // (tasks on the pool).
  base::TaskGroup wg_;
  // Tunnel requests being served (tasks on the pool), at most maxRequests.
  base::TaskGroup requests_;
  bytepool::Pool bufPool_;
  logger::Logger log_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<TrafficRecorder> traffic_;

  // What each source, and each prefix of sources (base::SourcePrefix), holds: handshakes in
  // progress and links.
  struct SourceUse {
    size_t handshakes = 0;
    size_t links = 0;
  };
  base::Mutex limitsMu_;
  std::unordered_map<std::string, SourceUse> sources_ GUARDED_BY(limitsMu_);
  std::unordered_map<std::string, SourceUse> prefixes_ GUARDED_BY(limitsMu_);
  size_t handshakes_ GUARDED_BY(limitsMu_) = 0;
  size_t links_count_ GUARDED_BY(limitsMu_) = 0;
  logger::Throttle limitLog_{base::Clock::Real()};  // one refusal line a second at most

  // Handshakes in progress in tasks of their own (the loop ends its own at Stop).
  base::Mutex connsMu_;
  std::unordered_set<base::ConnPtr> conns_ GUARDED_BY(connsMu_);

  // Every link whose task runs, registered or replaced: Stop closes them all, so a link whose
  // registration was taken over cannot keep a splice (and Stop) waiting.
  base::Mutex linksMu_;
  std::unordered_set<connection::SessionPtr> links_ GUARDED_BY(linksMu_);

  base::Mutex expiredMu_;
  std::vector<std::shared_ptr<Request>> expired_ GUARDED_BY(expiredMu_);
  bool closingExpired_ GUARDED_BY(expiredMu_) = false;

  base::Mutex splicesMu_;
  std::unordered_set<std::shared_ptr<Splice>> splices_ GUARDED_BY(splicesMu_);  // running, until both directions ended

  base::Mutex streamMu_;
  bool stopping_ GUARDED_BY(streamMu_) = false;
  base::WaitGroup streamWG_;
  base::WaitGroup linkWG_;  // links served, until their end has been handled
};

}  // namespace vendral::relay
