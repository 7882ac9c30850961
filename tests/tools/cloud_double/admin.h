// The double's admin face for end-to-end runs: a loopback HTTP port offering what the C++ API
// offers (seed and script, fault, push, read the records). See docs/cloud-double.md.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace base {
class ServeLoop;
}

namespace httplib {
class Server;
}

namespace clouddouble {

// Applies a seed document: {"networks": [NetworkSeed as JSON], "bind_codes": {"code": id},
// "device_tunnel": "json text", "conflict_addresses": [...], "harmless_push": bool}.
base::Status ApplySeed(CloudDouble& d, const nlohmann::json& seed);

class AdminServer {
 public:
  // Listens on 127.0.0.1:`port` (0 picks one).
  static base::Result<std::unique_ptr<AdminServer>> Start(CloudDouble& d, int port);
  ~AdminServer();
  int Port() const { return port_; }

 private:
  AdminServer() = default;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<base::ServeLoop> loop_;  // declared after http_: it goes first
  int port_ = 0;
};

}  // namespace clouddouble
