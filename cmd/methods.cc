#include "cmd/methods.h"

#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "cmd/cli.h"

namespace pellora::cmd {

// Until the page's full method set is in: the version, the two reconnection calls through
// the services, and a clear refusal for every other method.
PageMethods MakePageMethods(PageDeps deps) {
  PageMethods m;
  m.dispatch = [](const std::string& method, const nlohmann::json& args) -> base::Result<std::string> {
    if (method == "GetVersion" && args.empty()) {
      nlohmann::ordered_json r{{"Code", 1}, {"Msg", "获取成功"}, {"Date", kVersion}};
      return r.dump();
    }
    return std::unexpected(base::Error("unknown method: " + method));
  };
  app::Services* s = &deps.services;
  m.autoLinkDevice = [s](int64_t id) { return s->device->AutoLinkDevice(id); };
  m.autoLinkNetWorks = [s](const std::string& id) { return s->network->LinkNets(id); };
  m.setVendral = [](vendral::Manager*, vendral::Client*) {};
  return m;
}

std::function<void(double)> WholePercents(std::function<void(double)> send) {
  auto last = std::make_shared<std::atomic<int>>(-1);
  return [send = std::move(send), last](double p) {
    const int whole = static_cast<int>(std::floor(p));
    if (last->exchange(whole) != whole) send(p);
  };
}

}  // namespace pellora::cmd
