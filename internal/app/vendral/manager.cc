/*
 * Describes the core daemon to the generic Supervisor through a set of traits: its port, log
 * files, message text and token variable. The class adds no process handling of its own.
 */
#include "internal/app/vendral/manager.h"

namespace pellora::vendral {

Manager::Manager(std::string exe_path, std::string log_dir, base::Clock& clock)
    : Supervisor(
          SupervisorTraits{
              .word = "vendral",
              .default_port = kDefaultPort,
              .output_log = "vendral_subprocess.log",
              .port_held_text = "端口 {} 仍被占用（非本应用进程），无法启动",
              .restart_log_always = false,
              .log = &CoreLogger(),
              .token_env = "VENDRAL_API_TOKEN",
          },
          std::move(exe_path), std::move(log_dir), clock) {}

}  // namespace pellora::vendral
