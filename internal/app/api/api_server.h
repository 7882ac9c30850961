// The page's methods: one dispatcher that takes a method name with positional JSON arguments
// and answers JSON text. Most methods hand the call to one service operation and return its
// Result unchanged; the network-disk transfers, the cloud address, the sharing switch, the
// settings window and the core daemon's status are done here. docs/api.md has the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/app/appstate/services.h"
#include "internal/app/appstate/state.h"
#include "internal/app/firewall/firewall.h"
#include "internal/app/service/result.h"
#include "internal/app/vendral/client.h"
#include "internal/app/vendral/manager.h"

namespace pellora::app {

// The core daemon process as GetVendralStatus reports it.
struct VendralProcess {
  bool running = false;
  int port = 0;
};

class ApiServer {
 public:
  struct Deps {
    AppState& state;
    Services& services;  // from InitServices(state, ...)
    // The firewall as a whole; none: one over the system's nft.
    std::shared_ptr<firewall::FirewallService> firewall{};
    // The network-disk port; none: the one the disk server's start stored in the state.
    std::function<int()> netdiskPort{};
    // The disk's sharing switch; none: the disk's process-wide switch (netdisk::perm).
    std::function<void(bool on)> setNetdiskShared{};
    // Creates (on first use) and shows the settings window; none: "设置窗口尚未初始化".
    std::function<void()> openSettings{};
    // The folder whose logs/crash holds "api-crash.log"; "" = the program's.
    std::string crashLogBase{};
    base::Clock* clock = &base::Clock::Real();
    // Where GetVendralStatus reads whether the child runs and its port; none: the supervisor
    // given to SetVendral.
    std::function<VendralProcess()> vendralProcess{};
  };
  explicit ApiServer(Deps deps);
  // Stops, then waits for the transfers and the cloud re-initialisation started here.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The page's entry: method name and positional arguments -> the reply as JSON text (a
  // Result {"Code","Msg","Date"}, NetdiskPort's bare number, SetVendral's null). An unknown
  // method, a wrong argument count or kind is an error naming the method; nothing runs then.
  base::Result<std::string> Call(const std::string& method, const nlohmann::json& args);

  // The core daemon's supervisor and control client (null: none); they must outlive this
  // object or be cleared first. The page's call of the same name changes nothing.
  void SetVendral(vendral::Manager* mgr, vendral::Client* client);

  // Cuts short the waits of the calls under way (an installer download, the reconnection's
  // wait for the cloud client, a speed reading's window); for shut-down, before the bridge
  // waits for its calls.
  void Stop() { stop_.second(); }

  // The start-up's reconnection: the device mesh with a bound device, or a remembered network.
  // Success shows as the state not being 0 afterwards.
  service::Result AutoLinkDevice(int64_t deviceId);
  service::Result AutoLinkNetWorks(const std::string& networkId);

 private:
  struct Method;
  static const Method* Find(const std::string& name);

  // The guard of every method: an escaped exception is recorded in "api-crash.log", reported
  // as "app", and `zero` is the reply.
  nlohmann::ordered_json recoverPanic(const std::function<nlohmann::ordered_json()>& fn,
                                      nlohmann::ordered_json zero);
  service::Result recoverPanic(const std::function<service::Result()>& fn);

  int NetdiskPort() const;
  service::Result NetdiskUpload(const std::string& localPath, const std::string& remoteDir);
  service::Result NetdiskDownload(const std::string& remotePath, const std::string& localPath);
  // Runs one transfer against this device's own disk in a task of its own; its events are
  // "netdisk-<kind>-progress", "-error" and "-done" (payload `done`).
  using TransferFn = std::function<base::Status(const std::string& base,
                                                const std::function<void(int64_t, int64_t)>& progress)>;
  void startTransfer(const std::string& kind, const std::string& failText, const std::string& path,
                     nlohmann::json done, TransferFn run);
  service::Result CheckDeviceTunnel();
  service::Result GetNetworkName();
  service::Result GetGrpcAddress();
  service::Result SetGrpcAddress(const std::string& address);
  service::Result SetNetdiskShare(bool on);
  service::Result OpenSettingsWindow();
  service::Result GetVendralStatus();
  service::Result FireWall(int op);
  service::Result GetSpeed();
  service::Result autoLinkNetWorks(const std::string& networkId);
  void reinitCloud(const std::string& address);

  Deps deps_;
  std::atomic<vendral::Manager*> mgr_{nullptr};
  std::atomic<vendral::Client*> client_{nullptr};
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Background());
  base::TaskGroup tasks_;  // transfers and the cloud re-initialisation
};

}  // namespace pellora::app
