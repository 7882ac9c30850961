// The control stream as the client drives it: one active StreamManager whose pushes reach the
// client's handler and, every rotation interval, a standby one brought up on a new connection
// that takes over once it is connected (make before break).
//
// A push that reaches the standby before the switch is held by its receive task until the
// switch and then delivered (a discarded standby drops it); pushes of a manager that is no longer
// active are dropped. Stopped managers are kept until their tasks have ended and are destroyed
// by the rotation task, Stop or the destructor: never on one of their own tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "saascliRpc/proto.h"
#include "saascliRpc/stream_manager.h"

namespace saascli {

class RotatingStreamManager {
 public:
  struct Config {
    base::Duration interval = std::chrono::seconds(200);
    base::Duration sendInterval = std::chrono::seconds(15);
    base::Context ctx;
    PeerClientFactory peerClientFactory;
    // Used only when no factory is set.
    std::shared_ptr<PeerStub> peerClient{};
    MessageHandler onMessage;
    base::Duration recvIdleTimeout = std::chrono::seconds(120);
    base::Clock* clock = &base::Clock::Real();
    RandomSource random{};
  };
  // How long a standby may take to connect, and how often the rotation looks.
  static constexpr base::Duration kStandbyLimit = std::chrono::seconds(10);
  static constexpr base::Duration kStandbyPoll = std::chrono::milliseconds(100);

  explicit RotatingStreamManager(Config cfg);
  ~RotatingStreamManager();
  RotatingStreamManager(const RotatingStreamManager&) = delete;
  RotatingStreamManager& operator=(const RotatingStreamManager&) = delete;

  void Start();
  // Stops both managers (the active one stays recorded, so a later Start restarts it) and waits
  // for the rotation task; the managers' own tasks end on their own.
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

  // For tests and the benchmark: the current managers (null when none).
  std::shared_ptr<StreamManager> Active() const;
  std::shared_ptr<StreamManager> Standby() const;

 private:
  std::shared_ptr<StreamManager> newStreamManager();
  void handleMessage(const StreamManager* m, const pb::StreamResponse& resp);
  void ensureActive();
  void rotationLoop(base::Context stop, base::CancelFunc done);
  void rotateOnce(const base::Context& stop);
  bool waitConnected(const std::shared_ptr<StreamManager>& m, const base::Context& stop);
  void retire(std::shared_ptr<StreamManager> m);
  void reapRetired();

  Config cfg_;
  base::Clock& clock_;
  mutable base::SharedMutex ctxProviderMu_;
  OutgoingContextProvider ctxProvider_;
  std::atomic<int64_t> networkID_{0};
  std::atomic<int64_t> deviceID_{0};
  std::atomic<int64_t> recvIdleTimeoutNs_;
  std::atomic<bool> running_{false};

  mutable base::SharedMutex mu_;
  base::SharedCondVar switched_;  // active_ or standby_ changed
  std::shared_ptr<StreamManager> active_;
  std::shared_ptr<StreamManager> standby_;

  base::Mutex runMu_;
  base::Context stopCh_;
  base::CancelFunc closeStop_;
  base::Context rotationDone_;  // of the latest start's rotation task
  base::Mutex rotateMu_;

  // Pushes the active stream delivered while a standby was up (their encodings, in order), so
  // that a cloud pushing to every open stream of the device does not have the switch window's
  // pushes delivered twice. Cleared by the first push of the new stream that is not among them.
  base::Mutex windowMu_;
  std::deque<std::string> window_;
  std::atomic<bool> windowOpen_{false};  // window_ is not empty: pushes are compared

  base::Mutex retiredMu_;
  std::vector<std::shared_ptr<StreamManager>> retired_;
  base::TaskGroup wg_;
};

}  // namespace saascli
