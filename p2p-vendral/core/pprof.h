// The controller's optional profiling server: an index, the command line, a CPU profile over
// the requested seconds (gperftools, readable by the standard pprof tools) and symbol lookup,
// on a local HTTP address. Execution traces have no equivalent here and answer 501.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/sync.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/logger/logger.h"

namespace httplib {
class Server;
}

namespace vendral::core {

inline constexpr const char* kDefaultPprofAddress = "localhost:6060";

class PprofServer {
 public:
  explicit PprofServer(logger::Logger log);
  ~PprofServer();

  // Starts serving when `cfg` is present and enabled; never fails (a listen failure is logged
  // by the server task, which then clears the server so a later start is not skipped).
  base::Status Start(const config::PprofConfig* cfg);
  // Closes the server at once, listener and open connections.
  void Stop();
  // Restarts the server when the section changed in a way that matters.
  void Reload(const config::PprofConfig* old_cfg, const config::PprofConfig* new_cfg);

  bool Running() const;

 private:
  struct Instance;
  std::shared_ptr<Instance> Take();
  logger::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<Instance> server_;
  base::TaskGroup tasks_;
};

}  // namespace vendral::core
