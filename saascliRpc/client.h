// The desktop client's one session with the cloud control service: one long-lived TLS
// connection for every unary call, the metadata every call carries, the task that watches the
// connection and drives the control streams. Created once per
// process by the cloud session set-up and shared by every client service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "saascliRpc/current_network.h"
#include "saascliRpc/dial.h"
#include "saascliRpc/frpc_manager.h"
#include "saascliRpc/metadata.h"
#include "saascliRpc/proto.h"
#include "saascliRpc/rotating_stream_manager.h"
#include "saascliRpc/rpc_error.h"
#include "tamselcloud/api/peer_methods.h"

namespace saascli {

class Client;
using Option = std::function<void(Client&)>;

Option WithName(std::string name);
Option WithAddress(std::string address);
Option WithNodeID(std::string nodeId);
Option WithVersion(std::string version);
Option WithPrivateKey(std::string key);
// Accepted and ignored: the core daemon takes these itself.
Option WithBroadcastForward(bool on);
struct CoreLogConf {
  std::string Level;
  std::vector<std::string> Outputs;
  std::string File;
};
Option WithCoreLogConf(CoreLogConf conf);
// Connection settings other than the product's (tests shorten keep-alive and back-off).
Option WithDialSettings(DialSettings s);
// The clock the session's waits run on (the real one unless given).
Option WithClock(base::Clock* clock);
// The public-address service: a full URL whose reply body is the caller's address as text.
Option WithPublicIPService(std::string url);

// An entry of the quick-access list as the user interface shows it.
struct QuickAccess {
  std::string Name;
  std::string AddrType;
  std::string Address;
  std::string Icon;
  int64_t Port = 0;  // 0 when the entry has no port
};

// The relay servers the core daemon may use ("host:port"), in order of first appearance: the
// built-in entry, then every relay a join reply listed. Only grows.
std::vector<std::string> RelayServers();
// The built-in entry's host (port 18080 unless named); replaces the first entry of the list.
void SetDefaultRelayHost(const std::string& host);
// The built-in relay ("host:port"): $TAMSEL_RELAY_HOST when set (host, or host:port), else
// "relay.tamsel.net"; port 18080 unless named.
std::string DefaultRelayServer();
// The public-address service: $TAMSEL_PUBLIC_IP_URL when set, else "https://api.ipify.org". Its
// certificate authorities are HttpsCAFile()'s.
std::string DefaultPublicIPService();
// The certificate authorities (a PEM file) that the client's HTTPS downloads trust:
// $TAMSEL_HTTPS_CA_FILE when set, else "" (the system's).
std::string HttpsCAFile();
// The public-address service's answer: the address it names (spaces around it trimmed), ""
// for an empty answer; none when it is no IP address (a captive portal's page).
std::optional<std::string> publicIPFromReply(std::string_view body);
// Appends the entries not yet listed (exact text).
void AddRelayServers(const std::vector<std::string>& relays);

// Whether the device has tunnels configured in the cloud, and how many.
struct DeviceTunnelStatus {
  bool Bound = false;
  int64_t Count = 0;
};
// The JSON text of the cloud's HasDeviceTunnel reply; keys in any letter case, what cannot be
// read stays false and 0.
DeviceTunnelStatus deviceTunnelStatusFromReply(std::string_view msg);

// The host name read at program start: the default device name (empty when unreadable).
const std::string& DefaultHostName();

// The device schema's rule for a device name: 1 to 100 characters (Unicode code points).
inline constexpr size_t kMaxDeviceNameChars = 100;
base::Status CheckDeviceName(std::string_view name);

class Client {
 public:
  // Fails with "nodeId is required" when no node id was given, and with the dial's failure.
  static base::Result<std::shared_ptr<Client>> NewClient(std::vector<Option> opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Forgets the network (the cloud is not told), cancels and joins every task, stops the
  // control streams and tunnels, closes the unary connection.
  base::Status Close();

  std::string GetMacForConn();
  std::string PrivateKey() const { return privateKey_; }
  bool GetStreamStatus() const { return streamMgr_ && streamMgr_->IsActive(); }
  // True when the unary connection exists and is ready.
  bool GetGrpcStatus();

  // Tells the cloud the new device name, which the metadata carries once the cloud accepted it
  // (a refused name must not ride on every later call); a name against CheckDeviceName is
  // refused before any call.
  base::Status UpdateName(const std::string& name);
  // Replaces the version sent as metadata from now on, then tells the cloud.
  base::Status UpdateVersion(const std::string& version);

  void SetFRPCExecutor(std::shared_ptr<FRPCExecutor> e);

  // Joining and leaving (join.cc).
  base::Status JointNetwork(const std::string& uuid);
  struct NetworkRef {
    std::string uuid;
    std::string name;
  };
  base::Result<NetworkRef> GetNetworkByIdentifier(const std::string& identifier);
  base::Status CloseNetwork(const std::string& uuid);
  base::Status UpdateMemberP2PID(const std::string& p2pId);
  base::Status UpdateEndpoint(const std::string& endpoint);
  // Runs a join attempt up to three times, 2 s apart on the client's clock.
  base::Status retryJoinPush(const std::function<base::Status()>& attempt);
  // Every push of the control stream: the client's own handling, then the registered
  // callbacks (push.cc). Nothing thrown inside leaves it.
  void handleStreamResponse(const pb::StreamResponse& resp);
  // The quick-access list last fetched or pushed (empty when none).
  std::shared_ptr<const std::vector<QuickAccess>> QuickAccessList() const;
  // Online and total device counts of the current network, from device-count pushes.
  std::pair<int64_t, int64_t> DeviceCounts() const { return {frpcMgr_.count.load(), frpcMgr_.sumCount.load()}; }

  // Sends a log event to the cloud, once per process run for the same source, level and
  // detail (logreport.cc); a failed send may be repeated.
  base::Status ReportLog(const std::string& source, const std::string& level, const std::string& detail);
  // Reports a caught panic ("panic" level, with the reporting task's stack) in the background.
  void ReportPanic(const std::string& source, const std::string& value);

  // Other cloud calls (calls.cc).
  base::Result<pb::BindDeviceResponse> BindDevice(const std::string& bindCode, const std::string& deviceType);
  void OnLineDevice(int64_t deviceId);
  base::Status UnbindDevice();
  base::Result<std::vector<pb::Network>> GetNetworks();
  // "unknown" with the failure when the status cannot be asked.
  std::pair<std::string, base::Status> GetPeerStatus(const std::string& peerId);
  OtherMembers GetOtherMembers();
  // The network map of the current network, shared for 4 s by every caller.
  base::Result<OnlineMembers> RefreshNetworkData();
  base::Result<pb::GetNetworkMapResponse> RefreshNetworkConfig();
  // The same map without copying it: the shared reply, which nobody changes.
  base::Result<std::shared_ptr<const pb::GetNetworkMapResponse>> RefreshNetworkConfigShared();
  std::vector<QuickAccess> GetQuickAccess();
  bool ResetConnect();
  base::Result<DeviceTunnelStatus> HasDeviceTunnel();

  // The caller's public address, cached for 10 minutes; empty when unknown (publicip.cc).
  std::string GetPublicIp();
  // Asks the cloud for another address instead of `conflictIp` (conflict.cc).
  base::Result<std::string> ResolveIPConflict(const std::string& uuid, const std::string& conflictIp);

  std::shared_ptr<CurrentNetwork> Cur() const { return cur_.load(); }
  void SetCur(std::shared_ptr<CurrentNetwork> n) { cur_.store(std::move(n)); }
  std::string Name() const;
  std::string Version() const;
  const std::string& NodeID() const { return nodeId_; }
  const std::string& Address() const { return address_; }
  RotatingStreamManager& StreamManager() { return *streamMgr_; }
  FRPCManager& FrpcManager() { return frpcMgr_; }
  // The unary connection, empty after Close.
  std::shared_ptr<grpc::Channel> Conn() const;

  // Attaches a copy of the current metadata to `cc` (what the stream managers get).
  void outgoingCtx(grpc::ClientContext& cc) const;
  // Lower-cases the key and makes `value` its only value.
  void setMD(std::string key, std::string value);
  Metadata mdCopy() const;

  // Makes a stub over a fresh connection of its own (the stream managers' factory).
  base::Result<PeerClientHandle> newStreamPeerClient(const base::Context& ctx);

  // Runs one unary call of the stub under the metadata, the call time-out and the client's
  // context; "client not ready" without a connection.
  template <class Resp, class Req, class Method>
  base::Result<Resp> unary(Method method, const Req& req);

  // `unary` for a procedure reached by its full method name.
  template <class Req, class Rep>
  base::Result<Rep> unaryByName(const tamselcloud::api::UnaryMethod<Req, Rep>& method, const Req& req);

  // `unary` for callers that need only success or failure.
  template <class Resp, class Req, class Method>
  base::Status unaryStatus(Method method, const Req& req) {
    auto r = unary<Resp>(method, req);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The settings the client was built with.
  const DialSettings& dialSettings() const { return dial_; }

 private:
  Client();
  friend Option WithName(std::string);
  friend Option WithAddress(std::string);
  friend Option WithNodeID(std::string);
  friend Option WithVersion(std::string);
  friend Option WithPrivateKey(std::string);
  friend Option WithDialSettings(DialSettings);
  friend Option WithClock(base::Clock*);
  friend Option WithPublicIPService(std::string);

  // Watches the unary connection (handed over, so Close letting go of it cannot race the start;
  // weakly, so Close letting go of it ends the watch).
  void monitorConnection(std::weak_ptr<grpc::Channel> weak, grpc_connectivity_state state);
  bool waitConnectionChange(grpc::CompletionQueue& cq, const std::weak_ptr<grpc::Channel>& weak,
                            grpc_connectivity_state state);
  // Lets go of the unary connection and its stub.
  void releaseConn();
  void prepareUnary(grpc::ClientContext& cc) const;
  std::shared_ptr<PeerStub> stub() const;
  void clearNetworkMapCache();
  void handleOwn(const pb::StreamResponse& resp);
  base::Result<std::shared_ptr<const pb::GetNetworkMapResponse>> fetchNetworkMap();
  base::Result<std::string> reportPayload(const std::string& source, const std::string& level,
                                          const std::string& detail);
  base::Status sendReport(const std::string& payload);
  void forgetOnCloseConnect(const pb::StreamResponse& resp);
  base::Status createCurrentNetWork(const std::string& uuid, const pb::JoinNetworkResponse& reply);
  base::Status jointNetworkLocked(const std::string& uuid);
  base::Status resolveJoinIPConflict(const std::string& uuid, pb::JoinNetworkResponse* reply,
                                     const std::string& previousIp);
  base::Result<std::string> resolveIPConflictWithRetry(const std::string& uuid, const std::string& conflictIp);
  // Sets a field that is also call metadata, both under mdMu_, so no call sees one without the other.
  void setField(std::string Client::*field, std::string_view key, const std::string& value);

  struct PublicIP {
    base::Mutex mu;
    std::string ip;
    base::TimePoint expiry{};
  };

  std::string nodeId_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<PeerStub> peerCli_;
  std::shared_ptr<RotatingStreamManager> streamMgr_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string address_;
  std::atomic<std::shared_ptr<CurrentNetwork>> cur_;
  std::string name_;  // guarded by mdMu_ once the client runs
  std::string version_;
  std::string privateKey_;
  Metadata md_;
  FRPCManager frpcMgr_;
  std::atomic<std::shared_ptr<const std::vector<QuickAccess>>> quickAssess_;
  PublicIP publicIP_;
  std::shared_ptr<grpc::ChannelCredentials> tlsConfig_;
  base::Duration streamRecvIdleTimeout_ = std::chrono::seconds(120);
  base::Mutex networkMapMu_;
  std::shared_ptr<const pb::GetNetworkMapResponse> networkMapCache_;
  base::TimePoint networkMapCachedAt_{};
  int64_t networkMapNetWorkID_ = 0;
  mutable base::SharedMutex connMu_;
  mutable base::SharedMutex mdMu_;

  DialSettings dial_ = DefaultDialSettings();
  base::Clock* clock_ = &base::Clock::Real();
  std::string publicIPService_ = DefaultPublicIPService();
  // Joins and closes, from the interface and from pushes, one at a time: two joins passing the
  // "already current" check together would leave Cur on one network and the control stream
  // speaking for the other. Cloud calls run under it; no other lock is taken inside it.
  base::Mutex membershipMu_;
  base::TaskGroup tasks_;
};

template <class Resp, class Req, class Method>
base::Result<Resp> Client::unary(Method method, const Req& req) {
  auto s = stub();
  if (!s) return std::unexpected(base::Error("client not ready"));
  grpc::ClientContext cc;
  prepareUnary(cc);
  // Close cancels calls in flight.
  auto reg = ctx_.OnCancel([&cc] { cc.TryCancel(); });
  Resp resp;
  grpc::Status st = ((*s).*method)(&cc, req, &resp);
  if (!st.ok()) return std::unexpected(RPCError(st));
  return resp;
}

template <class Req, class Rep>
base::Result<Rep> Client::unaryByName(const tamselcloud::api::UnaryMethod<Req, Rep>& method, const Req& req) {
  auto ch = Conn();
  if (!ch) return std::unexpected(base::Error("client not ready"));
  grpc::ClientContext cc;
  prepareUnary(cc);
  auto reg = ctx_.OnCancel([&cc] { cc.TryCancel(); });
  auto r = tamselcloud::api::CallUnary(std::shared_ptr<grpc::ChannelInterface>(ch), &cc, method, req);
  if (!r) return std::unexpected(RPCError(r.error()));
  return std::move(*r);
}

}  // namespace saascli
