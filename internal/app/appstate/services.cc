/*
 * Builds the page's services around one AppState and answers which network adapter is in use; the
 * services reach the state through callbacks holding a reference to it.
 */
#include "internal/app/appstate/services.h"

#include "internal/app/saas/client.h"

namespace pellora::app {

Services InitServices(AppState& state, service::ConfigService::Deps config) {
  state.InstallSessionHooks();
  Services s;
  s.app = std::make_shared<appAdapter>(state);
  s.network = std::make_unique<service::NetworkService>(s.app, state.NetworkName());
  s.device = std::make_unique<service::DeviceMeshService>(service::DeviceMeshService::Hooks{
      .changeState = [&state](int to) { return state.changeState(to); },
      .resetState = [&state] { state.resetAutoConnectState(); },
      .markLocalClose = [&state] { state.MarkLocalClose(); },
  });
  service::NetListService::Deps list;
  list.state = [&state] { return state.State(); };
  list.initDaemonFn = [&state] { state.Daemon().initVendralDaemon(); };
  // The function itself is handed over, not its result, so the name can be looked up afresh after
  // a daemon is rebuilt.
  list.adapter_name = CurrentAdapterName;
  s.netList = std::make_unique<service::NetListService>(std::move(list));
  // The state keeps a plain pointer. Returning `s` moves only the unique_ptr, so the object stays
  // at the same address.
  state.AttachNetList(s.netList.get());
  config.state = [&state] { return state.State(); };
  config.networkId = [&state] { return state.NetworkId(); };
  config.linkTime = [&state] { return state.LinkStart(); };
  s.config = std::make_unique<service::ConfigService>(std::move(config));
  s.speed = std::make_unique<speed::speedService>(speed::speedService::Deps{.adapter_name = CurrentAdapterName});
  return s;
}

// Each step may be missing while disconnected or recovering, and then gives an empty name.
std::string CurrentAdapterName() {
  auto client = saas::CurrentClient();
  if (!client) return "";
  auto cur = client->Cur();
  if (!cur) return "";
  auto daemon = cur->GetDaemon();
  if (!daemon) return "";
  auto device = daemon->Device();
  return device ? device->Name() : "";
}

}  // namespace pellora::app
