// The command line of `Pellora` and the choice of mode: `--send PATH` hands a path to the
// running client and exits; otherwise the main application runs.
#pragma once

#include <functional>
#include <string>

namespace pellora::cmd {

inline constexpr const char* kVersion = "20261023";

struct Flags {
  std::string send;
  bool autostart = false;
  int netdiskPort = 18090;
};

struct Modes {
  // Client mode; exit code 0 on success, 1 otherwise.
  std::function<bool(const std::string& path)> send;
  // Main mode; its value is the process's exit code.
  std::function<int(const Flags&)> runMainApp;
};

// Parses the command line and runs the chosen mode: 1 for a parse error (the parser's message
// and usage on standard error, "启动失败: %v" in the log), else the mode's code. "--help"
// prints the usage and gives 0.
int Run(int argc, char** argv, const Modes& modes);

}  // namespace pellora::cmd
