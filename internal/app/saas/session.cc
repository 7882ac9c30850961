/*
 * Creates, publishes and closes the cloud client, and holds the settings, hooks and log files
 * around it. EnsureClientContext drives Init until a client exists; Init loads or repairs the
 * identity row, directs the client's logs, builds the client, publishes it and then connects
 * hooks, push callbacks and panic reports. The created hook is read once per new client, so it and
 * the settings must be in place before Init.
 */
#include "internal/app/saas/session.h"

#include <unistd.h>

#include <cstdlib>


#include <fmt/format.h>

#include "base/mutex.h"
#include "internal/app/saas/callbacks.h"
#include "internal/app/saas/identity.h"
#include "internal/global/crashlog.h"
#include "internal/global/folders.h"
#include "internal/models/records.h"
#include "shared/keys/keys.h"
#include "pkg/log.h"
#include "pkg/os.h"
#include "pkg/panicreport/reporter.h"
#include "pkg/rotating_writer.h"
#include "saascliRpc/log.h"

namespace pellora::saas {

namespace {

using pkg::Log;

struct State {
  base::Mutex mu;  // settings and hooks; never held across a call out
  Settings settings;
  ClientCreatedHook created;
  NetworkClosedHook closed;
  DeviceCountHook count;
  NetworkJoinedHook joined;
};
// Allocated once and not freed, so calls made while the process exits still find it.
State& S() {
  static State* s = new State;
  return *s;
}

// Serialises initialisation, so two callers cannot both build a client. It is separate from the
// settings lock, which Init takes briefly while holding this one; the created hook also runs with
// it held.
base::Mutex& InitMu() {
  static base::Mutex* m = new base::Mutex;
  return *m;
}

// One of the two daily log files of the cloud client.
struct LogFile {
  const char* name;
  base::Mutex mu;
  std::shared_ptr<pkg::DailyRotatingWriter> writer;

  // Opens the file at first use and hands out the same writer until Close. A failed open is not
  // remembered, so the next call tries again.
  std::shared_ptr<pkg::Writer> Output() {
    base::MutexLock lk(mu);
    if (writer) return writer;
    auto w = pkg::NewDailyRotatingWriter(global::JoinPath(BaseDir(), {"logs"}), name, *CurrentSettings().clock);
    if (!w) {
      Log().Errorf("初始化 {} 失败: {}", name, w.error().Message());
      // One stderr writer serves both log files, since a static local in a member function is
      // shared by all objects.
      static auto* stderrWriter = new std::shared_ptr<pkg::Writer>(std::make_shared<pkg::FdWriter>(STDERR_FILENO));
      return *stderrWriter;
    }
    writer = *w;
    return writer;
  }
  void Close() {
    base::MutexLock lk(mu);
    if (writer) {
      // The file's own log cannot carry this; the application log can.
      if (auto st = writer->Close(); !st) Log().Warnf("关闭日志文件 {} 失败: {}", name, st.error().Message());
    }
    // Dropped even when closing failed, so the next Output opens a new writer.
    writer.reset();
  }
};
LogFile& SaasLog() {
  static LogFile* f = new LogFile{"saasLog.log", {}, {}};
  return *f;
}
LogFile& FrpcLog() {
  static LogFile* f = new LogFile{"frpcLog.log", {}, {}};
  return *f;
}

// Runs before the client is built, so that lines written during its creation already reach the
// files.
void SetupClientLogging(bool logOn) {
  saascli::CliLogger().SetLevel(logOn ? pkg::Level::Debug : pkg::Level::Error);
  saascli::CliLogger().SetOutput(SaasLogOutput());
  saascli::FrpcLogger().SetOutput(FrpcLogOutput());
}

std::string LocalStamp(base::WallTime t) {
  std::tm tm = base::LocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The identity row Init creates the client from, repaired or created on the way; none when
// neither works (already logged).
std::optional<models::Uuid> IdentityForInit(models::DB& db, const Settings& st) {
  auto kp = vendral::crypto::GenerateKeyPair();
  if (!kp) {
    Log().Errorf("私钥生成失败, error: {}", kp.error().Message());
    return std::nullopt;
  }
  // Serves a new row or replaces an invalid stored key; otherwise it is discarded.
  std::string freshKey = vendral::crypto::PrivateKeyToBase58(kp->private_key);
  auto row = models::FirstUuid(db);
  // The read succeeded and the table holds no row. A failed read is a different case, handled
  // below.
  if (row && !*row) {
    models::Uuid u;
    u.UUid = HardwareNodeId(st.hardwareRoot);
    u.Name = pkg::GetOsName();
    u.PrivateKey = freshKey;
    if (auto s = models::CreateUuid(db, u); !s) {
      Log().Errorf("创建UUID配置失败: {}", s.error().Message());
      return std::nullopt;
    }
    Log().Infof("UUID配置创建成功");
    return u;
  }
  if (!row) {
    // An unreadable table is not a missing row: creating a second identity would change the node id.
    Log().Errorf("创建UUID配置失败: {}", row.error().Message());
    return std::nullopt;
  }
  models::Uuid u = **row;
  // A stored key that decodes to 64 bytes is kept; one that decodes to 32 is replaced.
  if (u.PrivateKey.empty() || !IsStandardPrivateKey(u.PrivateKey)) {
    Log().Warnf("私钥无效，重新生成");
    u.PrivateKey = freshKey;
    // A failed write does not stop initialisation: this run uses the new key, and the next start
    // finds the invalid one again and makes another.
    if (auto s = models::UpdateUUID(db, u.ID, {{"private_key", u.PrivateKey}}); !s)
      Log().Errorf("更新私钥失败: {}", s.error().Message());
  }
  return u;
}

void InitLocked() {
  // Tested with the lock held, so a caller that waited behind another finds that caller's client
  // and builds none.
  if (CurrentClient()) return;
  Settings st = CurrentSettings();
  auto db = models::TheDB();
  if (!db) {
    Log().Errorf("创建UUID配置失败: {}", "database not open");
    return;
  }
  auto u = IdentityForInit(*db, st);
  if (!u) return;
  SetupClientLogging(u->LogStatus);

  std::string address = u->GrpcAddress.empty() ? st.defaultGrpcAddress : u->GrpcAddress;
  std::vector<saascli::Option> opts = {
      saascli::WithAddress(address),
      saascli::WithPrivateKey(u->PrivateKey),
      saascli::WithNodeID(u->UUid),
      saascli::WithVersion(std::string(kVersion)),
      saascli::WithName(u->Name),
      saascli::WithCoreLogConf({u->LogStatus ? "debug" : "error", {"file"},
                                global::JoinPath(BaseDir(), {"logs", "v2aDiza.log"})}),
      saascli::WithBroadcastForward(u->Broadcast),
  };
  for (auto& o : st.extraOptions) opts.push_back(o);
  auto c = saascli::Client::NewClient(std::move(opts));
  if (!c) {
    Log().Errorf("创建SAAS客户端失败: {}", c.error().Message());
    // Also kept in a file of its own with time and address. Nothing has been published at this
    // point, so a later Init starts over.
    global::WriteCrashLogIn(BaseDir(), "saas-init-error.log",
                            fmt::format("时间: {}\ngrpc地址: {}\n错误: {}\n", LocalStamp(st.clock->WallNow()), address,
                                        "创建SAAS客户端失败: " + c.error().Message()),
                            st.clock->WallNow());
    return;
  }
  std::shared_ptr<saascli::Client> client = *c;
  Log().Infof("登录SAAS服务成功");
  // A failed version report is only logged; the client is still published.
  if (auto s = client->UpdateVersion(std::string(kVersion)); !s) Log().Errorf("版本上报失败,error: {}", s.error().Message());
  // Published before the hook and the callbacks, because the push handlers look the client up
  // through CurrentClient and the join handler does nothing without one.
  PublishClient(client);
  ClientCreatedHook created;
  {
    base::MutexLock lk(S().mu);
    // Copied out under the lock and called after it, so the hook may read the settings or set
    // hooks without blocking on this lock.
    created = S().created;
  }
  if (created) created(client);
  RegisterCallbacks();
  panicreport::SetReporter(ForwardPanic);
  Log().Infof("SAAS客户端初始化完成");
}

}  // namespace

std::string DefaultGrpcAddress() {
  const char* env = std::getenv("TAMSEL_GRPC_ADDRESS");
  return env && *env ? env : "api.tamsel.net:443";
}

// Returns a copy, so a caller works on one consistent set even if SetSettings runs meanwhile. The
// clock in it is a plain pointer that callers dereference unchecked: it must be set and outlive
// its users.
Settings CurrentSettings() {
  base::MutexLock lk(S().mu);
  return S().settings;
}
void SetSettings(Settings s) {
  base::MutexLock lk(S().mu);
  S().settings = std::move(s);
}

std::string BaseDir() {
  std::string d = CurrentSettings().baseDir;
  return d.empty() ? global::AppBaseDir() : d;
}

void SetOnClientCreated(ClientCreatedHook h) {
  base::MutexLock lk(S().mu);
  S().created = std::move(h);
}
void SetOnNetworkClosedByServer(NetworkClosedHook h) {
  base::MutexLock lk(S().mu);
  S().closed = std::move(h);
}
void SetOnDeviceCount(DeviceCountHook h) {
  base::MutexLock lk(S().mu);
  S().count = std::move(h);
}
void SetOnNetworkJoinedByServer(NetworkJoinedHook h) {
  base::MutexLock lk(S().mu);
  S().joined = std::move(h);
}
NetworkJoinedHook OnNetworkJoinedByServer() {
  base::MutexLock lk(S().mu);
  return S().joined;
}
NetworkClosedHook OnNetworkClosedByServer() {
  base::MutexLock lk(S().mu);
  return S().closed;
}
DeviceCountHook OnDeviceCount() {
  base::MutexLock lk(S().mu);
  return S().count;
}

void Init() {
  base::MutexLock lk(InitMu());
  InitLocked();
}

// Makes at most 30 attempts with 2 s after each, so the pauses alone come to 60 s before it gives
// up, plus the time spent in Init.
base::Status EnsureClientContext(const base::Context& ctx) {
  constexpr int kAttempts = 30;
  constexpr auto kWait = std::chrono::seconds(2);
  base::Clock* clock = CurrentSettings().clock;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Comes before the client check, so a cancelled context fails even when a client exists.
    if (auto e = ctx.Err()) return std::unexpected(*e);
    if (CurrentClient()) return {};
    // An exception counts as a failed attempt: it is reported and logged, and the loop goes on.
    try {
      Init();
    } catch (const std::exception& e) {
      panicreport::Report("app", e.what());
      Log().Errorf("初始化SAAS客户端时panic: {}", e.what());
    } catch (...) {
      panicreport::Report("app", "unknown panic");
      Log().Errorf("初始化SAAS客户端时panic: {}", "unknown panic");
    }
    if (CurrentClient()) return {};
    Log().Warnf("SAAS客户端尚未就绪，{} 后重试初始化(第{}/{}次)", "2s", attempt, kAttempts);
    if (auto s = clock->Sleep(ctx, kWait); !s) return s;
  }
  // The last attempt is followed by a pause too, and another thread may have published a client
  // during it.
  if (CurrentClient()) return {};
  return std::unexpected(base::Error("服务初始化失败，请检查网络后重试"));
}

namespace {
struct Waits {
  base::Mutex mu;
  std::pair<base::Context, base::CancelFunc> stop = base::WithCancel(base::Background());
};
Waits& CallWaitsState() {
  static Waits* w = new Waits();  // never destroyed: calls may still read it at exit
  return *w;
}
}  // namespace

// Gives out the context current at this moment. A call that already holds one keeps it, whatever
// ResumeCallWaits installs later.
base::Context CallWaits() {
  base::MutexLock lk(CallWaitsState().mu);
  return CallWaitsState().stop.first;
}

// Wakes the waits under way, and makes new ones fail at once until ResumeCallWaits.
void EndCallWaits() {
  base::MutexLock lk(CallWaitsState().mu);
  CallWaitsState().stop.second();
}

void ResumeCallWaits() {
  base::MutexLock lk(CallWaitsState().mu);
  // A cancelled context cannot be revived, so a new pair takes its place.
  CallWaitsState().stop = base::WithCancel(base::Background());
}

void CloseClient() {
  // Emptying the slot first means new callers find no client while this one closes, and of two
  // concurrent closers only one receives it. Readers that hold a copy keep the object alive.
  auto c = PublishClient(nullptr);
  if (!c) return;
  try {
    if (auto s = c->Close(); !s) Log().Warnf("关闭SAAS客户端失败: {}", s.error().Message());
  } catch (const std::exception& e) {
    panicreport::Report("app", e.what());
    Log().Errorf("关闭SAAS客户端时panic: {}", e.what());
  }
}

std::shared_ptr<pkg::Writer> SaasLogOutput() { return SaasLog().Output(); }
std::shared_ptr<pkg::Writer> FrpcLogOutput() { return FrpcLog().Output(); }
void CloseSaasLog() {
  SaasLog().Close();
  FrpcLog().Close();
}

void ForwardPanic(const std::string& source, const std::string& value, const std::optional<std::string>& stack) {
  auto c = CurrentClient();
  if (!c) return;
  // With value "boom" and a stack, the text starts with "panic: boom" and the stack follows below;
  // without a stack it is just "boom".
  std::string text = stack ? fmt::format("panic: {}\nstack:\n{}", value, *stack) : value;
  if (auto s = c->ReportLog(source, "panic", text); !s)
    Log().Errorf("上报panic日志失败(source={}): {}", source, s.error().Message());
}

}  // namespace pellora::saas
