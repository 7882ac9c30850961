// One control stream kept alive: a `Stream` call on a connection of the manager's own, the
// device's numbers sent when it opens and every send interval, each received push handed to a
// handler, the call torn down when the cloud stays silent, and reopened with back-off.
//
// Threads: one run task per start (an "epoch"); per open call one send task and one receive
// task, both joined by the run task before it opens the next call. The receive task blocks in
// Read and is woken by cancelling the call. Stop does not wait (the push handler may call it on
// the receive task): the epoch's clean-up task waits for the run task, and the destructor joins
// whatever is left. The destructor must not run on one of the manager's own tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "saascliRpc/proto.h"

namespace saascli {

// A stub over a connection of its own, and the function that closes that connection. The
// channel, when given, lets an open wait for the connection the way gRPC's Go runtime does: an
// open fails at once while the connection is in transient failure.
struct PeerClientHandle {
  std::shared_ptr<PeerStub> stub;
  std::function<void()> close;
  std::shared_ptr<grpc::ChannelInterface> channel{};
};
using PeerClientFactory = std::function<base::Result<PeerClientHandle>(const base::Context&)>;

struct DialSettings;
// A stub over a new connection to `address`; closing lets go of the connection, which ends once
// the last call on it is gone.
base::Result<PeerClientHandle> DialPeerClient(std::string_view address, const DialSettings& s);

// Attaches the client's current call metadata to a call about to start.
using OutgoingContextProvider = std::function<void(grpc::ClientContext&)>;

using MessageHandler = std::function<void(const pb::StreamResponse&)>;

// A uniform random number in [0, 1); injectable so tests can pin the jitter.
using RandomSource = std::function<double()>;
RandomSource DefaultRandomSource();

// The state word: the low two bits are the phase, then two flags.
namespace streamstate {
inline constexpr uint32_t kStopped = 0;
inline constexpr uint32_t kRunning = 1;
inline constexpr uint32_t kConnecting = 2;
inline constexpr uint32_t kConnected = 3;
inline constexpr uint32_t kPhaseMask = 3;
inline constexpr uint32_t kReconnect = 4;
inline constexpr uint32_t kClosing = 8;
}  // namespace streamstate

// "connecting+reconnect+closing": the phase, then the flags that are set.
std::string StateText(uint32_t state);

// What a manager takes its time and its jitter from.
struct StreamManagerOptions {
  base::Clock* clock = &base::Clock::Real();
  RandomSource random{};  // DefaultRandomSource() when empty
};

class StreamManager {
 public:
  using Options = StreamManagerOptions;

  static std::shared_ptr<StreamManager> NewStreamManagerWithPeerClientFactory(base::Context ctx,
                                                                             PeerClientFactory factory,
                                                                             base::Duration sendInterval,
                                                                             MessageHandler onMessage,
                                                                             Options opts = {});
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  void SetOutgoingContextProvider(OutgoingContextProvider p);
  // 0 or less turns the silence limit off.
  void SetRecvIdleTimeout(base::Duration d);
  // A changed number closes the open call, so the next one carries it.
  void SetNetworkID(int64_t id);
  void SetDeviceID(int64_t id);
  int64_t GetNetworkID() const { return networkID_.load(); }
  int64_t GetDeviceID() const { return deviceID_.load(); }

  void Start();
  // Returns without waiting for the tasks (safe on the receive task, from the handler).
  void Stop();
  // Closes the call (the connection is kept); the next opens after 0.5 s to 2.5 s.
  void Reconnect();
  // Closes the call; the run loop opens a new one.
  void CloseStream();

  bool IsActive() const { return (state_.load() & streamstate::kPhaseMask) == streamstate::kConnected; }
  bool IsRunning() const { return (state_.load() & streamstate::kPhaseMask) != streamstate::kStopped; }
  bool NeedReconnect() const { return state_.load() & streamstate::kReconnect; }
  bool IsClosing() const { return state_.load() & streamstate::kClosing; }
  uint32_t State() const { return state_.load(); }
  // True once every task of this manager has ended (a stopped manager may then be destroyed
  // anywhere).
  bool Idle() const { return tasks_.Running() == 0; }

 private:
  struct Epoch;
  struct Call;
  StreamManager(base::Context ctx, PeerClientFactory factory, base::Duration sendInterval, MessageHandler onMessage,
                Options opts);

  void run(std::shared_ptr<Epoch> e);
  base::Status connect(const std::shared_ptr<Epoch>& e);
  base::Status open(const base::Context& callCtx, const PeerClientHandle& pc);
  void sendTask(const std::shared_ptr<Call>& c, const base::Context& serve, base::CancelFunc cancelServe);
  void recvTask(const std::shared_ptr<Call>& c, const base::Context& serve, base::CancelFunc cancelServe);
  void waitCallEnd(const std::shared_ptr<Epoch>& e, const base::Context& serve, const base::CancelFunc& cancelServe);
  base::Status sendRequest(Call& c);
  base::Result<PeerClientHandle> peerClient(const base::Context& ctx);
  void closeStream();
  void closeOwnedPeerClient();
  base::Duration nextBackoff();
  void resetBackoff();
  base::Duration reconnectJitterDelay();
  double random();
  bool casPhase(uint32_t from, uint32_t to);
  void phaseIfCurrent(const std::shared_ptr<Epoch>& e, uint32_t from, uint32_t to);
  bool current(const std::shared_ptr<Epoch>& e) const { return epoch_.load() == e; }

  const base::Context ctx_;
  base::Clock& clock_;
  base::Mutex randomMu_;
  RandomSource random_;

  mutable base::SharedMutex ctxProviderMu_;
  OutgoingContextProvider ctxProvider_;

  const PeerClientFactory peerClientFactory_;
  base::Mutex peerClientMu_;
  std::optional<PeerClientHandle> peerClient_;

  std::atomic<uint32_t> state_{streamstate::kStopped};
  base::Mutex mu_;
  std::shared_ptr<Call> stream_;

  std::atomic<int64_t> networkID_{0};
  std::atomic<int64_t> deviceID_{0};
  const base::Duration sendInterval_;
  const MessageHandler onMessage_;
  std::atomic<int64_t> recvIdleTimeoutNs_;
  // Monotonic, so a step of the system time neither forces nor hides a silence.
  std::atomic<int64_t> lastRecvAtNs_;
  base::Mutex backoffMu_;
  base::Duration currentBackoff_;
  std::atomic<int64_t> reconnectDelayNs_{0};

  base::Mutex lifecycleMu_;
  bool stopArmed_ = true;
  std::atomic<std::shared_ptr<Epoch>> epoch_;
  base::TaskGroup tasks_;
};

}  // namespace saascli
