// The page's methods as the main mode uses them (app::ApiServer, docs/api.md): the dispatcher
// the bridge calls, the two reconnection calls, where the core daemon's supervisor and control
// client are stored, and the stop of the calls under way at shut-down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/appstate/services.h"
#include "internal/app/appstate/state.h"
#include "internal/app/diskserver/disk_server.h"
#include "internal/app/service/result.h"
#include "internal/app/shell/bridge.h"
#include "internal/app/vendral/client.h"
#include "internal/app/vendral/manager.h"

namespace pellora::cmd {

struct PageMethods {
  app::Dispatcher dispatch;
  std::function<service::Result(int64_t deviceId)> autoLinkDevice;
  std::function<service::Result(const std::string& networkId)> autoLinkNetWorks;
  std::function<void(vendral::Manager*, vendral::Client*)> setVendral;
  std::function<void()> stop;
  std::shared_ptr<void> owner;  // what the functions above run on
};

struct PageDeps {
  app::AppState& state;
  app::Services& services;
  diskserver::DiskServer& disk;
  std::function<void()> openSettings;  // shows the settings window
};

PageMethods MakePageMethods(PageDeps deps);

// The installer download's progress as the page's "downLoad" events: `send` gets the
// percentage each time its whole part changes (the download reports every hundredth, which
// would flood the page with up to 10,000 events).
std::function<void(double)> WholePercents(std::function<void(double)> send);

}  // namespace pellora::cmd
