// Provisional core: text lines on standard output at info and above. The full set of
// outputs, layouts and hooks replaces this behind the same interface.
#include "p2p-vendral/logger/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace vendral::logger {

namespace detail {
struct Core {
  Level threshold = Level::Info;
};
}  // namespace detail

namespace {
std::shared_ptr<const detail::Core> g_core;
std::mutex g_mu;

std::shared_ptr<const detail::Core> Current() {
  std::lock_guard lk(g_mu);
  if (!g_core) g_core = std::make_shared<detail::Core>();
  return g_core;
}

std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

Field F(std::string key, std::string_view value) { return {std::move(key), Quoted(value)}; }
Field F(std::string key, const char* value) { return F(std::move(key), std::string_view(value)); }
Field F(std::string key, const std::string& value) { return F(std::move(key), std::string_view(value)); }
Field F(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }
Field F(std::string key, int value) { return {std::move(key), std::to_string(value)}; }
Field F(std::string key, uint64_t value) { return {std::move(key), std::to_string(value)}; }
Field F(std::string key, double value) { return {std::move(key), fmt::format("{}", value)}; }
Field F(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }

bool Logger::Enabled(Level l) const { return core_ && l >= core_->threshold; }

Logger Logger::Named(std::string_view name) const {
  Logger c = *this;
  c.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return c;
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger c = *this;
  for (auto& f : fields) c.fields_.push_back(std::move(f));
  return c;
}

void Logger::Sync() const { std::fflush(stdout); }

void Logger::Write(Level l, std::string msg, std::vector<Field> fields, const std::source_location& loc) const {
  std::string upper(LevelName(l));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string file = loc.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    auto prev = file.rfind('/', slash - 1);
    file = file.substr(prev == std::string::npos ? 0 : prev + 1);
  }
  std::string line = fmt::format("{}    {}", upper, name_.empty() ? "" : name_ + "    ");
  line += fmt::format("{}:{}    {}", file, loc.line(), msg);
  fields.insert(fields.begin(), fields_.begin(), fields_.end());
  if (!fields.empty()) {
    line += "    {";
    for (size_t i = 0; i < fields.size(); i++)
      line += fmt::format("{}{}: {}", i ? ", " : "", Quoted(fields[i].key), fields[i].json);
    line += "}";
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

Config DefaultConfig() {
  Config c;
  c.Level = "info";
  c.Outputs = {"stdout"};
  c.FilePath = "z2evev.log";
  c.MaxSize = 100;
  c.MaxBackups = 3;
  c.MaxAge = 7;
  c.Compress = true;
  c.AbbreviatePeerID = true;
  c.PeerIDPrefixLength = 8;
  c.PeerIDSuffixLength = 8;
  return c;
}

base::Status Init(const Config*) { return base::Ok(); }
base::Status InitFromLogConfig(const config::LogConfig* cfg) { return Init(cfg); }

Logger NewLogger(std::string_view name) {
  Logger l;
  l.core_ = Current();
  l.name_ = name == "connection"      ? "conn"
            : name == "controller"    ? "ctrl"
            : name == "configuration" ? "cfg"
            : name == "provider"      ? "prov"
                                      : std::string(name);
  return l;
}

std::string FormatPeerID(std::string_view id) {
  if (id.size() <= 16) return std::string(id);
  return std::string(id.substr(0, 8)) + "..." + std::string(id.substr(id.size() - 8));
}

void SetStartupLogOverride(std::string_view, const std::vector<std::string>&, std::string_view) {}
void ClearStartupLogOverride() {}
void SetCallbackSink(CallbackSink) {}
void ClearCallbackSink() {}

base::Result<Level> ParseLevel(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "panic") return Level::Panic;
  if (t == "fatal") return Level::Fatal;
  return base::Fail("unknown level: " + t);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

}  // namespace vendral::logger
