// Joining and leaving virtual networks for the user interface: login by identifier code, join
// of a remembered network, leave, reconnect and the automatic join of the last network. The
// state moves go through the shell's AppInterface; the cloud client is the published one.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "internal/app/service/app_interface.h"
#include "internal/app/service/result.h"

namespace pellora::service {

// A join given up because the state left "connecting" meanwhile (the user disconnected).
extern const base::Error& ErrJoinCancelled;

class NetworkService {
 public:
  NetworkService(std::shared_ptr<AppInterface> app, std::shared_ptr<SharedText> name)
      : app_(std::move(app)), name_(std::move(name)) {}

  Result AutoLink();
  Result GetAuto();
  Result GetLinkState();
  Result GetNowState();
  Result LinkNets(const std::string& uid);
  Result Login(const std::string& code);
  Result Logout();
  Result ReStart();

 private:
  base::Status linkNetWork(const std::string& uid);
  base::Status joinNetWork(const std::string& uid);
  void rememberNetwork(const std::string& uid);

  std::shared_ptr<AppInterface> app_;
  std::shared_ptr<SharedText> name_;
};

}  // namespace pellora::service
