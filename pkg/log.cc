/*
 * Turns a log call into one line of text and hands it to the logger's writer. Formatted calls
 * arrive in Emit with their level already checked, plain ones in Log, which checks it; both end in
 * WriteLine, which adds time and place. The mutex covers only the output and the write.
 */
#include "pkg/log.h"

#include <map>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time_text.h"

namespace pellora::pkg {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "-";
}

void AppendLogLine(std::string& out, base::WallTime t, Level l, std::string_view prefix, std::string_view file,
                   uint32_t line, std::string_view msg) {
  out.append(R"({"time":")");
  base::AppendRFC3339Nano(out, t);
  out.append(R"(","level":")");
  out.append(LevelName(l));
  out.append(R"(","prefix":")");
  out.append(prefix);
  out.append(R"(","file":")");
  out.append(file);
  out.append(R"(","line":")");
  char digits[12];
  // The largest line number, 4294967295, has 10 digits, so `r.size` never passes the buffer's 12.
  // Prefix and file go in unescaped and must hold no quote or backslash.
  auto r = fmt::format_to_n(digits, sizeof digits, "{}", line);
  out.append(digits, r.size);
  out.append(R"(","message":)");
  base::AppendQuote(out, msg);
  out.append("}\n");
}

Logger::Logger(std::string prefix) : prefix_(std::move(prefix)), clock_(&base::Clock::Real()), out_(Stdout()) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  base::MutexLock lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> Logger::Output() {
  base::MutexLock lock(mu_);
  return out_;
}

// Only the address is kept, so the clock must outlive its use by this logger.
void Logger::SetClock(base::Clock& clock) { clock_.store(&clock); }

void Logger::Log(Level l, std::string_view msg, std::source_location loc) {
  if (Enabled(l)) WriteLine(l, msg, loc);
}

void Logger::Emit(Level l, fmt::string_view f, fmt::format_args args, const std::source_location& loc) {
  thread_local fmt::memory_buffer msg;
  msg.clear();
  fmt::vformat_to(fmt::appender(msg), f, args);
  WriteLine(l, std::string_view(msg.data(), msg.size()), loc);
  if (msg.capacity() > 64 * 1024) msg = fmt::memory_buffer();  // one huge line keeps no memory
}

void Logger::WriteLine(Level l, std::string_view msg, const std::source_location& loc) {
  // The line is built outside the lock, on a buffer each thread keeps.
  thread_local std::string line;
  line.clear();
  std::string_view file = loc.file_name();
  // Leaves the bare name: in "a/b/main.cc" the last slash is at 3, so 4 characters go.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  AppendLogLine(line, clock_.load()->WallNow(), l, prefix_, file, loc.line(), msg);
  {
    base::MutexLock lock(mu_);
    if (out_) (void)out_->Write(line);  // a lost log line never stops the caller
  }
  // clear() keeps the capacity, so an oversized buffer is swapped away.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

// Entries are never removed, so a returned reference stays valid to the end of the process.
Logger& NamedLogger(std::string_view prefix) {
  static base::Mutex mu;
  static auto* loggers = new std::map<std::string, Logger*, std::less<>>();
  base::MutexLock lock(mu);
  if (auto it = loggers->find(prefix); it != loggers->end()) return *it->second;
  auto* l = new Logger(std::string(prefix));
  loggers->emplace(std::string(prefix), l);
  return *l;
}

Logger& AppLog() {
  static Logger& l = NamedLogger("-");
  return l;
}

}  // namespace pellora::pkg
