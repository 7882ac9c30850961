// The control stream as the client drives it. This holds the interface the client calls and the
// numbers and settings handed to each stream; opening, rotating and filtering the streams is
// added with the stream managers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <grpcpp/client_context.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "saascliRpc/proto.h"

namespace saascli {

// A stub over a connection of its own, and the function that closes that connection.
struct PeerClientHandle {
  std::shared_ptr<PeerStub> stub;
  std::function<void()> close;
};
using PeerClientFactory = std::function<base::Result<PeerClientHandle>(const base::Context&)>;

// Attaches the client's current call metadata to a call about to start.
using OutgoingContextProvider = std::function<void(grpc::ClientContext&)>;

using MessageHandler = std::function<void(const pb::StreamResponse&)>;

class RotatingStreamManager {
 public:
  struct Config {
    base::Duration interval = std::chrono::seconds(200);
    base::Duration sendInterval = std::chrono::seconds(15);
    base::Context ctx;
    PeerClientFactory peerClientFactory;
    MessageHandler onMessage;
    base::Duration recvIdleTimeout = std::chrono::seconds(120);
  };
  explicit RotatingStreamManager(Config cfg);

  void Start();
  void Stop();
  void Reconnect();
  void CloseStream();
  bool IsActive() const;
  bool IsRunning() const;

  void SetNetworkID(int64_t id);
  void SetDeviceID(int64_t id);
  int64_t GetNetworkID() const { return networkID_.load(); }
  int64_t GetDeviceID() const { return deviceID_.load(); }
  void SetRecvIdleTimeout(base::Duration d);
  base::Duration GetRecvIdleTimeout() const;
  void SetOutgoingContextProvider(OutgoingContextProvider p);

 private:
  const Config cfg_;
  mutable std::shared_mutex ctxProviderMu_;
  OutgoingContextProvider ctxProvider_;
  std::atomic<int64_t> networkID_{0};
  std::atomic<int64_t> deviceID_{0};
  std::atomic<int64_t> recvIdleTimeoutNs_;
  std::atomic<bool> running_{false};
  std::mutex runMu_;
};

}  // namespace saascli
