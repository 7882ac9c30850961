// Listeners: one per transport protocol, each with its accept loop, and the admission of inbound
// connections (refused from routed networks, a bounded number in the link handshake at once)
// up to the session they become. It owns the listener table, its lock and the handshake slots,
// and reaches the connection manager only through ListenersHost.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/connection/host/task_ground.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/connection/wire/handshake.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

inline constexpr std::chrono::seconds kTCPAcceptPoll{1};
inline constexpr int kAcceptedTCPBuffer = 4 * 1024 * 1024;
// Inbound connections still in the link handshake, in total, from one address and from one
// prefix (base::SourcePrefix): each holds a task until it says who it is (at most 10 s). Peers
// behind one NAT share an address.
inline constexpr size_t kMaxInboundHandshakes = 512;
inline constexpr size_t kMaxInboundHandshakesPerSource = 32;
inline constexpr size_t kMaxInboundHandshakesPerPrefix = 64;
// kcp conversations reach the handshake with the whole request already there (their transport
// holds them until then, in a pool of its own), so theirs is short; anyone can open them with
// forged datagrams, so they take none of the slots above.
inline constexpr size_t kMaxInboundKCPHandshakes = 128;

using ListenOptions = types::ListenOptions;

struct ListenerInfo {
  base::ListenerPtr listener;
  std::string protocol;
  std::string address;  // the actual local address, host:port
  base::Context ctx;
  base::CancelFunc cancel;
};
using ListenerInfoPtr = std::shared_ptr<ListenerInfo>;

// What the listeners need of the connection manager that owns them, and nothing more.
class ListenersHost : public TaskGround {
 public:
  virtual base::Result<std::shared_ptr<types::Transport>> getTransport(const std::string& protocol) = 0;
  // Connections from inside these networks are closed before the handshake.
  virtual std::vector<base::IPPrefix> getRouteCIDRs() = 0;
  // The accepting side of the link handshake, with the host's identity.
  virtual base::Result<ServerHandshakeResult> performServerHandshake(const base::ConnPtr& conn) = 0;
  // A session was accepted for the peer: its streams are served and it joins the peer's tables.
  virtual void inboundSessionAccepted(const std::string& peerID, const SessionPtr& s) = 0;
  // A listener runs on another address than the configured one (`source` says why).
  virtual void emitExternalAddressDiscovered(const std::string& source, const std::string& addr) = 0;
};

class Listeners {
 public:
  Listeners(ListenersHost& host, logger::Logger log);
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // One listener for the protocol; with AutoPort a port in use falls back to a system one.
  base::Status Listen(const std::string& protocol, const std::string& address, ListenOptions opts);
  // The actual local address of the protocol's listener; empty without one.
  std::string Address(const std::string& protocol);
  bool IsListening(const std::string& protocol);
  // Every open listener as (protocol, actual address).
  std::vector<std::pair<std::string, std::string>> Open();
  // Closes the protocol's listener and ends its accept loop; nothing without one.
  void Stop(const std::string& protocol);
  void StopAll();

 private:
  void acceptLoop(const ListenerInfoPtr& li);
  void handleInboundConnection(base::ConnPtr conn, const std::string& protocol);

  ListenersHost& host_;
  logger::Logger log_;
  base::Mutex mu_;  // serialises opening and closing of listeners
  xmap::Map<ListenerInfoPtr> listeners_;
  base::SourceSlots inboundHandshakes_{kMaxInboundHandshakes, kMaxInboundHandshakesPerSource,
                                      kMaxInboundHandshakesPerPrefix};
  base::SourceSlots inboundKCPHandshakes_{kMaxInboundKCPHandshakes, kMaxInboundHandshakesPerSource,
                                         kMaxInboundHandshakesPerPrefix};
  logger::Throttle inboundRefusedLog_{base::Clock::Real()};  // one refusal line a second at most
};

// The address-in-use test of Listen.
bool isAddrInUseError(const base::Error* err);

}  // namespace vendral::connection
