// The real client as installed (cmd/testdata/installed.h): reconnection, a killed daemon, the
// tray's quit, a close push while hidden and a second start, a quit while routes change.
#include "cmd/testdata/installed.h"

#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "cmd/testdata/run.h"
#include "pkg/notify/testdata/tray_host.h"
#include "pkg/notify/testdata/notification_server.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;
namespace fs = std::filesystem;
namespace cpb = clouddouble::pb;
using namespace std::chrono_literals;
using testing::Installed;
using testing::Listening;
using testing::RunningFrom;
using testing::TunAddress;

TEST_F(Installed, ReconnectsRebuildsAKilledDaemonAndCleansUpOnQuit) {
  testing::TrayHost tray(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(tray.ok());
  Start();
  WaitJoined();
  const pid_t helper = RunningFrom(helper_);
  EXPECT_GT(helper, 0);
  // The disk server admits the network's own address now (it refuses everyone but the
  // loopback while no network is joined).
  httplib::Client disk(*TunAddress(), 18090);
  auto got = disk.Get("/");
  ASSERT_TRUE(got);
  EXPECT_NE(got->status, 403) << got->body;
  EXPECT_TRUE(fs::exists(dir_ + "/data/bin/core/vendral_subprocess"));

  // The core daemon dies: restarted, its daemon rebuilt and the local ID reported again.
  const pid_t first = RunningFrom(core_);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(ts::Eventually([&] { return IdsReported() >= 2; }, 120s));
  EXPECT_NE(RunningFrom(core_), first);
  EXPECT_TRUE(ts::Eventually([] { return TunAddress().has_value(); }, 30s));

  // The tray's "退出", picked in the panel's menu.
  ASSERT_TRUE(ts::Eventually([&] { return !tray.Items().empty(); }, 30s)) << "the tray icon never registered";
  ASSERT_TRUE(tray.Click(tray.Items()[0], "退出"));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(fs::exists(desk_.Runtime() + "/tamsel.sock"));
  auto ends = Endpoints();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), "");
  EXPECT_FALSE(Listening(18080));
  EXPECT_FALSE(Listening(18081));
  EXPECT_FALSE(Listening(18090));
  EXPECT_EQ(RunningFrom(core_), 0);
  EXPECT_EQ(RunningFrom(helper_), 0);
}

TEST_F(Installed, AClosePushWhileHiddenNotifiesAndASecondStartLeavesTheChildren) {
  notify::testing::NotificationServer notes(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(notes.ok());
  Start({"--autostart"});
  WaitJoined();
  const pid_t core = RunningFrom(core_), helper = RunningFrom(helper_);
  ASSERT_GT(core, 0);
  ASSERT_GT(helper, 0);

  // The main window hides once its page has loaded (started at logon); then the cloud closes
  // the network.
  ASSERT_TRUE(ts::Eventually(
      [&] {
        return ts::Output({"xdotool", "search", "--onlyvisible", "--name", "^Pellora$"}).empty() &&
               !ts::Output({"xdotool", "search", "--name", "^Pellora$"}).empty();
      },
      60s));
  cpb::StreamResponse push;
  push.set_eventtype(cpb::EVENT_TYPE_CLOSE_NETWORK);
  push.mutable_close_network_commands()->set_network_uid("u-1");
  ASSERT_GE(cloud_->Push("", push), 1);
  ASSERT_TRUE(ts::Eventually([&] { return !notes.Notes().empty(); }, 30s));
  EXPECT_EQ(notes.Notes()[0].summary, "Pellora");
  EXPECT_EQ(notes.Notes()[0].body, "设备组网已被关闭");
  EXPECT_TRUE(ts::Eventually([] { return !TunAddress().has_value(); }, 30s));

  // A second start hands over and ends; the running children stay.
  auto second = testing::RunProgram({exe_}, {{"PRODUCTION", "false"}});
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(RunningFrom(core_), core);
  EXPECT_EQ(RunningFrom(helper_), helper);
  EXPECT_TRUE(app_->WaitFor([](const std::string& l) { return l.find("第二次启动") != std::string::npos; }));

  ASSERT_EQ(::kill(app_->Pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
}

// Members' routes keep changing while SIGTERM ends the client: route sync has ended before the
// core daemon is stopped, so no route-sync call meets a daemon that is gone (docs/shell.md).
TEST_F(Installed, AQuitWhileRoutesChangeWritesNoRouteSyncError) {
  Start();
  WaitJoined();
  struct Churn {
    std::atomic<bool> on{true};
    std::thread t;
    ~Churn() {
      on = false;
      if (t.joinable()) t.join();
    }
  } churn;
  // 40 members, each moving between two addresses in turn; every change is pushed to the client.
  churn.t = std::thread([&] {
    for (int round = 0; churn.on; ++round)
      for (int i = 0; i < 40 && churn.on; ++i) {
        const std::string ip = "10.26.1." + std::to_string(100 + i + 50 * (round % 2)) + "/24";
        (void)cloud_->AddMember("u-1", {.nodeId = "churn-" + std::to_string(i), .ip = ip, .p2pId = "peer-" + std::to_string(i)});
        std::this_thread::sleep_for(5ms);  // the pace of the changes
      }
  });
  ASSERT_TRUE(app_->WaitFor([](const std::string& l) { return l.find("routesync: upd") != std::string::npos; }, 60s))
      << "route sync never followed the changes";

  ASSERT_EQ(::kill(app_->Pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
  // (A relay list the daemon refuses, the fixture's relay being unreachable, is not a quit's.)
  static const std::regex failed("routesync: (SetPeerRoutes|DeletePeerRoutes|SetBatchPeerRoutes).* err|poll failed");
  std::string errors;
  for (const auto& l : app_->Lines())
    if (std::regex_search(l, failed)) errors += l + "\n";
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace pellora::cmd
