// The logger set-up a daemon host performs when it builds a node:
//
//   // A create request that names a log mode: its level and outputs win over the log
//   // section of the node's configuration file until the node is built.
//   if (auto st = logger::BeginStartupLogMode(level, kind, file); !st) return st;
//   auto node = BuildNode(...);            // calls InitDaemonLogging with its log section
//   logger::ClearStartupLogOverride();     // whether or not the build succeeded
#pragma once

#include <string_view>

#include "base/error.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::logger {

// DefaultConfig with `level`, and for the kind "file" the outputs ["file"] written to
// `file`, for "stdout_only" the outputs ["stdout"]. Any other kind fails with
// "invalid log_mode.kind %q".
base::Result<Config> LogModeConfig(std::string_view level, std::string_view kind, std::string_view file);

// Makes a log mode the start-up override and builds the logger from it. On failure the
// override is cleared again and the failure returned.
base::Status BeginStartupLogMode(std::string_view level, std::string_view kind, std::string_view file);

// A node's own logging: installs `sink` (or clears the sink when it is empty), writes the
// node ID into the push settings and builds the logger from `section` (the start-up
// override applies). Fails with "failed to initialize logger: <cause>".
base::Status InitDaemonLogging(config::LogConfig section, std::string_view node_id, CallbackSink sink = nullptr);

}  // namespace vendral::logger
