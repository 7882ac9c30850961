// The supervisor on a stand-in child (timing cases on a fake clock) and on the built core
// daemon, each test inside a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "base/net.h"
#include "internal/app/vendral/client.h"
#include "internal/app/vendral/manager.h"
#include "internal/app/vendral/procs.h"
#include "internal/app/vendral/testdata/test_env.h"
#include "tests/support/eventually.h"

namespace pellora::vendral {
namespace {

using namespace testenv;
using ts::Eventually;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    ns_ = MakeNs("s");
    ASSERT_TRUE(ns_);
    logs_ = dir_ / "logs";
    CoreLogger().SetLogDir(logs_);
  }
  // The stand-in installed as the core daemon ("core/Pellora" with its manifest).
  std::string Standin(const std::string& mode = "") {
    std::string exe = Install(STANDIN_BIN, dir_ / "core", "Pellora", true);
    ts::WriteAll(exe + ".mode", mode);
    return exe;
  }
  std::string ManagerLog() { return ReadLog(logs_, "vendral_manager.log"); }
  int Launches() { return CountOf(ManagerLog(), "vendral 子进程已启动, 端口: 18080"); }
  // A launched stand-in has not reached its listen yet.
  bool Unsettled() {
    return Launches() > CountOf(ReadLog(logs_, "vendral_subprocess.log"), "standin: listening on");
  }
  // Drives the clock until `cond`, holding it while a stand-in starts up.
  base::Duration Drive(base::FakeClock& clock, const std::function<bool()>& cond, base::Duration step = 200ms) {
    return DriveUntil(clock, cond, step, [&] { return Unsettled(); });
  }
  // Stops on a fake clock: the stop and the supervision thread may both sleep on it.
  void StopDriven(Supervisor& m, base::FakeClock& clock) {
    auto stopped = std::async(std::launch::async, [&] { return m.Stop(); });
    DriveUntil(clock, [&] { return stopped.wait_for(0s) == std::future_status::ready && !m.IsSupervising(); });
  }
  // Runs `fn` on a thread inside the namespace (sockets, /proc/net and children live there).
  void In(const std::function<void()>& fn) { ns_->Do(fn); }

  ts::TempDir dir_;
  std::string logs_;
  std::unique_ptr<ts::NetNs> ns_;
};

TEST_F(SupervisorTest, ExitRestartsAfterTheBackoffAndFiresTheCallbacks) {
  In([&] {
    base::FakeClock clock;
    Manager m(Standin(), logs_, clock);
    std::atomic<int> exits = 0, restarts = 0;
    m.SetCallbacks([&] { exits++; }, [&] { restarts++; });
    auto started = std::async(std::launch::async, [&] { return m.Start(0); });
    ASSERT_GE(Drive(clock, [&] { return started.wait_for(0s) == std::future_status::ready; }), 0s);
    ASSERT_TRUE(started.get().has_value());
    EXPECT_EQ(m.Port(), 18080);
    EXPECT_EQ(m.BaseURL(), "http://127.0.0.1:18080/api/v1");
    EXPECT_TRUE(m.IsRunning());

    // A child that ran briefly: relaunched 4 s after its exit (2 s doubled).
    pid_t first = m.ChildPid();
    ASSERT_TRUE(SignalOne(first, SIGKILL));
    ASSERT_TRUE(Eventually([&] { return exits == 1; }));
    EXPECT_EQ(Drive(clock, [&] { return Launches() == 2; }), 4s);
    ASSERT_GE(Drive(clock, [&] { return restarts == 1 && m.IsRunning(); }), 0s);
    EXPECT_NE(m.ChildPid(), first);
    std::string log = ManagerLog();
    EXPECT_EQ(CountOf(log, "vendral 子进程意外退出: signal: killed"), 1) << log;
    EXPECT_EQ(CountOf(log, "vendral 子进程已自动重启"), 1);

    // A child that ran 120 s or more: 2 s.
    ASSERT_TRUE(Eventually([&] { return m.IsRunning() && m.ChildPid() > 0; }));
    clock.Advance(120s);
    ASSERT_TRUE(SignalOne(m.ChildPid(), SIGKILL));
    ASSERT_TRUE(Eventually([&] { return exits == 2; }));
    EXPECT_EQ(Drive(clock, [&] { return Launches() == 3; }), 2s);
    ASSERT_GE(Drive(clock, [&] { return restarts == 2; }), 0s);

    // The child's output lands in its own log, line by line as it wrote it.
    ASSERT_TRUE(Eventually([&] {
      return CountOf(ReadLog(logs_, "vendral_subprocess.log"), "standin: listening on 18080\n") == 3;
    }));
    auto again = m.Start(18080);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().What(), "vendral 子进程已在运行或监管中");
    StopDriven(m, clock);
  });
}

TEST_F(SupervisorTest, MissingExecutableIsRetriedWithAGrowingBackoff) {
  In([&] {
    base::FakeClock clock;
    const std::string exe = dir_ / "core/Pellora";
    Manager m(exe, logs_, clock);
    std::atomic<int> restarts = 0;
    m.SetCallbacks(nullptr, [&] { restarts++; });
    auto st = m.Start(18080);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "vendral 可执行文件校验失败: 文件不存在: " + exe);
    auto failures = [&] { return CountOf(ManagerLog(), "vendral 子进程启动失败: vendral 可执行文件校验失败"); };
    for (auto [n, wait] : std::vector<std::pair<int, base::Duration>>{{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}})
      EXPECT_EQ(DriveUntil(clock, [&] { return failures() == n; }, 1s), wait) << "retry " << n;

    // Once the file is there the next retry starts it, and a first success is no restart.
    Standin();
    EXPECT_EQ(Drive(clock, [&] { return Launches() == 1; }, 1s), 30s);
    ASSERT_GE(Drive(clock, [&] { return m.IsRunning() && !Unsettled(); }), 0s);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(CountOf(ManagerLog(), "已自动重启"), 0);
    StopDriven(m, clock);
  });
}

TEST_F(SupervisorTest, ForeignListenerIsLeftAloneUntilItGoes) {
  In([&] {
    auto socat = ts::Process::Start({"socat", "TCP-LISTEN:18080,bind=127.0.0.1,reuseaddr,fork", "SYSTEM:true"});
    ASSERT_TRUE(socat.has_value()) << socat.error().What();
    const pid_t socat_pid = (*socat)->Pid();
    ASSERT_TRUE(Eventually([&] { return PIDListeningOnPort(18080) == socat_pid; }));
    EXPECT_FALSE(IsKnownSubprocessImage(socat_pid));

    base::FakeClock clock;
    Manager m(Standin(), logs_, clock);
    auto started = std::async(std::launch::async, [&] { return m.Start(18080); });
    ASSERT_GE(Drive(clock, [&] { return started.wait_for(0s) == std::future_status::ready; }), 0s);
    auto st = started.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "端口 18080 仍被占用（非本应用进程），无法启动");
    EXPECT_EQ(CountOf(ManagerLog(), "端口 18080 被非本应用进程占用(PID " + std::to_string(socat_pid) + ")，不清理"), 1);
    EXPECT_TRUE(Alive(socat_pid));

    socat->reset();
    ASSERT_GE(Drive(clock, [&] { return Launches() == 1; }), 0s);
    ASSERT_GE(Drive(clock, [&] { return m.IsRunning() && !Unsettled(); }), 0s);
    StopDriven(m, clock);
  });
}

TEST_F(SupervisorTest, StaleKnownProgramIsKilledWithItsTree) {
  In([&] {
    // A stale copy of one of the system's programs, with a child of its own, holds the port.
    std::string stale_exe = Install(STANDIN_BIN, dir_ / "old", "quellweb");
    ts::WriteAll(stale_exe + ".mode", "fork-child");
    auto stale = ts::Process::Start({stale_exe, "--port", "18080"}, "standin: listening on 18080");
    ASSERT_TRUE(stale.has_value()) << stale.error().What();
    const pid_t stale_pid = (*stale)->Pid();
    pid_t grandchild = 0;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p > 0 && ParentOf(p) == stale_pid) grandchild = p;
      }
      return grandchild > 0;
    }));
    ASSERT_TRUE(IsKnownSubprocessImage(stale_pid));

    Manager m(Standin(), logs_);
    auto st = m.Start(18080);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_FALSE(Alive(stale_pid));
    EXPECT_FALSE(Alive(grandchild));
    EXPECT_EQ(PIDListeningOnPort(18080), m.ChildPid());
    std::string log = ManagerLog();
    EXPECT_EQ(CountOf(log, "vendral 端口 18080 已被占用，强制关闭旧实例后启动新实例..."), 1) << log;
    EXPECT_EQ(CountOf(log, "已强制结束占用端口 18080 的残留进程, PID: " + std::to_string(stale_pid)), 1) << log;
  });
}

TEST_F(SupervisorTest, StopSendsTermThenKillsAfterFiveSecondsAndLogsOnce) {
  In([&] {
    base::FakeClock clock;
    Manager m(Standin("ignore-term"), logs_, clock);
    std::atomic<int> exits = 0;
    m.SetCallbacks([&] { exits++; }, nullptr);
    auto started = std::async(std::launch::async, [&] { return m.Start(18080); });
    ASSERT_GE(Drive(clock, [&] { return started.wait_for(0s) == std::future_status::ready; }), 0s);
    ASSERT_TRUE(started.get().has_value());
    const pid_t child = m.ChildPid();

    auto stopped = std::async(std::launch::async, [&] { return m.Stop(); });
    EXPECT_EQ(DriveUntil(clock, [&] { return !Alive(child); }, 1s), 5s);
    ASSERT_TRUE(stopped.get().has_value());
    EXPECT_TRUE(m.Stop().has_value());
    EXPECT_FALSE(m.IsRunning());
    std::string log = ManagerLog();
    EXPECT_EQ(CountOf(log, "vendral 子进程管理器已停止"), 1);
    EXPECT_EQ(CountOf(log, "vendral 子进程已终止, PID: " + std::to_string(child)), 1);
    EXPECT_EQ(exits, 0);  // a stop is no unexpected exit
  });
}

TEST_F(SupervisorTest, StopDuringReadinessKillsTheChildAndTheLaunchTimesOut) {
  In([&] {
    base::FakeClock clock;
    Manager m(Standin("no-listen"), logs_, clock);
    auto started = std::async(std::launch::async, [&] { return m.Start(18080); });
    ASSERT_TRUE(Eventually([&] { return Launches() == 1; }));
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));  // the readiness wait, after the first refused try
    const pid_t child = m.ChildPid();
    ASSERT_TRUE(m.Stop().has_value());  // the child ends on SIGTERM: no wait on the clock
    EXPECT_FALSE(Alive(child));
    EXPECT_EQ(DriveUntil(clock, [&] { return started.wait_for(0s) == std::future_status::ready; }), 10s);
    auto st = started.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "vendral 子进程启动超时: 端口 18080 在 10s 内未就绪");
    EXPECT_EQ(Launches(), 1);  // no retry after a stop
  });
}

TEST_F(SupervisorTest, ChildOutlivesTheThreadThatCalledStart) {
  In([&] {
    Manager m(Standin(), logs_);
    base::Status st;
    std::thread([&] { st = m.Start(18080); }).join();
    ASSERT_TRUE(st.has_value()) << st.error().What();
    const pid_t child = m.ChildPid();
    // The thread is gone; a death signal tied to it would have fired by now.
    EXPECT_TRUE(base::DialTCP(base::Background(), "127.0.0.1:18080", 5s).has_value());
    EXPECT_TRUE(Alive(child));
    EXPECT_EQ(m.ChildPid(), child);
    (void)m.Stop();
    EXPECT_FALSE(Alive(child));
  });
}

// The built core daemon, installed as the client installs it, under the real clock.
TEST_F(SupervisorTest, CoreDaemonInTheInstallLayout) {
  In([&] {
    std::string exe = Install(VENDRAL_SUBPROCESS_BIN, dir_ / "core", "Pellora", true);
    Manager m(exe, logs_);
    std::atomic<int> exits = 0, restarts = 0;
    m.SetCallbacks([&] { exits++; }, [&] { restarts++; });
    ASSERT_TRUE(StartDaemon(m));
    auto client = Client::NewClient(m, logs_);
    ASSERT_TRUE(ts::Eventually([&] { return client->Health().has_value(); }, 30s));
    const pid_t first = m.ChildPid();
    // The child took the supervisor's token from its environment, never its command line, and
    // serves nobody without it.
    EXPECT_EQ(m.Token().size(), 64u);
    EXPECT_EQ(ts::ReadAll(fmt::format("/proc/{}/cmdline", first)).find(m.Token()), std::string::npos);
    base::HttpClient bare({.timeout = 10s});
    auto refused = bare.Get(base::Background(), m.BaseURL() + "/health");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, R"({"code":1,"error":"unauthorized"})");
    EXPECT_TRUE(IsKnownSubprocessImage(first));
    const std::string first_token = m.Token();
    ASSERT_TRUE(SignalOne(first, SIGKILL));
    ASSERT_TRUE(Eventually([&] { return exits == 1 && restarts == 1; }, 90s));
    ASSERT_TRUE(Eventually([&] { return client->Health().has_value(); }, 90s));
    EXPECT_NE(m.ChildPid(), first);
    // The restarted child has a token of its own: one a squatter on the port received from the
    // client's calls while no child ran is refused.
    EXPECT_EQ(m.Token().size(), 64u);
    EXPECT_NE(m.Token(), first_token);
    auto old = bare.Get(base::Background(), m.BaseURL() + "/health", {{"Authorization", "Bearer " + first_token}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401);
    EXPECT_NE(ReadLog(logs_, "vendral_subprocess.log").find("Starting p2p-vendral web server on 127.0.0.1:18080"),
              std::string::npos);
    const pid_t second = m.ChildPid();
    (void)m.Stop();
    EXPECT_TRUE(Eventually([&] { return !Alive(second); }));
    EXPECT_EQ(CountOf(ManagerLog(), "vendral 子进程意外退出"), 1);
  });
}

// A program running a supervisor is killed outright: its child must not outlive it.
class DriverTest : public SupervisorTest {
 protected:
  // Starts a driver on 18080 and returns it with its child's pid.
  std::pair<std::unique_ptr<ts::Process>, pid_t> Driver(const std::string& name) {
    std::string pidfile = dir_ / (name + ".pid");
    auto p = ts::Process::Start({DRIVER_BIN, VENDRAL_SUBPROCESS_BIN, dir_ / ("logs-" + name), "18080", pidfile});
    if (!p) return {nullptr, 0};
    // The sanitizer build of the daemon may take long to come up on a loaded machine.
    if (!Eventually([&] { return ts::ReadAll(pidfile).ends_with("\n"); }, 90s)) return {nullptr, 0};
    return {std::move(*p), std::atoi(ts::ReadAll(pidfile).c_str())};
  }
};

TEST_F(DriverTest, ChildDiesWithItsSupervisingProcess) {
  In([&] {
    auto [a, child] = Driver("a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(Alive(child));
    ::kill(a->Pid(), SIGKILL);
    EXPECT_TRUE(Eventually([&] { return !Alive(child); }));
  });
}

TEST_F(DriverTest, SecondDriverTakesThePortAndTheFirstComesBackAfterIt) {
  In([&] {
    auto [a, a_child] = Driver("a");
    ASSERT_TRUE(a);
    auto [b, b_child] = Driver("b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(Alive(a_child));  // B cleared the port of A's daemon
    // (A's supervisor may take the port back meanwhile, as B would then: each clears a known
    // program off its port. What must hold is the end once B is gone.)
    ::kill(b->Pid(), SIGKILL);
    EXPECT_TRUE(Eventually([&] { return !Alive(b_child); }));
    // A's supervisor relaunches its own daemon on the freed port.
    pid_t holder = 0;
    EXPECT_TRUE(Eventually([&] {
      auto p = PIDListeningOnPort(18080);
      holder = p ? *p : 0;
      return holder > 0 && ParentOf(holder) == a->Pid();
    }, 90s));
  });
}

}  // namespace
}  // namespace pellora::vendral
