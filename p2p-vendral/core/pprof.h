// The controller's optional profiling server: an index, the command line, a CPU profile over
// the requested seconds (gperftools, readable by the standard pprof tools) and symbol lookup,
// on a local HTTP address. Execution traces have no equivalent here and answer 501.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "p2p-vendral/config/config.h"
#include "p2p-vendral/logger/logger.h"

namespace httplib {
class Server;
}

namespace vendral::core {

inline constexpr const char* kDefaultPprofAddress = "localhost:6060";

// The token the profiling server asks for: the process's control API token, set by the program
// once at start. Each request passes the API's checks (base::RefuseUnlessOwner: a loopback Host
// or none, no Origin, "Authorization: Bearer <token>"); with no token set every one is refused.
// A profile shows what the daemon runs, its command line its folders, and a long one holds the
// profiler from its owner.
void SetPprofToken(std::string token);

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
  mutable base::Mutex mu_;
  std::shared_ptr<Instance> server_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

}  // namespace vendral::core
