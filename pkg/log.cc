#include "pkg/log.h"

#include <ctime>
#include <map>

#include "base/clock.h"
#include "base/text.h"

namespace pellora::pkg {

namespace {

// The local calendar text of one second, kept per thread: lines in the same second reuse it.
struct SecondCache {
  int64_t sec = INT64_MIN;
  char date[20];  // "2025-03-07T14:05:09"
  char zone[7];   // "+08:00", or "Z" for UTC
  size_t zoneLen = 0;
};

void Two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

const SecondCache& CalendarOf(int64_t sec) {
  thread_local SecondCache c;
  if (c.sec == sec) return c;
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm = base::LocalTime(t);
  int year = tm.tm_year + 1900;
  c.date[0] = static_cast<char>('0' + year / 1000 % 10);
  c.date[1] = static_cast<char>('0' + year / 100 % 10);
  Two(c.date + 2, year % 100);
  c.date[4] = '-';
  Two(c.date + 5, tm.tm_mon + 1);
  c.date[7] = '-';
  Two(c.date + 8, tm.tm_mday);
  c.date[10] = 'T';
  Two(c.date + 11, tm.tm_hour);
  c.date[13] = ':';
  Two(c.date + 14, tm.tm_min);
  c.date[16] = ':';
  Two(c.date + 17, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zoneLen = 1;
  } else {
    c.zone[0] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Two(c.zone + 1, static_cast<int>(off / 3600));
    c.zone[3] = ':';
    Two(c.zone + 4, static_cast<int>(off / 60 % 60));
    c.zoneLen = 6;
  }
  c.sec = sec;
  return c;
}

}  // namespace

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

namespace {

void AppendLocalTime(std::string& out, base::WallTime t, char sep, bool utcAsZ) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    sec--;
  }
  const SecondCache& c = CalendarOf(sec);
  size_t at = out.size();
  out.append(c.date, sizeof c.date - 1);
  out[at + 10] = sep;
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    for (int i = 9; i >= 1; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 10;
    while (digits[n - 1] == '0') n--;
    out.append(digits, static_cast<size_t>(n));
  }
  if (c.zoneLen == 1 && !utcAsZ) {
    out.append("+00:00");
  } else {
    out.append(c.zone, c.zoneLen);
  }
}

}  // namespace

void AppendRFC3339Nano(std::string& out, base::WallTime t) { AppendLocalTime(out, t, 'T', true); }

void AppendStoredTime(std::string& out, base::WallTime t) { AppendLocalTime(out, t, ' ', false); }

void AppendLogLine(std::string& out, base::WallTime t, Level l, std::string_view prefix, std::string_view file,
                   uint32_t line, std::string_view msg) {
  out.append(R"({"time":")");
  AppendRFC3339Nano(out, t);
  out.append(R"(","level":")");
  out.append(LevelName(l));
  out.append(R"(","prefix":")");
  out.append(prefix);
  out.append(R"(","file":")");
  out.append(file);
  out.append(R"(","line":")");
  char digits[12];
  auto r = fmt::format_to_n(digits, sizeof digits, "{}", line);
  out.append(digits, r.size);
  out.append(R"(","message":)");
  base::AppendQuote(out, msg);
  out.append("}\n");
}

Logger::Logger(std::string prefix) : prefix_(std::move(prefix)), clock_(&base::Clock::Real()), out_(Stdout()) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> Logger::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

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
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  AppendLogLine(line, clock_.load()->WallNow(), l, prefix_, file, loc.line(), msg);
  {
    std::lock_guard lock(mu_);
    if (out_) (void)out_->Write(line);  // a lost log line never stops the caller
  }
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

Logger& NamedLogger(std::string_view prefix) {
  static std::mutex mu;
  static auto* loggers = new std::map<std::string, Logger*, std::less<>>();
  std::lock_guard lock(mu);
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
