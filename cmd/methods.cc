/*
 * Builds a table of functions over one shared API server, which lives as long as any of them, and
 * thins a progress stream to one call per whole percent.
 */
#include "cmd/methods.h"

#include <atomic>
#include <cmath>

#include "internal/app/api/api_server.h"

namespace pellora::cmd {

PageMethods MakePageMethods(PageDeps deps) {
  // The server must outlive the returned functions, which keep only this pointer to it.
  diskserver::DiskServer* disk = &deps.disk;
  auto api = std::make_shared<app::ApiServer>(app::ApiServer::Deps{
      .state = deps.state,
      .services = deps.services,
      .netdiskPort = [disk] { return disk->NetdiskPort(); },
      .openSettings = std::move(deps.openSettings),
  });
  PageMethods m;
  m.dispatch = [api](const std::string& method, const nlohmann::json& args) { return api->Call(method, args); };
  m.autoLinkDevice = [api](int64_t id) { return api->AutoLinkDevice(id); };
  m.autoLinkNetWorks = [api](const std::string& id) { return api->AutoLinkNetWorks(id); };
  m.setVendral = [api](vendral::Manager* mgr, vendral::Client* client) { api->SetVendral(mgr, client); };
  m.stop = [api] { api->Stop(); };
  m.owner = api;
  return m;
}

std::function<void(double)> WholePercents(std::function<void(double)> send) {
  // The start value -1 lets 0.0 through; 0.01 and 0.99 then floor to 0 as well and are dropped.
  auto last = std::make_shared<std::atomic<int>>(-1);
  return [send = std::move(send), last](double p) {
    const int whole = static_cast<int>(std::floor(p));
    if (last->exchange(whole) != whole) send(p);
  };
}

}  // namespace pellora::cmd
