// The interfaces and plain records through which the core's components meet. No logic
// lives here: each interface is implemented by the package named in its comment.
// Operations are listed sorted by name, as the components declare them.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/net.h"
#include "p2p-vendral/config/config.h"

namespace vendral::config {
class ConfigManager;
}

namespace vendral::types {

class EventBus;
class ProviderService;

// Size of one packet-pool buffer; a received packet starts at kPacketOffset inside it.
inline constexpr size_t kPacketBufferSize = 65552;
inline constexpr size_t kPacketOffset = 16;

// One buffer lent by the packet pool: `data` points at kPacketBufferSize bytes, `len` is
// how many of them are in use. Whoever consumes it last gives it back to the pool.
struct PacketBuffer {
  uint8_t* data = nullptr;
  size_t len = 0;
  std::span<uint8_t> Span() const { return {data, len}; }
};

// Receives one inbound IP packet in a pool buffer (the packet at kPacketOffset), with the node
// ID of the authenticated peer whose session carried it. True: the callee took the buffer over.
// False: the caller keeps it and returns it to the pool.
using InboundPacketHandlerZeroCopy = std::function<bool(const std::string& peer_id, PacketBuffer)>;

struct PacketInfo {
  std::span<const uint8_t> SrcIP;  // a view into the parsed packet
  std::span<const uint8_t> DstIP;
  int Protocol = 0;
};

struct RouteEntry {
  std::shared_ptr<const base::IPPrefix> CIDR;
  std::string PeerID;
  int Metric = 0;
};

struct DeviceInfo {
  std::string Name;
  int MTU = 0;
  std::vector<base::IPPrefix> Addresses;
};

struct SystemStatus {
  std::string TUNInterface;
  std::vector<std::string> ActivePeers;
  int ActiveRoutes = 0;
  bool RelayEnabled = false;
  bool NATTraversalEnabled = false;
};

struct PeerConnectionStatus {
  std::string Status;  // "P2P", "Relay" or "Disconnected"
  std::string BestAddr;
  std::vector<std::string> ActiveAddrs;
  std::string RelayID;
  std::string RelayAddr;
  std::string RelayType;
};

struct ListenOptions {
  // On "address in use", listen once more on the same host with a port the system chooses.
  bool AutoPort = false;
};

// Implemented by connection::Manager. The controller reaches the connection layer through this
// alone, set-up included, so that another implementation receives every call it makes.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  virtual void AddExternalAddress(const std::string& protocol, const std::string& hostport) = 0;
  // An address of a relay service on this node, advertised to peers as a way to reach it.
  virtual void AddLocalRelayAddress(const std::string& addr) = 0;
  // Ends the manager: listeners, sessions and links closed, its tasks joined.
  virtual void Close() = 0;
  virtual base::Status Connect(const std::string& peer_id, const config::PeerConfig& peer) = 0;
  // Registers this node with the relay server at `addr`; `ctx` nullptr: the manager's own context.
  virtual base::Status ConnectToRelayContext(const base::Context* ctx, const std::string& addr) = 0;
  virtual base::Status Disconnect(const std::string& peer_id) = 0;
  virtual base::Status ForceMigrateAll() = 0;
  virtual std::vector<std::string> GetListenAddresses() = 0;
  virtual base::Result<PeerConnectionStatus> GetPeerStatus(const std::string& peer_id) = 0;
  virtual std::vector<std::string> GetRelayAddresses() = 0;
  virtual bool IsConnected(const std::string& peer_id) = 0;
  virtual bool IsMigrating() = 0;
  virtual bool IsPeerMigrating(const std::string& peer_id) = 0;
  virtual bool IsRelayOnly(const std::string& peer_id) = 0;
  virtual base::WallTime LastMigrationStart() = 0;
  virtual std::vector<std::string> ListConnections() = 0;
  virtual base::Status Listen(const std::string& protocol, const std::string& hostport) = 0;
  // The actual local address (host:port) of the protocol's listener; empty without one.
  virtual std::string ListenerAddress(const std::string& protocol) = 0;
  virtual base::Status ListenWithOptions(const std::string& protocol, const std::string& hostport,
                                         ListenOptions opts) = 0;
  // This node's addresses changed (the network monitor's call): moves the sessions that left
  // from an address that has gone, and runs again the connects that were under way.
  virtual base::Status MigrateAll() = 0;
  virtual base::Status MigratePeer(const std::string& peer_id) = 0;
  virtual base::Result<base::Duration> Ping(const std::string& peer_id, base::Duration timeout) = 0;
  virtual void PingStreams() = 0;
  virtual void PromoteDirectSessions() = 0;
  // Packet i is bytes [offsets[i], offsets[i] + lengths[i]) of bufs[i]; the buffers stay the caller's.
  virtual base::Status SendBatch(const std::string& peer_id, std::span<const std::span<const uint8_t>> bufs,
                                 std::span<const size_t> offsets, std::span<const size_t> lengths) = 0;
  virtual base::Status SendZeroCopy(const std::string& peer_id, std::span<const uint8_t> buf, size_t offset,
                                    size_t length) = 0;
  // Asked of every address before it is dialled; false keeps the manager from dialling it.
  virtual void SetAddressFilterFunc(std::function<bool(const std::string&)> allow) = 0;
  virtual void SetConfigManager(std::shared_ptr<config::ConfigManager> cm) = 0;
  virtual void SetEventBus(std::shared_ptr<EventBus> bus) = 0;
  virtual void SetLocalNodeID(const std::string& id) = 0;
  virtual void SetProvider(std::shared_ptr<ProviderService> provider) = 0;
  virtual base::Status StartHolePunch(const std::string& peer_id) = 0;
  virtual base::Status StopAllListeners() = 0;
  virtual base::Status StopListen(const std::string& protocol) = 0;
  virtual base::Status UpdateRelayConnections(const std::vector<std::string>& relay_addrs) = 0;
};

// Implemented by the TUN adapter.
class TUNManager {
 public:
  virtual ~TUNManager() = default;
  virtual base::Status AddAddress(const base::IPPrefix& prefix) = 0;
  virtual base::Status AddRoute(const base::IPPrefix& prefix, uint32_t metric) = 0;
  virtual std::vector<base::IPPrefix> Addresses() = 0;
  virtual base::Status Close() = 0;
  virtual base::Status Create(const config::TUNConfig& cfg) = 0;
  virtual base::Status DelAddress(const base::IPPrefix& prefix) = 0;
  // The route of the adapter to `prefix` with `metric` (0: whichever the kernel finds first);
  // one that is not there counts as deleted.
  virtual base::Status DelRoute(const base::IPPrefix& prefix, uint32_t metric) = 0;
  virtual base::Status Down() = 0;
  virtual int MTU() = 0;
  virtual std::string Name() = 0;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Up() = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

// The batched side of a TUN adapter; the controller asks for it with dynamic_cast.
class TUNBatchIO {
 public:
  virtual ~TUNBatchIO() = default;
  // Reads up to one packet per buffer, each placed at `offset`; sizes[i] receives its length.
  virtual base::Result<int> BatchRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      size_t offset) = 0;
  virtual int BatchSize() = 0;
  // Writes one packet per buffer; each starts at `offset`.
  virtual base::Result<int> BatchWrite(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
};

// Implemented by the routing trie.
class Router {
 public:
  virtual ~Router() = default;
  virtual base::Status AddRoute(const base::IPPrefix& prefix, const std::string& peer_id) = 0;
  virtual void ClearRoutes() = 0;
  virtual base::Result<std::string> FindRoute(const base::IP& ip) = 0;
  virtual std::vector<RouteEntry> ListRoutes() = 0;
  virtual base::Status RemoveRoute(const base::IPPrefix& prefix) = 0;
};

// Implemented by the authentication manager.
class AuthManager {
 public:
  virtual ~AuthManager() = default;
  virtual base::Status AddPeer(const std::string& node_id, std::span<const uint8_t> key) = 0;
  virtual base::Result<bool> Authenticate(const std::string& node_id, std::span<const uint8_t> token) = 0;
  virtual base::Result<std::vector<uint8_t>> GenerateToken(const std::string& node_id) = 0;
  virtual base::Result<std::vector<uint8_t>> GetPSK(const std::string& node_id) = 0;
  virtual bool IsValidPeer(const std::string& node_id) = 0;
  virtual base::Status RemovePeer(const std::string& node_id) = 0;
};

// The key store behind an AuthManager.
class PSKStore {
 public:
  virtual ~PSKStore() = default;
  virtual base::Status Delete(const std::string& node_id) = 0;
  virtual base::Result<std::vector<uint8_t>> Get(const std::string& node_id) = 0;
  virtual std::vector<std::string> List() = 0;
  virtual base::Status Set(const std::string& node_id, std::span<const uint8_t> key) = 0;
};

// The one datagram socket that a transport's connections share and that also carries the
// STUN exchanges, so that the address STUN reports is the one peers punch towards.
// Implemented by the KCP transport's socket multiplexer.
class SharedDatagramSocket {
 public:
  using STUNHandler = std::function<void(std::span<const uint8_t> data, const base::SockAddr& from)>;
  virtual ~SharedDatagramSocket() = default;
  virtual std::string LocalAddr() const = 0;
  // Receives every STUN datagram that arrives on the socket.
  virtual void SetSTUNHandler(STUNHandler h) = 0;
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const base::SockAddr& to) = 0;
};

// One peer transport: kcp, tcp or ws.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool CanPunch() = 0;
  // Releases what the transport holds open between calls (its listener, its shared socket).
  virtual base::Status Close() = 0;
  virtual base::Result<base::ConnPtr> Dial(const std::string& hostport) = 0;
  virtual base::Result<base::ListenerPtr> Listen(const std::string& hostport) = 0;
  virtual base::Status Punch(const base::Context& ctx, const std::vector<std::string>& hostports) = 0;
  // The socket its connections share; nullptr for a transport without one, or before it is bound.
  virtual std::shared_ptr<SharedDatagramSocket> SharedSocket() = 0;
};

// Events travel as values inside std::any; an event type is the record's type.
using EventType = std::type_index;
using Event = std::any;

template <class T>
EventType EventTypeOf() {
  return std::type_index(typeid(T));
}

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Emit(Event ev) = 0;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual base::Status Close() = 0;
  virtual std::string Name() = 0;
  virtual base::Chan<Event> Out() = 0;
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<std::shared_ptr<types::Emitter>> Emitter(EventType type) = 0;
  virtual std::vector<EventType> GetAllEventTypes() = 0;
  virtual base::Result<std::shared_ptr<types::Subscription>> Subscribe(const std::vector<EventType>& types) = 0;
};

// Implemented by the peer-directory client.
class ProviderService {
 public:
  virtual ~ProviderService() = default;
  virtual base::Result<config::PeerInfo> GetPeer(const std::string& node_id) = 0;
  virtual base::Result<std::vector<std::string>> GetSTUNServers() = 0;
  virtual base::Status ReportPeer(const std::string& node_id, const config::PeerInfo& info) = 0;
  // This node's addresses changed: a request begun from an address that has gone is never
  // answered, and a connection kept from it is dead.
  virtual void NetworkChanged() {}
};

// Implemented by the IP packet parser.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual base::Result<PacketInfo> Parse(std::span<const uint8_t> packet) = 0;
};

}  // namespace vendral::types
