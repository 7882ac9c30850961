#include "p2p-vendral/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/mutex.h"
#include "base/stack.h"
#include "base/text.h"
#include "p2p-vendral/logger/core.h"
#include "p2p-vendral/logger/loki.h"
#include "base/rotating_file.h"

namespace vendral::logger {

namespace {

using base::LimitsFromSettings;
using base::RotateLimits;
using base::RotatingFile;
using detail::Core;
using detail::Entry;

// A descriptor entries are written to, one write per entry. Owned descriptors (log files)
// close when the last core holding them is gone, so a logger made before a re-Init never
// writes to a closed or reused descriptor.
class FdSink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  // A log file, rotated as its settings say.
  explicit FdSink(std::unique_ptr<RotatingFile> file) : fd_(-1), owned_(false), file_(std::move(file)) {}
  ~FdSink() {
    if (owned_) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  RotatingFile* File() const { return file_.get(); }

  void Write(std::string_view data) const {
    if (file_) {
      if (auto r = file_->Write(data); !r) WriteStderr(fmt::format("write error: {}\n", r.error().Message()));
      return;
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        WriteStderr(fmt::format("write error: {}\n", base::ErrnoText(n < 0 ? errno : EIO)));
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Sync() const {
    if (file_) (void)file_->Sync();
    if (owned_) ::fsync(fd_);
  }

 private:
  int fd_;
  bool owned_;
  std::unique_ptr<RotatingFile> file_;
};

class WriterOutput : public detail::Output {
 public:
  WriterOutput(std::shared_ptr<FdSink> sink, bool json) : sink_(std::move(sink)), json_(json) {}
  void Write(const Entry& e) override {
    // A line written after this thread's buffer was destroyed (from a destructor that runs at
    // thread or process exit, after the buffer's) is built in a buffer of its own.
    if (lineBufferGone) {
      std::string own;
      Encode(own, e);
      sink_->Write(own);
      return;
    }
    // Reused per thread: writing a line allocates nothing once the buffer has grown.
    thread_local LineBuffer line;
    line.text.clear();
    Encode(line.text, e);
    sink_->Write(line.text);
  }
  void Sync() override { sink_->Sync(); }

 private:
  // Trivially destructible, so it stays readable until the thread's storage is gone.
  static thread_local bool lineBufferGone;
  struct LineBuffer {
    std::string text;
    ~LineBuffer() { lineBufferGone = true; }
  };
  void Encode(std::string& out, const Entry& e) const {
    if (json_) {
      detail::EncodeJSON(out, e);
    } else {
      detail::EncodeText(out, e);
    }
  }
  std::shared_ptr<FdSink> sink_;
  bool json_;
};
thread_local bool WriterOutput::lineBufferGone = false;

class DiscardOutput : public detail::Output {
 public:
  void Write(const Entry&) override {}
};

// A value replaced as a whole and read without blocking writers for long. (A plain mutex
// rather than std::atomic<std::shared_ptr>: g++ 12's version of the latter is invisible to
// ThreadSanitizer, which would then flag every reader.)
template <class T>
class Published {
 public:
  std::shared_ptr<const T> load() const {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    base::MutexLock lk(mu_);
    return v_;
  }
  void store(std::shared_ptr<const T> v) {
    base::MutexLock lk(mu_);
    set_.store(v != nullptr, std::memory_order_release);
    v_ = std::move(v);
  }

 private:
  mutable base::Mutex mu_;
  std::atomic<bool> set_{false};  // lets the common "nothing installed" read skip the lock
  std::shared_ptr<const T> v_ GUARDED_BY(mu_);
};

struct Override {
  std::string level;
  std::vector<std::string> outputs;
  std::string file;
};

// Process-wide state. Never destroyed: loggers are used from other static objects and
// from threads that may outlive main(); the push client is stopped by Shutdown().
struct State {
  base::Mutex init_mu;  // serialises Init
  Published<Core> core;
  Published<Config> config;
  base::Mutex files_mu;
  std::vector<std::shared_ptr<FdSink>> files GUARDED_BY(files_mu);
  // Every log file open in the process by its path: two Inits naming the same file share one
  // writer, so a single one decides when it rotates.
  std::map<std::string, std::weak_ptr<FdSink>> by_path GUARDED_BY(files_mu);
  std::function<void()> loki_stop GUARDED_BY(init_mu) = [] {};
  Published<CallbackSink> sink;
  Published<Override> startup_override;
};

State& G() {
  static State* s = new State;
  return *s;
}

// Entries in progress on this thread inside an installed sink.
thread_local int t_sink_depth = 0;

// Held shared while a sink runs, so that replacing or clearing the sink can wait for the calls
// still inside the old one: its caller may free what that sink writes to right afterwards.
base::SharedMutex& SinkCalls() {
  static base::SharedMutex m;
  return m;
}

// Waits for the calls of a sink that was just replaced; a sink that replaces itself does not
// wait for its own call.
void AwaitSinkCalls() {
  if (t_sink_depth > 0) return;
  base::MutexLock lk(SinkCalls());
}

std::string_view ShortCaller(std::string_view file) {
  auto slash = file.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return file;
  auto prev = file.rfind('/', slash - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

void ApplyAbbreviationDefaults(Config& c) {
  if (c.AbbreviatePeerID || c.PeerIDPrefixLength != 0 || c.PeerIDSuffixLength != 0) {
    if (c.PeerIDPrefixLength < 1) c.PeerIDPrefixLength = 8;
    if (c.PeerIDSuffixLength < 1) c.PeerIDSuffixLength = 8;
  } else {
    c.AbbreviatePeerID = true;
    c.PeerIDPrefixLength = 8;
    c.PeerIDSuffixLength = 8;
  }
}

// Creates `dir` and its missing parents with mode 0700: the lines carry peer IDs, addresses
// and routes. Folders that exist (the caller's choice) are left as they are.
base::Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOTDIR, "mkdir " + dir + ": " + base::ErrnoText(ENOTDIR)));
  }
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      int err = errno;
      return base::Fail(base::Error::FromErrno(err, "mkdir " + part + ": " + base::ErrnoText(err)));
    }
  }
  return base::Ok();
}

base::Result<std::shared_ptr<FdSink>> OpenLogFile(const std::string& path, const RotateLimits& limits) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (!dir.empty() && dir != ".") {
    if (auto st = MkdirAll(dir); !st) return base::Fail(base::Wrap(st.error(), "failed to create log directory"));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    return base::Fail(base::Wrap(base::Error::FromErrno(err, "open " + path + ": " + base::ErrnoText(err)),
                                 "failed to open log file"));
  }
  (void)::fchmod(fd, 0600);  // one an older version made 0644 is closed too
  return std::make_shared<FdSink>(std::make_unique<RotatingFile>(path, fd, limits));
}

// The file already open for `path` (its limits replaced), or a new one.
base::Result<std::shared_ptr<FdSink>> SharedLogFile(const std::string& path, const RotateLimits& limits) {
  base::MutexLock lk(G().files_mu);
  auto& slot = G().by_path[path];
  if (auto open = slot.lock()) {
    open->File()->SetLimits(limits);
    return open;
  }
  auto f = OpenLogFile(path, limits);
  if (f) slot = *f;
  return f;
}

void RunHook(const Entry& e) {
  if (!G().sink.load()) return;
  base::ReaderMutexLock calls(SinkCalls());
  auto sink = G().sink.load();
  if (!sink) return;
  CallbackRecord r{base::RFC3339Nano(e.time, detail::kLogTime), std::string(LevelName(e.level)), std::string(e.name),
                   std::string(e.message)};
  try {
    (*sink)(r);
  } catch (...) {
    // A sink's failure never reaches the logging call.
  }
}

}  // namespace

Field F(std::string key, std::string_view value) {
  std::string json;
  detail::AppendJSONString(json, value);
  return {std::move(key), std::move(json)};
}
Field F(std::string key, const char* value) { return F(std::move(key), std::string_view(value)); }
Field F(std::string key, const std::string& value) { return F(std::move(key), std::string_view(value)); }
Field F(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }
Field F(std::string key, int value) { return {std::move(key), std::to_string(value)}; }
Field F(std::string key, uint64_t value) { return {std::move(key), std::to_string(value)}; }
Field F(std::string key, double value) {
  // JSON has no NaN or infinities: those travel as texts.
  if (std::isnan(value)) return {std::move(key), "\"NaN\""};
  if (std::isinf(value)) return {std::move(key), value > 0 ? "\"+Inf\"" : "\"-Inf\""};
  return {std::move(key), fmt::format("{}", value)};
}
Field F(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }

Level Logger::GetLevel() const { return core_ ? core_->threshold : Level::Fatal; }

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

void Logger::Sync() const {
  if (!core_) return;
  for (const auto& o : core_->outputs) o->Sync();
}

void Logger::Write(Level l, std::string msg, std::vector<Field> fields, const std::source_location& loc) const {
  if (!core_ || !Enabled(l)) return;
  std::string caller = fmt::format("{}:{}", ShortCaller(loc.file_name()), loc.line());
  std::string stack = l == Level::Fatal ? base::StackTrace() : std::string();
  Entry e{l, base::WallClock::now(), name_, caller, msg, &fields_, &fields, stack};
  for (const auto& o : core_->outputs) o->Write(e);
  RunHook(e);
}

void Logger::Terminal(Level l, std::string msg, std::vector<Field> fields, const std::source_location& loc) const {
  if (Enabled(l)) Write(l, msg, std::move(fields), loc);
  if (l == Level::Panic) throw PanicError(msg);
  Sync();  // pushes what the log service still holds
  std::_Exit(1);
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
  c.Color = false;
  c.AbbreviatePeerID = true;
  c.PeerIDPrefixLength = 8;
  c.PeerIDSuffixLength = 8;
  return c;
}

bool ShouldUseTextFormat(std::string_view format) { return base::ToLower(base::TrimSpace(format)) != "json"; }

base::Status Init(const Config* given) {
  State& g = G();
  base::MutexLock init_lk(g.init_mu);
  Config cfg = given ? *given : DefaultConfig();
  ApplyAbbreviationDefaults(cfg);
  cfg.Color = false;

  auto level = ParseLevel(cfg.Level);
  if (!level) return base::Fail(base::Wrap(level.error(), "invalid log level"));
  bool json = !ShouldUseTextFormat(cfg.Format);

  // Files opened here close by themselves when this call fails: nothing else holds them.
  auto core = std::make_shared<Core>();
  core->threshold = *level;
  std::vector<std::shared_ptr<FdSink>> files;
  for (const auto& raw : cfg.Outputs) {
    std::string out = base::ToLower(base::TrimSpace(raw));
    if (out == "stdout") {
      core->outputs.push_back(std::make_shared<WriterOutput>(std::make_shared<FdSink>(STDOUT_FILENO, false), json));
    } else if (out == "file") {
      auto f = SharedLogFile(cfg.FilePath, LimitsFromSettings(cfg.MaxSize, cfg.MaxBackups, cfg.MaxAge));
      if (!f) return base::Fail(f.error());
      files.push_back(*f);
      core->outputs.push_back(std::make_shared<WriterOutput>(*f, json));
    } else if (out == "discard") {
      core->outputs.push_back(std::make_shared<DiscardOutput>());
    } else {
      return base::Fail("unsupported output: " + out);
    }
  }
  if (core->outputs.empty()) return base::Fail("no valid output specified");

  auto stop = std::exchange(g.loki_stop, [] {});
  stop();
  if (cfg.Loki.Enabled) {
    const auto& lk = cfg.Loki;
    auto loki = NewLokiCore(true, lk.URL, lk.Labels.empty() ? nullptr : &lk.Labels, lk.BatchSize, lk.BatchWait, lk.NodeID);
    if (loki.output) {
      core->outputs.push_back(loki.output);
      g.loki_stop = loki.stop;
    }
  }

  g.core.store(std::move(core));
  g.config.store(std::make_shared<const Config>(std::move(cfg)));
  std::vector<std::shared_ptr<FdSink>> old;
  {
    base::MutexLock lk(g.files_mu);
    old.swap(g.files);
    g.files = std::move(files);
  }
  // `old` is released here; each file closes once no logger made before this call holds it.
  return base::Ok();
}

void Shutdown() {
  State& g = G();
  base::MutexLock init_lk(g.init_mu);
  auto stop = std::exchange(g.loki_stop, [] {});
  stop();
}

base::Status InitFromLogConfig(const config::LogConfig* given) {
  Config cfg = given ? *given : DefaultConfig();
  if (auto ov = G().startup_override.load()) {
    if (!ov->level.empty()) cfg.Level = ov->level;
    if (!ov->outputs.empty()) cfg.Outputs = ov->outputs;
    if (!ov->file.empty()) cfg.FilePath = ov->file;
  }
  ApplyAbbreviationDefaults(cfg);
  return Init(&cfg);
}

std::string SimplifyModuleName(std::string_view name) {
  if (name == "connection") return "conn";
  if (name == "controller") return "ctrl";
  if (name == "configuration") return "cfg";
  if (name == "provider") return "prov";
  return std::string(name);
}

Logger NewLogger(std::string_view name) {
  auto core = G().core.load();
  if (!core) {
    (void)Init(nullptr);  // cannot fail: standard output needs no opening
    core = G().core.load();
  }
  Logger l;
  l.core_ = core;
  l.min_ = core ? static_cast<int>(core->threshold) : Logger::kOff;
  l.name_ = SimplifyModuleName(name);
  return l;
}

std::string AbbreviatePeerID(std::string_view id, int prefix, int suffix) {
  size_t p = static_cast<size_t>(std::max(prefix, 0));
  size_t s = static_cast<size_t>(std::max(suffix, 0));
  if (p + s >= id.size()) return std::string(id);
  std::string out;
  out.reserve(p + 3 + s);
  out.append(id.substr(0, p));
  out.append("...");
  out.append(id.substr(id.size() - s));
  return out;
}

std::string FormatPeerID(std::string_view id) {
  auto cfg = G().config.load();
  if (!cfg || !cfg->AbbreviatePeerID) return std::string(id);
  return AbbreviatePeerID(id, cfg->PeerIDPrefixLength, cfg->PeerIDSuffixLength);
}

void SetStartupLogOverride(std::string_view level, const std::vector<std::string>& outputs, std::string_view file) {
  auto ov = std::make_shared<const Override>(
      Override{std::string(base::TrimSpace(level)), outputs, std::string(base::TrimSpace(file))});
  G().startup_override.store(std::move(ov));
}

void ClearStartupLogOverride() { G().startup_override.store(nullptr); }

void SetCallbackSink(CallbackSink sink) {
  if (!sink) {
    ClearCallbackSink();
    return;
  }
  // A sink that logs would otherwise receive its own entries, and recurse.
  auto guarded = std::make_shared<const CallbackSink>([sink = std::move(sink)](const CallbackRecord& r) {
    if (t_sink_depth > 0) return;
    t_sink_depth++;
    struct Leave {
      ~Leave() { t_sink_depth--; }
    } leave;
    sink(r);
  });
  G().sink.store(std::move(guarded));
  AwaitSinkCalls();
}

void ClearCallbackSink() {
  G().sink.store(nullptr);
  AwaitSinkCalls();
}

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

namespace {

// The names of each level, in the order of the levels from Debug (-1) on.
struct LevelNames {
  std::string_view lower, upper;
};
constexpr LevelNames kLevelNames[] = {{"debug", "DEBUG"}, {"info", "INFO"},   {"warn", "WARN"},  {"error", "ERROR"},
                                      {"dpanic", "DPANIC"}, {"panic", "PANIC"}, {"fatal", "FATAL"}};

// A value outside the enumeration reads as info.
const LevelNames& NamesOf(Level l) {
  const int i = static_cast<int>(l) - static_cast<int>(Level::Debug);
  return i >= 0 && i < static_cast<int>(std::size(kLevelNames)) ? kLevelNames[i] : kLevelNames[1];
}

}  // namespace

std::string_view LevelName(Level l) { return NamesOf(l).lower; }

std::string_view detail::UpperLevelName(Level l) { return NamesOf(l).upper; }

}  // namespace vendral::logger
