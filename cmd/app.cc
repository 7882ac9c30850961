#include "cmd/app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/sync.h"
#include "cmd/automation.h"
#include "cmd/disk_sources.h"
#include "cmd/automation.h"
#include "cmd/guards.h"
#include "cmd/ipc.h"
#include "cmd/methods.h"
#include "cmd/reconnect.h"
#include "cmd/startup.h"
#include "internal/app/appstate/services.h"
#include "internal/app/appstate/state.h"
#include "internal/app/diskserver/disk_server.h"
#include "internal/app/frpc/client.h"
#include "internal/app/frpc/manager.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/identity.h"
#include "internal/app/saas/session.h"
#include "internal/app/shell/drag_hook.h"
#include "internal/app/shell/size.h"
#include "internal/app/shell/windows.h"
#include "internal/app/update/updater.h"
#include "internal/app/vendral/client.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/manager_log.h"
#include "internal/global/folders.h"
#include "pkg/log.h"
#include "pkg/panicreport/reporter.h"
#include "pkg/writer.h"

namespace pellora::cmd {
namespace {

// The single-instance lock: held by the running client for its whole life.
int TakeInstanceLock(const std::string& dir) {
  int fd = ::open((dir + "/tamselNet.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells the holder of the lock that another start happened; its main window comes forward.
void NotifyRunningInstance(const std::string& dir) {
  if (!IsAppRunning(dir + "/tamselNet.sock")) return;
  (void)SendTo(dir + "/tamselNet.sock", "Pellora");
}

// A log-event reader: a task following one child's log stream until its stop is cancelled.
struct Watch {
  std::pair<base::Context, base::CancelFunc> stop = base::WithCancel(base::Background());
  base::TaskGroup task;
  void Close() {
    stop.second();
    task.Wait();
  }
};

class MainApp {
 public:
  MainApp(const Flags& flags, std::string socketDir) : flags_(flags), dir_(std::move(socketDir)) {}
  int Run();

 private:
  int Steps();
  void StartTunnelHelper();
  void StartCoreDaemon();
  void InitServicesAndMethods();
  void BuildWindows();
  void OnApplicationStarted();
  void Emit(const std::string& name, const nlohmann::json& payload);
  void stopIPC();
  void cleanup();
  void Quit();
  void StopWorkers();
  void Teardown();

  const Flags flags_;
  const std::string dir_;
  const std::string base_ = global::AppBaseDir();
  const std::string logs_ = global::JoinAppPath({"logs"});

  std::unique_ptr<diskserver::DiskServer> disk_ = std::make_unique<diskserver::DiskServer>();
  std::unique_ptr<frpc::Manager> frpc_;
  std::shared_ptr<frpc::Client> frpcClient_;
  Watch frpcWatch_;
  // Destroyed in reverse: the control client, the supervisor, the state (see Teardown, which
  // closes the state's attachment before any of them goes).
  std::unique_ptr<app::AppState> state_;
  std::unique_ptr<vendral::Manager> core_;
  std::unique_ptr<vendral::Client> control_;
  Watch coreWatch_;
  app::Services services_;
  PageMethods methods_;
  std::atomic<app::Shell*> shellPtr_{nullptr};
  std::unique_ptr<app::Shell> shell_;
  std::unique_ptr<IpcServer> ipc_, second_;
  std::unique_ptr<Automation> automation_;
  std::unique_ptr<app::DragHook> dragHook_;  // the drag pop-up (docs/drag.md); main thread only
  // Ends the reconnection's waits at shut-down.
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Background());
  base::TaskGroup tasks_;
  bool quitting_ = false;
  std::vector<guint> signals_;
  std::function<void()> quitFn_ = [this] { Quit(); };
  std::function<void()> startedFn_ = [this] { RecoverAndExit([this] { OnApplicationStarted(); }); };
};

void MainApp::Emit(const std::string& name, const nlohmann::json& payload) {
  if (name == "change" && payload.is_string()) SyncDiskSources(*disk_, std::atoi(payload.get<std::string>().c_str()));
  if (auto* sh = shellPtr_.load()) sh->SendMsg(name, payload);
}

void MainApp::StartTunnelHelper() {
  std::string exe = ChooseChild(TunnelHelperPaths(base_), "frpc", "隧道功能");
  pkg::AppLog().Infof("frpc 可执行文件: {}", exe);
  frpc::FrpcLogger().SetLogDir(logs_);
  frpc_ = std::make_unique<frpc::Manager>(exe, logs_);
  if (auto st = frpc_->Start(frpc::Manager::kDefaultPort); !st) {
    pkg::AppLog().Errorf("frpc 子进程启动失败: {}", st.error().Message());
    pkg::AppLog().Warnf("守护循环将在后台自动重试；期间内网穿透隧道功能不可用");
  } else {
    pkg::AppLog().Infof("frpc 子进程已启动，端口: {}", frpc_->Port());
  }
  frpcClient_ = std::make_shared<frpc::Client>(*frpc_);
  frpcWatch_.task.Go([this] {
    RecoverAndExit([this] {
      frpcClient_->WatchLogEvents(frpcWatch_.stop.first, [](const std::string& level, const std::string& detail) {
        auto client = saas::CurrentClient();
        if (!client) return;
        if (auto st = client->ReportLog("frpc", level.empty() ? "panic" : level, detail); !st)
          pkg::AppLog().Warnf("转报 frpc 日志事件失败: {}", st.error().Message());
      });
    });
  });
  // Every cloud client made from now on applies its tunnels through this helper.
  std::shared_ptr<frpc::Client> helper = frpcClient_;
  saas::SetOnClientCreated([helper](const std::shared_ptr<saascli::Client>& c) {
    if (c) c->SetFRPCExecutor(std::make_shared<frpc::Executor>(helper));
  });
}

void MainApp::StartCoreDaemon() {
  std::string exe = ChooseChild(CoreDaemonPaths(base_), "vendral", "P2P 功能");
  pkg::AppLog().Infof("vendral 可执行文件: {}", exe);
  auto tunWarning = [](const base::Error& e) {
    pkg::AppLog().Warnf("{} 未就绪，TUN 虚拟网卡功能将不可用: {}", kTunDevice, e.Message());
  };
  if (auto st = ensureVendralDLL(); !st) tunWarning(st.error());

  app::AppState::Deps deps;
  deps.emit = [this](const std::string& n, const nlohmann::json& p) { Emit(n, p); };
  deps.mainWindowHidden = [this] {
    auto* sh = shellPtr_.load();
    return !sh || sh->MainWindowHidden();
  };
  deps.dropPreHook = [this] {
    if (auto* sh = shellPtr_.load()) {
      sh->ShowMainWindow();
      sh->HideUploadWindow();
    }
  };
  state_ = std::make_unique<app::AppState>(std::move(deps));

  vendral::CoreLogger().SetLogDir(logs_);
  core_ = std::make_unique<vendral::Manager>(exe, logs_);
  core_->SetCallbacks([this] { state_->Daemon().OnVendralSubprocessExit(); },
                      [this, tunWarning] {
                        if (auto st = ensureVendralDLL(); !st) tunWarning(st.error());
                        state_->Daemon().OnVendralSubprocessRestarted();
                      });
  if (auto st = core_->Start(vendral::Manager::kDefaultPort); !st) {
    pkg::AppLog().Errorf("vendral 子进程启动失败: {}", st.error().Message());
    pkg::AppLog().Warnf("守护循环将在后台自动重试；期间 P2P 传输功能不可用");
  } else {
    pkg::AppLog().Infof("vendral 子进程已启动，端口: {}", core_->Port());
  }
  control_ = vendral::Client::NewClient(*core_, logs_);
  coreWatch_.task.Go([this] {
    RecoverAndExit([this] {
      control_->WatchLogEvents(coreWatch_.stop.first, [](const std::string& level, const std::string& detail) {
        const std::string lv = level.empty() ? "panic" : level;
        if (lv == "panic") panicreport::ReportDetail("core", detail);
        else pkg::AppLog().Infof("vendral 日志事件({}): {}", lv, detail);
      });
    });
  });
  if (core_->IsRunning()) {
    if (auto st = control_->Health(); !st) pkg::AppLog().Errorf("vendral 通信验证失败: {}", st.error().Message());
    else pkg::AppLog().Infof("vendral HTTP API 通信正常");
  }
}

void MainApp::InitServicesAndMethods() {
  service::ConfigService::Deps config;
  config.version = kVersion;
  config.grpcAddress = [] { return saas::GetGrpcAddress(); };
  config.deleteContext = [] { saas::DeleteContext(); };
  update::Options up;
  up.running_version = kVersion;
  up.on_progress = WholePercents([this](double p) { state_->sendMsg("downLoad", p); });
  config.updater = std::make_shared<update::Updater>(std::move(up));
  services_ = app::InitServices(*state_, std::move(config));

  methods_ = MakePageMethods({.state = *state_,
                              .services = services_,
                              .disk = *disk_,
                              .openSettings = [this] {
                                if (auto* sh = shellPtr_.load()) sh->ShowSettingsWindow();
                              }});
  state_->Daemon().SetControl(control_.get());
  methods_.setVendral(core_.get(), control_.get());
}

void MainApp::stopIPC() {
  if (automation_) automation_->Stop();
  if (ipc_) ipc_->Stop();
  if (second_) second_->Stop();
}

// Every step tolerates having run before: the tray's "退出" runs it, then the normal end.
void MainApp::cleanup() {
  stopIPC();
  if (state_) state_->Daemon().ClearNetdiskEndpoint();
  disk_->StopWebServer();
  saas::DeleteContext();
  saas::CloseSaasLog();
  std::string legacy = LegacyIpcSocketPath();
  if (!legacy.empty() && IsOwnSocket(legacy)) ::unlink(legacy.c_str());
  if (core_) (void)core_->Stop();
  if (frpc_) (void)frpc_->Stop();
}

// Route sync and the other workers that call the core daemon end before cleanup stops the
// children: a tick between the two would ask a daemon that is gone (docs/shell.md).
void MainApp::Quit() {
  if (quitting_) return;
  quitting_ = true;
  StopWorkers();
  cleanup();
  gtk_main_quit();
}

void MainApp::BuildWindows() {
  auto [w, h] = app::GetWidthAndHeight();
  app::ShellOptions opts;
  opts.autostart = flags_.autostart;
  opts.width = w;
  opts.height = h;
  opts.saveSize = [](int cw, int ch) { app::SaveWidthAndHeight(cw, ch); };
  opts.onQuit = [this] { Quit(); };
  opts.guard = [](const std::function<void()>& fn) { RecoverAndExit(fn); };
  if (const char* b = std::getenv("PELLORA_PAGE_BASE"); b && *b) opts.baseUri = b;
  shell_ = std::make_unique<app::Shell>(opts, [this](const std::string& m, const nlohmann::json& a) {
    return methods_.dispatch(m, a);
  });
  shellPtr_.store(shell_.get());
  shell_->Build();

  ipc_ = std::make_unique<IpcServer>(dir_ + "/tamsel.sock", [this](const std::string& msg) {
    RecoverFromPanic([&] {
      auto path = ReceivedPath(msg);
      if (!path) {
        pkg::AppLog().Infof("{}", path.error().Message());
        return;
      }
      pkg::AppLog().Infof("IPC收到文件路径: {}", *path);
      shell_->ShowUploadWindow();
      shell_->SendDrop({*path});
    });
  });
  if (auto st = ipc_->Start(); !st) {
    pkg::AppLog().Errorf("监听socket失败 error={}", st.error().Message());
    std::exit(1);
  }
  // A context-menu action left by an earlier run goes; the log names the file it was (this
  // platform keeps the entry in a file-manager action file, not in a registry), and says
  // nothing when there was none.
  tasks_.Go([] {
    RecoverAndExit([] {
      if (auto removed = saas::DeleteContext(); !removed.empty())
        pkg::AppLog().Infof("启动时已清理右键菜单残留 ({})", removed);
    });
  });
  second_ = std::make_unique<IpcServer>(dir_ + "/tamselNet.sock", [this](const std::string& msg) {
    RecoverAndExit([&] { shell_->OnSecondLaunch(msg); });
  });
  if (auto st = second_->Start(); !st) pkg::AppLog().Warnf("第二次启动监听失败: {}", st.error().Message());
  automation_ = Automation::FromEnv(*shell_, dir_);
}

// Runs on the main loop once it turns: the drag pop-up starts watching, then the reconnection.
void MainApp::OnApplicationStarted() {
  dragHook_ = app::NewDragHook();
  if (auto st = dragHook_->Start(shell_.get(), shell_->UploadWindow()); !st)
    pkg::AppLog().Errorf("初始化拖拽监听失败 error={}", st.error().Message());
  AutoConnect ac;
  ac.autoLinkDevice = methods_.autoLinkDevice;
  ac.autoLinkNetWorks = methods_.autoLinkNetWorks;
  ac.state = [this] { return state_->State(); };
  ac.grpcAddress = [] { return saas::GetGrpcAddress(); };
  tasks_.Go([this, ac] { RecoverAndExit([&] { autoConnectWithRetry(ac, stop_.first); }); });
}

// The steps arranged for the way out run whatever happens in the start-up: a panic anywhere in
// it is recorded and the normal end follows.
int MainApp::Run() {
  int code = 0;
  RecoverMainAppPanic([&] { code = Steps(); });
  for (guint s : signals_) g_source_remove(s);
  Teardown();
  return code;
}

int MainApp::Steps() {
  SetGuardHooks({[this] { stopIPC(); },
                 [] { g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr); }});
  // The disk server's request threads free large buffers; returned to the system at once
  // instead of staying in each thread's arena (docs/netdisk.md).
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  const bool display = gtk_init_check(nullptr, nullptr);
  if (!isAdmin()) {
    pkg::AppLog().Errorf("未以管理员身份运行，创建 TUN 虚拟网卡将失败，请右键程序以管理员身份运行");
    adminPrompt(display);
  }
  saas::MigrateEmptyGrpcAddress();
  StartTunnelHelper();
  saas::Init();
  StartCoreDaemon();
  if (!display) {
    pkg::AppLog().Errorf("应用运行失败 error={}", "cannot open display");
    cleanup();
    return 1;
  }
  InitServicesAndMethods();
  FollowMemberLists(*disk_, [this] { return state_->State(); }, [this] { state_->Daemon().SyncRoutesNow(); });
  disk_->StartWebServer(flags_.netdiskPort);
  state_->Daemon().setNetdiskPort(disk_->NetdiskPort());
  BuildWindows();

  // SIGTERM and SIGINT end the client like the tray's "退出".
  auto call = [](gpointer fn) -> gboolean {
    (*static_cast<std::function<void()>*>(fn))();
    return G_SOURCE_CONTINUE;
  };
  signals_.push_back(g_unix_signal_add(SIGTERM, call, &quitFn_));
  signals_.push_back(g_unix_signal_add(SIGINT, call, &quitFn_));
  g_idle_add(
      [](gpointer fn) -> gboolean {
        (*static_cast<std::function<void()>*>(fn))();
        return G_SOURCE_REMOVE;
      },
      &startedFn_);
  gtk_main();
  return 0;
}

// Steps 1 to 3 of the normal end (below); each may run twice: "退出" and SIGTERM run them
// before the children stop, then the normal end again.
void MainApp::StopWorkers() {
  if (dragHook_) dragHook_->Stop();
  stop_.second();
  if (methods_.stop) methods_.stop();
  saas::EndCallWaits();
  if (core_) core_->SetCallbacks(nullptr, nullptr);
  if (state_) state_->Daemon().Close();
  coreWatch_.Close();
  if (control_) control_->Close();
  frpcWatch_.Close();
}

// The normal end. A worker that calls a service stops before that service goes, in this order:
//  1. the entry points: the drag pop-up, the reconnection's waits, the page's calls under way;
//  2. the core daemon's supervisor callbacks (they start recovery in the attachment), then the
//     attachment: its recovery and the route-sync poller end (both call the control client);
//  3. the log readers (the core daemon's reads through the control client), then the control
//     client closes, then the tunnel helper's reader;
//  4. the clean-up: the local sockets, the network-disk endpoint, the disk server, both children;
//  5. the reconnection task joined, the member-list follower (it kicks route sync) unregistered;
//  6. the windows, the cloud session, the log file.
// The members' destruction then repeats what is left of it: the control client goes before
// the supervisor it reads its port and token from, the supervisor (which joins its callbacks)
// before the state they call into.
void MainApp::Teardown() {
  StopWorkers();
  cleanup();
  tasks_.Wait();
  SetGuardHooks({});
  saas::SetOnClientCreated({});
  StopFollowingMemberLists();
  if (state_) {
    state_->Daemon().SetControl(nullptr);
    state_->Daemon().Wait();
  }
  automation_.reset();
  ipc_.reset();
  second_.reset();
  shellPtr_.store(nullptr);
  shell_.reset();
  // The helper is gone with its tunnels: nothing is left for the client's close to stop there.
  if (auto c = saas::CurrentClient()) c->SetFRPCExecutor(nullptr);
  saas::CloseClient();
  // closeLogger: the file writer goes; anything later lands on standard output.
  pkg::AppLog().SetOutput(pkg::Stdout());
}

}  // namespace

int RunMainApp(const Flags& flags) {
  auto dir = IpcSocketDir();
  if (!dir) {
    pkg::AppLog().Errorf("监听socket失败 error={}", dir.error().Message());
    return 1;
  }
  // Before anything that starts children: a second start must never replace the running
  // instance's.
  int lock = TakeInstanceLock(*dir);
  if (lock < 0) {
    NotifyRunningInstance(*dir);
    return 0;
  }
  int code = 0;
  {
    MainApp app(flags, *dir);
    code = app.Run();
  }
  ::close(lock);
  return code;
}

}  // namespace pellora::cmd
