// The program's start: command line, process identity, control API on 127.0.0.1, serving
// until a signal has stopped the daemons.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vendral::subprocess {

inline constexpr std::string_view kAppUserModelID = "Tamsel.tamselNet";

// The identity the desktop shell groups this process under. There is no shell registry
// here: the identity is checked and kept for the process.
base::Status SetAppUserModelID(std::string_view id);
std::string AppUserModelID();

struct CommandLine {
  long long port = 8080;
  // The folders a caller's paths are confined to and the program's own state (its token, keys
  // it made); empty: beside the program (DefaultFolder).
  std::string config_dir, log_dir, state_dir;
  bool help = false;
};

// "<folder of this program>/<name>" ("./<name>" when the program's path is unknown).
std::string DefaultFolder(std::string_view name);

// `-port N`, `--port N`, `-port=N`, `--port=N` (and so -config-dir, -log-dir, -state-dir);
// -h/-help/--help. Fails with the parser's message.
base::Result<CommandLine> ParseCommandLine(int argc, char** argv);
std::string Usage(std::string_view program);

// The whole program; returns its exit code.
int Run(int argc, char** argv);

}  // namespace vendral::subprocess
