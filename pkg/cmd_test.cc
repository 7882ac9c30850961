/*
 * Runs real programs through the command helpers and checks what comes back, so it needs sh, the
 * usual small tools and /proc. A table covers output, exit status, input and time-outs through one
 * call. The other tests have the child report on itself: which descriptors it holds, and which
 * session it runs in.
 */
#include "pkg/cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/std_capture.h"

namespace pellora::pkg {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

TEST(CmdHelper, RunsProgramsWithArgumentListsAndReportsHowTheyEnded) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    CmdOptions opts;
    std::string output;
    bool success;
    std::string error;  // "" when none
  };
  // The input with a zero byte gives its length, 5 + 1 + 2 = 8, because a string built from the
  // bare literal would stop at "bytes".
  const std::vector<Case> cases = {
      {"exit 0", "printf", {"%s|", "ok"}, {}, "ok|", true, ""},
      {"exit 1 with both streams", "sh", {"-c", "echo out; echo err >&2; exit 1"}, {}, "out\nerr\n", false,
       "exit status 1"},
      {"missing program", "cf-no-such-program", {}, {}, "", false,
       "exec: \"cf-no-such-program\": executable file not found in $PATH"},
      {"shell text stays an argument",
       "printf",
       {"%s\n", "a;b", "$(id)", "`id`", "it's \"q\" | > x", "网络"},
       {},
       "a;b\n$(id)\n`id`\nit's \"q\" | > x\n网络\n",
       true,
       ""},
      {"given standard input", "cat", {}, CmdOptions{std::string("bytes\0in", 8), {}}, std::string("bytes\0in", 8),
       true, ""},
      {"standard input is empty otherwise", "cat", {}, {}, "", true, ""},
      // The child's own child holds the pipe too: the whole group goes.
      {"time-out kills the process group",
       "sh",
       {"-c", "sleep 60 & echo started; wait"},
       CmdOptions{std::nullopt, std::chrono::milliseconds(300)},
       "started\n",
       false,
       "signal: killed"},
  };
  for (const auto& c : cases) {
    auto [out, ok, st] = CmdHelper::RunHiddenCommandSuccess(c.program, c.args, c.opts);
    EXPECT_EQ(out, c.output) << c.name;
    EXPECT_EQ(ok, c.success) << c.name;
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error) << c.name;
  }
}

TEST(CmdHelper, DescriptorsAboveTwoStayWithUs) {
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Were this 0, 1 or 2, the listing below could not tell a leaked descriptor from the child's own
  // three.
  ASSERT_GE(fd, 3);
  auto [out, st] = CmdHelper::RunHiddenCommand("sh", {"-c", "ls /proc/$$/fd"});
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(out, "0\n1\n2\n") << "fd " << fd << " leaked";
}

TEST(OpenInstaller, RunsTheFileItselfInASessionOfItsOwnAndWaits) {
  TempDir dir;
  std::string script = dir / "setup.run";
  // The script writes its path, argument count, session id (field 6 of its stat line) and pid to
  // "ran" beside itself. The fields are cut at spaces, so a space in the script's name would shift
  // them.
  WriteAll(script,
           "#!/bin/sh\n"
           "set -- \"$0\" \"$#\" $(cut -d' ' -f6 /proc/$$/stat) $$\n"
           "echo \"$@\" > \"$(dirname \"$1\")/ran\"\n");
  // The path goes straight to posix_spawn, which needs the execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  OpenInstaller(script);
  // Waited for: the file is there at once. Its session is its own (session id = its pid).
  std::string ran = ReadAll(dir / "ran");
  std::istringstream in(ran);
  std::string arg0, argc, sid, pid;
  in >> arg0 >> argc >> sid >> pid;
  EXPECT_EQ(arg0, script);
  EXPECT_EQ(argc, "0");  // argv is the path alone
  // Only a session leader has a session id equal to its pid; with just a process group of its own,
  // the child would show the session of the test.
  EXPECT_EQ(sid, pid);

  vendral::testsupport::StdCapture err(2);
  OpenInstaller(dir / "missing.run");
  // OpenInstaller() returns nothing, so this text is the only sign of the failure.
  EXPECT_EQ(err.Text(), "打开安装包失败: fork/exec " + (dir / "missing.run") + ": no such file or directory\n");
}

}  // namespace
}  // namespace pellora::pkg
