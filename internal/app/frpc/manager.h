// The tunnel helper's supervisor: runs osselhost on port 18081, logs into "frpc_manager.log";
// the twin of the core daemon's, without callbacks.
#pragma once

#include <string>

#include "internal/app/vendral/manager_log.h"
#include "internal/app/vendral/supervisor.h"

namespace pellora::frpc {

class Manager : public vendral::Supervisor {
 public:
  static constexpr int kDefaultPort = 18081;
  Manager(std::string exe_path, std::string log_dir, base::Clock& clock = base::Clock::Real());
};

// The tunnel helper supervisor's log, "frpc_manager.log".
vendral::ManagerLog& FrpcLogger();

}  // namespace pellora::frpc
