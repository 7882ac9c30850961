#include "cmd/methods.h"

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

}  // namespace pellora::cmd
