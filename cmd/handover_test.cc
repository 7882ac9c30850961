// The real program on a private display and bus: a running instance takes a path from
// `--send` and from nothing else, a second start leaves it running, and SIGTERM ends it
// through the tray's path.
#include "internal/app/shell/testdata/desktop.h"

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/ipc.h"
#include "cmd/testdata/run.h"
#include "tests/support/eventually.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;

TEST(HandOver, SendReachesTheRunningInstance) {
  app::testing::Desktop desk;
  std::string why;
  ASSERT_TRUE(desk.Start(&why)) << why;
  std::string exe = desk.Dir() + "/Pellora";
  std::filesystem::create_symlink(PELLORA_EXE, exe);
  auto first = ts::LineProcess::Start({exe}, {{"PRODUCTION", "false"}});
  ASSERT_TRUE(first) << first.error().Message();
  std::string sock = desk.Runtime() + "/tamsel.sock";
  ASSERT_TRUE(ts::Eventually([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(60)));

  // A path that exists is handed over and becomes a "drop"; the sender exits 0.
  std::string file = desk.Dir() + "/报告 1.txt";
  std::ofstream(file) << "x";
  auto sent = testing::RunProgram({exe, "--send", file});
  EXPECT_EQ(sent.code, 0) << sent.out;
  EXPECT_TRUE((*first)->WaitFor([&](const std::string& l) { return l.find("IPC收到文件路径: " + file) != std::string::npos; }));

  // A missing path: the sender still succeeds, the instance only notes it.
  auto missing = testing::RunProgram({exe, "--send", desk.Dir() + "/nope"});
  EXPECT_EQ(missing.code, 0) << missing.out;
  EXPECT_TRUE((*first)->WaitFor([](const std::string& l) { return l.find("对应路径文件不存在") != std::string::npos; }));

  // A relative path names the sender's file, not the one of that name in the instance's own
  // working folder; a relative path reaching the instance itself is refused.
  std::string name = "h49-同名-" + std::to_string(::getpid()) + ".txt";
  std::string theirs = (std::filesystem::current_path() / name).string();
  std::ofstream(theirs) << "the instance's";
  std::filesystem::create_directory(desk.Dir() + "/sender");
  std::ofstream(desk.Dir() + "/sender/" + name) << "the sender's";
  auto relative = testing::RunProgram({exe, "--send", name}, {}, desk.Dir() + "/sender");
  EXPECT_EQ(relative.code, 0) << relative.out;
  EXPECT_TRUE((*first)->WaitFor([&](const std::string& l) { return l.find("IPC收到文件路径: " + desk.Dir() + "/sender/" + name) != std::string::npos; }));
  ASSERT_TRUE(SendTo(sock, name));
  EXPECT_TRUE((*first)->WaitFor([&](const std::string& l) { return l.find("IPC路径不是绝对路径: " + name) != std::string::npos; }));
  std::filesystem::remove(theirs);
  for (const auto& l : (*first)->Lines()) EXPECT_EQ(l.find("IPC收到文件路径: " + name), std::string::npos) << l;

  // A second start without --send ends at once with 0; the first keeps its socket.
  auto second = testing::RunProgram({exe});
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_TRUE(ts::Eventually([&] { return std::filesystem::exists(sock); }));
  EXPECT_EQ(::kill((*first)->Pid(), 0), 0);

  // SIGTERM takes the "退出" path: the socket is gone and the exit code is 0.
  ASSERT_EQ(::kill((*first)->Pid(), SIGTERM), 0);
  int st = -1;
  ASSERT_TRUE(ts::Eventually([&] { return ::waitpid((*first)->Pid(), &st, WNOHANG) == (*first)->Pid(); },
                             std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// The instance of this test's runtime folder that `--send` started: found by its executable
// and its environment, never by name alone.
pid_t LaunchedInstance(const std::string& runtime) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) != std::filesystem::canonical(PELLORA_EXE)) continue;
    std::string env = ts::ReadAll((e.path() / "environ").string());
    if (env.find("XDG_RUNTIME_DIR=" + runtime + '\0') != std::string::npos) return pid;
  }
  return -1;
}

TEST(HandOver, SendStartsTheClientWhenNoneRuns) {
  app::testing::Desktop desk;
  std::string why;
  ASSERT_TRUE(desk.Start(&why)) << why;
  std::string exe = desk.Dir() + "/Pellora";
  std::filesystem::create_symlink(PELLORA_EXE, exe);
  std::string sock = desk.Runtime() + "/tamsel.sock";
  std::ofstream(sock) << "stale";  // a crashed instance's file: nothing answers there
  auto sent = testing::RunProgram({exe, "--send", "/etc/hostname"}, {{"PRODUCTION", "false"}});
  EXPECT_EQ(sent.code, 0) << sent.out;
  pid_t pid = LaunchedInstance(desk.Runtime());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(IsAppRunning(sock));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(ts::Eventually([&] { return !std::filesystem::exists(sock) && ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace pellora::cmd
