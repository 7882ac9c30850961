/*
 * Sets up the shared supervisor for the tunnel helper by passing its port, log names and message
 * texts as traits; process control itself stays in the base class.
 */
#include "internal/app/frpc/manager.h"

namespace pellora::frpc {

// Created on first use and never deleted, so it outlives static destruction.
vendral::ManagerLog& FrpcLogger() {
  static vendral::ManagerLog* log = new vendral::ManagerLog("frpc", "frpc_manager.log");
  return *log;
}

Manager::Manager(std::string exe_path, std::string log_dir, base::Clock& clock)
    : vendral::Supervisor(
          vendral::SupervisorTraits{
              .word = "frpc",
              .default_port = kDefaultPort,
              .output_log = "osselhost.log",
              .port_held_text = "端口 {} 仍被占用（非 osselhost 进程），无法启动",
              .restart_log_always = true,
              .log = &FrpcLogger(),
          },
          std::move(exe_path), std::move(log_dir), clock) {}

}  // namespace pellora::frpc
