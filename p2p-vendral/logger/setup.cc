/*
 * Builds the logger in two stages: a log mode becomes a Config that is stored as override and used
 * at once, then the node's own section is applied under it.
 */
#include "p2p-vendral/logger/setup.h"

#include "base/text.h"

namespace vendral::logger {

base::Result<Config> LogModeConfig(std::string_view level, std::string_view kind, std::string_view file) {
  // The level is not checked here; an unknown one fails later, in Init.
  Config cfg = DefaultConfig();
  cfg.Level = std::string(level);
  if (kind == "file") {
    cfg.Outputs = {"file"};
    cfg.FilePath = std::string(file);
  } else if (kind == "stdout_only") {
    cfg.Outputs = {"stdout"};
  } else {
    return base::Fail("invalid log_mode.kind " + base::Quote(kind));
  }
  return cfg;
}

base::Status BeginStartupLogMode(std::string_view level, std::string_view kind, std::string_view file) {
  auto cfg = LogModeConfig(level, kind, file);
  if (!cfg) return base::Fail(cfg.error());
  SetStartupLogOverride(cfg->Level, cfg->Outputs, cfg->FilePath);
  if (auto st = Init(&*cfg); !st) {
    // Without this, a rejected mode would still govern the node's later set-up.
    ClearStartupLogOverride();
    return st;
  }
  return base::Ok();
}

base::Status InitDaemonLogging(config::LogConfig section, std::string_view node_id, CallbackSink sink) {
  if (sink) {
    SetCallbackSink(std::move(sink));
  } else {
    ClearCallbackSink();
  }
  // `section` is a copy, so the caller's settings keep their own node ID.
  section.Loki.NodeID = std::string(node_id);
  if (auto st = InitFromLogConfig(&section); !st) return base::Fail(base::Wrap(st.error(), "failed to initialize logger"));
  return base::Ok();
}

}  // namespace vendral::logger
