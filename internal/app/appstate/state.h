// The client's one application state (0 idle, 1 connecting, 2 connected to a network,
// 3 disconnecting, 4 connected to the device mesh), the side effects of its changes (the core
// daemon, leaving the network in the cloud, the network-disk endpoint, the member list), the
// events to the page, and the cloud's pushes that close the network or join another one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "internal/app/appstate/daemon.h"
#include "internal/app/service/app_interface.h"
#include "internal/app/service/member_list_service.h"

namespace pellora::app {

// How long after a local leave the cloud's close push counts as the echo of that leave.
inline constexpr base::Duration kLocalCloseWindow = std::chrono::seconds(10);

class AppState {
 public:
  struct Deps {
    // Hands one event to the page (the shell's bridge); none: dropped.
    std::function<void(const std::string& name, const nlohmann::json& payload)> emit{};
    // Whether the main window is hidden (true also without one); none: hidden.
    std::function<bool()> mainWindowHidden{};
    // Shows a desktop notification; none: notify::ShowToast.
    std::function<base::Status(const std::string& title, const std::string& text)> notify{};
    // Whether the network disk is shared; none: the first identity row's switch (on when it
    // cannot be read).
    std::function<bool()> netdiskShare{};
    // Empties the member list (the member-list service); may be empty.
    std::function<void()> resetNetList{};
    // Run by SendDrop before the "drop" event (shows the main window); may be empty.
    std::function<void()> dropPreHook{};
    base::Clock* clock = &base::Clock::Real();
    // Passed to the daemon attachment (relays, stale adapter removal); its state is this one.
    Attachment::Deps daemon{};
  };
  explicit AppState(Deps deps);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  base::Status changeStateEx(int to, bool resetConnectType);
  base::Status changeState(int to) { return changeStateEx(to, true); }
  // Moves to `to` only when the state is `from`, both under the state lock. False otherwise.
  bool TryChangeState(int from, int to);
  // Back to idle after a failed automatic connection, keeping the stored connection type.
  void resetAutoConnectState();
  void MarkLocalClose();
  // The cloud's push that the current network was closed.
  void onServerClosedNetwork();
  // The cloud's join push, after the session's own join: a connection to a network moves to
  // `joined` (daemon, network id, name, the page told), or ends as a close push ends it when
  // the join failed and left the device in no network (`joined` null).
  void onServerJoinedNetwork(const std::string& uid, const std::shared_ptr<saascli::CurrentNetwork>& joined);
  void sendMsg(const std::string& name, const nlohmann::json& payload);
  void SendDrop(const std::vector<std::string>& paths);
  // The cloud session's device-count hook: "deviceNetWorkInfo".
  void onDeviceCount(int64_t online, int64_t total, const std::string& ip, const std::string& networkName);
  // Installs the two session hooks above.
  void InstallSessionHooks();

  int State() const { return state_.load(); }
  std::string NetworkId() const;
  void SetNetworkId(const std::string& id);
  const std::shared_ptr<service::SharedText>& NetworkName() const { return name_; }
  int64_t LinkStart() const { return linkStart_.load(); }
  Attachment& Daemon() { return daemon_; }
  // The member list a disconnect empties (when Deps names no other way); set once, before use.
  void AttachNetList(service::NetListService* l) { netList_.store(l); }

 private:
  base::Status changeLocked(int to, bool resetConnectType);
  // Leaves for a push of the cloud: back to idle, and a notification while the window is hidden.
  void leaveForServer();
  void resetNetList();
  bool netdiskShared();
  int64_t nowNanos() const;

  Deps deps_;
  base::Mutex mu_;  // the state lock: one transition at a time, held across its side effects
  std::atomic<int> state_{0};
  mutable base::Mutex idMu_;
  std::string networkId_ GUARDED_BY(idMu_);
  std::shared_ptr<service::SharedText> name_ = std::make_shared<service::SharedText>();
  std::atomic<int64_t> linkStart_{0};
  std::atomic<int64_t> localCloseUntil_{0};
  base::Mutex eventMu_;
  std::atomic<service::NetListService*> netList_{nullptr};
  Attachment daemon_;
};

// The services' view of the state.
class appAdapter : public service::AppInterface {
 public:
  explicit appAdapter(AppState& s) : s_(s) {}
  base::Status ChangeState(int state) override { return s_.changeStateEx(state, true); }
  std::string GetNetworkId() override { return s_.NetworkId(); }
  int GetState() override { return s_.State(); }
  void MarkLocalClose() override { s_.MarkLocalClose(); }
  void SendMsg(const std::string& event, const nlohmann::json& payload) override { s_.sendMsg(event, payload); }
  void SetNetworkId(const std::string& id) override { s_.SetNetworkId(id); }
  bool TryChangeState(int from, int to) override { return s_.TryChangeState(from, to); }

 private:
  AppState& s_;
};

}  // namespace pellora::app
