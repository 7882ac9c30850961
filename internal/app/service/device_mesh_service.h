// The device mesh for the user interface: bind this device to the user's account, connect the
// bound device (state 4), unbind, restart the control stream, and read the device number,
// connect type, device counts and quick-access list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/app/service/result.h"

namespace pellora::service {

// The session operations the service reaches, replaceable (tests stand in for the wait).
std::function<base::Status(const base::Context&)>& EnsureClientFn();
std::function<base::Status(int64_t)>& OnLineDeviceFn();

class DeviceMeshService {
 public:
  struct Hooks {
    std::function<base::Status(int)> changeState;
    std::function<void()> resetState;      // may be empty
    std::function<void()> markLocalClose;  // may be empty
  };
  explicit DeviceMeshService(Hooks h) : h_(std::move(h)) {}

  Result AutoLinkDevice(int64_t deviceId);
  Result BindDevice(const std::string& bindCode);
  Result DeviceNetWorkCount();
  Result GetConnectType();
  Result GetDeviceId();
  Result GetQuickAccess();
  Result ResetConnect();
  Result UnbindDevice();

 private:
  void resetState() {
    if (h_.resetState) h_.resetState();
  }
  void restoreDeviceName();

  Hooks h_;
};

}  // namespace pellora::service
