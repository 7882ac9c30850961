// The client's levelled logger: one JSON object per line,
//
//   {"time":"2025-03-07T14:05:09.123+08:00","level":"INFO","prefix":"-","file":"main.cc","line":"42","message":"..."}
//
// Each logger has a prefix ("-" for the application log, "tamsel-cli" and "frpc-cli" for the
// cloud client), a level and an output. Messages use fmt's "{}" placeholders and are formatted
// only when their level is enabled, so a disabled line costs one atomic load.
//
//   pellora::pkg::AppLog().Infof("joined network {}", id);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format_at.h"
#include "base/mutex.h"
#include "pkg/writer.h"

namespace pellora::pkg {

// Lowest first; a line is written when its level is at least the logger's. OFF writes nothing.
enum class Level : uint8_t { Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view LevelName(Level l);

class Logger {
 public:
  // Standard output at INFO until told otherwise.
  explicit Logger(std::string prefix);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& Prefix() const { return prefix_; }
  bool Enabled(Level l) const { return l != Level::Off && static_cast<uint8_t>(l) >= level_.load(std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level l) { level_.store(static_cast<uint8_t>(l), std::memory_order_relaxed); }
  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> Output();
  // Where the line's time comes from (tests set a fake clock).
  void SetClock(base::Clock& clock);

#define PELLORA_LOG_LEVEL(Name, Lvl)                                                       \
  template <class... Args>                                                                 \
  void Name##f(base::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {        \
    if (Enabled(Lvl)) Emit(Lvl, fmt::string_view(f.fmt), fmt::make_format_args(args...), f.loc);       \
  }
  PELLORA_LOG_LEVEL(Debug, Level::Debug)
  PELLORA_LOG_LEVEL(Info, Level::Info)
  PELLORA_LOG_LEVEL(Warn, Level::Warn)
  PELLORA_LOG_LEVEL(Error, Level::Error)
#undef PELLORA_LOG_LEVEL

  // A message taken as it is (no placeholders).
  void Log(Level l, std::string_view msg, std::source_location loc = std::source_location::current());

 private:
  void Emit(Level l, fmt::string_view f, fmt::format_args args, const std::source_location& loc);
  void WriteLine(Level l, std::string_view msg, const std::source_location& loc);

  const std::string prefix_;
  std::atomic<uint8_t> level_{static_cast<uint8_t>(Level::Info)};
  std::atomic<base::Clock*> clock_;
  base::Mutex mu_;  // whole lines, one at a time
  std::shared_ptr<Writer> out_ GUARDED_BY(mu_);
};

// The process-wide logger with this prefix, made on first use and never destroyed.
Logger& NamedLogger(std::string_view prefix);
// The application log: prefix "-".
Logger& AppLog();
// The same, under the short name the files that write to it use (`using pkg::Log;`).
inline Logger& Log() { return AppLog(); }

// Appends one whole line (line feed included) in the layout above.
void AppendLogLine(std::string& out, base::WallTime t, Level l, std::string_view prefix, std::string_view file,
                   uint32_t line, std::string_view msg);

}  // namespace pellora::pkg
