// The services behind the page, created once and wired to the application state: the network
// service gets the state through `appAdapter`, the device service three of its operations,
// the member list the daemon set-up, the settings the state, network id and link start.
#pragma once

#include <memory>

#include "internal/app/appstate/state.h"
#include "internal/app/service/device_mesh_service.h"
#include "internal/app/service/member_list_service.h"
#include "internal/app/service/network_service.h"
#include "internal/app/service/settings_service.h"
#include "internal/app/speed/speed.h"

namespace pellora::app {

struct Services {
  std::shared_ptr<service::AppInterface> app;
  std::unique_ptr<service::NetworkService> network;
  std::unique_ptr<service::DeviceMeshService> device;
  std::unique_ptr<service::NetListService> netList;
  std::unique_ptr<service::ConfigService> config;
  std::unique_ptr<speed::speedService> speed;
};

// The adapter of the current network's core daemon, as the daemon names it; empty without a
// cloud client, a current network or an attached daemon.
std::string CurrentAdapterName();

// Installs the cloud session's hooks (close push, device count) on `state` and creates the
// services. `config` carries the settings service's outside parts (database, cloud address,
// version, ...); its state readers are set here. Call once, before any service runs; `state`
// must outlive the services.
Services InitServices(AppState& state, service::ConfigService::Deps config = {});

}  // namespace pellora::app
