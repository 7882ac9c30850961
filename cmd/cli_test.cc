// The command line of the real program: flags, help texts, exit codes, client mode.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/ipc.h"
#include "base/mutex.h"
#include "cmd/testdata/run.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;
using testing::RunProgram;

// The program started through a link in a folder of the test's own: its tamsel.db lies there.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() + "/Pellora";
    std::filesystem::create_symlink(PELLORA_EXE, exe_);
    runtime_ = dir_.path() + "/run";
    ::mkdir(runtime_.c_str(), 0700);
  }
  testing::Ran Pellora(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), exe_);
    env.emplace("XDG_RUNTIME_DIR", runtime_);
    env.emplace("PRODUCTION", "");
    return RunProgram(args, env);
  }
  ts::TempDir dir_;
  std::string exe_, runtime_;
};

TEST_F(Cli, HelpAndParseErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> has;
  } cases[] = {
      {{"--help"}, 0, {"Pellora客户端", "--send", "文件传输路径（IPC客户端模式）", "--autostart", "自动启动（隐藏界面）",
                       "--netdisk-port", "本地网盘 Web 服务端口", "18090"}},
      {{"--bogus"}, 1, {"--bogus", "Pellora客户端", "启动失败: "}},
      {{"--netdisk-port", "abc"}, 1, {"启动失败: "}},
      {{"extra"}, 1, {"启动失败: "}},
  };
  for (const auto& c : cases) {
    auto r = Pellora(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.out;
    for (const auto& s : c.has) EXPECT_NE(r.out.find(s), std::string::npos) << c.args[0] << " lacks " << s << "\n" << r.out;
  }
  // Nothing was started by a refused command line.
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/tamsel.sock"));
}

TEST_F(Cli, SendHandsThePathToTheRunningInstance) {
  base::Mutex mu;
  std::vector<std::string> got;
  IpcServer server(runtime_ + "/tamsel.sock", [&](const std::string& m) {
    base::MutexLock lk(mu);
    got.push_back(m);
  });
  ASSERT_TRUE(server.Start());
  std::string path = dir_.path() + "/报告 final.txt";
  auto r = Pellora({"--send", path});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("IPC客户端模式, file=" + path), std::string::npos) << r.out;
  EXPECT_TRUE(ts::Eventually([&] {
    base::MutexLock lk(mu);
    return got.size() == 1;
  }));
  base::MutexLock lk(mu);
  EXPECT_EQ(got.at(0), path);  // the bytes as given: no prefix, no terminator
}

TEST_F(Cli, FailedHandOverExitsOne) {
  // A socket folder open to others is passed over for one only the user can make; where no
  // place will do (the others too long a path for a socket), nothing connects or starts.
  std::string open = dir_.path() + "/open";
  ::mkdir(open.c_str(), 0700);
  ::chmod(open.c_str(), 0777);
  std::string deep = dir_.path() + "/" + std::string(120, 'd');
  ::mkdir(deep.c_str(), 0700);
  auto r = Pellora({"--send", "/etc/hostname"}, {{"XDG_RUNTIME_DIR", open}, {"TMPDIR", deep}, {"XDG_CACHE_HOME", deep}});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("IPC发送失败:连接IPC失败（主应用可能未启动）: socket folder " + open + " is open to others"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("is too long a path"), std::string::npos) << r.out;
}

TEST_F(Cli, MainModeWithoutDisplayExitsOne) {
  auto r = Pellora({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("应用运行失败"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pellora::cmd
