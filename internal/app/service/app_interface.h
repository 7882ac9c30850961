// The application state as the services see it (the shell implements it): 0 idle, 1 connecting,
// 2 connected to a network, 3 disconnecting, 4 connected to the device mesh. A state change has
// side effects (the core daemon, leaving the network in the cloud, events to the page).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"

namespace pellora::service {

class AppInterface {
 public:
  virtual ~AppInterface() = default;
  virtual base::Status ChangeState(int state) = 0;
  virtual std::string GetNetworkId() = 0;
  virtual int GetState() = 0;
  // Opens the window in which a close pushed by the server is taken as the user's own.
  virtual void MarkLocalClose() = 0;
  virtual void SendMsg(const std::string& event, const nlohmann::json& payload) = 0;
  virtual void SetNetworkId(const std::string& id) = 0;
  // Changes the state to `to` only when it is `from`, checked and changed under the state lock,
  // so two callers starting a connection at once cannot both pass the check. False when the
  // state was not `from` (nothing changed).
  virtual bool TryChangeState(int from, int to) = 0;
};

// A text the shell shares with the services (the current network's name), read and written
// from any task.
class SharedText {
 public:
  std::string Get() const {
    base::MutexLock lk(mu_);
    return v_;
  }
  void Set(std::string v) {
    base::MutexLock lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable base::Mutex mu_;
  std::string v_ GUARDED_BY(mu_);
};

}  // namespace pellora::service
