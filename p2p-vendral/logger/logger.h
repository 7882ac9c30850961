// The core daemon's structured, levelled logger. Every component keeps a named child:
//
//   logger::Logger log_ = logger::NewLogger("connection");   // written as "conn"
//   log_.Infof("Session closed: peer={}, reason={}", logger::FormatPeerID(id), why);
//
// Messages use fmt's "{}" placeholders. Nothing is formatted unless the level is enabled,
// so a disabled debug line costs one atomic load.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format_at.h"
#include "p2p-vendral/config/config.h"

namespace vendral::logger {

enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// The logger's settings: the same fields as config::LogConfig.
using Config = config::LogConfig;

// One entry as a callback sink receives it.
struct CallbackRecord {
  std::string Timestamp;
  std::string Level;
  std::string Module;
  std::string Message;
};
using CallbackSink = std::function<void(const CallbackRecord&)>;

// A structured field: key and value, the value already JSON text ("\"x\"", "3", "true").
struct Field {
  std::string key;
  std::string json;
};
Field F(std::string key, std::string_view value);
Field F(std::string key, const char* value);
Field F(std::string key, const std::string& value);
Field F(std::string key, int64_t value);
Field F(std::string key, int value);
Field F(std::string key, uint64_t value);
Field F(std::string key, double value);
Field F(std::string key, bool value);

namespace detail {
struct Core;  // outputs, layout and threshold of one Init

// A format string together with the place that logs it.
template <class... Args>
using FormatAt = base::FormatAt<Args...>;

struct MessageAt {
  template <class S>
  MessageAt(const S& s, std::source_location l = std::source_location::current()) : msg(s), loc(l) {}
  std::string_view msg;
  std::source_location loc;
};
}  // namespace detail

class Logger {
 public:
  // A logger that drops everything.
  Logger() = default;

  // One compare: a disabled line costs nothing more.
  bool Enabled(Level l) const { return static_cast<int>(l) >= min_; }
  const std::string& Name() const { return name_; }

  // A child whose name is this one's and `name` joined by a dot (or `name` alone).
  Logger Named(std::string_view name) const;
  // A child that adds `fields` to every entry.
  Logger With(std::vector<Field> fields) const;
  void Sync() const;

#define VENDRAL_LOGGER_LEVEL(Name, Lvl)                                                          \
  template <class... Args>                                                                       \
  void Name##f(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {        \
    if (Enabled(Lvl)) Write(Lvl, fmt::vformat(f.fmt, fmt::make_format_args(args...)), {}, f.loc); \
  }                                                                                              \
  void Name(detail::MessageAt m) const {                                                         \
    if (Enabled(Lvl)) Write(Lvl, std::string(m.msg), {}, m.loc);                                 \
  }                                                                                              \
  void Name##w(detail::MessageAt m, std::vector<Field> fields) const {                           \
    if (Enabled(Lvl)) Write(Lvl, std::string(m.msg), std::move(fields), m.loc);                  \
  }
  VENDRAL_LOGGER_LEVEL(Debug, Level::Debug)
  VENDRAL_LOGGER_LEVEL(Info, Level::Info)
  VENDRAL_LOGGER_LEVEL(Warn, Level::Warn)
  VENDRAL_LOGGER_LEVEL(Error, Level::Error)
  VENDRAL_LOGGER_LEVEL(DPanic, Level::DPanic)
#undef VENDRAL_LOGGER_LEVEL

  // Panic entries throw PanicError after they are written, fatal entries end the process
  // (after pushing what the log service still holds); both do so even below the threshold.
#define VENDRAL_LOGGER_TERMINAL(Name, Lvl)                                                  \
  template <class... Args>                                                                  \
  [[noreturn]] void Name##f(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const { \
    Terminal(Lvl, fmt::vformat(f.fmt, fmt::make_format_args(args...)), {}, f.loc);         \
  }                                                                                         \
  [[noreturn]] void Name(detail::MessageAt m) const { Terminal(Lvl, std::string(m.msg), {}, m.loc); } \
  [[noreturn]] void Name##w(detail::MessageAt m, std::vector<Field> fields) const {         \
    Terminal(Lvl, std::string(m.msg), std::move(fields), m.loc);                            \
  }
  VENDRAL_LOGGER_TERMINAL(Panic, Level::Panic)
  VENDRAL_LOGGER_TERMINAL(Fatal, Level::Fatal)
#undef VENDRAL_LOGGER_TERMINAL

  // The level given as an argument (debug to dpanic; panic and fatal act as above).
  template <class... Args>
  void Logf(Level l, detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (l >= Level::Panic) Terminal(l, fmt::vformat(f.fmt, fmt::make_format_args(args...)), {}, f.loc);
    if (Enabled(l)) Write(l, fmt::vformat(f.fmt, fmt::make_format_args(args...)), {}, f.loc);
  }
  void Logw(Level l, detail::MessageAt m, std::vector<Field> fields) const {
    if (l >= Level::Panic) Terminal(l, std::string(m.msg), std::move(fields), m.loc);
    if (Enabled(l)) Write(l, std::string(m.msg), std::move(fields), m.loc);
  }

  // The threshold this logger was built with.
  Level GetLevel() const;

  // Writes one entry that passed the level check.
  void Write(Level l, std::string msg, std::vector<Field> fields, const std::source_location& loc) const;

 private:
  [[noreturn]] void Terminal(Level l, std::string msg, std::vector<Field> fields, const std::source_location& loc) const;
  friend Logger NewLogger(std::string_view name);
  static constexpr int kOff = 1000;  // above every level: a default logger drops everything
  int min_ = kOff;
  std::shared_ptr<const detail::Core> core_;
  std::string name_;
  std::vector<Field> fields_;
};

// What a panic entry throws once it is written.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The defaults of the logger's settings.
Config DefaultConfig();

// (Re)builds the process-wide logger. Loggers made earlier keep writing where they wrote:
// their files stay open until the last of them is gone. Calls are serialised.
base::Status Init(const Config* cfg);
// Stops the push client of the current logger, pushing what it still holds. For the end of
// the process; logging goes on to the other outputs.
void Shutdown();
// Copies a log section into fresh settings, applies the start-up override and calls Init.
base::Status InitFromLogConfig(const config::LogConfig* cfg);

// A child of the current logger named after a component ("connection" is written "conn").
Logger NewLogger(std::string_view name);

// Shortens a node ID for log lines when the current settings ask for it.
std::string FormatPeerID(std::string_view id);
// The first `prefix` and last `suffix` characters joined by "..."; the ID itself when they
// would cover it.
std::string AbbreviatePeerID(std::string_view id, int prefix, int suffix);
// The name a component's logger is written with ("connection" -> "conn").
std::string SimplifyModuleName(std::string_view name);
// Only "json" (any case, trimmed) selects the JSON layout.
bool ShouldUseTextFormat(std::string_view format);

void SetStartupLogOverride(std::string_view level, const std::vector<std::string>& outputs, std::string_view file);
void ClearStartupLogOverride();
// Both return once no call of the previous sink is still running (unless called from inside
// that sink), so its caller may free what the old sink wrote to.
void SetCallbackSink(CallbackSink sink);
void ClearCallbackSink();

// "debug", "info", "warn"/"warning", "error", "panic", "fatal" (trimmed, any case).
base::Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level l);  // lower case

}  // namespace vendral::logger
