// The settings and information pages: the switches of the identity row, the remembered
// networks, the device name, the connection's address and start time, the build version, the
// logging switch, the first-call flag and the NAT test (its probe lives in internal/app/nattype);
// the firewall, update and start-at-logon operations live beside this service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/app/autostart/autostart.h"
#include "internal/app/firewall/firewall.h"
#include "internal/app/service/result.h"
#include "internal/app/update/updater.h"
#include "internal/models/db.h"
#include "internal/models/records.h"

namespace pellora::service {

class ConfigService {
 public:
  struct Deps {
    std::function<int()> state{};               // the application state (0..4)
    std::function<std::string()> networkId{};   // uid of the current network
    std::function<int64_t()> linkTime{};        // Unix seconds when state 2 or 4 was reached
    std::shared_ptr<models::DB> db{};           // none: the published handle
    std::function<std::string()> grpcAddress{};  // the cloud address in use
    std::function<void()> deleteContext{};       // removes the file-manager context-menu action
    // Points the cloud client's loggers "tamsel-cli" and "frpc-cli" at their daily files again.
    std::function<void()> reopenCloudLogs{};
    std::string version{};                      // the build version
    // The NAT test's STUN servers ("host:port"); unless set, nattype::Servers().
    std::vector<std::string> stunServers{};
    std::function<Result()> natTest{};          // replaces the probe over stunServers (tests)
    // The "inside network" rules, start at logon and updates; their own defaults unless set.
    std::shared_ptr<firewall::InsideNetwork> inside{};
    std::shared_ptr<autostart::AutoStart> autoStart{};
    std::shared_ptr<update::Updater> updater{};
  };
  explicit ConfigService(Deps deps);

  Result ChangeLogStatus(bool on);
  Result CloseAutoStart();
  Result DelToken(uint64_t id);
  Result GetAutoState();
  Result GetBroadcastState();
  Result GetContextMenuState();
  Result GetInsideNetwork();
  Result GetLoggerStatus();
  Result GetName();
  Result GetNetdiskShare();
  Result GetOsDate();
  Result GetRelayState();
  Result GetTokens();
  Result GetTransferWindowState();
  Result GetTun();
  Result GetVersion();
  Result IsFirstCall();
  Result OpenAutoStart();
  Result SetBroadcastState(bool on);
  Result SetContextMenuState(bool on);
  Result SetInsideNetwork(bool on);
  Result SetNetdiskShare(bool on);
  Result SetRelayState(bool on);
  Result SetTransferWindowState(bool on);
  Result Update();
  Result UpdateName(const std::string& name);
  // Blocks for the whole download and until the installer ended; `ctx` cuts it short.
  Result Updates(const base::Context& ctx, const std::string& address, const std::string& version);

 private:
  std::shared_ptr<models::DB> db() const;
  bool connected() const;
  Result getSwitch(bool models::Uuid::*field);
  Result setSwitch(const char* column, bool on, const std::function<std::string(const std::string&)>& failure);

  Deps deps_;
};

// The process-wide first-call flag, set at start; IsFirstCall clears it.
void ResetFirstCallForTest();

}  // namespace pellora::service
