// The reconnection at start: the connection the user had last (the device mesh, or the most
// recently joined network of the current cloud address) is made again, three attempts at most.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "internal/app/service/result.h"
#include "internal/models/db.h"

namespace pellora::cmd {

struct AutoConnect {
  std::function<service::Result(int64_t deviceId)> autoLinkDevice;
  std::function<service::Result(const std::string& networkId)> autoLinkNetWorks;
  std::function<int()> state;                // the application state after a network attempt
  std::function<std::string()> grpcAddress;  // the cloud address in use
  std::shared_ptr<models::DB> db{};          // none: the published handle
  base::Clock* clock = &base::Clock::Real();
};

// Up to three attempts, 3 s after the first and 6 s after the second; `stop` ends the waits
// (shut-down), and with them the reconnection.
void autoConnectWithRetry(const AutoConnect& deps, const base::Context& stop);

}  // namespace pellora::cmd
