// The supervisor's own log ("vendral_manager.log", "frpc_manager.log"): one process-wide
// logger per package, lines "[time] [LEVEL] message", each echoed on the console with the
// package's prefix. The control client writes into the vendral one as well.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/mutex.h"
#include "internal/app/vendral/daily_log.h"

namespace pellora::vendral {

class ManagerLog {
 public:
  // `word` is the package's name in texts ("vendral", "frpc"), `file_name` the log's file.
  ManagerLog(std::string word, std::string file_name);

  // Opens the daily writer in `dir`, closing the previous one; an empty name changes nothing,
  // and a writer that cannot be opened keeps the old one (reported on standard error).
  void SetLogDir(const std::string& dir);

  void Info(std::string_view msg) { Write("INFO", msg); }
  void Error(std::string_view msg) { Write("ERROR", msg); }
  // Detail of every call: written only while the application log is at DEBUG (the settings'
  // log switch turned on), and formatted only then.
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (DebugEnabled()) Write("DEBUG", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Info(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Error(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string& Word() const { return word_; }

  static bool DebugEnabled();

 private:
  void Write(std::string_view level, std::string_view msg);

  const std::string word_;
  const std::string file_name_;
  base::Mutex mu_;
  std::unique_ptr<LogFile> out_ GUARDED_BY(mu_);
};

// "[2025-03-01 08:15:42.007]"-style local time, as every line of these logs carries it.
std::string LogTime();

// The core daemon supervisor's log, "vendral_manager.log".
ManagerLog& CoreLogger();

}  // namespace pellora::vendral
