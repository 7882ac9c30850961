// The tunnel helper's supervisor on the stand-in child: its own port, texts and log files.
#include "internal/app/frpc/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "internal/app/vendral/testdata/test_env.h"
#include "tests/support/eventually.h"

namespace pellora::frpc {
namespace {

using namespace vendral::testenv;
using ts::Eventually;

TEST(FrpcManager, TwinTextsPortAndLogs) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = MakeNs("f");
  ASSERT_TRUE(ns);
  ts::TempDir dir;
  const std::string logs = dir / "logs";
  // The logger is shared by the whole process, so it is pointed at this test's folder before the
  // supervisor writes its first line.
  FrpcLogger().SetLogDir(logs);
  std::string exe = Install(STANDIN_BIN, dir / "tunnel", "Pellora", true);
  ns->Do([&] {
    Manager m(exe, logs);
    ASSERT_TRUE(m.Start(0).has_value());
    EXPECT_EQ(m.Port(), 18081);
    EXPECT_EQ(m.BaseURL(), "http://127.0.0.1:18081/api/v1");
    const pid_t first = m.ChildPid();
    // A second Start under a supervised child must fail and not launch another.
    auto again = m.Start(0);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().What(), "frpc 子进程已在运行或监管中");

    // The kill is not requested through Stop, so it counts as an unexpected exit and leads to a
    // relaunch.
    ASSERT_TRUE(SignalOne(first, SIGKILL));
    // The tunnel helper logs every relaunch (it keeps no record of an earlier success).
    ASSERT_TRUE(Eventually([&] { return CountOf(ReadLog(logs, "frpc_manager.log"), "frpc 子进程已自动重启") == 1; },
                           std::chrono::seconds(30)));
    std::string log = ReadLog(logs, "frpc_manager.log");
    EXPECT_EQ(CountOf(log, "frpc 子进程已启动, 端口: 18081, PID: " + std::to_string(first)), 1) << log;
    EXPECT_EQ(CountOf(log, "frpc 子进程意外退出: signal: killed"), 1) << log;
    // One line from each child; polled because the relaunched child may print later than the
    // supervisor logs the restart.
    EXPECT_TRUE(Eventually([&] {
      return CountOf(ReadLog(logs, "osselhost.log"), "standin: listening on 18081\n") == 2;
    }));
    // Child output belongs in osselhost.log, so this other file must stay empty.
    EXPECT_EQ(ReadLog(logs, "vendral_subprocess.log"), "");
    (void)m.Stop();
    (void)m.Stop();
    // Two Stop calls, one line: the second finds nothing to stop.
    EXPECT_EQ(CountOf(ReadLog(logs, "frpc_manager.log"), "frpc 子进程管理器已停止"), 1);
  });
}

}  // namespace
}  // namespace pellora::frpc
