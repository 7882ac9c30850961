// The package's two named loggers: "tamsel-cli" for the session and "frpc-cli" for the tunnel
// configuration. Both exist from program start; the client set-up decides their level and where
// they write (SetLogLevel, SetLogSink). The desktop client's own named loggers will take over the
// sink once they exist; until then lines go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace saascli {

enum class LogLevel : int { Debug = -1, Info = 0, Warn = 1, Error = 2 };

std::string_view LevelName(LogLevel l);

// Receives every line that passed the level: the logger's name, its level and the message.
using LogSink = std::function<void(std::string_view name, LogLevel level, std::string_view msg)>;

// An empty sink puts the standard-error writer back.
void SetLogSink(LogSink sink);
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

class NamedLogger {
 public:
  explicit NamedLogger(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  bool Enabled(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(GetLogLevel()); }

  void Log(LogLevel l, std::string_view msg) const;

#define SAASCLI_LOG_LEVEL(Fn, Lvl)                                                        \
  template <class... Args>                                                                \
  void Fn(fmt::format_string<Args...> f, Args&&... args) const {                          \
    if (Enabled(Lvl)) Log(Lvl, fmt::vformat(f, fmt::make_format_args(args...)));          \
  }
  SAASCLI_LOG_LEVEL(Debugf, LogLevel::Debug)
  SAASCLI_LOG_LEVEL(Infof, LogLevel::Info)
  SAASCLI_LOG_LEVEL(Warnf, LogLevel::Warn)
  SAASCLI_LOG_LEVEL(Errorf, LogLevel::Error)
#undef SAASCLI_LOG_LEVEL

 private:
  std::string name_;
};

// "tamsel-cli": the whole package.
const NamedLogger& CliLogger();
// "frpc-cli": the tunnel configuration manager and its certificate files.
const NamedLogger& FrpcLogger();

}  // namespace saascli
